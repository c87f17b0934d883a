#include "agent/AgentMetrics.h"

#include "platform/IpAddress.h"

namespace kelvaro {

namespace {

using prometheus::Labels;

std::string Utf8(const QString& text)
{
    return text.toStdString();
}

QString FamilyName(const QString& ip)
{
    const std::optional<TIpAddress> address = TIpAddress::FromText(ip.toStdString());
    if (!address)
        return {};
    return address->IsV6() ? QStringLiteral("ipv6") : QStringLiteral("ipv4");
}

template <class T> void RemoveFrom(prometheus::Family<T>& family, T*& metric)
{
    if (metric)
        family.Remove(metric);
    metric = nullptr;
}

// A counter family of one series with no labels, made at each scrape.
prometheus::MetricFamily EngineCounter(const std::string& name, const std::string& help, uint64_t value)
{
    prometheus::ClientMetric metric;
    metric.counter.value = static_cast<double>(value);
    return {name, help, prometheus::MetricType::Counter, {metric}};
}

} // namespace

std::vector<double> TripBuckets()
{
    std::vector<double> bounds;
    double bound = 50e-6;
    for (int i = 0; i < 20; ++i, bound *= 2)
        bounds.push_back(bound);
    return bounds;
}

struct TAgentMetrics::TSeries {
    Labels labels;
    prometheus::Counter* requests = nullptr;
    prometheus::Counter* replies = nullptr;
    prometheus::Histogram* trips = nullptr;
    prometheus::Gauge* lastTrip = nullptr;
    prometheus::Gauge* answered = nullptr;
    std::map<std::pair<std::string, int>, prometheus::Counter*> failures; // by reason and code
};

struct TAgentMetrics::TTarget {
    std::map<QString, TSeries> byIp;
    QString currentIp;
};

TAgentMetrics::TAgentMetrics(const QString& version)
    : registry_(std::make_shared<prometheus::Registry>()),
      requests_(
          prometheus::BuildCounter()
              .Name("kelvaro_echo_requests_total")
              .Help(
                  "Echo requests made, those that could not go out (a name that does not resolve) included.")
              .Register(*registry_)),
      replies_(prometheus::BuildCounter()
                   .Name("kelvaro_echo_replies_total")
                   .Help("Echo replies received in time.")
                   .Register(*registry_)),
      failures_(
          prometheus::BuildCounter()
              .Name("kelvaro_echo_failures_total")
              .Help("Echo requests without a reply, by reason: timeout, unreachable (with the ICMP code), "
                    "unresolved (the name did not resolve) or other.")
              .Register(*registry_)),
      trips_(prometheus::BuildHistogram()
                 .Name("kelvaro_echo_round_trip_seconds")
                 .Help("Round trip of the echoes answered, in seconds.")
                 .Register(*registry_)),
      lastTrip_(prometheus::BuildGauge()
                    .Name("kelvaro_echo_last_round_trip_seconds")
                    .Help("Round trip of the latest echo answered, in seconds.")
                    .Register(*registry_)),
      answered_(prometheus::BuildGauge()
                    .Name("kelvaro_echo_answered")
                    .Help("Whether the latest echo was answered (1) or not (0).")
                    .Register(*registry_))
{
    prometheus::BuildGauge()
        .Name("kelvaro_build_info")
        .Help("The agent's version, as a label; always 1.")
        .Register(*registry_)
        .Add({{"version", Utf8(version)}})
        .Set(1);
}

TAgentMetrics::~TAgentMetrics() = default;

std::vector<prometheus::MetricFamily> TAgentMetrics::Collect() const
{
    std::vector<prometheus::MetricFamily> families;
    {
        const std::lock_guard lock(mutex_);
        families = registry_->Collect();
    }
    if (const TProbeEngine* engine = engine_.load()) {
        const TEngineCounters counters = engine->Counters();
        families.push_back(EngineCounter("kelvaro_engine_packets_read_total",
                                         "ICMP packets the engine read, answers to other programs included.",
                                         counters.packetsRead));
        families.push_back(EngineCounter("kelvaro_engine_echoes_total", "Echo requests the engine sent.",
                                         counters.echoesSent));
    }
    return families;
}

TAgentMetrics::TSeries& TAgentMetrics::SeriesOf(const TAgentTarget& target, const QString& ip)
{
    std::unique_ptr<TTarget>& entry = targets_[target];
    if (!entry)
        entry = std::make_unique<TTarget>();
    if (entry->currentIp != ip) {
        // A name that moved: what the old address answered last no longer
        // says anything about the target; its counts stay.
        if (const auto old = entry->byIp.find(entry->currentIp); old != entry->byIp.end()) {
            RemoveFrom(answered_, old->second.answered);
            RemoveFrom(lastTrip_, old->second.lastTrip);
        }
        entry->currentIp = ip;
    }
    TSeries& series = entry->byIp[ip];
    if (series.labels.empty())
        series.labels = {{"target", Utf8(target.Address)},
                         {"ip", Utf8(ip)},
                         {"category", Utf8(target.Category)},
                         {"family", Utf8(FamilyName(ip))}};
    // Both counters from the first echo on, so that a loss rate has both sides.
    if (!series.requests) {
        series.requests = &requests_.Add(series.labels);
        series.replies = &replies_.Add(series.labels);
    }
    if (!series.answered)
        series.answered = &answered_.Add(series.labels);
    return series;
}

void TAgentMetrics::Count(const TAgentTarget& target, const TRunEvent& event)
{
    if (event.Finished)
        return;
    const QString ip = event.Echo ? event.Echo->Target : QString();
    const std::lock_guard lock(mutex_);
    TSeries& series = SeriesOf(target, ip);
    series.requests->Increment();
    const bool answered = event.Echo && !event.Echo->Lost;
    series.answered->Set(answered ? 1 : 0);
    if (answered) {
        const double seconds = event.Echo->TripUs / 1e6;
        series.replies->Increment();
        if (!series.trips)
            series.trips = &trips_.Add(series.labels, TripBuckets());
        series.trips->Observe(seconds);
        if (!series.lastTrip)
            series.lastTrip = &lastTrip_.Add(series.labels);
        series.lastTrip->Set(seconds);
        return;
    }
    std::string reason = "other";
    int code = -1;
    if (event.Unresolved) {
        reason = "unresolved";
    } else if (event.Echo) {
        switch (event.Echo->Kind) {
        case TReplyStatusTypes::rsTimeOut:
        case TReplyStatusTypes::rsEcho: // a reply without bytes counts as none
            reason = "timeout";
            break;
        case TReplyStatusTypes::rsErrorUnreachable:
            reason = "unreachable";
            code = event.Echo->Code;
            break;
        default:
            break;
        }
    }
    prometheus::Counter*& failures = series.failures[{reason, code}];
    if (!failures) {
        Labels labels = series.labels;
        labels["reason"] = reason;
        if (code >= 0)
            labels["code"] = std::to_string(code);
        failures = &failures_.Add(labels);
    }
    failures->Increment();
}

void TAgentMetrics::Forget(const TAgentTarget& target)
{
    const std::lock_guard lock(mutex_);
    const auto it = targets_.find(target);
    if (it == targets_.end())
        return;
    for (auto& [ip, series] : it->second->byIp) {
        RemoveFrom(requests_, series.requests);
        RemoveFrom(replies_, series.replies);
        RemoveFrom(trips_, series.trips);
        RemoveFrom(lastTrip_, series.lastTrip);
        RemoveFrom(answered_, series.answered);
        for (auto& [key, counter] : series.failures)
            RemoveFrom(failures_, counter);
    }
    targets_.erase(it);
}

} // namespace kelvaro
