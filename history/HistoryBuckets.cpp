#include "history/HistoryBuckets.h"

#include <algorithm>

namespace kelvaro {

THistoryBucket MakeBucket(int64_t startMs, int64_t lengthMs, const QVector<THistorySample>& samples)
{
    uint32_t lost = 0;
    std::vector<uint32_t> trips;
    trips.reserve(samples.size());
    for (const THistorySample& sample : samples) {
        if (sample.lost)
            ++lost;
        else
            trips.push_back(sample.tripMs);
    }
    return MakeBucket(startMs, lengthMs, lost, trips);
}

THistoryBucket MakeBucket(int64_t startMs, int64_t lengthMs, uint32_t lost, std::vector<uint32_t>& trips)
{
    THistoryBucket bucket;
    bucket.startMs = startMs;
    bucket.lengthMs = lengthMs;
    bucket.lost = lost;
    bucket.count = lost + uint32_t(trips.size());
    if (trips.empty())
        return bucket;
    const auto [low, high] = std::minmax_element(trips.begin(), trips.end());
    bucket.minMs = *low;
    bucket.maxMs = *high;
    const std::size_t middle = trips.size() / 2;
    std::nth_element(trips.begin(), trips.begin() + middle, trips.end());
    const uint32_t upper = trips[middle];
    if (trips.size() % 2 == 1) {
        bucket.medianMs = upper;
    } else {
        // The lower middle value is the largest of the half below.
        const uint32_t lower = *std::max_element(trips.begin(), trips.begin() + middle);
        bucket.medianMs = uint32_t((uint64_t(lower) + upper) / 2);
    }
    return bucket;
}

void TBucketAccumulator::AddSample(bool lost, uint32_t tripMs)
{
    if (lost)
        ++lost_;
    else
        trips_.push_back(tripMs);
}

void TBucketAccumulator::AddBucket(const THistoryBucket& bucket)
{
    partCount_ += bucket.count;
    partLost_ += bucket.lost;
    if (bucket.Received() == 0 || !bucket.medianMs)
        return;
    parts_.emplace_back(*bucket.medianMs, bucket.Received());
    partMin_ = partMin_ ? std::min(*partMin_, *bucket.minMs) : *bucket.minMs;
    partMax_ = partMax_ ? std::max(*partMax_, *bucket.maxMs) : *bucket.maxMs;
}

THistoryBucket TBucketAccumulator::Finish(int64_t startMs, int64_t lengthMs)
{
    if (partCount_ == 0)
        return MakeBucket(startMs, lengthMs, lost_, trips_);

    THistoryBucket bucket;
    bucket.startMs = startMs;
    bucket.lengthMs = lengthMs;
    bucket.count = partCount_ + lost_ + uint32_t(trips_.size());
    bucket.lost = partLost_ + lost_;
    for (uint32_t trip : trips_)
        parts_.emplace_back(trip, 1);
    if (parts_.empty())
        return bucket;
    std::sort(parts_.begin(), parts_.end());
    uint64_t total = 0;
    for (const auto& part : parts_)
        total += part.second;
    uint64_t seen = 0;
    for (const auto& part : parts_) {
        seen += part.second;
        if (2 * seen >= total) {
            bucket.medianMs = part.first;
            break;
        }
    }
    bucket.minMs = parts_.front().first;
    bucket.maxMs = parts_.back().first;
    if (partMin_)
        bucket.minMs = std::min(*bucket.minMs, *partMin_);
    if (partMax_)
        bucket.maxMs = std::max(*bucket.maxMs, *partMax_);
    return bucket;
}

} // namespace kelvaro
