#pragma once
// What a monitor run does when its failures reach the error count and when
// the address answers again: the alert mail with what the window shows, the
// recovery mail that follows an alert, and the desktop notices. Lives in the
// monitor worker's thread for one run.
#include "probe/EmailAlert.h"

#include <cstdint>

namespace kelvaro {

class TMonitorThread;

class TMonitorAlerts {
public:
    explicit TMonitorAlerts(TMonitorThread& monitor) : monitor_(monitor) {}
    // The notices forget this run.
    ~TMonitorAlerts();
    TMonitorAlerts(const TMonitorAlerts&) = delete;
    TMonitorAlerts& operator=(const TMonitorAlerts&) = delete;

    // After each echo handled without an error, with the consecutive errors
    // it left: keeps the outage's figures; the first reply after an alert
    // brings the recovery mail and notice.
    void Counted();
    // When the consecutive errors reach the error count.
    void Due();

private:
    void Recovered();

    TMonitorThread& monitor_;
    int32_t previous_ = 0;
    TOutage outage_;
    bool down_ = false;    // this run of failures reached the error count
    bool alerted_ = false; // and its alert mail went out
};

} // namespace kelvaro
