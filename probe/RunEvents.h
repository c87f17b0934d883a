#pragma once
// What a run tells the world: one immutable event per line, posted from the
// probe engine's loop to a sink that never makes the run wait. The run
// knows nothing of windows; the monitor board turns events into state.
#include "platform/IcmpReplyKind.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

namespace kelvaro {

// The figures of the echo a line reports, for graphs, history and export.
struct TEchoRecord {
    uint32_t Number = 0; // the run's echoes counted from 1
    QString From;        // who answered; empty when nobody did
    int Bytes = 0;
    uint32_t TripUs = 0; // in microseconds; lines and statistics show whole ms
    int ReplyTtl = 0;    // of the reply
    TReplyStatusTypes Kind = TReplyStatusTypes::rsTimeOut;
    bool Lost = true; // the line is a failed one
    QString Target;   // the address the echo went to (a name resolved)
    uint8_t Code = 0; // the ICMP code of the answer (an unreachable's reason)
};

// One line of a run, stamped when its echo ended, not when it is shown.
struct TRunEvent {
    QDateTime At; // UTC
    QString Message;
    bool Failed = false;
    bool Finished = false;           // the closing line: counted, but no statistics
    bool ClearFirst = false;         // the output is emptied before this line
    uint32_t Trip = 0;               // the last reply's trip time; the previous one after an error
    std::optional<TEchoRecord> Echo; // absent on lines no echo ended (errors, the closing line)
    // A monitor's failures in a row after this echo; absent on lines that do
    // not count towards the alert (an echo that could not be sent).
    std::optional<int32_t> ConsecutiveErrors;
    // No echo went out: the name did not resolve (to an address of the family asked for).
    bool Unresolved = false;
};

class TRunSink {
public:
    virtual ~TRunSink() = default;
    // Any thread; queues and returns at once, in the order posted.
    virtual void Post(TRunEvent event) = 0;
    // Any thread, once, after the run's last Post: the run has ended.
    virtual void Ended() = 0;
};

} // namespace kelvaro
