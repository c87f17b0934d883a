#include "probe/MonitorThread.h"

#include "platform/Error.h"
#include "probe/RunMessages.h"

namespace kelvaro {

asio::awaitable<void> TMonitorThread::Execute()
{
    int32_t consecutiveErrors = 0;
    for (;;) {
        try {
            const TReplyStatus reply = co_await Ping(Order().HopLimit);
            // co_await stays a statement of its own: g++ 12 mishandles it
            // inside larger expressions.
            QString name;
            if (reply.ReplyStatusType == TReplyStatusTypes::rsEcho)
                name = co_await NameText(reply.FromIpAddress);
            const bool timedOutWithoutBytes = SetEchoMessage(*this, reply, Order().HopLimit, name);
            if (reply.ReplyStatusType == TReplyStatusTypes::rsEcho)
                consecutiveErrors = 0;
            else
                ++consecutiveErrors;
            if (timedOutWithoutBytes)
                ++consecutiveErrors;
            PostLine(consecutiveErrors);
        } catch (const EError& e) {
            // An echo that cannot be sent (no ICMP right, a name that does
            // not resolve) waits its interval like any other, or the
            // monitor would flood its window and the resolver.
            Message = ErrorMessage(e);
            Failed = true;
            PostLine();
        }
        co_await Pause(Order().Interval);
    }
}

} // namespace kelvaro
