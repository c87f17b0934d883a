#pragma once
// What the latency graph draws: single echoes, and buckets that fold many
// echoes into count, losses and the spread of their trip times, laid on the
// graph's columns.
#include "latency/LatencyBuckets.h"

#include <QtGlobal>

#include <span>
#include <vector>

namespace kelvaro {

// `count` consecutive buckets of `length` ms, the first starting at `from`.
struct TBucketGrid {
    qint64 from = 0;
    qint64 length = 1;
    int count = 0;

    qint64 To() const { return from + length * count; }
};

// The grid of `count` buckets that ends at or just after `end` and covers at
// least `span` ms. Bucket edges fall on multiples of the length since the
// epoch, so a bucket keeps its figures as time moves on and only the newest
// one changes with each echo.
TBucketGrid GridEndingAt(qint64 end, qint64 span, int count);

// Folds samples into the buckets of a grid. Samples outside the grid are
// ignored; their order does not matter.
std::vector<TLatencyBucket> MakeBuckets(std::span<const TLatencySample> samples, const TBucketGrid& grid);

// One bucket of [start, start + length) from the samples inside it and the
// buckets that overlap it, as TBucketAccumulator folds them; `scratch` is
// reused so that drawing does not allocate per column. The result's range
// widens to take in whole buckets, so a long bucket that covers several
// columns reads the same in each.
TLatencyBucket FoldColumn(qint64 start, qint64 length, std::span<const TLatencySample> samples,
                          std::span<const TLatencyBucket> buckets, TBucketAccumulator& scratch);

} // namespace kelvaro
