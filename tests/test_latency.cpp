// Echoes folded into buckets, as the history keeps them and the graph draws
// them: bucket edges, exact figures, and wider buckets made of parts.
#include "latency/LatencyBuckets.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kelvaro {

void PrintTo(const TLatencyBucket& b, std::ostream* os)
{
    const auto trip = [](const std::optional<uint32_t>& v) {
        return v ? std::to_string(*v) : std::string("-");
    };
    *os << "{start " << b.startMs << " length " << b.lengthMs << " count " << b.count << " lost " << b.lost
        << " min " << trip(b.minUs) << " median " << trip(b.medianUs) << " max " << trip(b.maxUs) << "}";
}

} // namespace kelvaro

namespace {

using namespace kelvaro;

// 2026-01-01 00:00:00 UTC.
constexpr int64_t kStart = 1767225600000;
constexpr uint32_t kMaxTrip = std::numeric_limits<uint32_t>::max();

TLatencySample Echo(int64_t timeMs, uint32_t tripUs)
{
    return TLatencySample{timeMs, false, tripUs};
}

TLatencySample Lost(int64_t timeMs)
{
    // A trip left in a lost echo must not count.
    return TLatencySample{timeMs, true, 999'999};
}

TLatencyBucket Bucket(int64_t start, int64_t length, uint32_t count, uint32_t lost,
                      std::optional<uint32_t> min, std::optional<uint32_t> median,
                      std::optional<uint32_t> max)
{
    return TLatencyBucket{start, length, count, lost, min, median, max};
}

TLatencyBucket Fold(const std::vector<TLatencySample>& samples, int64_t start, int64_t length)
{
    uint32_t lost = 0;
    std::vector<uint32_t> trips;
    for (const TLatencySample& sample : samples) {
        if (sample.lost)
            ++lost;
        else
            trips.push_back(sample.tripUs);
    }
    return MakeBucket(start, length, lost, trips);
}

// ---------------------------------------------------------------- edges

TEST(LatencyEdges, FloorAndCeilingOfTimes)
{
    struct TCase {
        int64_t value, divisor, floor, ceil;
    };
    const std::vector<TCase> cases{
        {0, kMinuteMs, 0, 0},
        {1, kMinuteMs, 0, 1},
        {kMinuteMs - 1, kMinuteMs, 0, 1},
        {kMinuteMs, kMinuteMs, 1, 1}, // a bucket's first ms is its own
        {kStart + 30'000, kMinuteMs, kStart / kMinuteMs, kStart / kMinuteMs + 1},
        // Before 1970: the bucket that holds the time, not the one after it.
        {-1, kMinuteMs, -1, 0},
        {-kMinuteMs, kMinuteMs, -1, -1},
        {-kMinuteMs - 1, kMinuteMs, -2, -1},
        {-kHourMs + 1, kHourMs, -1, 0},
        // A negative divisor rounds the same way.
        {7, -2, -4, -3},
        {-7, -2, 3, 4},
        {-8, -2, 4, 4},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.value << " / " << c.divisor);
        EXPECT_EQ(FloorDiv(c.value, c.divisor), c.floor);
        EXPECT_EQ(CeilDiv(c.value, c.divisor), c.ceil);
        if (c.divisor > 0) {
            EXPECT_EQ(FloorTo(c.value, c.divisor), c.floor * c.divisor);
            EXPECT_LE(FloorTo(c.value, c.divisor), c.value);
            EXPECT_GT(FloorTo(c.value, c.divisor) + c.divisor, c.value);
        }
    }
}

// ---------------------------------------------------------------- exact buckets

TEST(LatencyBuckets, FiguresMatchHandComputedTable)
{
    const int64_t t = kStart;
    struct TCase {
        const char* name;
        std::vector<TLatencySample> samples;
        TLatencyBucket expected;
    };
    const std::vector<TCase> cases{
        {"no samples", {}, Bucket(t, kMinuteMs, 0, 0, std::nullopt, std::nullopt, std::nullopt)},
        {"one sample: all three equal", {Echo(t, 7)}, Bucket(t, kMinuteMs, 1, 0, 7, 7, 7)},
        {"all lost: no trip figures",
         {Lost(t), Lost(t + 1), Lost(t + 2)},
         Bucket(t, kMinuteMs, 3, 3, std::nullopt, std::nullopt, std::nullopt)},
        {"odd count: the middle value",
         {Echo(t, 30), Echo(t + 1, 10), Echo(t + 2, 20)},
         Bucket(t, kMinuteMs, 3, 0, 10, 20, 30)},
        {"nine shuffled",
         {Echo(t, 9), Echo(t, 1), Echo(t, 8), Echo(t, 2), Echo(t, 7), Echo(t, 3), Echo(t, 6), Echo(t, 4),
          Echo(t, 5)},
         Bucket(t, kMinuteMs, 9, 0, 1, 5, 9)},
        {"even count: mean of the middle two, rounded down",
         {Echo(t, 10), Echo(t + 1, 40), Echo(t + 2, 21), Echo(t + 3, 30)},
         Bucket(t, kMinuteMs, 4, 0, 10, 25, 40)},
        {"10 and 13 give 11, in either order",
         {Echo(t, 13), Echo(t, 10)},
         Bucket(t, kMinuteMs, 2, 0, 10, 11, 13)},
        {"two values one apart round down",
         {Echo(t, 2), Echo(t + 1, 1)},
         Bucket(t, kMinuteMs, 2, 0, 1, 1, 2)},
        {"an outlier does not move the middle two",
         {Echo(t, 100), Echo(t, 1), Echo(t, 3), Echo(t, 2)},
         Bucket(t, kMinuteMs, 4, 0, 1, 2, 100)},
        {"repeated middle values",
         {Echo(t, 5), Echo(t + 1, 9), Echo(t + 2, 5), Echo(t + 3, 5)},
         Bucket(t, kMinuteMs, 4, 0, 5, 5, 9)},
        {"mixed: lost echoes count but have no trip",
         {Lost(t), Echo(t + 1, 50), Lost(t + 2), Echo(t + 3, 10), Echo(t + 4, 20), Echo(t + 5, 90)},
         Bucket(t, kMinuteMs, 6, 2, 10, 35, 90)},
        {"one received among lost, a trip of zero",
         {Lost(t), Echo(t + 1, 0), Lost(t + 2)},
         Bucket(t, kMinuteMs, 3, 2, 0, 0, 0)},
        {"largest trips do not overflow the mean",
         {Echo(t, kMaxTrip), Echo(t + 1, kMaxTrip - 2)},
         Bucket(t, kMinuteMs, 2, 0, kMaxTrip - 2, kMaxTrip - 1, kMaxTrip)},
        {"microseconds kept as they are",
         {Echo(t, 1'234), Echo(t, 1'235)},
         Bucket(t, kMinuteMs, 2, 0, 1'234, 1'234, 1'235)},
        {"a bucket before 1970", {Echo(-kMinuteMs, 4)}, Bucket(-kMinuteMs, kMinuteMs, 1, 0, 4, 4, 4)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Fold(c.samples, c.expected.startMs, kMinuteMs), c.expected);
    }
}

// ---------------------------------------------------------------- wider buckets

TEST(LatencyBuckets, WiderBucketsFromPartsAndSamples)
{
    const int64_t t = kStart;
    const TLatencyBucket a = Bucket(t, kMinuteMs, 60, 0, 10, 20, 30);
    const TLatencyBucket allLost =
        Bucket(t + kMinuteMs, kMinuteMs, 10, 10, std::nullopt, std::nullopt, std::nullopt);
    const TLatencyBucket c = Bucket(t + 2 * kMinuteMs, kMinuteMs, 20, 0, 5, 100, 200);
    const TLatencyBucket d = Bucket(t + 3 * kMinuteMs, kMinuteMs, 20, 0, 120, 150, 300);
    const TLatencyBucket empty = Bucket(t, kMinuteMs, 0, 0, std::nullopt, std::nullopt, std::nullopt);
    struct TCase {
        const char* name;
        std::vector<TLatencyBucket> parts;
        std::vector<TLatencySample> samples;
        TLatencyBucket expected;
    };
    const std::vector<TCase> cases{
        {"nothing", {}, {}, Bucket(t, kHourMs, 0, 0, std::nullopt, std::nullopt, std::nullopt)},
        {"samples only: exact, even count averaged",
         {},
         {Echo(t, 4), Echo(t, 9), Lost(t)},
         Bucket(t, kHourMs, 3, 1, 4, 6, 9)},
        // Medians 20, 100 and 150 weighing 60, 20 and 20: the weighted middle
        // is 20, where the plain middle of three medians would be 100.
        {"parts: counts summed, extremes kept, weighted median",
         {a, allLost, c, d},
         {},
         Bucket(t, kHourMs, 110, 10, 5, 20, 300)},
        {"a single part keeps its figures", {c}, {}, Bucket(t, kHourMs, 20, 0, 5, 100, 200)},
        {"all parts lost",
         {allLost, allLost},
         {},
         Bucket(t, kHourMs, 20, 20, std::nullopt, std::nullopt, std::nullopt)},
        // Once a bucket is among the parts the median is the lower one: 30, not 35.
        {"an all-lost part beside samples",
         {allLost},
         {Echo(t, 30), Echo(t + 1, 40)},
         Bucket(t, kHourMs, 12, 10, 30, 30, 40)},
        // An empty part brings no echo: the samples' median stays exact.
        {"an empty part beside samples",
         {empty},
         {Echo(t, 10), Echo(t + 1, 13)},
         Bucket(t, kHourMs, 2, 0, 10, 11, 13)},
        // Weights 60 (median 20) against 61 samples of 500: the samples hold the middle.
        {"parts and samples together",
         {a},
         std::vector<TLatencySample>(61, Echo(t, 500)),
         Bucket(t, kHourMs, 121, 0, 10, 500, 500)},
        // A row of a damaged file may keep a median without its extremes.
        {"a part without extremes lends its median",
         {Bucket(t, kMinuteMs, 5, 0, std::nullopt, 40, std::nullopt)},
         {Echo(t, 10)},
         Bucket(t, kHourMs, 6, 0, 10, 40, 40)},
        {"a sample below every part's minimum",
         {a, d},
         {Echo(t, 1), Lost(t)},
         Bucket(t, kHourMs, 82, 1, 1, 20, 300)},
    };
    const auto fold = [&](TBucketAccumulator& accumulator, const TCase& k) {
        for (const TLatencyBucket& part : k.parts)
            accumulator.AddBucket(part);
        for (const TLatencySample& sample : k.samples)
            accumulator.AddSample(sample);
        return accumulator.Finish(t, kHourMs);
    };
    // Also one accumulator for every case, as the graph folds column after
    // column: nothing of one case may remain in the next.
    TBucketAccumulator reused;
    for (const TCase& k : cases) {
        SCOPED_TRACE(k.name);
        TBucketAccumulator fresh;
        EXPECT_EQ(fold(fresh, k), k.expected);
        EXPECT_EQ(fold(reused, k), k.expected);
    }
}

} // namespace
