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
            trips.push_back(sample.tripUs);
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
    bucket.minUs = *low;
    bucket.maxUs = *high;
    const std::size_t middle = trips.size() / 2;
    std::nth_element(trips.begin(), trips.begin() + middle, trips.end());
    const uint32_t upper = trips[middle];
    if (trips.size() % 2 == 1) {
        bucket.medianUs = upper;
    } else {
        // The lower middle value is the largest of the half below.
        const uint32_t lower = *std::max_element(trips.begin(), trips.begin() + middle);
        bucket.medianUs = uint32_t((uint64_t(lower) + upper) / 2);
    }
    return bucket;
}

void TBucketAccumulator::AddSample(bool lost, uint32_t tripUs)
{
    if (lost)
        ++lost_;
    else
        trips_.push_back(tripUs);
}

void TBucketAccumulator::AddBucket(const THistoryBucket& bucket)
{
    partCount_ += bucket.count;
    partLost_ += bucket.lost;
    if (bucket.Received() == 0 || !bucket.medianUs)
        return;
    parts_.emplace_back(*bucket.medianUs, bucket.Received());
    partMin_ = partMin_ ? std::min(*partMin_, *bucket.minUs) : *bucket.minUs;
    partMax_ = partMax_ ? std::max(*partMax_, *bucket.maxUs) : *bucket.maxUs;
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
            bucket.medianUs = part.first;
            break;
        }
    }
    bucket.minUs = parts_.front().first;
    bucket.maxUs = parts_.back().first;
    if (partMin_)
        bucket.minUs = std::min(*bucket.minUs, *partMin_);
    if (partMax_)
        bucket.maxUs = std::max(*bucket.maxUs, *partMax_);
    return bucket;
}

} // namespace kelvaro
