#include "windows/MonitorHistory.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <memory>

namespace kelvaro {

namespace {

// Main thread only.
std::unique_ptr<asio::thread_pool>& QuestionThread()
{
    static std::unique_ptr<asio::thread_pool> pool;
    return pool;
}

} // namespace

void AskHistory(std::function<void()> query)
{
    std::unique_ptr<asio::thread_pool>& pool = QuestionThread();
    if (!pool)
        pool = std::make_unique<asio::thread_pool>(1);
    asio::post(*pool, std::move(query));
}

void FinishHistoryQuestions()
{
    if (std::unique_ptr<asio::thread_pool>& pool = QuestionThread()) {
        pool->join();
        pool.reset();
    }
}

} // namespace kelvaro
