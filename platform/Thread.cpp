#include "platform/Thread.h"

#include "platform/ErrnoText.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>

namespace kelvaro {

Q_LOGGING_CATEGORY(lcThread, "kelvaro.thread")

QString CurrentErrorText()
{
    try {
        throw;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("an error of unknown type");
    }
}

namespace {

struct TSyncCall {
    enum class TState { Pending, Running, Done, Abandoned };
    std::function<void()> call;
    TState state = TState::Pending;
    std::exception_ptr error;
    // Only the worker that queued the call waits on it: waking every worker at
    // each finished call would cost N squared with N workers.
    std::condition_variable done;
};

// Everything the threads share: one lock; a condition for the main thread's
// waits (call queued, worker ended) and one for the workers' pauses (shutdown);
// each queued call has its own; the queue of calls for the main thread and the
// running workers.
struct TThreadGate {
    std::mutex lock;
    std::condition_variable changed;
    std::condition_variable shutdown;
    bool closed = false;
    std::deque<std::shared_ptr<TSyncCall>> queue;
    std::unordered_map<quint64, TThread*> running;
    quint64 nextSerial = 1;
    QObject* host = nullptr; // lives in the main thread; receives the "serve the queue" posts
    std::atomic<QThread*> mainThread{nullptr};
    // Calls posted without waiting. They pass through this lock rather than
    // Qt's event queue, whose lock the thread checkers cannot see; an eventfd
    // wakes the main thread, once per batch.
    std::deque<std::function<void()>> posted;
    int wakeFd = -1;
    bool wakeSignaled = false;
};

// Never destroyed: workers may still reach it while the process exits.
TThreadGate& Gate()
{
    static auto* gate = new TThreadGate;
    return *gate;
}

void CloseGate(TThreadGate& g)
{
    g.closed = true;
    for (auto& [serial, thread] : g.running)
        thread->Terminate();
    for (auto& call : g.queue) {
        call->state = TSyncCall::TState::Abandoned;
        call->done.notify_all();
    }
    g.queue.clear();
    g.posted.clear();
    g.changed.notify_all();
    g.shutdown.notify_all();
}

void EnsureHost()
{
    TThreadGate& g = Gate();
    std::lock_guard guard(g.lock);
    QCoreApplication* app = QCoreApplication::instance();
    if (g.host || g.closed || !app)
        return;
    g.host = new QObject;
    if (QThread::currentThread() != app->thread())
        g.host->moveToThread(app->thread());
    g.mainThread = app->thread();
    // The end of the event loop stops the workers; the application object's
    // end at the latest releases every worker still waiting for the main thread.
    QObject::connect(app, &QCoreApplication::aboutToQuit, g.host, [] { StopAllWorkers(); });
    QObject::connect(app, &QObject::destroyed, [] {
        TThreadGate& gate = Gate();
        std::lock_guard closing(gate.lock);
        CloseGate(gate);
    });
}

bool IsMainThread()
{
    QThread* main = Gate().mainThread.load();
    return main && QThread::currentThread() == main;
}

} // namespace

void RunThread(TThread* self)
{
    self->threadId_ = static_cast<quint32>(gettid());
    try {
        self->Execute();
    } catch (...) {
        try {
            self->HandleException();
        } catch (...) {
            qCCritical(lcThread) << "error while reporting a worker's error:" << CurrentErrorText();
        }
    }
    try {
        self->DoTerminate();
    } catch (...) {
        qCCritical(lcThread) << "error in a worker's end notification:" << CurrentErrorText();
    }
    TThreadGate& g = Gate();
    const quint64 serial = self->serial_;
    if (self->FreeOnTerminate) {
        delete self;
        std::lock_guard guard(g.lock);
        g.running.erase(serial);
    } else {
        // After this the owner may delete the object: nothing of it is touched.
        std::lock_guard guard(g.lock);
        self->finished_ = true;
        g.running.erase(serial);
    }
    g.changed.notify_all();
}

TThread::TThread()
{
    EnsureHost();
}

TThread::~TThread()
{
    // A worker freeing itself is past its run; an owner deleting a running
    // thread stops it first.
    if (started_ && threadId_.load() != static_cast<quint32>(gettid()) && !RunEnded()) {
        Terminate();
        WaitFor();
    }
}

void TThread::Start()
{
    if (started_)
        return;
    EnsureHost();
    TThreadGate& g = Gate();
    {
        std::lock_guard guard(g.lock);
        serial_ = g.nextSerial++;
        if (g.closed)
            terminated_ = true;
        g.running.emplace(serial_, this);
    }
    started_ = true;
    try {
        std::thread(RunThread, this).detach();
    } catch (...) {
        std::lock_guard guard(g.lock);
        g.running.erase(serial_);
        started_ = false;
        throw;
    }
}

bool TThread::RunEnded() const
{
    std::lock_guard guard(Gate().lock);
    return finished_;
}

void TThread::WaitFor()
{
    if (!started_)
        return;
    TThreadGate& g = Gate();
    const bool inMainThread = IsMainThread();
    std::unique_lock guard(g.lock);
    while (!finished_) {
        if (inMainThread && !g.queue.empty()) {
            guard.unlock();
            CheckSynchronize();
            guard.lock();
            continue;
        }
        g.changed.wait(guard, [&] { return finished_ || (inMainThread && !g.queue.empty()); });
    }
}

void TThread::DoTerminate()
{
    if (OnTerminate)
        Synchronize(OnTerminate);
}

void TThread::HandleException()
{
    qCCritical(lcThread) << "error that ended a worker's run:" << CurrentErrorText();
}

bool TThread::Synchronize(const std::function<void()>& call)
{
    EnsureHost();
    if (IsMainThread()) {
        call();
        return true;
    }
    TThreadGate& g = Gate();
    auto pending = std::make_shared<TSyncCall>();
    pending->call = call;
    std::unique_lock guard(g.lock);
    if (g.closed || !g.host)
        return false;
    g.queue.push_back(pending);
    QMetaObject::invokeMethod(
        g.host, [] { CheckSynchronize(); }, Qt::QueuedConnection);
    g.changed.notify_all();
    pending->done.wait(guard, [&] {
        return pending->state == TSyncCall::TState::Done || pending->state == TSyncCall::TState::Abandoned;
    });
    if (pending->state == TSyncCall::TState::Abandoned)
        return false;
    if (pending->error)
        std::rethrow_exception(pending->error);
    return true;
}

namespace {

void ServePosted()
{
    TThreadGate& g = Gate();
    uint64_t count = 0;
    if (read(g.wakeFd, &count, sizeof count) < 0 && errno != EAGAIN)
        qCCritical(lcThread) << "cannot read the main thread's wake-up:" << qUtf8Printable(ErrnoText(errno));
    std::deque<std::function<void()>> calls;
    {
        std::lock_guard guard(g.lock);
        calls.swap(g.posted);
        g.wakeSignaled = false;
    }
    // Every call runs; the first error then reaches the event handler's error box.
    std::exception_ptr first;
    for (std::function<void()>& call : calls) {
        try {
            call();
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
        call = nullptr;
    }
    if (first)
        std::rethrow_exception(first);
}

} // namespace

void PrepareMainThreadCalls()
{
    EnsureHost();
    TThreadGate& g = Gate();
    std::lock_guard guard(g.lock);
    if (g.wakeFd >= 0 || !g.host || !IsMainThread())
        return;
    g.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (g.wakeFd < 0)
        return;
    auto* notifier = new QSocketNotifier(g.wakeFd, QSocketNotifier::Read, g.host);
    QObject::connect(notifier, &QSocketNotifier::activated, g.host, [] { ServePosted(); });
}

bool PostToMainThread(std::function<void()> call)
{
    EnsureHost();
    TThreadGate& g = Gate();
    std::lock_guard guard(g.lock);
    if (g.closed || !g.host)
        return false;
    if (g.wakeFd < 0)
        return QMetaObject::invokeMethod(g.host, std::move(call), Qt::QueuedConnection);
    g.posted.push_back(std::move(call));
    if (!g.wakeSignaled) {
        g.wakeSignaled = true;
        const uint64_t one = 1;
        if (write(g.wakeFd, &one, sizeof one) < 0)
            qCCritical(lcThread) << "cannot wake the main thread:" << qUtf8Printable(ErrnoText(errno));
    }
    return true;
}

void TThread::Pause(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    TThreadGate& g = Gate();
    std::unique_lock guard(g.lock);
    g.shutdown.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return g.closed; });
}

