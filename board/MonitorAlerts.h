#pragma once
// A monitor's outages as its echoes tell them: when the failures in a row
// reach the error count the alert falls due; the first reply after that ends
// the outage, and a recovery mail follows each alert that went out. Pure
// bookkeeping, fed by the board in the main thread; the mails are the
// board's to send.
#include "probe/EmailAlert.h"

#include <cstdint>
#include <map>
#include <optional>

namespace kelvaro {

class TMonitorAlerts {
public:
    struct TStep {
        bool alertDue = false;          // the failures in a row reached the error count now
        std::optional<TOutage> recovered; // a reply ended an outage that reached it
        bool recoveryMail = false;      // ... and its alert mail went out
        bool recoveryWaits = false;     // ... or is still on its way: see AlertMailed
    };

    explicit TMonitorAlerts(int32_t errorCount) : errorCount_(errorCount) {}

    // One counted echo with the failures in a row it left; now is its
    // moment, in whole seconds as the mail shows them.
    TStep Counted(int32_t consecutiveErrors, const QDateTime& now);
    // Names one alert mail: outcomes may come back in any order.
    using TTicket = uint64_t;
    // The alert mail of the outage under way went to the mail service.
    TTicket AlertMailing();
    // The outcome of the alert mail with the ticket. The outage it was for,
    // when that outage ended meanwhile and the alert went out: its recovery
    // mail is due now.
    std::optional<TOutage> AlertMailed(TTicket ticket, bool sent);

    const TOutage& Outage() const { return outage_; }
    int32_t ErrorCount() const { return errorCount_; }

private:
    const int32_t errorCount_;
    int32_t previous_ = 0;
    TOutage outage_;
    bool down_ = false;       // this run of failures reached the error count
    bool alerted_ = false;    // and its alert mail went out
    TTicket mailing_ = 0;     // its alert mail on its way, if not 0
    TTicket lastTicket_ = 0;
    // Outages that ended while their alert mail was on its way, by its ticket.
    std::map<TTicket, TOutage> waiting_;
};

} // namespace kelvaro
