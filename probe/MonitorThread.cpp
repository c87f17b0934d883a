#include "probe/MonitorThread.h"

#include "platform/Error.h"
#include "probe/MonitorAlerts.h"
#include "probe/RunMessages.h"
#include "probe/engine/ProbeEngine.h"

namespace kelvaro {

asio::awaitable<void> TMonitorThread::Execute()
{
    TMonitorAlerts alerts(*this);
    for (;;) {
        bool due = false;
        try {
            const TReplyStatus reply = co_await Ping(HopLimit);
            // co_await stays a statement of its own: g++ 12 mishandles it
            // inside larger expressions.
            QString name;
            if (reply.ReplyStatusType == TReplyStatusTypes::rsEcho)
                name = co_await NameText(reply.FromIpAddress);
            const bool timedOutWithoutBytes = SetEchoMessage(*this, reply, HopLimit, name);
            if (reply.ReplyStatusType == TReplyStatusTypes::rsEcho)
                ConsecutiveErrors = 0;
            else
                ++ConsecutiveErrors;
            if (timedOutWithoutBytes)
                ++ConsecutiveErrors;
            PostDisplay();
            due = alerts.Counted();
            if (ConsecutiveErrors == ErrorCount)
                due = true;
        } catch (const EError& e) {
            // An echo that cannot be sent (no ICMP right, a name that does
            // not resolve) waits its interval like any other, or the
            // monitor would flood its window and the resolver.
            Message = ErrorMessage(e);
            Failed = true;
            PostDisplay();
        }
        // The mail exchange and the main thread's answers are waited for off
        // the loop: this run's next echo waits for its alert, no other run does.
        if (due) {
            auto report = [&alerts, reached = ConsecutiveErrors == ErrorCount] { alerts.Report(reached); };
            co_await ProbeEngine().OffLoop(std::move(report));
        }
        co_await Pause(Interval);
    }
}

} // namespace kelvaro
