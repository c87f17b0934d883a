#pragma once
// What a run needs of the window that shows it. The run lives on the probe
// engine's loop and never waits for the main thread: it posts its lines, and
// the window applies them when it is free.
#include "platform/IcmpReplyKind.h"
#include "probe/EmailAlert.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

namespace kelvaro {

// The figures of the echo a line reports, for graphs, history and export.
struct TEchoRecord {
    uint32_t Number = 0;  // the run's echoes counted from 1
    QString From;         // who answered; empty when nobody did
    int Bytes = 0;
    uint32_t TripUs = 0;  // in microseconds; lines and statistics show whole ms
    int ReplyTtl = 0;     // of the reply
    TReplyStatusTypes Kind = TReplyStatusTypes::rsTimeOut;
    bool Lost = true;     // the line is a failed one
};

// One line of a run, stamped when its echo ended, not when it is shown.
struct TDisplayLine {
    QDateTime At; // UTC
    QString Message;
    bool Failed = false;
    bool Finished = false;   // the closing line: counted, but no statistics
    bool ClearFirst = false; // the output is emptied before this line
    uint32_t Trip = 0;       // the last reply's trip time; the previous one after an error
    std::optional<TEchoRecord> Echo; // absent on lines no echo ended (errors, the closing line)
};

class TRunWindow {
public:
    virtual ~TRunWindow() = default;

    // Any thread; queues the line and returns at once. Lines arrive in the
    // order they were posted. A window that is gone drops them.
    virtual void Post(TDisplayLine line) = 0;

    // Main thread only (a run reaches them through TThread::Synchronize, from
    // a thread of its own, never from the loop). The mail options when the
    // e-mail alert is on in the options in force at this moment, else
    // nothing (never what the options dialog holds unconfirmed); what the window
    // shows, for the alert's body; the alert's failure in the error box.
    virtual std::optional<TAlertOptions> AlertOptions() = 0;
    virtual TAlertEvidence AlertEvidence() = 0;
    virtual void ShowAlertError(const QString& message) = 0;
};

} // namespace kelvaro
