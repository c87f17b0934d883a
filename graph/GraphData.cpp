#include "graph/GraphData.h"

#include <algorithm>

namespace kelvaro {

namespace {

qint64 FloorDiv(qint64 a, qint64 b)
{
    const qint64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

void SetSpread(TGraphBucket& bucket, std::span<quint32> trips)
{
    if (trips.empty())
        return;
    const auto [lo, hi] = std::minmax_element(trips.begin(), trips.end());
    bucket.min = *lo;
    bucket.max = *hi;
    bucket.median = MedianOf(trips);
}

} // namespace

bool operator==(const TGraphBucket& a, const TGraphBucket& b)
{
    return a.start == b.start && a.length == b.length && a.count == b.count && a.lost == b.lost &&
           a.min == b.min && a.median == b.median && a.max == b.max;
}

quint32 MedianOf(std::span<quint32> trips)
{
    const auto middle = trips.begin() + trips.size() / 2;
    std::nth_element(trips.begin(), middle, trips.end());
    const quint32 upper = *middle;
    if (trips.size() % 2 != 0)
        return upper;
    // nth_element leaves the smaller half in front; its largest is the other middle value.
    const quint32 lower = *std::max_element(trips.begin(), middle);
    return static_cast<quint32>((quint64(lower) + upper) / 2);
}

TBucketGrid GridEndingAt(qint64 end, qint64 span, int count)
{
    TBucketGrid grid;
    grid.count = std::max(count, 1);
    grid.length = std::max<qint64>(1, (std::max<qint64>(span, 1) + grid.count - 1) / grid.count);
    const qint64 to = -FloorDiv(-end, grid.length) * grid.length;
    grid.from = to - grid.length * grid.count;
    return grid;
}

std::vector<TGraphBucket> MakeBuckets(std::span<const TGraphSample> samples, const TBucketGrid& grid)
{
    std::vector<TGraphBucket> buckets(std::max(grid.count, 0));
    for (int i = 0; i < grid.count; ++i) {
        buckets[i].start = grid.from + grid.length * i;
        buckets[i].length = grid.length;
    }
    if (buckets.empty())
        return buckets;

    // Two passes, like a counting sort: the replies of each bucket end up side by
    // side in one array, whatever order the samples came in.
    std::vector<quint32> offsets(buckets.size() + 1, 0);
    auto indexOf = [&](const TGraphSample& s) -> qint64 {
        if (s.time < grid.from || s.time >= grid.To())
            return -1;
        return (s.time - grid.from) / grid.length;
    };
    for (const TGraphSample& s : samples) {
        const qint64 i = indexOf(s);
        if (i < 0)
            continue;
        ++buckets[i].count;
        if (s.lost)
            ++buckets[i].lost;
        else
            ++offsets[i + 1];
    }
    for (size_t i = 1; i < offsets.size(); ++i)
        offsets[i] += offsets[i - 1];
    std::vector<quint32> trips(offsets.back());
    std::vector<quint32> fill(offsets.begin(), offsets.end() - 1);
    for (const TGraphSample& s : samples) {
        const qint64 i = indexOf(s);
        if (i >= 0 && !s.lost)
            trips[fill[i]++] = s.tripUs;
    }
    for (size_t i = 0; i < buckets.size(); ++i)
        SetSpread(buckets[i], std::span(trips).subspan(offsets[i], offsets[i + 1] - offsets[i]));
    return buckets;
}

TGraphBucket FoldColumn(qint64 start, qint64 length, std::span<const TGraphSample> samples,
                        std::span<const TGraphBucket> buckets, TFoldScratch& scratch)
{
    TGraphBucket out;
    out.start = start;
    out.length = length;
    scratch.trips.clear();
    for (const TGraphSample& s : samples) {
        ++out.count;
        if (s.lost)
            ++out.lost;
        else
            scratch.trips.push_back(s.tripUs);
    }
    if (buckets.empty()) {
        SetSpread(out, scratch.trips);
        return out;
    }

    qint64 from = start;
    qint64 to = start + length;
    scratch.weighted.clear();
    for (quint32 trip : scratch.trips)
        scratch.weighted.emplace_back(trip, 1);
    for (const TGraphBucket& b : buckets) {
        from = std::min(from, b.start);
        to = std::max(to, b.End());
        out.count += b.count;
        out.lost += b.lost;
        if (b.Received() == 0 || !b.median)
            continue;
        scratch.weighted.emplace_back(*b.median, b.Received());
        out.min = out.min ? std::min(*out.min, b.min.value_or(*b.median)) : b.min.value_or(*b.median);
        out.max = out.max ? std::max(*out.max, b.max.value_or(*b.median)) : b.max.value_or(*b.median);
    }
    out.start = from;
    out.length = to - from;
    if (!scratch.trips.empty()) {
        const auto [lo, hi] = std::minmax_element(scratch.trips.begin(), scratch.trips.end());
        out.min = out.min ? std::min(*out.min, *lo) : *lo;
        out.max = out.max ? std::max(*out.max, *hi) : *hi;
    }
    if (scratch.weighted.empty())
        return out;
    std::sort(scratch.weighted.begin(), scratch.weighted.end());
    quint64 total = 0;
    for (const auto& w : scratch.weighted)
        total += w.second;
    const quint64 half = (total + 1) / 2;
    quint64 seen = 0;
    for (const auto& w : scratch.weighted) {
        seen += w.second;
        if (seen >= half) {
            out.median = w.first;
            break;
        }
    }
    return out;
}

} // namespace kelvaro
