#include "board/MonitorAlerts.h"

namespace kelvaro {

TMonitorAlerts::TStep TMonitorAlerts::Counted(int32_t errors, const QDateTime& now)
{
    TStep step;
    if (errors > previous_) {
        if (previous_ == 0)
            outage_ = {now, {}, 0};
        ++outage_.EchoesLost;
    } else if (errors < previous_) {
        // A reply set the count back to 0 (and an empty one counted again).
        outage_.FirstReply = now;
        if (down_) {
            step.recovered = outage_;
            step.recoveryMail = alerted_;
            // The alert's outcome is not known yet: the recovery waits for it.
            recoveredWhileMailing_ = mailing_;
            step.recoveryWaits = mailing_;
        }
        down_ = alerted_ = mailing_ = false;
        if (errors > 0)
            outage_ = {outage_.FirstReply, {}, 1};
    }
    previous_ = errors;
    if (errors == errorCount_) {
        step.alertDue = true;
        down_ = true;
    }
    return step;
}

bool TMonitorAlerts::AlertMailed(bool sent)
{
    if (recoveredWhileMailing_) {
        recoveredWhileMailing_ = false;
        return sent;
    }
    if (down_ && mailing_) {
        mailing_ = false;
        alerted_ = sent;
    }
    return false;
}

} // namespace kelvaro
