#include "probe/MonitorNotices.h"

#include <utility>

namespace kelvaro {

namespace {

// Touched in the main thread only.
TMonitorNoticeHandler& Handler()
{
    static TMonitorNoticeHandler handler;
    return handler;
}

} // namespace

TMonitorNoticeHandler SetMonitorNoticeHandler(TMonitorNoticeHandler handler)
{
    return std::exchange(Handler(), std::move(handler));
}

void PostMonitorNotice(const TMonitorNotice& notice)
{
    if (Handler())
        Handler()(notice);
}

} // namespace kelvaro
