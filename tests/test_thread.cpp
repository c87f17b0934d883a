// The worker thread class: the main-thread call, the end notification,
// freeing on terminate, and shutdown without a hang.
#include "platform/Thread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <unistd.h>

using namespace kelvaro;

namespace {

class TRunThread : public TThread {
public:
    explicit TRunThread(std::function<void(TRunThread&)> run, std::shared_ptr<std::atomic<bool>> freed = {})
        : run_(std::move(run)), freed_(std::move(freed))
    {
    }
    ~TRunThread() override
    {
        if (freed_)
            *freed_ = true;
    }

protected:
    void Execute() override { run_(*this); }

private:
    std::function<void(TRunThread&)> run_;
    std::shared_ptr<std::atomic<bool>> freed_;
};

// Serves the main thread's queue until done() holds or five seconds pass.
bool ProcessUntil(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return done();
}

TEST(Thread, SynchronizeRunsInTheMainThreadWhileTheWorkerWaits)
{
    QThread* mainThread = QThread::currentThread();
    bool ranInMain = false;
    int seenByWorker = 0;
    int value = 0;
    TRunThread worker([&](TRunThread& self) {
        for (int i = 1; i <= 3; ++i) {
            self.Synchronize([&, i] {
                ranInMain = QThread::currentThread() == mainThread;
                value = i * 10;
            });
            // Written in the main thread; visible here only because the worker waited.
            seenByWorker += value;
        }
    });
    worker.Start();
    ASSERT_TRUE(ProcessUntil([&] { return worker.RunEnded(); }));
    EXPECT_TRUE(ranInMain);
    EXPECT_EQ(seenByWorker, 60);
}

TEST(Thread, ErrorOfTheSynchronizedCallReachesTheWorker)
{
    std::string caught;
    TRunThread worker([&](TRunThread& self) {
        try {
            self.Synchronize([] { throw std::runtime_error("display failed"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
    });
    worker.Start();
    worker.WaitFor();
    EXPECT_EQ(caught, "display failed");
}

TEST(Thread, WaitForInTheMainThreadServesSynchronize)
{
    int calls = 0;
    TRunThread worker([&](TRunThread& self) {
        for (int i = 0; i < 5; ++i)
            self.Synchronize([&] { ++calls; });
    });
    worker.Start();
    worker.WaitFor(); // no event loop runs meanwhile
    EXPECT_EQ(calls, 5);
}

// What reaches the thread category while it lives.
class TThreadLog {
public:
    TThreadLog()
    {
        current_ = this;
        previous_ = qInstallMessageHandler(&TThreadLog::Handle);
    }
    ~TThreadLog()
    {
        qInstallMessageHandler(previous_);
        current_ = nullptr;
    }
    TThreadLog(const TThreadLog&) = delete;
    TThreadLog& operator=(const TThreadLog&) = delete;
    QStringList Lines() const
    {
        std::lock_guard guard(lock_);
        return lines_;
    }

private:
    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (current_ && context.category && QByteArray(context.category) == "kelvaro.thread" &&
            type == QtCriticalMsg) {
            std::lock_guard guard(current_->lock_);
            current_->lines_.append(message);
        }
    }
    static inline TThreadLog* current_ = nullptr;
    QtMessageHandler previous_ = nullptr;
    mutable std::mutex lock_;
    QStringList lines_;
};

// Errors that nothing can show go to the log on standard error, never nowhere.
TEST(Thread, ErrorsEscapingTheRunOrTheEndNotificationAreLogged)
{
    TThreadLog log;
    TRunThread worker([](TRunThread&) { throw std::runtime_error("run failed"); });
    worker.OnTerminate = [] { throw std::runtime_error("notice failed"); };
    worker.Start();
    worker.WaitFor();
    const QStringList lines = log.Lines();
    ASSERT_EQ(lines.size(), 2) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("run failed"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].contains(QStringLiteral("notice failed"))) << lines[1].toStdString();
}

TEST(Thread, TerminateIsAFlagTheRunReads)
{
    std::atomic<int> rounds{0};
    TRunThread worker([&](TRunThread& self) {
        while (!self.Terminated())
            ++rounds;
    });
    worker.Start();
    ASSERT_TRUE(ProcessUntil([&] { return rounds.load() > 0; }));
    EXPECT_FALSE(worker.RunEnded());
    worker.Terminate();
    worker.WaitFor();
    EXPECT_TRUE(worker.Terminated());
}

TEST(Thread, ThreadIdIsTheWorkersOwn)
{
    std::atomic<quint32> seen{0};
    TRunThread worker(
        [&](TRunThread& self) { seen = self.ThreadID() == static_cast<quint32>(gettid()) ? 1 : 2; });
    EXPECT_EQ(worker.ThreadID(), 0u);
    worker.Start();
    worker.WaitFor();
    EXPECT_EQ(seen.load(), 1u);
    EXPECT_NE(worker.ThreadID(), static_cast<quint32>(gettid()));
}

TEST(Thread, FreeOnTerminateFreesAfterTheEndNotification)
{
    auto freed = std::make_shared<std::atomic<bool>>(false);
    bool notified = false;
    bool freedBeforeNotice = true;
    QThread* noticeThread = nullptr;
    auto* worker = new TRunThread([](TRunThread&) {}, freed);
    worker->FreeOnTerminate = true;
    worker->OnTerminate = [&] {
        notified = true;
        freedBeforeNotice = *freed;
        noticeThread = QThread::currentThread();
    };
    worker->Start();
    ASSERT_TRUE(ProcessUntil([&] { return freed->load(); }));
    EXPECT_TRUE(notified);
    EXPECT_FALSE(freedBeforeNotice);
    EXPECT_EQ(noticeThread, QThread::currentThread());
    EXPECT_TRUE(ProcessUntil([] { return RunningWorkerCount() == 0; }));
}

TEST(Thread, FreeOnTerminateWaitsForTheMainThreadBeforeFreeing)
{
    // A window clears its reference in the end notification; until that has
    // run in the main thread, the worker must still exist.
    auto freed = std::make_shared<std::atomic<bool>>(false);
    auto* worker = new TRunThread([](TRunThread&) {}, freed);
    worker->FreeOnTerminate = true;
    TRunThread* reference = worker;
    worker->OnTerminate = [&reference] { reference = nullptr; };
    worker->Start();
    QThread::msleep(100);
    EXPECT_FALSE(freed->load());
    ASSERT_NE(reference, nullptr);
    EXPECT_FALSE(reference->Terminated());
    ASSERT_TRUE(ProcessUntil([&] { return freed->load(); }));
    EXPECT_EQ(reference, nullptr);
}

// Shutdown cannot be undone, so each case runs in a child process.
class ThreadShutdown : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The main thread stops serving calls (it is past its event loop) while a
// worker waits for it; stopping the workers releases that worker.
void WorkerWaitingForMainThreadIsReleased()
{
    std::atomic<bool> waiting{false};
    std::atomic<bool> ran{false};
    std::atomic<int> result{-1};
    auto* worker = new TRunThread([&](TRunThread& self) {
        waiting = true;
        result = self.Synchronize([&] { ran = true; }) ? 1 : 0;
        // Later calls fail at once instead of waiting.
        if (self.Synchronize([&] { ran = true; }))
            result = 2;
    });
    worker->FreeOnTerminate = true;
    worker->OnTerminate = [&] { ran = true; };
    worker->Start();
    while (!waiting)
        QThread::msleep(1);
    QThread::msleep(50);
    if (StopAllWorkers(2000) != 0)
        _exit(3);
    if (ran || result != 0)
        _exit(4);
    _exit(0);
}

TEST_F(ThreadShutdown, ReleasesAWorkerWaitingForTheMainThread)
{
    EXPECT_EXIT(WorkerWaitingForMainThreadIsReleased(), ::testing::ExitedWithCode(0), "");
}

// A freeing worker that pauses an hour at a time until asked to stop; pausing
// turns true once it first pauses.
void StartHourlyPauser(const std::shared_ptr<std::atomic<bool>>& freed, std::atomic<bool>& pausing)
{
    auto* worker = new TRunThread(
        [&pausing](TRunThread& self) {
            while (!self.Terminated()) {
                pausing = true;
                self.Pause(3600 * 1000);
            }
        },
        freed);
    worker->FreeOnTerminate = true;
    worker->Start();
}

// A worker in an hour-long pause does not keep the program alive.
void PausingWorkerEndsAtShutdown()
{
    auto freed = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> pausing{false};
    StartHourlyPauser(freed, pausing);
    while (!pausing)
        QThread::msleep(1);
    // Ending within the wait proves the pause was cut short.
    const int stillRunning = StopAllWorkers(5000);
    if (stillRunning != 0 || !freed->load())
        _exit(3);
    if (!IsShuttingDown())
        _exit(5);
    _exit(0);
}

TEST_F(ThreadShutdown, EndsAPausingWorker)
{
    EXPECT_EXIT(PausingWorkerEndsAtShutdown(), ::testing::ExitedWithCode(0), "");
}

// The end of the event loop stops the workers by itself.
void EventLoopEndStopsWorkers()
{
    auto freed = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> pausing{false};
    StartHourlyPauser(freed, pausing);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    QCoreApplication::exec();
    if (!IsShuttingDown() || RunningWorkerCount() != 0 || !freed->load())
        _exit(3);
    _exit(0);
}

TEST_F(ThreadShutdown, EventLoopEndStopsWorkers)
{
    EXPECT_EXIT(EventLoopEndStopsWorkers(), ::testing::ExitedWithCode(0), "");
}

TEST(ThreadPause, TerminateDoesNotCutThePauseShort)
{
    std::atomic<bool> pausing{false};
    qint64 paused = 0;
    TRunThread worker([&](TRunThread& self) {
        QElapsedTimer inner;
        inner.start();
        pausing = true;
        self.Pause(300);
        paused = inner.elapsed();
    });
    worker.Start();
    while (!pausing)
        QThread::msleep(1);
    worker.Terminate();
    worker.WaitFor();
    EXPECT_GE(paused, 290);
}

} // namespace
