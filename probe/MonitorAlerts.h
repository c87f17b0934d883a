#pragma once
// What a monitor run does when its failures reach the error count and when
// the address answers again: the alert mail with what the window shows, the
// recovery mail that follows an alert, and the desktop notices. One per run.
// Counted runs on the engine's loop; Report runs off it, because it waits
// for the main thread and for the mail server, while the run awaits it.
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
    // it left: keeps the outage's figures. True when the address answers
    // again after the error count was reached: Report has work to do.
    bool Counted();
    // Off the loop: the recovery that Counted found, then, when due (the
    // consecutive errors reached the error count), the alert.
    void Report(bool due);

private:
    void Due();
    void Recovered();

    TMonitorThread& monitor_;
    int32_t previous_ = 0;
    TOutage outage_;
    bool down_ = false;      // this run of failures reached the error count
    bool alerted_ = false;   // and its alert mail went out
    bool recovered_ = false; // a reply ended it; Report sends the recovery
    bool recoveryAlerted_ = false;
    TOutage recovery_;
};

} // namespace kelvaro
