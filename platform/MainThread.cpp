#include "platform/MainThread.h"

#include "platform/ErrnoText.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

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

// The calls on their way to the main thread. They pass through this lock
// rather than Qt's event queue, whose lock the thread checkers cannot see; an
// eventfd wakes the main thread, once per batch.
struct TMainThreadQueue {
    std::mutex lock;
    bool closed = false;
    QObject* host = nullptr; // lives in the main thread
    std::atomic<QThread*> mainThread{nullptr};
    std::deque<std::function<void()>> posted;
    int wakeFd = -1;
    bool wakeSignaled = false;
};

// Never destroyed: background threads may still post while the process exits.
TMainThreadQueue& Queue()
{
    static auto* queue = new TMainThreadQueue;
    return *queue;
}

// Caller holds the lock. What the calls captured goes with the caller's copy.
std::deque<std::function<void()>> Close(TMainThreadQueue& q)
{
    q.closed = true;
    return std::exchange(q.posted, {});
}

void EnsureHost()
{
    TMainThreadQueue& q = Queue();
    std::lock_guard guard(q.lock);
    QCoreApplication* app = QCoreApplication::instance();
    if (q.host || q.closed || !app)
        return;
    q.host = new QObject;
    if (QThread::currentThread() != app->thread())
        q.host->moveToThread(app->thread());
    q.mainThread = app->thread();
    QObject::connect(app, &QCoreApplication::aboutToQuit, q.host, [] { EndMainThreadCalls(); });
    QObject::connect(app, &QObject::destroyed, [] { EndMainThreadCalls(); });
}

bool IsMainThread()
{
    QThread* main = Queue().mainThread.load();
    return main && QThread::currentThread() == main;
}

void ServePosted()
{
    TMainThreadQueue& q = Queue();
    uint64_t count = 0;
    if (read(q.wakeFd, &count, sizeof count) < 0 && errno != EAGAIN)
        qCCritical(lcThread) << "cannot read the main thread's wake-up:" << qUtf8Printable(ErrnoText(errno));
    std::deque<std::function<void()>> calls;
    {
        std::lock_guard guard(q.lock);
        calls.swap(q.posted);
        q.wakeSignaled = false;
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
    TMainThreadQueue& q = Queue();
    std::lock_guard guard(q.lock);
    if (q.wakeFd >= 0 || !q.host || !IsMainThread())
        return;
    q.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (q.wakeFd < 0)
        return;
    auto* notifier = new QSocketNotifier(q.wakeFd, QSocketNotifier::Read, q.host);
    QObject::connect(notifier, &QSocketNotifier::activated, q.host, [] { ServePosted(); });
}

bool PostToMainThread(std::function<void()> call)
{
    EnsureHost();
    TMainThreadQueue& q = Queue();
    std::lock_guard guard(q.lock);
    if (q.closed || !q.host)
        return false;
    if (q.wakeFd < 0)
        return QMetaObject::invokeMethod(q.host, std::move(call), Qt::QueuedConnection);
    q.posted.push_back(std::move(call));
    if (!q.wakeSignaled) {
        q.wakeSignaled = true;
        const uint64_t one = 1;
        if (write(q.wakeFd, &one, sizeof one) < 0)
            qCCritical(lcThread) << "cannot wake the main thread:" << qUtf8Printable(ErrnoText(errno));
    }
    return true;
}

void EndMainThreadCalls()
{
    std::deque<std::function<void()>> dropped;
    {
        TMainThreadQueue& q = Queue();
        std::lock_guard guard(q.lock);
        dropped = Close(q);
    }
}

bool IsShuttingDown()
{
    std::lock_guard guard(Queue().lock);
    return Queue().closed;
}

} // namespace kelvaro
