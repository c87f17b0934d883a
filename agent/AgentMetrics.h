#pragma once
// The agent's exposition: per target the echoes sent, the replies, the
// failures by reason, a histogram of the trips, the last trip and whether
// the latest echo was answered; and the build's version. Changed only on the
// thread that owns the monitor board; read by the HTTP server's threads at
// each scrape, under one lock.
#include "agent/AgentConfig.h"
#include "agent/MetricsText.h"
#include "probe/RunEvents.h"
#include "probe/engine/ProbeEngine.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvaro {

// The trip histogram's upper bounds in seconds: 50 µs doubling twenty times
// up to about 26 s, as Prometheus ping exporters (smokeping_prober) have
// them, so that their dashboards and queries read ours too.
std::vector<double> TripBuckets();

class TAgentMetrics : public TSinkCollectable {
public:
    explicit TAgentMetrics(const QString& version);
    ~TAgentMetrics() override;
    TAgentMetrics(const TAgentMetrics&) = delete;
    TAgentMetrics& operator=(const TAgentMetrics&) = delete;

    // One line of the target's monitor: an echo answered or failed, or one
    // that could not go out.
    void Count(const TAgentTarget& target, const TRunEvent& event);
    // The target leaves the exposition with every series it had.
    void Forget(const TAgentTarget& target);
    // Scrapes read the engine's packets and echoes from now on; the engine
    // outlives every scrape (the server stops first).
    void ExposeEngine(const TProbeEngine* engine) { engine_ = engine; }

protected:
    // What a scrape reads: every family as one line of the monitors left it,
    // never half way through counting it (so the requests never lag behind
    // the replies they answered).
    void Expose(TMetricsSink& sink) const override;

private:
    struct TSeries; // of one target and the address it went to
    struct TTarget;
    TSeries& SeriesOf(const TAgentTarget& target, const QString& ip);

    mutable std::mutex mutex_; // a line's counting against a scrape
    const THistogramBounds bounds_;
    const TSeriesLabels build_;
    std::map<TAgentTarget, std::unique_ptr<TTarget>> targets_;
    std::atomic<const TProbeEngine*> engine_{nullptr};
};

} // namespace kelvaro
