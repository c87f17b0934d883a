#include "windows/MonitorHistory.h"

#include <atomic>

namespace kelvaro {

namespace {

std::atomic<THistoryStore*>& Store()
{
    static std::atomic<THistoryStore*> store{nullptr};
    return store;
}

} // namespace

THistoryStore* MonitorHistory()
{
    return Store().load(std::memory_order_acquire);
}

void SetMonitorHistory(THistoryStore* store)
{
    Store().store(store, std::memory_order_release);
}

} // namespace kelvaro
