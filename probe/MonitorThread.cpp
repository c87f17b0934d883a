#include "probe/MonitorThread.h"

#include "platform/Error.h"
#include "platform/widgets/MessageBox.h"
#include "probe/MonitorAlerts.h"
#include "probe/RunMessages.h"

namespace kelvaro {

void TMonitorThread::Execute()
{
    CreateIcmpClient(*this);
    IcmpClient->SetTTL(HopLimit);

    const TEchoIdentity identity = EchoIdentity(ThreadID());
    TMonitorAlerts alerts(*this);
    do {
        try {
            IcmpClient->Ping(identity.payload, identity.sequence);
            const TReplyStatus& reply = IcmpClient->ReplyStatus();
            const bool timedOutWithoutBytes = SetEchoMessage(*this, reply, IcmpClient->TTL());
            if (reply.ReplyStatusType == TReplyStatusTypes::rsEcho)
                ConsecutiveErrors = 0;
            else
                ++ConsecutiveErrors;
            if (timedOutWithoutBytes)
                ++ConsecutiveErrors;
            SynchronizedDisplay();
            ClearFirst = false;
            alerts.Counted();

            if (ConsecutiveErrors == ErrorCount)
                alerts.Due();
            Pause(Interval);
        } catch (const EError& e) {
            Message = ErrorMessage(e);
            Failed = true;
            SynchronizedDisplay();
            // An echo that cannot be sent (no ICMP right, a name that does
            // not resolve) waits its interval like any other, or the
            // monitor would flood its window and the resolver.
            Pause(Interval);
        }
    } while (!Terminated());
    IcmpClient.reset();
}

} // namespace kelvaro
