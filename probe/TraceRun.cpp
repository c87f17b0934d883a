#include "probe/TraceRun.h"

#include "platform/Error.h"
#include "probe/RunMessages.h"

namespace kelvaro {

asio::awaitable<void> TTraceRun::Execute()
{
    int32_t hop = 0;
    bool reached = false;
    do {
        try {
            ++hop;
            const TReplyStatus reply = co_await Ping(hop);
            using enum TReplyStatusTypes;
            switch (reply.ReplyStatusType) {
            case rsEcho:
            case rsErrorTTLExceeded: {
                // co_await stays a statement of its own: g++ 12 mishandles it
                // inside larger expressions.
                const QString name = co_await NameText(reply.FromIpAddress);
                Message = Format(sHopReply, hop, reply.FromIpAddress, name, reply.MsRoundTripTime);
                Failed = false;
                // A name never equals the replying address: the address it
                // resolved to for this echo does. Compared by value: an IPv6
                // address has many spellings.
                reached = reply.FromIpAddress == Order().Address || reply.From == LastTarget();
                break;
            }
            case rsError:
                Message = QString::fromUtf8(sUnknownError);
                Failed = true;
                break;
            case rsTimeOut:
                Message = QString::fromUtf8(sRequestTimedOut);
                Failed = true;
                break;
            case rsErrorUnreachable:
                Message = UnreachableMessage(reply);
                Failed = true;
                break;
            case rsErrorPacketTooBig:
                Message = Format(sPacketTooBig, reply.FromIpAddress, reply.Mtu);
                Failed = true;
                break;
            default:
                Message = OtherReplyMessage(reply);
                Failed = true;
                break;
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
