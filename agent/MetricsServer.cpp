#include "agent/MetricsServer.h"

#include "agent/MetricsText.h"

#include <CivetServer.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace kelvaro {

class TMetricsServer::THandler : public CivetHandler {
public:
    THandler()
        : registry_(std::make_shared<prometheus::Registry>()),
          bytes_(prometheus::BuildCounter()
                     .Name("exposer_transferred_bytes_total")
                     .Help("Transferred bytes to metrics services")
                     .Register(*registry_)
                     .Add({})),
          scrapes_(prometheus::BuildCounter()
                       .Name("exposer_scrapes_total")
                       .Help("Number of times metrics were scraped")
                       .Register(*registry_)
                       .Add({})),
          latencies_(prometheus::BuildSummary()
                         .Name("exposer_request_latencies")
                         .Help("Latencies of serving scrape requests, in microseconds")
                         .Register(*registry_)
                         .Add({}, prometheus::Summary::Quantiles{{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}}))
    {
        Register(registry_);
    }

    void Register(const std::weak_ptr<prometheus::Collectable>& collectable)
    {
        const std::lock_guard lock(mutex_);
        collectables_.push_back(collectable);
    }

    bool handleGet(CivetServer*, mg_connection* connection) override
    {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<prometheus::Collectable>> collectables;
        {
            const std::lock_guard lock(mutex_);
            for (const auto& weak : collectables_)
                if (auto collectable = weak.lock())
                    collectables.push_back(std::move(collectable));
        }
        // The answer goes into the buffer of the scrapes before, whose pages
        // are there already: fresh ones cost a fault each, 3 MB of them more
        // than the text. A scrape while another holds it has one of its own.
        std::unique_lock reuse(bodyMutex_, std::try_to_lock);
        std::string own;
        std::string& body = reuse.owns_lock() ? body_ : own;
        body.clear();
        body.reserve(lastSize_.load() * 9 / 8 + 4096);
        for (const auto& collectable : collectables) {
            if (const auto* writer = dynamic_cast<const TSinkCollectable*>(collectable.get()))
                writer->WriteText(body);
            else
                body += prometheus::TextSerializer().Serialize(collectable->Collect());
        }
        lastSize_.store(body.size());
        // Always plain: compressing 3 MB takes longer than a scrape may.
        mg_printf(connection,
                  "HTTP/1.1 200 OK\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\n"
                  "Content-Length: %zu\r\n\r\n",
                  body.size());
        mg_write(connection, body.data(), body.size());
        const auto took = std::chrono::steady_clock::now() - start;
        latencies_.Observe(
            static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
        bytes_.Increment(static_cast<double>(body.size()));
        scrapes_.Increment();
        return true;
    }

private:
    std::mutex mutex_; // the collectables against a scrape
    std::vector<std::weak_ptr<prometheus::Collectable>> collectables_;
    std::shared_ptr<prometheus::Registry> registry_;
    prometheus::Counter& bytes_;
    prometheus::Counter& scrapes_;
    prometheus::Summary& latencies_;
    std::atomic<std::size_t> lastSize_{0};
    std::mutex bodyMutex_;
    std::string body_;
};

TMetricsServer::TMetricsServer(const std::string& bindAddress, std::size_t threads)
    : handler_(std::make_unique<THandler>()),
      server_(std::make_unique<CivetServer>(
          std::vector<std::string>{"listening_ports", bindAddress, "num_threads", std::to_string(threads)}))
{
    server_->addHandler("/metrics", *handler_);
}

TMetricsServer::~TMetricsServer() = default;

void TMetricsServer::RegisterCollectable(const std::weak_ptr<prometheus::Collectable>& collectable)
{
    handler_->Register(collectable);
}

std::vector<int> TMetricsServer::GetListeningPorts() const
{
    return server_->getListeningPorts();
}

} // namespace kelvaro
