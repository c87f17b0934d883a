#pragma once
// The agent's monitors: one monitor run per target on the monitor board,
// each line of which counts in the exposition; and the path runs of the
// path targets. Main thread.
#include "agent/AgentConfig.h"
#include "agent/AgentPaths.h"
#include "board/MonitorBoard.h"

#include <QObject>

#include <functional>
#include <map>
#include <memory>

namespace kelvaro {

class TAgentMetrics;
class TAgentPathMetrics;

class TAgent : public QObject {
    Q_OBJECT
public:
    // The engine and both metrics outlive the agent; say takes a line for the log.
    TAgent(TProbeEngine& engine, TAgentMetrics& metrics, TAgentPathMetrics& pathMetrics,
           std::function<void(const QString&)> say, QObject* parent = nullptr);
    // Ends every run at the wait it is in.
    ~TAgent() override;

    // Monitors these targets from now on: a target monitored already goes
    // on with its counts (its run starts again only when the probe settings
    // changed), one no longer named leaves the exposition, a new one starts;
    // their paths likewise.
    void SetTargets(const TAgentTargets& targets);

    const TMonitorBoard& Board() const { return board_; }

private:
    class TMonitor;
    void Start(TMonitor& monitor);

    TAgentMetrics& metrics_;
    TMonitorBoard board_;
    TProbeSettings probe_;
    std::map<TAgentTarget, std::unique_ptr<TMonitor>> monitors_;
    TAgentPaths paths_;
};

} // namespace kelvaro
