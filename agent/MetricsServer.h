#pragma once
// The HTTP server of /metrics: civetweb, as prometheus-cpp's Exposer runs
// it, with the Exposer's own families (scrapes, bytes sent, latencies). A
// TSinkCollectable writes its text itself; any other collectable goes
// through the library's serializer.
#include <prometheus/collectable.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class CivetServer;

namespace kelvaro {

class TMetricsServer {
public:
    // Listens at once on the address, in civetweb's form ("127.0.0.1:7397",
    // "[::1]:7397"); throws what civetweb throws when it cannot.
    TMetricsServer(const std::string& bindAddress, std::size_t threads);
    ~TMetricsServer();
    TMetricsServer(const TMetricsServer&) = delete;
    TMetricsServer& operator=(const TMetricsServer&) = delete;

    // Scrapes show the collectable's families after those registered before,
    // as long as it lives.
    void RegisterCollectable(const std::weak_ptr<prometheus::Collectable>& collectable);
    std::vector<int> GetListeningPorts() const;

private:
    class THandler;
    std::unique_ptr<THandler> handler_; // outlives the server's threads
    std::unique_ptr<CivetServer> server_;
};

} // namespace kelvaro
