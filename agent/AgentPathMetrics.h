#pragma once
// The agent's exposition of its path runs: for every hop of a target's
// route, the echoes sent with the hop's time to live, those the hop
// answered, a histogram of its trips and its last trip. Each series carries
// the target's labels as its own series do (target, ip, category, family)
// with the hop's number (hop) and the address that answers it (hop_ip, empty
// while nobody has). Changed on the main thread; read by the HTTP server's
// threads at each scrape.
#include "agent/AgentConfig.h"
#include "probe/PathEvents.h"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <QDateTime>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kelvaro {

// How long a hop's series stay once no echo counts to them: an address the
// hop no longer answers from, or a hop beyond a route that got shorter.
// Long enough that an address that takes turns with another (routers that
// share the load) keeps its series.
inline constexpr int kPathSeriesLingerS = 600;

class TAgentPathMetrics : public prometheus::Collectable {
public:
    TAgentPathMetrics();
    ~TAgentPathMetrics() override;
    TAgentPathMetrics(const TAgentPathMetrics&) = delete;
    TAgentPathMetrics& operator=(const TAgentPathMetrics&) = delete;

    std::vector<prometheus::MetricFamily> Collect() const override;

    // One echo of the target's path run. An echo nobody answered counts to
    // the address that answered the hop last. The series that no echo has
    // counted to for kPathSeriesLingerS by the event's time leave.
    void Count(const TAgentTarget& target, const TPathEvent& event);
    // The target's path leaves the exposition with every series it had.
    void Forget(const TAgentTarget& target);

private:
    struct TSeries;
    struct TPath;
    void Apply(const TAgentTarget& target, TPath& path, const TPathEvent& event);
    void Remove(TSeries& series);
    void Sweep(TPath& path, const QDateTime& now);

    mutable std::mutex mutex_; // an echo's counting against a scrape
    std::shared_ptr<prometheus::Registry> registry_;
    prometheus::Family<prometheus::Counter>& requests_;
    prometheus::Family<prometheus::Counter>& replies_;
    prometheus::Family<prometheus::Histogram>& trips_;
    prometheus::Family<prometheus::Gauge>& lastTrip_;
    std::map<TAgentTarget, std::unique_ptr<TPath>> paths_;
};

} // namespace kelvaro
