#pragma once
// What the ping, trace-route and monitor runs share: the texts of their
// lines, the filling of those texts, and what each echo carries.
#include "platform/IcmpReply.h"

#include <QString>
#include <QStringList>

#include <concepts>
#include <cstdint>
#include <exception>

namespace kelvaro {

class TProbeRun;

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

// Fills the "%s", "%S" and "%d" places of a format in order with texts that
// are inserted as they are: a "%" in an address or an error text stays text.
QString FillFormat(const char* format, const QStringList& args);

inline QString FormatArg(const QString& text)
{
    return text;
}
template <std::integral T> QString FormatArg(T value)
{
    return QString::number(value);
}

template <class... TArgs> QString Format(const char* format, const TArgs&... args)
{
    return FillFormat(format, QStringList{FormatArg(args)...});
}

// Sets message and failed from the reply of one echo of a ping or monitor
// run; timeToLive fills the TTL-expired line and nameText the reply line. A
// reply of none of the table's kinds is a failed echo with a line of its own.
// Then the zero-bytes rule: a success without bytes is a time-out. Returns
// true when that rule applied.
bool SetEchoMessage(TProbeRun& worker, const TReplyStatus& reply, int timeToLive, const QString& nameText);

// Posts the closing line of a ping or trace run: "%s complete." with the
// window's caption. A window that is gone drops it.
void WriteClosingLine(TProbeRun& worker);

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
