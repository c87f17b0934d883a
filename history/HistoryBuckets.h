#pragma once
// What a monitor's history is made of: single echoes and summaries of a
// stretch of time, and the arithmetic that makes the summaries.
#include <QString>
#include <QVector>

#include <cstdint>
#include <optional>
#include <vector>

namespace kelvaro {

constexpr int64_t kMinuteMs = 60 * 1000;
constexpr int64_t kHourMs = 60 * kMinuteMs;
constexpr int64_t kDayMs = 24 * kHourMs;

// One echo of a monitor. The address is kept as the user typed it.
struct THistorySample {
    int64_t timeMs = 0; // since the Unix epoch, UTC
    QString address;
    bool lost = false;
    uint32_t tripUs = 0; // microseconds; meaningless when lost

    bool operator==(const THistorySample&) const = default;
};

// The echoes of [startMs, startMs + lengthMs). Trip figures, in
// microseconds, are over the received echoes only and are absent when every
// echo was lost (or there were none).
struct THistoryBucket {
    int64_t startMs = 0;
    int64_t lengthMs = 0;
    uint32_t count = 0;
    uint32_t lost = 0;
    std::optional<uint32_t> minUs;
    std::optional<uint32_t> medianUs;
    std::optional<uint32_t> maxUs;

    uint32_t Received() const { return count - lost; }
    bool operator==(const THistoryBucket&) const = default;
};

// Floor division for times: a bucket's start for any time, also before 1970.
inline int64_t FloorTo(int64_t timeMs, int64_t lengthMs)
{
    int64_t quotient = timeMs / lengthMs;
    if (timeMs % lengthMs < 0)
        --quotient;
    return quotient * lengthMs;
}

// The exact bucket of some echoes. The median of an even number of trips is
// the mean of the two middle ones, rounded down, so that it stays a whole
// microsecond like every trip time kept.
THistoryBucket MakeBucket(int64_t startMs, int64_t lengthMs, const QVector<THistorySample>& samples);
// The same from the received trips and the number lost; reorders `trips`.
THistoryBucket MakeBucket(int64_t startMs, int64_t lengthMs, uint32_t lost, std::vector<uint32_t>& trips);

// Gathers samples and finished buckets into one wider bucket. Count, lost,
// minimum and maximum are exact. The median is exact while only samples were
// added; once a bucket is among them it is the lower median of the parts'
// medians, each weighted by its received echoes, since a bucket keeps no more.
class TBucketAccumulator {
public:
    void AddSample(bool lost, uint32_t tripUs);
    void AddBucket(const THistoryBucket& bucket);
    THistoryBucket Finish(int64_t startMs, int64_t lengthMs);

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
