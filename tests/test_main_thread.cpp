// Calls posted into the main thread from other threads: they run there, in
// each thread's order, an error among them reaches the event handler's error
// box, and once the program ends they are dropped and released.
#include "platform/MainThread.h"
#include "platform/widgets/MessageBox.h"
#include "tests/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kelvaro;
using namespace kelvaro::test;

namespace {

// Serves the main thread's queue until done() holds or a minute passes.
bool ProcessUntil(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return done();
}

} // namespace

TEST(MainThread, PostsFromManyThreadsRunThereInEachThreadsOrder)
{
    PrepareMainThreadCalls();
    constexpr int kThreads = 4;
    constexpr int kPosts = 500;
    QThread* main = QThread::currentThread();
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> elsewhere{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i)
                EXPECT_TRUE(PostToMainThread([&, t, i] {
                    if (QThread::currentThread() != main)
                        ++elsewhere;
                    seen[t].push_back(i);
                }));
        });
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(ProcessUntil([&] {
        for (const auto& s : seen)
            if (s.size() < kPosts)
                return false;
        return true;
    }));
    EXPECT_EQ(elsewhere.load(), 0);
    for (const auto& s : seen)
        EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
}

TEST(MainThread, AnErrorOfAPostedCallReachesTheErrorBoxAndTheOthersStillRun)
{
    PrepareMainThreadCalls();
    TBoxRecorder boxes;
    bool after = false;
    std::thread([&] {
        PostToMainThread([] { throw std::runtime_error("posted call failed"); });
        PostToMainThread([&] { after = true; });
    }).join();
    ASSERT_TRUE(ProcessUntil([&] { return after && !boxes.seen.isEmpty(); }));
    EXPECT_TRUE(boxes.seen.first().text.contains(QStringLiteral("posted call failed")));
}

// The end cannot be undone, so it runs in a child process.
void PostsAfterTheEndAreDroppedAndReleased()
{
    PrepareMainThreadCalls();
    auto captured = std::make_shared<int>(0);
    bool ran = false;
    PostToMainThread([&ran, captured] { ran = true; });
    EndMainThreadCalls();
    // The waiting call went unrun, and what it held went with it.
    if (!IsShuttingDown() || captured.use_count() != 1)
        _exit(3);
    const bool taken = PostToMainThread([&ran, captured] { ran = true; });
    if (taken || captured.use_count() != 1)
        _exit(4);
    QCoreApplication::processEvents();
    _exit(ran ? 5 : 0);
}

TEST(MainThreadEnd, PostsAfterTheEndAreDroppedAndReleased)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(PostsAfterTheEndAreDroppedAndReleased(), ::testing::ExitedWithCode(0), "");
}
