#pragma once
// What a path run tells the world: one immutable event per echo to a hop,
// posted from the probe engine's loop. Statistics and windows make their
// rows from these; the run keeps no figures.
#include "platform/IcmpReplyKind.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

namespace kelvaro {

struct TPathEvent {
    QDateTime At;             // UTC, when the echo ended
    int32_t Hop = 0;          // the time to live it went out with, from 1
    bool Destination = false; // the row of the address probed, the route's last
    QString From;             // who answered; empty when nobody did
    QString Name;             // its host name, when the run resolves names and one was found
    uint32_t TripUs = 0;      // the trip in microseconds; the time waited if nobody answered
    bool Lost = true;         // no answer that tells the hop is there
    TReplyStatusTypes Kind = TReplyStatusTypes::rsTimeOut;
    uint8_t Code = 0; // the ICMP code of the answer
};

class TPathSink {
public:
    virtual ~TPathSink() = default;
    // Any thread; queues and returns at once, in the order posted.
    virtual void Post(TPathEvent event) = 0;
    // Answers that came together (a cycle's, within a moment of each
    // other), in the order they came: a display shows them in one step.
    virtual void PostTogether(std::vector<TPathEvent> events)
    {
        for (TPathEvent& event : events)
            Post(std::move(event));
    }
};

} // namespace kelvaro
