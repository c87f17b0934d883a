#pragma once
// The agent's exposition: per target the echoes sent, the replies, the
// failures by reason, a histogram of the trips, the last trip and whether
// the latest echo was answered; and the build's version. Changed only on the
// thread that owns the monitor board; read by the HTTP server's threads at
// each scrape (prometheus-cpp's metrics and families lock for that).
#include "agent/AgentConfig.h"
#include "probe/RunEvents.h"
#include "probe/engine/ProbeEngine.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvaro {

// The trip histogram's upper bounds in seconds: 50 µs doubling twenty times
// up to about 26 s, as Prometheus ping exporters (smokeping_prober) have
// them, so that their dashboards and queries read ours too.
std::vector<double> TripBuckets();

class TAgentMetrics : public prometheus::Collectable {
public:
    explicit TAgentMetrics(const QString& version);
    ~TAgentMetrics() override;
    TAgentMetrics(const TAgentMetrics&) = delete;
    TAgentMetrics& operator=(const TAgentMetrics&) = delete;

    // What a scrape reads: every family as one line of the monitors left it,
    // never half way through counting it (so the requests never lag behind
    // the replies they answered).
    std::vector<prometheus::MetricFamily> Collect() const override;

    // One line of the target's monitor: an echo answered or failed, or one
    // that could not go out.
    void Count(const TAgentTarget& target, const TRunEvent& event);
    // The target leaves the exposition with every series it had.
    void Forget(const TAgentTarget& target);
    // Scrapes read the engine's packets and echoes from now on; the engine
    // outlives every scrape (the server stops first).
    void ExposeEngine(const TProbeEngine* engine) { engine_ = engine; }

private:
    struct TSeries; // of one target and the address it went to
    struct TTarget;
    TSeries& SeriesOf(const TAgentTarget& target, const QString& ip);

    mutable std::mutex mutex_; // a line's counting against a scrape
    std::shared_ptr<prometheus::Registry> registry_;
    prometheus::Family<prometheus::Counter>& requests_;
    prometheus::Family<prometheus::Counter>& replies_;
    prometheus::Family<prometheus::Counter>& failures_;
    prometheus::Family<prometheus::Histogram>& trips_;
    prometheus::Family<prometheus::Gauge>& lastTrip_;
    prometheus::Family<prometheus::Gauge>& answered_;
    std::map<TAgentTarget, std::unique_ptr<TTarget>> targets_;
    std::atomic<const TProbeEngine*> engine_{nullptr};
};

} // namespace kelvaro
