#include "probe/TraceThread.h"

#include "platform/Error.h"
#include "probe/RunMessages.h"

namespace kelvaro {

void TTraceThread::Execute()
{
    CreateIcmpClient(*this);

    const TEchoIdentity identity = EchoIdentity(ThreadID());
    int32_t hop = 0;
    bool reached = false;
    do {
        try {
            ++hop;
            IcmpClient->SetTTL(hop);
            IcmpClient->Ping(identity.payload, identity.sequence);
            const TReplyStatus& reply = IcmpClient->ReplyStatus();
            using enum TReplyStatusTypes;
            switch (reply.ReplyStatusType) {
            case rsEcho:
            case rsErrorTTLExceeded:
                Message = Format(sHopReply, hop, reply.FromIpAddress, NameText(*this, reply.FromIpAddress),
                                 reply.MsRoundTripTime);
                Failed = false;
                // A name never equals the replying address: the address it
                // resolved to for this echo does.
                reached = reply.FromIpAddress == IcmpClient->Host ||
                          reply.FromIpAddress == IcmpClient->LastTargetAddress();
                break;
            case rsError:
                Message = QString::fromUtf8(sUnknownError);
                Failed = true;
                break;
            case rsTimeOut:
                Message = QString::fromUtf8(sRequestTimedOut);
                Failed = true;
                break;
            case rsErrorUnreachable:
                Message = Format(sHostUnreachable, reply.FromIpAddress);
                Failed = true;
                break;
            default:
                Message = OtherReplyMessage(reply);
                Failed = true;
                break;
            }
            SynchronizedDisplay();
            ClearFirst = false;
        } catch (const EError& e) {
            Message = TerminatingErrorMessage(e);
            Failed = true;
            SynchronizedDisplay();
            Terminate();
        }
    } while (!reached && hop <= HopLimit && !Terminated());

    if (!Terminated())
        WriteClosingLine(*this);
    IcmpClient.reset();
}

} // namespace kelvaro
