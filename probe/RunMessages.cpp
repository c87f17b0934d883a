#include "probe/RunMessages.h"

#include "platform/Error.h"
#include "platform/Icmp6Packet.h"
#include "probe/TMyThread.h"

#include <utility>

namespace kelvaro {

namespace {

QString OtherReplyName(TReplyStatusTypes kind)
{
    using enum TReplyStatusTypes;
    switch (kind) {
    case rsErrorRedirect:
        return QStringLiteral("Redirect");
    case rsErrorParameter:
        return QStringLiteral("Parameter problem");
    case rsTimestamp:
        return QStringLiteral("Timestamp");
    case rsInformation:
        return QStringLiteral("Information");
    case rsAddressMask:
        return QStringLiteral("Address mask");
    case rsTraceRoute:
        return QStringLiteral("Route trace");
    case rsDatagramConversion:
        return QStringLiteral("Datagram conversion error");
    case rsMobileHostRedirect:
        return QStringLiteral("Mobile host redirect");
    case rsIPv6WhereAreYou:
        return QStringLiteral("IPv6 where-are-you");
    case rsIPv6IAmHere:
        return QStringLiteral("IPv6 I-am-here");
    case rsMobileRegistration:
        return QStringLiteral("Mobile registration");
    case rsErrorSecurityFailure:
        return QStringLiteral("Security failure");
    default:
        return QStringLiteral("Reply");
    }
}

} // namespace

void WriteClosingLine(TMyThread& worker)
{
    worker.Failed = false;
    worker.Finished = true;
    worker.Message = Format(sComplete, worker.Order().Caption);
    worker.PostLine();
}

QString TerminatingErrorMessage(const std::exception& e)
{
    return ErrorMessage(e) + QString::fromUtf8(sProcessTerminated);
}

QString UnreachableMessage(const TReplyStatus& reply)
{
    // Only an IPv6 address has a colon in its text.
    if (reply.FromIpAddress.contains(QLatin1Char(':')))
        return Format(sDestinationUnreachable6, reply.FromIpAddress,
                      QString::fromStdString(UnreachableCodeName(reply.MsgCode)));
    return Format(sHostUnreachable, reply.FromIpAddress);
}

QString OtherReplyMessage(const TReplyStatus& reply)
{
    return Format(sOtherReply, OtherReplyName(reply.ReplyStatusType), reply.FromIpAddress, reply.MsgType,
                  reply.MsgCode);
}

TReplyLine ReplyLine(const TReplyStatus& reply, int timeToLive, const QString& nameText)
{
    using enum TReplyStatusTypes;
    switch (reply.ReplyStatusType) {
    case rsEcho:
        return {Format(sReplyFrom, reply.FromIpAddress, nameText, reply.BytesReceived, reply.MsRoundTripTime,
                       reply.TimeToLive),
                false};
    case rsError:
        return {QString::fromUtf8(sUnknownError)};
    case rsTimeOut:
        return {QString::fromUtf8(sRequestTimedOut)};
    case rsErrorUnreachable:
        return {UnreachableMessage(reply)};
    case rsErrorPacketTooBig:
        return {Format(sPacketTooBig, reply.FromIpAddress, reply.Mtu)};
    case rsErrorTTLExceeded:
        return {Format(sTtlExpired, timeToLive, reply.FromIpAddress)};
    default:
        return {OtherReplyMessage(reply)};
    }
}

bool SetEchoMessage(TMyThread& worker, const TReplyStatus& reply, int timeToLive, const QString& nameText)
{
    TReplyLine line = ReplyLine(reply, timeToLive, nameText);
    worker.Message = std::move(line.message);
    worker.Failed = line.failed;
    if (reply.BytesReceived == 0 && !worker.Failed) {
        worker.Message = QString::fromUtf8(sRequestTimedOut);
        worker.Failed = true;
        return true;
    }
    return false;
}

} // namespace kelvaro
