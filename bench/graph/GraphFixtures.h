#pragma once
// Runs to draw: a ping with losses and slow replies, a trace, a day of
// monitoring with an outage and a slow afternoon, a week of stored buckets.
#include "graph/GraphData.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QTimeZone>

#include <vector>

namespace kelvaro::bench {

constexpr quint32 kSlowTime = 100; // ms, as the option
constexpr quint32 kSeed = 20261215;

inline qint64 DayStart()
{
    return QDateTime(QDate(2026, 12, 15), QTime(0, 0), QTimeZone::utc()).toMSecsSinceEpoch();
}

// Trip times in microseconds around `base` ms with a long tail of up to
// `spread` ms, as a real path gives them.
inline quint32 Jitter(QRandomGenerator& random, quint32 base, quint32 spread)
{
    const double u = random.generateDouble();
    return quint32((base + spread * u * u * u) * 1000);
}

// 100 echoes a second apart from 10:00: three lost, a slow stretch.
inline std::vector<TLatencySample> PingRun()
{
    QRandomGenerator random(kSeed);
    std::vector<TLatencySample> samples;
    const qint64 start = DayStart() + 10 * 3'600'000;
    for (int i = 0; i < 100; ++i) {
        TLatencySample s{start + i * 1000, false, Jitter(random, 18, 30)};
        if (i == 31 || i == 32 || i == 77)
            s.lost = true;
        if (i >= 50 && i < 58)
            s.tripUs = Jitter(random, 120, 80);
        samples.push_back(s);
    }
    return samples;
}

// 12 hops, hop 7 silent, the last the target.
inline std::vector<TLatencySample> TraceRun()
{
    const quint32 trips[] = {1'200, 3'400,  8'100,  9'000,  14'500,  22'300,
                             0,     31'000, 35'600, 48'200, 110'000, 52'700};
    std::vector<TLatencySample> hops;
    for (int i = 0; i < 12; ++i)
        hops.push_back(TLatencySample{DayStart() + i * 20, i == 6, trips[i]});
    return hops;
}

// `count` echoes a second apart from midnight: an outage from 06:00 to 06:30 and
// slow replies from 14:00 to 16:00.
inline std::vector<TLatencySample> DayRun(int count = 86'400)
{
    QRandomGenerator random(kSeed);
    std::vector<TLatencySample> samples;
    samples.reserve(count);
    const qint64 start = DayStart();
    for (int i = 0; i < count; ++i) {
        const int second = i % 86'400;
        TLatencySample s{start + qint64(i) * 1000, false, Jitter(random, 20, 40)};
        if (second >= 6 * 3600 && second < 6 * 3600 + 1800)
            s.lost = true;
        else if (second >= 14 * 3600 && second < 16 * 3600)
            s.tripUs = Jitter(random, 130, 120);
        else if (random.bounded(500) == 0)
            s.lost = true;
        samples.push_back(s);
    }
    return samples;
}

// The six days before the day above as stored hour buckets, the third day with
// an evening of losses.
inline std::vector<TLatencyBucket> WeekBuckets()
{
    QRandomGenerator random(kSeed);
    std::vector<TLatencyBucket> buckets;
    const qint64 from = DayStart() - 6 * 86'400'000LL;
    for (int h = 0; h < 6 * 24; ++h) {
        TLatencyBucket b;
        b.startMs = from + h * 3'600'000LL;
        b.lengthMs = 3'600'000;
        b.count = 3600;
        b.lost = (h >= 2 * 24 + 18 && h < 2 * 24 + 22) ? 900 : random.bounded(4);
        const quint32 base = (h % 24 >= 9 && h % 24 < 18) ? 30'000 : 20'000;
        b.minUs = base - 4'000;
        b.medianUs = base + random.bounded(6'000);
        b.maxUs = base + 40'000 + random.bounded(60'000);
        buckets.push_back(b);
    }
    return buckets;
}

} // namespace kelvaro::bench
