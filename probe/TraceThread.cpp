#include "probe/TraceThread.h"

#include "platform/Error.h"
#include "probe/RunMessages.h"

#include <utility>

namespace kelvaro {

asio::awaitable<void> TTraceThread::Execute()
{
    int32_t hop = 0;
    bool reached = false;
    do {
        try {
            ++hop;
            const TReplyStatus reply = co_await Ping(hop);
            using enum TReplyStatusTypes;
            if (reply.ReplyStatusType == rsEcho || reply.ReplyStatusType == rsErrorTTLExceeded) {
                // co_await stays a statement of its own: g++ 12 mishandles it
                // inside larger expressions.
                const QString name = co_await NameText(reply.FromIpAddress);
                Message = Format(sHopReply, hop, reply.FromIpAddress, name, reply.MsRoundTripTime);
                Failed = false;
                // A name never equals the replying address: the address it
                // resolved to for this echo does. Compared by value: an IPv6
                // address has many spellings.
                reached = reply.FromIpAddress == Order().Address || reply.From == LastTarget();
            } else {
                TReplyLine line = ReplyLine(reply, hop, QString());
                Message = std::move(line.message);
                Failed = line.failed;
            }
        } catch (const EError& e) {
            Message = TerminatingErrorMessage(e);
            Failed = true;
            PostLine();
            co_return;
        }
        PostLine();
    } while (!reached && hop <= Order().HopLimit);
    WriteClosingLine(*this);
}

} // namespace kelvaro
