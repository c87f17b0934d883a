/*
 * Lays bucket grids on the time line and folds echoes into them. GridEndingAt picks the edges,
 * MakeBuckets fills such a grid in one go from a list of samples, and FoldColumn does the same for
 * a single column that may also take in ready-made buckets. Samples and buckets are only read;
 * FoldColumn's working state lives in the caller's accumulator.
 */
#include "graph/GraphData.h"

#include <algorithm>

namespace kelvaro {

TBucketGrid GridEndingAt(qint64 end, qint64 span, int count)
{
    TBucketGrid grid;
    grid.count = std::max(count, 1);
    // Rounded up so that the buckets cover the span: 1000 ms in 300 buckets gives 1299 / 300 = 4
    // ms each, 1200 ms in all.
    grid.length = std::max<qint64>(1, (std::max<qint64>(span, 1) + grid.count - 1) / grid.count);
    grid.from = CeilDiv(end, grid.length) * grid.length - grid.length * grid.count;
    return grid;
}

std::vector<TLatencyBucket> MakeBuckets(std::span<const TLatencySample> samples, const TBucketGrid& grid)
{
    const size_t count = size_t(std::max(grid.count, 0));
    if (count == 0)
        return {};

    // Two passes, like a counting sort: the replies of each bucket end up side by
    // side in one array, whatever order the samples came in.
    std::vector<quint32> offsets(count + 1, 0);
    std::vector<quint32> lost(count, 0);
    auto indexOf = [&](const TLatencySample& s) -> qint64 {
        if (s.timeMs < grid.from || s.timeMs >= grid.To())
            return -1;
        return (s.timeMs - grid.from) / grid.length;
    };
    for (const TLatencySample& s : samples) {
        const qint64 i = indexOf(s);
        if (i < 0)
            continue;
        if (s.lost)
            ++lost[i];
        else
            ++offsets[i + 1];
    }
    // Counts were stored one slot up, so the running sum turns them into starts: 2, 0 and 3
    // replies give offsets 0, 2, 2, 5.
    for (size_t i = 1; i < offsets.size(); ++i)
        offsets[i] += offsets[i - 1];
    std::vector<quint32> trips(offsets.back());
    // A copy that moves on as replies are placed; offsets must stay intact for the spans below.
    std::vector<quint32> fill(offsets.begin(), offsets.end() - 1);
    for (const TLatencySample& s : samples) {
        const qint64 i = indexOf(s);
        if (i >= 0 && !s.lost)
            trips[fill[i]++] = s.tripUs;
    }
    std::vector<TLatencyBucket> buckets;
    buckets.reserve(count);
    for (size_t i = 0; i < count; ++i)
        buckets.push_back(MakeBucket(grid.from + grid.length * qint64(i), grid.length, lost[i],
                                     std::span(trips).subspan(offsets[i], offsets[i + 1] - offsets[i])));
    return buckets;
}

TLatencyBucket FoldColumn(qint64 start, qint64 length, std::span<const TLatencySample> samples,
                          std::span<const TLatencyBucket> buckets, TBucketAccumulator& scratch)
{
    qint64 from = start;
    qint64 to = start + length;
    for (const TLatencySample& s : samples)
        scratch.AddSample(s);
    for (const TLatencyBucket& b : buckets) {
        from = std::min<qint64>(from, b.startMs);
        to = std::max<qint64>(to, b.EndMs());
        scratch.AddBucket(b);
    }
    return scratch.Finish(from, to - from);
}

} // namespace kelvaro
