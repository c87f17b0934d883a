#pragma once
// The agent's path runs: one per path target on the probe engine, each of
// its echoes counted in the path exposition. A run that ends on an error (a
// name that does not resolve, a network gone) is told once and starts again
// after an interval, as long as its target stays. Main thread.
#include "agent/AgentConfig.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace kelvaro {

class TAgentPathMetrics;

class TAgentPaths {
public:
    // The engine and metrics outlive the object; say takes a line for the log.
    TAgentPaths(TProbeEngine& engine, TAgentPathMetrics& metrics, std::function<void(const QString&)> say);
    // Ends every run at the wait it is in.
    ~TAgentPaths();
    TAgentPaths(const TAgentPaths&) = delete;
    TAgentPaths& operator=(const TAgentPaths&) = delete;

    // Measures these paths from now on, as TAgent::SetTargets does its
    // monitors: a path measured already goes on with its counts (its run
    // starts again only when the probe settings changed), one no longer named
    // leaves the exposition, a new one starts.
    void SetPaths(const std::vector<TAgentTarget>& paths, const TProbeSettings& probe);

private:
    class TRun;

    TProbeEngine& engine_;
    TAgentPathMetrics& metrics_;
    std::function<void(const QString&)> say_;
    TProbeSettings probe_;
    std::map<TAgentTarget, std::unique_ptr<TRun>> runs_;
};

} // namespace kelvaro
