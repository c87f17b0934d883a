// A path's figures per hop, counted from the run's events: loss, trips and
// their spread, addresses that change, and Reset.
#include "board/PathFigures.h"

#include "PathEvents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace kelvaro;

using test::PathAnswer;
using test::PathSilence;

// One row of the table below. The events are applied in order to fresh figures, and the other
// fields are what the single resulting hop must then report: loss in percent, trips in
// microseconds.
struct TFiguresCase {
    std::string name;
    std::vector<TPathEvent> events;
    uint32_t sent, received;
    double loss;
    uint32_t last, best, worst;
    double mean, deviation;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name instead
// of dumping the struct's bytes.
void PrintTo(const TFiguresCase& c, std::ostream* os)
{
    *os << c.name;
}

class PathFiguresCases : public ::testing::TestWithParam<TFiguresCase> {};

TEST_P(PathFiguresCases, OneHop)
{
    const TFiguresCase& c = GetParam();
    TPathFigures figures;
    for (const TPathEvent& event : c.events)
        figures.Apply(event);
    // Every event of a case must name the same hop, or there would be more than one row here. The
    // check is fatal because front() on an empty list is undefined.
    ASSERT_EQ(figures.Hops().size(), 1u);
    const THopFigures& hop = figures.Hops().front();
    EXPECT_EQ(hop.Sent, c.sent);
    EXPECT_EQ(hop.Received, c.received);
    EXPECT_DOUBLE_EQ(hop.LossPercent(), c.loss);
    EXPECT_EQ(hop.LastUs, c.last);
    EXPECT_EQ(hop.BestUs, c.best);
    EXPECT_EQ(hop.WorstUs, c.worst);
    // Mean and deviation are compared within a tolerance, as a mean updated trip by trip may
    // collect rounding error.
    EXPECT_NEAR(hop.MeanUs, c.mean, 1e-6);
    EXPECT_NEAR(hop.DeviationUs(), c.deviation, 1e-6);
}

// Trips of a large mean and a tiny spread: a sum of squares in doubles
// loses the spread; the running formula keeps it.
std::vector<TPathEvent> NarrowSpread()
{
    // Half the trips are 4'000'000'001 and half 4'000'000'003, still within uint32_t. The mean is
    // 4'000'000'002 and each trip lies 1 away from it, so the squared differences add up to 1000.
    // A single square is about 1.6e19, where neighbouring doubles are 2048 apart, far coarser than
    // that spread.
    std::vector<TPathEvent> events;
    for (uint32_t i = 0; i < 1000; ++i)
        events.push_back(PathAnswer(2, "198.51.100.2", 4'000'000'000u + (i % 2 == 0 ? 1 : 3)));
    return events;
}

// The deviation divides by one less than the number of answers. In LossAndSpread the trips 1000,
// 3000 and 2000 have mean 2000 and squared differences summing to 2'000'000; divided by 2, the
// root is 1000. With one answer that divisor would be zero, so 0 is expected. Silence counts as
// sent but leaves the trip figures alone. The names returned by the lambda become test names, so
// they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Figures, PathFiguresCases,
    ::testing::Values(TFiguresCase{"NeverAnswers",
                                   {PathSilence(3, true), PathSilence(3, true), PathSilence(3, true)},
                                   3,
                                   0,
                                   100,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0},
                      TFiguresCase{"OneAnswer", {PathAnswer(1, "192.0.2.1", 80)}, 1, 1, 0, 80, 80, 80, 80, 0},
                      TFiguresCase{"LossAndSpread",
                                   {PathAnswer(1, "192.0.2.1", 1000), PathSilence(1),
                                    PathAnswer(1, "192.0.2.1", 3000), PathAnswer(1, "192.0.2.1", 2000)},
                                   4,
                                   3,
                                   25,
                                   2000,
                                   1000,
                                   3000,
                                   2000,
                                   1000},
                      TFiguresCase{"LostLastKeepsLastTrip",
                                   {PathAnswer(1, "192.0.2.1", 500), PathSilence(1)},
                                   2,
                                   1,
                                   50,
                                   500,
                                   500,
                                   500,
                                   500,
                                   0},
                      TFiguresCase{"NarrowSpreadOfLargeTrips", NarrowSpread(), 1000, 1000, 0, 4'000'000'003u,
                                   4'000'000'001u, 4'000'000'003u, 4'000'000'002.0,
                                   std::sqrt(1000.0 / 999.0)}),
    [](const ::testing::TestParamInfo<TFiguresCase>& info) { return info.param.name; });

TEST(PathFigures, RowsInHopOrderWithTheDestinationMarked)
{
    TPathFigures figures;
    // The events come in the order 3, 2, 1, so rows kept in order of arrival would fail the checks
    // below.
    figures.Apply(PathAnswer(3, "203.0.113.10", 900, true));
    figures.Apply(PathSilence(2));
    figures.Apply(PathAnswer(1, "192.0.2.1", 100));
    ASSERT_EQ(figures.Hops().size(), 3u);
    EXPECT_EQ(figures.Hops()[0].Hop, 1);
    EXPECT_EQ(figures.Hops()[1].Hop, 2);
    EXPECT_EQ(figures.Hops()[2].Hop, 3);
    EXPECT_TRUE(figures.Hops()[1].Address.isEmpty()) << "a hop that never answered has no address";
    EXPECT_FALSE(figures.Hops()[0].Destination);
    EXPECT_TRUE(figures.Hops()[2].Destination);
}

TEST(PathFigures, AnotherAddressIsARouteChange)
{
    TPathFigures figures;
    EXPECT_FALSE(figures.Apply(PathAnswer(2, "198.51.100.2", 100)));
    EXPECT_FALSE(figures.Apply(PathSilence(2))) << "silence is no change";
    EXPECT_FALSE(figures.Apply(PathAnswer(2, "198.51.100.2", 100)));
    const std::optional<TRouteChange> change = figures.Apply(PathAnswer(2, "198.51.100.9", 100));
    ASSERT_TRUE(change);
    EXPECT_EQ(change->Hop, 2);
    EXPECT_EQ(change->Was, "198.51.100.2");
    EXPECT_EQ(change->Now, "198.51.100.9");
    EXPECT_EQ(RouteChangeLine(*change), "Hop 2 now answers from 198.51.100.9 (was 198.51.100.2).");
    // This reference is read again after one more Apply, so an event for a known hop must update
    // its row in place.
    const THopFigures& hop = figures.Hops().front();
    EXPECT_EQ(hop.Address, "198.51.100.9");
    EXPECT_EQ(hop.PreviousAddress, "198.51.100.2");
    EXPECT_FALSE(figures.Apply(PathAnswer(2, "198.51.100.9", 100))) << "only the change itself is told";
    // Four answers and one silence were applied. The new address does not restart the hop's
    // counts.
    EXPECT_EQ(hop.Received, 4u);
}

TEST(PathFigures, ResetZeroesTheFiguresAndKeepsTheRows)
{
    TPathFigures figures;
    figures.Apply(PathAnswer(1, "192.0.2.1", 100));
    // The second address fills PreviousAddress, so the check after Reset can tell that it was
    // cleared.
    figures.Apply(PathAnswer(1, "192.0.2.9", 300));
    figures.Apply(PathSilence(2, true));
    figures.Reset();
    ASSERT_EQ(figures.Hops().size(), 2u);
    const THopFigures& first = figures.Hops()[0];
    EXPECT_EQ(first.Address, "192.0.2.9");
    EXPECT_TRUE(first.PreviousAddress.isEmpty());
    EXPECT_EQ(first.Sent, 0u);
    EXPECT_EQ(first.Received, 0u);
    // Nothing has been sent since Reset, so the loss must be 0 and not the result of dividing zero
    // by zero.
    EXPECT_DOUBLE_EQ(first.LossPercent(), 0);
    EXPECT_EQ(first.WorstUs, 0u);
    // The destination mark outlives Reset, even on a hop that has only been silent.
    EXPECT_TRUE(figures.Hops()[1].Destination);
    // Counting starts afresh: the best trip is not the one before Reset.
    figures.Apply(PathAnswer(1, "192.0.2.9", 700));
    // A best trip left at 100, or zeroed and then merely compared with the new trip, would stay
    // below 700.
    EXPECT_EQ(first.BestUs, 700u);
    EXPECT_DOUBLE_EQ(first.MeanUs, 700);
}

TEST(PathFigures, TripTextHasHundredthsUnderTenMilliseconds)
{
    // Trips go in as microseconds and come out as milliseconds: 9'400 is 9.40 with two decimals,
    // while 12'345 is past ten milliseconds and keeps only one, 12.3.
    EXPECT_EQ(TripText(80), "0.08");
    EXPECT_EQ(TripText(9'400), "9.40");
    EXPECT_EQ(TripText(12'345), "12.3");
    EXPECT_EQ(TripText(0), "0.00");
}

} // namespace
