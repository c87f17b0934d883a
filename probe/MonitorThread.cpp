#include "probe/MonitorThread.h"

#include "platform/widgets/MessageBox.h"
#include "probe/AlertOptions.h"
#include "probe/RunMessages.h"

#include <optional>

namespace kelvaro {

void TMonitorThread::Execute()
{
    CreateIcmpClient(*this);
    IcmpClient->SetTTL(HopLimit);

    const TEchoIdentity identity = EchoIdentity(ThreadID());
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

            if (ConsecutiveErrors == ErrorCount) {
                // Whether alerts are wanted, and with what settings, is read
                // at this moment; during shutdown nothing is read and nothing sent.
                std::optional<TAlertOptions> alert;
                Synchronize([&alert] { alert = ReadAlertOptions(); });
                if (alert)
                    SendAlert(*alert, Address);
            }
            Pause(Interval);
        } catch (const std::exception& e) {
            Message = ErrorMessage(e);
            Failed = true;
            SynchronizedDisplay();
        }
    } while (!Terminated());
    IcmpClient.reset();
}

} // namespace kelvaro
