#pragma once
// What the latency graph draws: single echoes, and buckets that fold many
// echoes into count, losses and the spread of their trip times.
#include <QtGlobal>

#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kelvaro {

// One echo, or one hop of a trace.
struct TGraphSample {
    qint64 time = 0; // ms since the Unix epoch, UTC
    bool lost = false;
    quint32 tripUs = 0; // microseconds; not read when lost
};

// The echoes of [start, start + length).
struct TGraphBucket {
    qint64 start = 0;
    qint64 length = 0;
    quint32 count = 0;
    quint32 lost = 0;
    // Of the replies only, in microseconds: absent when every echo was lost or
    // none was sent.
    std::optional<quint32> min;
    std::optional<quint32> median;
    std::optional<quint32> max;

    qint64 End() const { return start + length; }
    quint32 Received() const { return count - lost; }
};

bool operator==(const TGraphBucket& a, const TGraphBucket& b);

// The median of a non-empty set of trips; of an even number, the mean of the two
// middle ones rounded down (so 10 and 13 give 11), as the history store counts it.
// Reorders the trips.
quint32 MedianOf(std::span<quint32> trips);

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
std::vector<TGraphBucket> MakeBuckets(std::span<const TGraphSample> samples, const TBucketGrid& grid);

// Storage that folding reuses, so that drawing does not allocate per column.
struct TFoldScratch {
    std::vector<quint32> trips;
    std::vector<std::pair<quint32, quint32>> weighted; // median, replies
};

// One bucket of [start, start + length) from the samples inside it (exact
// figures) and the buckets that overlap it (their counts add up; their medians
// combine as a median weighted by replies, which is exact for a single bucket).
// The result's range widens to take in whole buckets, so a long bucket that
// covers several columns reads the same in each.
TGraphBucket FoldColumn(qint64 start, qint64 length, std::span<const TGraphSample> samples,
                        std::span<const TGraphBucket> buckets, TFoldScratch& scratch);

} // namespace kelvaro
