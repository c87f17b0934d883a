/*
 * Turns a list of targets into runs on the monitor board by comparing it with the list in force,
 * then hands the path targets to paths_. Each target owns a TMonitor, which is both the viewer of
 * its run and the keeper of the run's id; lines go from the board through Applied into metrics_.
 * The board is given plain pointers to these viewers, so a run is removed before its monitor is
 * destroyed.
 */
#include "agent/Agent.h"

#include "agent/AgentMetrics.h"
#include "document/Options.h"

namespace kelvaro {

namespace {

// What the board takes from the options: no mails, no history, no names
// looked up for the lines nobody reads.
TOptions BoardOptions()
{
    TOptions options;
    options.ResolveHost = false;
    options.EmailAlert = false;
    options.History = false;
    return options;
}

} // namespace

// Counts each line of its target's run as the board applies it.
class TAgent::TMonitor : public TRunViewer {
public:
    TMonitor(TAgentMetrics& metrics, TAgentTarget target) : metrics_(metrics), target_(std::move(target)) {}

    void Applied(const TRunState& state, const std::vector<TBoardLine>& lines) override
    {
        (void)state;
        for (const TBoardLine& line : lines)
            if (!line.Note)
                metrics_.Count(target_, line.Event);
    }
    // Nobody looks: the board's slower pace is soon enough for a scrape.
    bool InView() override { return false; }

    const TAgentTarget& Target() const { return target_; }
    TRunId id = 0;

private:
    TAgentMetrics& metrics_;
    const TAgentTarget target_;
};

TAgent::TAgent(TProbeEngine& engine, TAgentMetrics& metrics, TAgentPathMetrics& pathMetrics,
               std::function<void(const QString&)> say, QObject* parent)
    : QObject(parent), metrics_(metrics), board_(
                                              engine, [] { return BoardOptions(); }, nullptr, nullptr),
      paths_(engine, pathMetrics, std::move(say))
{
}

TAgent::~TAgent()
{
    // monitors_ is declared after board_ and so destroyed before it; the runs are removed here
    // while their viewers still exist.
    for (auto& [target, monitor] : monitors_)
        board_.Remove(monitor->id);
}

void TAgent::Start(TMonitor& monitor)
{
    board_.Start(monitor.id, AgentRunOrder(monitor.Target().Address, probe_));
}

void TAgent::SetTargets(const TAgentTargets& targets)
{
    // Compared before probe_ is overwritten; Start reads probe_, so the new settings must be in
    // place before the loop.
    const bool probeChanged = !(targets.Probe == probe_);
    probe_ = targets.Probe;
    std::map<TAgentTarget, std::unique_ptr<TMonitor>> kept;
    for (const TAgentTarget& target : targets.Targets) {
        const auto it = monitors_.find(target);
        if (it != monitors_.end()) {
            if (probeChanged)
                Start(*it->second);
            // Moving the map node leaves the TMonitor at its address, so the viewer pointer given
            // to the board stays valid.
            kept.insert(monitors_.extract(it));
            continue;
        }
        auto monitor = std::make_unique<TMonitor>(metrics_, target);
        monitor->id = board_.Add(TProbeKind::Monitor, target.Address);
        // The viewer is set before the run starts, so that its first lines are counted too.
        board_.SetViewer(monitor->id, monitor.get());
        Start(*monitor);
        kept.emplace(target, std::move(monitor));
    }
    // Whatever was not moved to kept is no longer wanted.
    for (auto& [target, monitor] : monitors_) {
        board_.Remove(monitor->id);
        metrics_.Forget(target);
    }
    monitors_ = std::move(kept);
    paths_.SetPaths(targets.Paths, targets.Probe);
}

} // namespace kelvaro
