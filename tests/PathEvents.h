#pragma once
// A path run's events as the run posts them, for the tests of the figures
// and of the window.
#include "probe/PathEvents.h"

namespace kelvaro::test {

// An answer from the hop: a time exceeded, or the destination's echo reply.
inline TPathEvent PathAnswer(int hop, const QString& from, uint32_t tripUs, bool destination = false)
{
    TPathEvent event;
    event.At = QDateTime::currentDateTimeUtc();
    event.Hop = hop;
    event.From = from;
    event.TripUs = tripUs;
    event.Lost = false;
    event.Destination = destination;
    event.Kind = destination ? TReplyStatusTypes::rsEcho : TReplyStatusTypes::rsErrorTTLExceeded;
    return event;
}

// No answer; the time waited must not count as a trip.
inline TPathEvent PathSilence(int hop, bool destination = false)
{
    TPathEvent event;
    event.At = QDateTime::currentDateTimeUtc();
    event.Hop = hop;
    event.TripUs = 300'000;
    event.Destination = destination;
    return event;
}

} // namespace kelvaro::test
