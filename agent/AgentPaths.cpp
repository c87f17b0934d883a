/*
 * Keeps one path run going for each target named by SetPaths and feeds its echoes to the path
 * metrics. A run's sink posts events to the main thread, where they are counted or, when the run
 * has ended, lead to a log line and a timed restart. Each start has its own shared flag, and a
 * posted call does nothing once that flag is false. Stop must therefore clear the flag before a
 * run is restarted or destroyed.
 */
#include "agent/AgentPaths.h"

#include "agent/AgentPathMetrics.h"
#include "platform/MainThread.h"
#include "probe/PathThread.h"

#include <QTimer>

namespace kelvaro {

// One target's path run, started again after an error. What the run posts
// crosses into the main thread, where it counts while that start of the run
// is the current one.
class TAgentPaths::TRun {
public:
    TRun(TAgentPaths& owner, TAgentTarget target) : owner_(owner), target_(std::move(target))
    {
        again_.setSingleShot(true);
        QObject::connect(&again_, &QTimer::timeout, &again_, [this] { Start(); });
    }
    ~TRun() { Stop(); }
    TRun(const TRun&) = delete;
    TRun& operator=(const TRun&) = delete;

    // Also the way to restart: Stop retires the earlier start, and the new flag keeps events still
    // queued from it out of this one. One sink serves both interfaces, so path and run events
    // share that flag.
    void Start()
    {
        Stop();
        current_ = std::make_shared<bool>(true);
        auto sink = std::make_shared<TSink>(this, current_);
        thread_ = std::make_shared<TPathThread>(AgentRunOrder(target_.Address, owner_.probe_), sink);
        thread_->Start(owner_.engine_, sink);
    }

private:
    class TSink : public TPathSink, public TRunSink {
    public:
        TSink(TRun* run, std::shared_ptr<bool> current) : run_(run), current_(std::move(current)) {}
        void Post(TPathEvent event) override
        {
            // The flag is tested when the call runs, not when it is posted, because the run may
            // have been stopped or destroyed in between; the bare run pointer is used only after
            // that test.
            PostToMainThread([run = run_, current = current_, event = std::move(event)] {
                if (*current)
                    run->Counted(event);
            });
        }
        void Post(TRunEvent event) override
        {
            PostToMainThread([run = run_, current = current_, event = std::move(event)] {
                // Its first line: the closing words are for a window.
                if (*current && event.Failed)
                    run->failure_ = event.Message.section(QStringLiteral("\r\n"), 0, 0).trimmed();
            });
        }
        void Ended() override
        {
            PostToMainThread([run = run_, current = current_] {
                if (*current)
                    run->Ended();
            });
        }

    private:
        TRun* run_;
        std::shared_ptr<bool> current_;
    };

    // Stops the timer too, so a pending restart cannot bring the run back. Calling it again, or
    // before the first start, does nothing.
    void Stop()
    {
        again_.stop();
        if (current_)
            *current_ = false;
        current_.reset();
        if (thread_)
            thread_->Terminate();
        thread_.reset();
    }

    void Counted(const TPathEvent& event)
    {
        owner_.metrics_.Count(target_, event);
        told_.clear(); // an error after this one is news again
    }

    // Says a failure only when it differs from the last one said. With an interval of 3000 ms a
    // name that stays unresolved is logged once, "every 3 s", and retried silently until an echo
    // counts or the reason changes.
    void Ended()
    {
        const QString failure = failure_.isEmpty() ? QStringLiteral("the run ended") : failure_;
        failure_.clear();
        if (failure != told_)
            owner_.say_(QStringLiteral("path to %1 ended: %2 (starting it again every %3 s)")
                            .arg(target_.Address, failure)
                            .arg(owner_.probe_.IntervalMs / 1000.0));
        told_ = failure;
        thread_.reset();
        again_.start(owner_.probe_.IntervalMs);
    }

    TAgentPaths& owner_;
    const TAgentTarget target_;
    std::shared_ptr<TPathThread> thread_;
    std::shared_ptr<bool> current_; // main thread: false once this start is over
    QString failure_;               // the error line the run ended with
    QString told_;                  // the last error said, until an echo counts
    QTimer again_;
};

TAgentPaths::TAgentPaths(TProbeEngine& engine, TAgentPathMetrics& metrics,
                         std::function<void(const QString&)> say)
    : engine_(engine), metrics_(metrics), say_(std::move(say))
{
}

// Defined here, where TRun is complete. runs_ is the last member and so goes first, while the
// members its runs refer to still exist.
TAgentPaths::~TAgentPaths() = default;

void TAgentPaths::SetPaths(const std::vector<TAgentTarget>& paths, const TProbeSettings& probe)
{
    const bool probeChanged = !(probe == probe_);
    // Set before any Start below, which reads the settings from here.
    probe_ = probe;
    std::map<TAgentTarget, std::unique_ptr<TRun>> kept;
    for (const TAgentTarget& target : paths) {
        const auto it = runs_.find(target);
        if (it != runs_.end()) {
            if (probeChanged)
                it->second->Start();
            // Moving the map node leaves the run where it is, so its timer and the pointers in
            // posted calls stay valid. A target listed twice no longer finds its run here and
            // starts another, which emplace then discards.
            kept.insert(runs_.extract(it));
            continue;
        }
        auto run = std::make_unique<TRun>(*this, target);
        run->Start();
        kept.emplace(target, std::move(run));
    }
    // What remains was not named again. The run goes before its metrics, since an echo counted
    // after Forget would create the target's entry anew.
    for (auto& [target, run] : runs_) {
        run.reset();
        metrics_.Forget(target);
    }
    runs_ = std::move(kept);
}

} // namespace kelvaro
