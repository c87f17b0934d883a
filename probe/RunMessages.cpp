#include "probe/RunMessages.h"

#include "platform/Error.h"
#include "platform/Icmp6Packet.h"
#include "probe/TMyThread.h"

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

QString FillFormat(const char* format, const QStringList& args)
{
    const QString pattern = QString::fromUtf8(format);
    QString out;
    qsizetype next = 0;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        if (c == QLatin1Char('%') && i + 1 < pattern.size()) {
            const QChar kind = pattern[i + 1];
            if (kind == QLatin1Char('s') || kind == QLatin1Char('S') || kind == QLatin1Char('d')) {
                out += args.value(next++);
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

void WriteClosingLine(TMyThread& worker)
{
    worker.Failed = false;
    worker.Finished = true;
    worker.Message = Format(sComplete, worker.Caption);
    worker.PostDisplay();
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

bool SetEchoMessage(TMyThread& worker, const TReplyStatus& reply, int timeToLive, const QString& nameText)
{
    using enum TReplyStatusTypes;
    switch (reply.ReplyStatusType) {
    case rsEcho:
        worker.Message = Format(sReplyFrom, reply.FromIpAddress, nameText,
                                reply.BytesReceived, reply.MsRoundTripTime, reply.TimeToLive);
        worker.Failed = false;
        break;
    case rsError:
        worker.Message = QString::fromUtf8(sUnknownError);
        worker.Failed = true;
        break;
    case rsTimeOut:
        worker.Message = QString::fromUtf8(sRequestTimedOut);
        worker.Failed = true;
        break;
    case rsErrorUnreachable:
        worker.Message = UnreachableMessage(reply);
        worker.Failed = true;
        break;
    case rsErrorPacketTooBig:
        worker.Message = Format(sPacketTooBig, reply.FromIpAddress, reply.Mtu);
        worker.Failed = true;
        break;
    case rsErrorTTLExceeded:
        worker.Message = Format(sTtlExpired, timeToLive, reply.FromIpAddress);
        worker.Failed = true;
        break;
    default:
        worker.Message = OtherReplyMessage(reply);
        worker.Failed = true;
        break;
    }
    if (reply.BytesReceived == 0 && !worker.Failed) {
        worker.Message = QString::fromUtf8(sRequestTimedOut);
        worker.Failed = true;
        return true;
    }
    return false;
}

} // namespace kelvaro
