#pragma once
// Echoes and the buckets that fold many echoes into count, losses and the
// spread of their trip times: what the history keeps and the graph draws.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kelvaro {

constexpr int64_t kMinuteMs = 60 * 1000;
constexpr int64_t kHourMs = 60 * kMinuteMs;
constexpr int64_t kDayMs = 24 * kHourMs;

// Division rounded towards minus infinity, so that times before 1970 fall
// into the bucket that holds them rather than the one after.
int64_t FloorDiv(int64_t value, int64_t divisor);
// Division rounded towards plus infinity.
inline int64_t CeilDiv(int64_t value, int64_t divisor)
{
    return -FloorDiv(-value, divisor);
}
// The start of the bucket of `lengthMs` that holds a time: buckets start on
// multiples of their length since the epoch.
inline int64_t FloorTo(int64_t timeMs, int64_t lengthMs)
{
    return FloorDiv(timeMs, lengthMs) * lengthMs;
}

// One echo, or one hop of a trace.
struct TLatencySample {
    int64_t timeMs = 0; // since the Unix epoch, UTC
    bool lost = false;
    uint32_t tripUs = 0; // microseconds; meaningless when lost

    bool operator==(const TLatencySample&) const = default;
};

// The echoes of [startMs, startMs + lengthMs). Trip figures, in
// microseconds, are over the received echoes only and are absent when every
// echo was lost (or there were none).
struct TLatencyBucket {
    int64_t startMs = 0;
    int64_t lengthMs = 0;
    uint32_t count = 0;
    uint32_t lost = 0;
    std::optional<uint32_t> minUs;
    std::optional<uint32_t> medianUs;
    std::optional<uint32_t> maxUs;

    int64_t EndMs() const { return startMs + lengthMs; }
    uint32_t Received() const { return count - lost; }
    bool operator==(const TLatencyBucket&) const = default;
};

// The exact bucket of some echoes, from the number lost and the trips of the
// received ones. The median of an even number of trips is the mean of the
// two middle ones rounded down (10 and 13 give 11), so that it stays a whole
// microsecond like every trip kept. Reorders the trips.
TLatencyBucket MakeBucket(int64_t startMs, int64_t lengthMs, uint32_t lost, std::span<uint32_t> trips);

// Gathers echoes and finished buckets into one wider bucket. Count, lost,
// minimum and maximum are exact. The median is exact while no echo came from
// a bucket; once one did it is the lower median of the parts' medians, each
// weighted by its received echoes (a single echo weighs one), since a bucket
// keeps no more. Finish empties it and keeps its storage, so that one
// accumulator folds column after column without allocating.
class TBucketAccumulator {
public:
    void AddSample(bool lost, uint32_t tripUs);
    void AddSample(const TLatencySample& sample) { AddSample(sample.lost, sample.tripUs); }
    void AddBucket(const TLatencyBucket& bucket);
    TLatencyBucket Finish(int64_t startMs, int64_t lengthMs);

private:
    uint32_t lost_ = 0;
    std::vector<uint32_t> trips_;
    // (median, received echoes) of each bucket added.
    std::vector<std::pair<uint32_t, uint32_t>> parts_;
    uint32_t partCount_ = 0;
    uint32_t partLost_ = 0;
    std::optional<uint32_t> partMin_;
    std::optional<uint32_t> partMax_;
};

} // namespace kelvaro
