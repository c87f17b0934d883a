#pragma once
// What the ping, trace-route and monitor runs share: the texts of their
// lines and the line each reply gives.
#include "platform/FormatText.h"
#include "platform/IcmpReply.h"

#include <QString>

#include <cstdint>
#include <exception>

namespace kelvaro {

class TMyThread;

inline constexpr const char* sReplyFrom = "Reply from %s %s bytes=%d time=%dms TTL=%d";
inline constexpr const char* sHopReply = "%d: %s %s time=%dms";
inline constexpr const char* sUnknownError = "Unknown error.";
inline constexpr const char* sRequestTimedOut = "Request timed out.";
inline constexpr const char* sHostUnreachable = "%S: Destination host unreachable.";
// IPv6 names the code (RFC 4443), which tells a missing route from a refusal.
inline constexpr const char* sDestinationUnreachable6 = "%s: Destination unreachable: %s.";
inline constexpr const char* sPacketTooBig = "Packet too big from %s: MTU %d.";
inline constexpr const char* sTtlExpired = "Hop %d %s: TTL expired.";
inline constexpr const char* sOtherReply = "%s from %s (ICMP type %d, code %d).";
inline constexpr const char* sProcessTerminated = "\r\nProcess terminated.";
inline constexpr const char* sComplete = "%s complete.";

// The line of a reply and whether its echo failed.
struct TReplyLine {
    QString message;
    bool failed = true;
};

// The line for a reply of each kind, as a ping or monitor run writes it;
// timeToLive fills the TTL-expired line and nameText the reply line. A trace
// writes its own hop line for an echo and a TTL expired, and these for the
// rest. A reply of none of the table's kinds is a failed echo with a line of
// its own.
TReplyLine ReplyLine(const TReplyStatus& reply, int timeToLive, const QString& nameText);

// Sets message and failed from the reply of one echo of a ping or monitor
// run (ReplyLine). Then the zero-bytes rule: a success without bytes is a
// time-out. Returns true when that rule applied.
bool SetEchoMessage(TMyThread& worker, const TReplyStatus& reply, int timeToLive, const QString& nameText);

// Posts the closing line of a ping or trace run: "%s complete." with the
// window's caption. A window that is gone drops it.
void WriteClosingLine(TMyThread& worker);

// The line for a destination unreachable: IPv4's one line for every code,
// IPv6's with the name of its code.
QString UnreachableMessage(const TReplyStatus& reply);

// The line for an error that ends a ping or trace run.
QString TerminatingErrorMessage(const std::exception& e);

// The line for a reply of a kind that none of the runs' tables names
// (redirect, parameter problem and the like): what came back and from where. It is a failed
// echo: the request itself went unanswered.
QString OtherReplyMessage(const TReplyStatus& reply);

} // namespace kelvaro
