#pragma once
// The thread class of the program's workers, with the call into the main
// thread that a worker waits for.
//
// Lifetime rules the windows rely on:
// - A worker with FreeOnTerminate frees itself when its run ends: Execute
//   returns, then its end notification (OnTerminate) runs in the main thread
//   while the worker waits, and only then is the object deleted. A window that
//   keeps a raw reference to its worker clears it in OnTerminate, so the main
//   thread never holds a reference to a freed worker.
// - Once the program shuts down (StopAllWorkers, also run when the event loop
//   ends or the application object goes), calls into the main thread are no
//   longer made: Synchronize returns false at once, and end notifications are
//   dropped. From then on the main thread must not address any worker
//   (IsShuttingDown tells), because workers may free themselves unannounced.
// - Pause is the worker's wait between echoes. A terminate request does not
//   cut it short; only the shutdown does, so that no worker keeps the process
//   alive.
#include <QLoggingCategory>
#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>

namespace kelvaro {

// Errors of the workers that no window can show (standard error by default).
Q_DECLARE_LOGGING_CATEGORY(lcThread)

// The text of the error being handled, for a log line; call inside a catch.
QString CurrentErrorText();

class TThread {
public:
    // Created suspended; Start lets it run. The owner of a thread without
    // FreeOnTerminate stops it (Terminate, WaitFor) before deleting it.
    TThread();
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Start();
    bool Started() const { return started_; }

    // Sets the flag that the run reads; never interrupts a wait.
    void Terminate() { terminated_.store(true); }
    bool Terminated() const { return terminated_.load(); }

    // Deletes the object on the worker's own thread once the run and the end
    // notification are over. Set before Start.
    bool FreeOnTerminate = false;
    // The end notification, run in the main thread after Execute returns.
    std::function<void()> OnTerminate;

    // The operating system's identifier of the worker's thread (gettid); 0
    // before the run begins.
    quint32 ThreadID() const { return threadId_.load(); }

    // Waits until the run and its end notification are over. Only for threads
    // without FreeOnTerminate. In the main thread it keeps serving Synchronize
    // calls meanwhile, so a worker waiting for the main thread cannot block it.
    void WaitFor();
    bool RunEnded() const;

    // Runs call in the main thread between its events and waits until it has
    // run; an error it raises is raised again here. Runs call directly when
    // already in the main thread. Returns false without running it once the
    // program shuts down or when there is no application object.
    static bool Synchronize(const std::function<void()>& call);

    // Waits milliseconds; only the program's shutdown ends it early.
    static void Pause(int milliseconds);

protected:
    virtual void Execute() = 0;
    // The end notification: runs OnTerminate in the main thread.
    virtual void DoTerminate();
    // Called on the worker's thread, inside the catch, for an error that
    // escaped Execute. A subclass shows it where its user looks; this one,
    // with nowhere to show it, writes it to the kelvaro.thread category.
    virtual void HandleException();

private:
    friend void RunThread(TThread* self);

    std::atomic<bool> terminated_{false};
    std::atomic<quint32> threadId_{0};
    bool started_ = false;
    bool finished_ = false; // guarded by the registry's lock
    quint64 serial_ = 0;
};

// Queues a call for the main thread and returns at once: for threads that must
// never wait for it (the probe engine's loop). Dropped without running once the
// program shuts down or when there is no application object; what the call
// captured is then released on whichever thread drops it.
bool PostToMainThread(std::function<void()> call);
// Main thread, once the application object exists: sets up the main thread's
// own wake-up for PostToMainThread. Without it posts go through Qt's queue.
void PrepareMainThreadCalls();

// Serves the Synchronize calls waiting now. Main thread only; the event loop
// does this by itself.
void CheckSynchronize();

// Program exit: asks every running worker to terminate, ends their pauses,
// releases workers waiting on the main thread and makes later main-thread
// calls fail at once, then waits up to timeoutMs for the workers to end.
// Workers still in a reply wait then end on their own without touching any
// window. Main thread only; idempotent. Returns the number still running.
int StopAllWorkers(int timeoutMs = 500);
bool IsShuttingDown();
int RunningWorkerCount();

} // namespace kelvaro
