#include "probe/PingThread.h"

#include "platform/Error.h"
#include "probe/RunMessages.h"

namespace kelvaro {

void TPingThread::Execute()
{
    CreateIcmpClient(*this);
    IcmpClient->SetTTL(HopLimit);

    const TEchoIdentity identity = EchoIdentity(ThreadID());
    for (int echo = 0; echo < PacketCount; ++echo) {
        if (echo > 0 && Terminated())
            break;
        try {
            IcmpClient->Ping(identity.payload, identity.sequence);
            SetEchoMessage(*this, IcmpClient->ReplyStatus(), IcmpClient->TTL());
            SynchronizedDisplay();
            ClearFirst = false;
            Pause(Interval);
        } catch (const EError& e) {
            Message = TerminatingErrorMessage(e);
            Failed = true;
            SynchronizedDisplay();
            Terminate();
            break;
        }
    }

    if (!Terminated())
        WriteClosingLine(*this);
    IcmpClient.reset();
}

} // namespace kelvaro
