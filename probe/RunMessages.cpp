#include "probe/RunMessages.h"

#include "platform/Error.h"
#include "platform/Icmp6Packet.h"
#include "probe/ProbeRun.h"

#include <algorithm>
#include <cstring>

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

void AppendUtf8(QString& out, const char* text, qsizetype size)
{
    if (std::all_of(text, text + size, [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; }))
        out += QLatin1StringView(text, size);
    else
        out += QString::fromUtf8(text, size);
}

} // namespace

QString FillFormat(const char* format, const QStringList& args)
{
    // Once per echo of every run: the text between the fields is copied in
    // runs, not character by character.
    const qsizetype length = qsizetype(std::strlen(format));
    qsizetype size = length;
    for (const QString& arg : args)
        size += arg.size();
    QString out;
    out.reserve(size);
    qsizetype next = 0;
    qsizetype from = 0;
    for (qsizetype i = 0; i + 1 < length; ++i) {
        const char kind = format[i + 1];
        if (format[i] != '%' || (kind != 's' && kind != 'S' && kind != 'd'))
            continue;
        AppendUtf8(out, format + from, i - from);
        out += args.value(next++);
        from = i + 2;
        ++i;
    }
    AppendUtf8(out, format + from, length - from);
    return out;
}

void WriteClosingLine(TProbeRun& worker)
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

bool SetEchoMessage(TProbeRun& worker, const TReplyStatus& reply, int timeToLive, const QString& nameText)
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
