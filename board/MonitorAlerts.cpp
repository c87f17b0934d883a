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
            if (mailing_ != 0) {
                waiting_[mailing_] = outage_;
                step.recoveryWaits = true;
            }
        }
        down_ = alerted_ = false;
        mailing_ = 0;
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

TMonitorAlerts::TTicket TMonitorAlerts::AlertMailing()
{
    mailing_ = ++lastTicket_;
    return mailing_;
}

std::optional<TOutage> TMonitorAlerts::AlertMailed(TTicket ticket, bool sent)
{
    const auto waiting = waiting_.find(ticket);
    if (waiting != waiting_.end()) {
        const TOutage outage = waiting->second;
        waiting_.erase(waiting);
        return sent ? std::optional(outage) : std::nullopt;
    }
    if (down_ && ticket == mailing_) {
        mailing_ = 0;
        alerted_ = sent;
    }
    return std::nullopt;
}

} // namespace kelvaro
