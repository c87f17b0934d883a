#pragma once
// Tick marks for the graph's axes: round trip-time steps and calendar-aware
// steps of time, labelled as times of day or dates.
#include <QLocale>
#include <QString>
#include <QTimeZone>

#include <vector>

namespace kelvaro {

// A trip-time axis from 0 to `top` in steps of `step`, in microseconds.
struct TValueScale {
    quint32 step = 1;
    quint32 top = 5;

    bool operator==(const TValueScale&) const = default;
};

// The axis for trips up to `largest` microseconds with at most `maxTicks`
// steps: a step of 1, 2 or 5 times a power of ten and a top strictly above
// `largest`, so the highest reply never touches the upper edge. Never less
// than 0.1 ms high, so that a loopback run's replies of a few microseconds
// still show as a difference, not as a scale of nothing.
TValueScale NiceScale(quint32 largest, int maxTicks);

// A trip in microseconds as milliseconds with `decimals` places (0 to 3),
// rounded down as the whole milliseconds of the output lines are: 42 gives
// "0.042" with three places, 174'960 gives "174.9" with one.
QString TripMsText(quint32 microseconds, int decimals);
// A trip as a tooltip shows it: three places under 10 ms, two under 100 ms,
// one above.
QString TripText(quint32 microseconds);
// A value axis label: as many places as the step needs.
QString ValueLabel(quint32 microseconds, quint32 step);

// A step of the time axis. Steps of a day and more follow the calendar of the
// zone (days from local midnight, weeks from Monday, months from the 1st).
struct TTimeStep {
    enum TUnit { unitMilliseconds, unitDays, unitMonths };
    TUnit unit = unitMilliseconds;
    qint64 amount = 1000;

    qint64 ApproxMs() const;
    bool operator==(const TTimeStep&) const = default;
};

// The smallest step from the list of round steps (1 s ... 30 min, 1 h ... 12 h,
// 1, 2, 7 days, 1, 2, 3, 6, 12 months) whose ticks are far enough apart for
// their labels when `spanMs` is drawn across `pixels`: `secondsTickPixels` for
// steps under a minute (labels with seconds), `otherTickPixels` for the rest.
TTimeStep ChooseTimeStep(qint64 spanMs, int pixels, int secondsTickPixels, int otherTickPixels);

// The ticks of `step` in [from, to), on round local times of `zone`.
std::vector<qint64> TimeTicks(qint64 from, qint64 to, const TTimeStep& step, const QTimeZone& zone);

// A tick's label: hh:mm:ss for steps under a minute, hh:mm under a day, and a
// date ("16 Dec") at local midnight and for steps of days; months by name, and
// the year at January and for yearly steps.
QString TimeLabel(qint64 tick, const TTimeStep& step, const QTimeZone& zone, const QLocale& locale);

} // namespace kelvaro