void CheckSynchronize()
{
    TThreadGate& g = Gate();
    for (;;) {
        std::shared_ptr<TSyncCall> next;
        {
            std::lock_guard guard(g.lock);
            if (g.queue.empty())
                return;
            next = g.queue.front();
            g.queue.pop_front();
            next->state = TSyncCall::TState::Running;
        }
        try {
            next->call();
        } catch (...) {
            next->error = std::current_exception();
        }
        // What the call captured goes here, in the main thread; the error
        // goes with the waiting worker, which holds the last reference.
        next->call = nullptr;
        {
            std::lock_guard guard(g.lock);
            next->state = TSyncCall::TState::Done;
            next->done.notify_all();
            next.reset();
        }
    }
}

int StopAllWorkers(int timeoutMs)
{
    TThreadGate& g = Gate();
    std::unique_lock guard(g.lock);
    CloseGate(g);
    g.changed.wait_for(guard, std::chrono::milliseconds(qMax(0, timeoutMs)),
                       [&] { return g.running.empty(); });
    return static_cast<int>(g.running.size());
}

bool IsShuttingDown()
{
    std::lock_guard guard(Gate().lock);
    return Gate().closed;
}

int RunningWorkerCount()
{
    std::lock_guard guard(Gate().lock);
    return static_cast<int>(Gate().running.size());
}

} // namespace kelvaro
