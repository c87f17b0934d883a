#pragma once
// A monitor's outages as its echoes tell them: when the failures in a row
// reach the error count the alert falls due; the first reply after that ends
// the outage, and a recovery mail follows each alert that went out. Pure
// bookkeeping, fed by the board in the main thread; the mails are the
// board's to send.
#include "probe/EmailAlert.h"

#include <cstdint>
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
    // The alert mail of the outage under way went to the mail service.
    void AlertMailing() { mailing_ = true; }
    // The outcome of the alert mail of the outage under way when it fell
    // due. True when a recovery came meanwhile and its mail is now due.
    bool AlertMailed(bool sent);

    const TOutage& Outage() const { return outage_; }
    int32_t ErrorCount() const { return errorCount_; }

private:
    const int32_t errorCount_;
    int32_t previous_ = 0;
    TOutage outage_;
    bool down_ = false;       // this run of failures reached the error count
    bool alerted_ = false;    // and its alert mail went out
    bool mailing_ = false;    // its alert mail is on its way
    bool recoveredWhileMailing_ = false;
};

} // namespace kelvaro
