#include "graph/GraphAxis.h"

#include <QDateTime>

#include <algorithm>
#include <array>

namespace kelvaro {

namespace {

constexpr qint64 kSecond = 1000;
constexpr qint64 kMinute = 60 * kSecond;
constexpr qint64 kHour = 60 * kMinute;
constexpr qint64 kDay = 24 * kHour;
// Enough for any axis a window can show; a guard against a step far too small.
constexpr size_t kMaxTicks = 2000;

constexpr std::array kSteps{
    TTimeStep{TTimeStep::unitMilliseconds, kSecond},
    TTimeStep{TTimeStep::unitMilliseconds, 2 * kSecond},
    TTimeStep{TTimeStep::unitMilliseconds, 5 * kSecond},
    TTimeStep{TTimeStep::unitMilliseconds, 10 * kSecond},
    TTimeStep{TTimeStep::unitMilliseconds, 15 * kSecond},
    TTimeStep{TTimeStep::unitMilliseconds, 30 * kSecond},
    TTimeStep{TTimeStep::unitMilliseconds, kMinute},
    TTimeStep{TTimeStep::unitMilliseconds, 2 * kMinute},
    TTimeStep{TTimeStep::unitMilliseconds, 5 * kMinute},
    TTimeStep{TTimeStep::unitMilliseconds, 10 * kMinute},
    TTimeStep{TTimeStep::unitMilliseconds, 15 * kMinute},
    TTimeStep{TTimeStep::unitMilliseconds, 30 * kMinute},
    TTimeStep{TTimeStep::unitMilliseconds, kHour},
    TTimeStep{TTimeStep::unitMilliseconds, 2 * kHour},
    TTimeStep{TTimeStep::unitMilliseconds, 3 * kHour},
    TTimeStep{TTimeStep::unitMilliseconds, 6 * kHour},
    TTimeStep{TTimeStep::unitMilliseconds, 12 * kHour},
    TTimeStep{TTimeStep::unitDays, 1},
    TTimeStep{TTimeStep::unitDays, 2},
    TTimeStep{TTimeStep::unitDays, 7},
    TTimeStep{TTimeStep::unitMonths, 1},
    TTimeStep{TTimeStep::unitMonths, 2},
    TTimeStep{TTimeStep::unitMonths, 3},
    TTimeStep{TTimeStep::unitMonths, 6},
    TTimeStep{TTimeStep::unitMonths, 12},
};

qint64 CeilDiv(qint64 a, qint64 b)
{
    const qint64 q = a / b;
    return (a % b != 0 && (a > 0) == (b > 0)) ? q + 1 : q;
}

qint64 OffsetMs(const QTimeZone& zone, qint64 utc)
{
    return qint64(zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(utc, QTimeZone::utc()))) * kSecond;
}

qint64 MidnightMs(QDate date, const QTimeZone& zone)
{
    return QDateTime(date, QTime(0, 0), zone).toMSecsSinceEpoch();
}

} // namespace

