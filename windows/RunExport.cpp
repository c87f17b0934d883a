#include "windows/RunExport.h"

#include "graph/GraphAxis.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace kelvaro {

namespace {

const char* const kColumns[] = {"time", "sequence", "address", "from", "bytes", "trip_ms", "ttl", "outcome"};

QString TimeText(const QDateTime& at)
{
    // With its offset written out, so that the text names one moment.
    const QDateTime local = at.toLocalTime();
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

template <class T> QString NumberText(const std::optional<T>& value)
{
    return value ? QString::number(*value) : QString();
}

template <class T> QJsonValue NumberValue(const std::optional<T>& value)
{
    return value ? QJsonValue(qint64(*value)) : QJsonValue(QJsonValue::Null);
}

QString TripField(const std::optional<uint32_t>& microseconds)
{
    return microseconds ? ExportTripText(*microseconds) : QString();
}

QJsonValue TripValue(const std::optional<uint32_t>& microseconds)
{
    // A quotient of two exact numbers is the double nearest the decimal, which
    // the writer gives back in its shortest form.
    return microseconds ? QJsonValue(*microseconds / 1000.0) : QJsonValue(QJsonValue::Null);
}

} // namespace

QString CsvField(const QString& text)
{
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) &&
        !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString OutcomeName(TReplyStatusTypes kind, bool lost)
{
    using enum TReplyStatusTypes;
    switch (kind) {
    case rsEcho:
        // A reply without bytes counts as lost, as its line says.
        return lost ? QStringLiteral("timeout") : QStringLiteral("reply");
    case rsTimeOut:
        return QStringLiteral("timeout");
    case rsErrorUnreachable:
        return QStringLiteral("unreachable");
    case rsErrorTTLExceeded:
        return QStringLiteral("ttl-expired");
    case rsError:
        return QStringLiteral("error");
    default:
        return QStringLiteral("other");
    }
}

QString ExportTripText(uint32_t microseconds)
{
    return TripMsText(microseconds, 3);
}

TExportRow ExportRowOf(const QDateTime& at, const TEchoRecord& echo, const QString& address)
{
    TExportRow row;
    row.at = at;
    row.number = echo.Number;
    row.address = address;
    row.from = echo.From;
    if (!echo.From.isEmpty()) {
        row.bytes = echo.Bytes;
        row.ttl = echo.ReplyTtl;
    }
    if (!echo.Lost || echo.Kind == TReplyStatusTypes::rsErrorTTLExceeded)
        row.tripUs = echo.TripUs;
    row.outcome = OutcomeName(echo.Kind, echo.Lost);
    return row;
}

std::vector<TExportRow> ExportRowsOf(const TExportSource& source, const QVector<THistorySample>& history)
{
    std::vector<TExportRow> rows;
    if (source.withHistory) {
        for (const THistorySample& s : history) {
            TExportRow row;
            row.at = QDateTime::fromMSecsSinceEpoch(s.timeMs, Qt::UTC);
            row.address = s.address;
            if (!s.lost)
                row.tripUs = s.tripUs;
            row.outcome = s.lost ? QStringLiteral("lost") : QStringLiteral("reply");
            rows.push_back(std::move(row));
        }
    }
    for (const TExportRow& row : source.own)
        if (!source.withHistory || row.at.toMSecsSinceEpoch() >= source.fromMs)
            rows.push_back(row);
    return rows;
}

TExportFormat ExportFormatOf(const QString& fileName)
{
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    if (suffix == QLatin1String("csv"))
        return TExportFormat::Csv;
    if (suffix == QLatin1String("json"))
        return TExportFormat::Json;
    return TExportFormat::Text;
}

QByteArray ExportCsv(const std::vector<TExportRow>& rows)
{
    QString out;
    for (const char* column : kColumns) {
        if (column != kColumns[0])
            out += QLatin1Char(',');
        out += QLatin1String(column);
    }
    out += QLatin1String("\r\n");
    for (const TExportRow& row : rows) {
        const QString fields[] = {
            TimeText(row.at),      NumberText(row.number), row.address,         row.from,
            NumberText(row.bytes), TripField(row.tripUs),  NumberText(row.ttl), row.outcome};
        for (const QString& field : fields) {
            if (&field != fields)
                out += QLatin1Char(',');
            out += CsvField(field);
        }
        out += QLatin1String("\r\n");
    }
    return out.toUtf8();
}

QByteArray ExportJson(const std::vector<TExportRow>& rows)
{
    QJsonArray array;
    for (const TExportRow& row : rows) {
        QJsonObject o;
        o.insert(QLatin1String(kColumns[0]), TimeText(row.at));
        o.insert(QLatin1String(kColumns[1]), NumberValue(row.number));
        o.insert(QLatin1String(kColumns[2]), row.address);
        o.insert(QLatin1String(kColumns[3]), row.from.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(row.from));
        o.insert(QLatin1String(kColumns[4]), NumberValue(row.bytes));
        o.insert(QLatin1String(kColumns[5]), TripValue(row.tripUs));
        o.insert(QLatin1String(kColumns[6]), NumberValue(row.ttl));
        o.insert(QLatin1String(kColumns[7]), row.outcome);
        array.append(o);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

QByteArray ExportBytes(TExportFormat format, const std::vector<TExportRow>& rows)
{
    return format == TExportFormat::Json ? ExportJson(rows) : ExportCsv(rows);
}

} // namespace kelvaro
