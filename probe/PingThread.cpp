#include "probe/PingThread.h"

#include "platform/Error.h"
#include "probe/RunMessages.h"

namespace kelvaro {

asio::awaitable<void> TPingThread::Execute()
{
    for (int echo = 0; echo < PacketCount; ++echo) {
        try {
            const TReplyStatus reply = co_await Ping(HopLimit);
            // co_await stays a statement of its own: g++ 12 mishandles it
            // inside larger expressions.
            QString name;
            if (reply.ReplyStatusType == TReplyStatusTypes::rsEcho)
                name = co_await NameText(reply.FromIpAddress);
            SetEchoMessage(*this, reply, HopLimit, name);
        } catch (const EError& e) {
            Message = TerminatingErrorMessage(e);
            Failed = true;
            PostDisplay();
            co_return;
        }
        PostDisplay();
        co_await Pause(Interval);
    }
    WriteClosingLine(*this);
}

} // namespace kelvaro