TValueScale NiceScale(quint32 largest, int maxTicks)
{
    maxTicks = std::max(maxTicks, 1);
    // A top of at least 100 us, whatever the steps.
    const quint64 value = std::max<quint32>(largest, 99);
    for (quint64 magnitude = 1;; magnitude *= 10) {
        for (quint64 factor : {1, 2, 5}) {
            const quint64 step = factor * magnitude;
            const quint64 top = (value / step + 1) * step;
            if (top / step <= quint64(maxTicks) || step >= 1'000'000'000)
                return TValueScale{quint32(step), quint32(std::min<quint64>(top, 0xFFFFFFFFu))};
        }
    }
}

QString TripMsText(quint32 microseconds, int decimals)
{
    decimals = std::clamp(decimals, 0, 3);
    QString text = QString::number(microseconds / 1000);
    if (decimals == 0)
        return text;
    quint32 fraction = microseconds % 1000;
    for (int i = decimals; i < 3; ++i)
        fraction /= 10;
    return text + QLatin1Char('.') + QString::number(fraction).rightJustified(decimals, QLatin1Char('0'));
}

QString TripText(quint32 microseconds)
{
    return TripMsText(microseconds, microseconds < 10'000 ? 3 : microseconds < 100'000 ? 2 : 1);
}

QString ValueLabel(quint32 microseconds, quint32 step)
{
    return TripMsText(microseconds, step >= 1000 ? 0 : step >= 100 ? 1 : step >= 10 ? 2 : 3);
}

qint64 TTimeStep::ApproxMs() const
{
    switch (unit) {
    case unitDays:
        return amount * kDay;
    case unitMonths:
        return amount * 2'629'746'000; // a mean Gregorian month
    case unitMilliseconds:
        break;
    }
    return amount;
}

TTimeStep ChooseTimeStep(qint64 spanMs, int pixels, int secondsTickPixels, int otherTickPixels)
{
    if (pixels <= 0)
        return kSteps.back();
    for (const TTimeStep& step : kSteps) {
        const bool withSeconds = step.unit == TTimeStep::unitMilliseconds && step.amount < kMinute;
        const int room = std::max(withSeconds ? secondsTickPixels : otherTickPixels, 1);
        if (double(step.ApproxMs()) * pixels >= double(spanMs) * room)
            return step;
    }
    return kSteps.back();
}

std::vector<qint64> TimeTicks(qint64 from, qint64 to, const TTimeStep& step, const QTimeZone& zone)
{
    std::vector<qint64> ticks;
    if (to <= from || step.amount <= 0)
        return ticks;

    if (step.unit == TTimeStep::unitMilliseconds) {
        // Round in local wall-clock time, so a zone half an hour off UTC still
        // gets its ticks on the hour.
        const qint64 offset = OffsetMs(zone, from);
        for (qint64 wall = CeilDiv(from + offset, step.amount) * step.amount; ticks.size() < kMaxTicks;
             wall += step.amount) {
            const qint64 t = wall - OffsetMs(zone, wall - offset);
            if (t >= to)
                break;
            if (t >= from)
                ticks.push_back(t);
        }
        return ticks;
    }

    const QDate first = QDateTime::fromMSecsSinceEpoch(from, zone).date();
    QDate date = first;
    if (step.unit == TTimeStep::unitDays) {
        if (MidnightMs(date, zone) < from)
            date = date.addDays(1);
        if (step.amount == 7)
            date = date.addDays((8 - date.dayOfWeek()) % 7); // Monday
        else
            date = date.addDays((step.amount - date.toJulianDay() % step.amount) % step.amount);
    } else {
        date = QDate(first.year(), first.month(), 1);
        if (MidnightMs(date, zone) < from)
            date = date.addMonths(1);
        while ((date.month() - 1) % step.amount != 0)
            date = date.addMonths(1);
    }
    while (ticks.size() < kMaxTicks) {
        const qint64 t = MidnightMs(date, zone);
        if (t >= to)
            break;
        ticks.push_back(t);
        date =
            step.unit == TTimeStep::unitDays ? date.addDays(step.amount) : date.addMonths(int(step.amount));
    }
    return ticks;
}

QString TimeLabel(qint64 tick, const TTimeStep& step, const QTimeZone& zone, const QLocale& locale)
{
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(tick, zone);
    switch (step.unit) {
    case TTimeStep::unitMilliseconds:
        if (at.time() == QTime(0, 0))
            return locale.toString(at, QStringLiteral("d MMM"));
        return locale.toString(at,
                               step.amount < kMinute ? QStringLiteral("hh:mm:ss") : QStringLiteral("hh:mm"));
    case TTimeStep::unitDays:
        return locale.toString(at, QStringLiteral("d MMM"));
    case TTimeStep::unitMonths:
        if (step.amount >= 12 || at.date().month() == 1)
            return locale.toString(at, QStringLiteral("yyyy"));
        return locale.toString(at, QStringLiteral("MMM"));
    }
    return {};
}

} // namespace kelvaro
