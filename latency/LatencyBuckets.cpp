#include "latency/LatencyBuckets.h"

#include <algorithm>

namespace kelvaro {

int64_t FloorDiv(int64_t value, int64_t divisor)
{
    const int64_t quotient = value / divisor;
    // C++ truncates towards zero: one less when the exact quotient is negative
    // and not whole.
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

namespace {

// Of a non-empty set of trips.
uint32_t MedianOf(std::span<uint32_t> trips)
{
    const auto middle = trips.begin() + trips.size() / 2;
    std::nth_element(trips.begin(), middle, trips.end());
    const uint32_t upper = *middle;
    if (trips.size() % 2 != 0)
        return upper;
    // nth_element leaves the smaller half in front; its largest is the other middle value.
    const uint32_t lower = *std::max_element(trips.begin(), middle);
    return uint32_t((uint64_t(lower) + upper) / 2);
}

} // namespace

TLatencyBucket MakeBucket(int64_t startMs, int64_t lengthMs, uint32_t lost, std::span<uint32_t> trips)
{
    TLatencyBucket bucket;
    bucket.startMs = startMs;
    bucket.lengthMs = lengthMs;
    bucket.lost = lost;
    bucket.count = lost + uint32_t(trips.size());
    if (trips.empty())
        return bucket;
    const auto [low, high] = std::minmax_element(trips.begin(), trips.end());
    bucket.minUs = *low;
    bucket.maxUs = *high;
    bucket.medianUs = MedianOf(trips);
    return bucket;
}

void TBucketAccumulator::AddSample(bool lost, uint32_t tripUs)
{
    if (lost)
        ++lost_;
    else
        trips_.push_back(tripUs);
}

void TBucketAccumulator::AddBucket(const TLatencyBucket& bucket)
{
    partCount_ += bucket.count;
    partLost_ += bucket.lost;
    if (bucket.Received() == 0 || !bucket.medianUs)
        return;
    parts_.emplace_back(*bucket.medianUs, bucket.Received());
    const uint32_t low = bucket.minUs.value_or(*bucket.medianUs);
    const uint32_t high = bucket.maxUs.value_or(*bucket.medianUs);
    partMin_ = partMin_ ? std::min(*partMin_, low) : low;
    partMax_ = partMax_ ? std::max(*partMax_, high) : high;
}

TLatencyBucket TBucketAccumulator::Finish(int64_t startMs, int64_t lengthMs)
{
    TLatencyBucket bucket;
    if (partCount_ == 0) {
        bucket = MakeBucket(startMs, lengthMs, lost_, trips_);
    } else {
        bucket.startMs = startMs;
        bucket.lengthMs = lengthMs;
        bucket.count = partCount_ + lost_ + uint32_t(trips_.size());
        bucket.lost = partLost_ + lost_;
        for (uint32_t trip : trips_)
            parts_.emplace_back(trip, 1);
        if (!parts_.empty()) {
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
        }
    }
    lost_ = 0;
    trips_.clear();
    parts_.clear();
    partCount_ = 0;
    partLost_ = 0;
    partMin_.reset();
    partMax_.reset();
    return bucket;
}

} // namespace kelvaro
