#include "probe/PingThread.h"

#include "platform/Error.h"
#include "probe/RunMessages.h"

namespace kelvaro {

asio::awaitable<void> TPingThread::Execute()
{
    for (int echo = 0; echo < Order().PacketCount; ++echo) {
        try {
            const TReplyStatus reply = co_await Ping(Order().HopLimit);
            // co_await stays a statement of its own: g++ 12 mishandles it
            // inside larger expressions.
            QString name;
            if (reply.ReplyStatusType == TReplyStatusTypes::rsEcho)
                name = co_await NameText(reply.FromIpAddress);
            SetEchoMessage(*this, reply, Order().HopLimit, name);
        } catch (const EError& e) {
            Message = TerminatingErrorMessage(e);
            Failed = true;
            PostLine();
            co_return;
        }
        PostLine();
        co_await Pause(Order().Interval);
    }
    WriteClosingLine(*this);
}

} // namespace kelvaro
