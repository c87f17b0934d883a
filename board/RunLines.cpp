#include "board/RunLines.h"

#include <QLocale>

#include <cmath>

namespace kelvaro {

QString MillisecondsText(int64_t value)
{
    return QStringLiteral("%1 ms").arg(value);
}

QString FormatTimeStamp(const QDateTime& moment, bool withDate)
{
    const QTime time = moment.time();
    QString text = QString::asprintf("%.2d:%.2d.%.2d", time.hour(), time.minute(), time.second());
    if (withDate)
        text = QLocale().toString(moment.date(), QLocale::ShortFormat) + QLatin1Char(' ') + text;
    return text;
}

QDateTime LocalLineTime(const QDateTime& moment)
{
    // Each lookup reads the zone file's state from the disk.
    static qint64 quarterStart = -1;
    static int offsetSeconds = 0;
    constexpr qint64 kQuarterMs = 15 * 60 * 1000;
    const qint64 ms = moment.toMSecsSinceEpoch();
    const qint64 quarter = ms - (ms % kQuarterMs + kQuarterMs) % kQuarterMs;
    if (quarter != quarterStart) {
        offsetSeconds = QDateTime::fromMSecsSinceEpoch(quarter, Qt::LocalTime).offsetFromUtc();
        quarterStart = quarter;
    }
    return QDateTime::fromMSecsSinceEpoch(ms + qint64(offsetSeconds) * 1000, Qt::UTC);
}

QString LineText(const QDateTime& at, const QString& message)
{
    QString text = FormatTimeStamp(LocalLineTime(at), false) + QLatin1String("- ") + message;
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

int64_t AverageTrip(int64_t totalTripTime, int64_t packetsReceived)
{
    if (packetsReceived <= 0)
        return 0;
    const double quotient = static_cast<double>(totalTripTime) / static_cast<double>(packetsReceived);
    const double below = std::floor(quotient);
    const double fraction = quotient - below;
    if (fraction > 0.5)
        return static_cast<int64_t>(below) + 1;
    if (fraction < 0.5)
        return static_cast<int64_t>(below);
    return std::fmod(below, 2.0) == 0.0 ? static_cast<int64_t>(below) : static_cast<int64_t>(below) + 1;
}

} // namespace kelvaro
