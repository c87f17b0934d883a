// The latency graph: folding echoes into buckets, axis ticks, the hover text
// at known points, facts read back from rendered pixels, repaints that reuse
// earlier work, and the quiet of a hidden graph.
#include "TestSupport.h"
#include "graph/GraphAxis.h"
#include "graph/GraphData.h"
#include "graph/LatencyGraph.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using namespace kelvaro;

namespace {

constexpr qint64 kSecond = 1000;
constexpr qint64 kMinute = 60 * kSecond;
constexpr qint64 kHour = 60 * kMinute;
constexpr qint64 kDay = 24 * kHour;
constexpr quint32 kSlow = 100; // ms, as the option

qint64 Utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), QTimeZone::utc())
        .toMSecsSinceEpoch();
}

const qint64 kStart = Utc(2026, 12, 15, 10, 0, 0);

// Trips in microseconds, as the graph keeps them.
TLatencySample Reply(qint64 time, quint32 tripUs)
{
    return TLatencySample{time, false, tripUs};
}

TLatencySample ReplyMs(qint64 time, quint32 tripMs)
{
    return Reply(time, tripMs * 1000);
}

TLatencySample Lost(qint64 time)
{
    return TLatencySample{time, true, 1000};
}

TLatencyBucket Bucket(qint64 start, qint64 length, quint32 count, quint32 lost, std::optional<quint32> min,
                      std::optional<quint32> median, std::optional<quint32> max)
{
    return TLatencyBucket{start, length, count, lost, min, median, max};
}

std::string Describe(const TLatencyBucket& b)
{
    auto opt = [](const std::optional<quint32>& v) { return v ? std::to_string(*v) : std::string("-"); };
    return "start " + std::to_string(b.startMs) + " length " + std::to_string(b.lengthMs) + " count " +
           std::to_string(b.count) + " lost " + std::to_string(b.lost) + " min " + opt(b.minUs) + " median " +
           opt(b.medianUs) + " max " + opt(b.maxUs);
}

// ---------------------------------------------------------------- buckets

// One grid of five one-second buckets, each filled with a case of its own; the
// samples arrive shuffled and some fall outside the grid.
TEST(GraphBuckets, FoldsSamplesIntoHandComputedBuckets)
{
    const TBucketGrid grid{kStart, kSecond, 5};
    const std::vector<TLatencySample> samples{
        Reply(kStart + 2500, 10), // bucket 2: even count
        Reply(kStart + 100, 30),  // bucket 0: odd count
        Lost(kStart + 1200),      // bucket 1: all lost
        Reply(kStart + 900, 10),
        Reply(kStart + 3999, 42), // bucket 3: one sample, at the bucket's last ms
        Lost(kStart + 2000),
        Reply(kStart + 2999, 13),
        Reply(kStart + 0, 20),
        Lost(kStart + 1999),
        Reply(kStart - 1, 500),           // before the grid
        Reply(kStart + 5 * kSecond, 500), // just after it
        Lost(kStart + 2600),
    };
    const std::vector<TLatencyBucket> expected{
        Bucket(kStart, kSecond, 3, 0, 10, 20, 30),
        Bucket(kStart + 1000, kSecond, 2, 2, std::nullopt, std::nullopt, std::nullopt),
        Bucket(kStart + 2000, kSecond, 4, 2, 10, 11, 13),
        Bucket(kStart + 3000, kSecond, 1, 0, 42, 42, 42),
        Bucket(kStart + 4000, kSecond, 0, 0, std::nullopt, std::nullopt, std::nullopt),
    };
    const std::vector<TLatencyBucket> buckets = MakeBuckets(samples, grid);
    ASSERT_EQ(buckets.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(buckets[i], expected[i]) << "bucket " << i << ": " << Describe(buckets[i]);
}

TEST(GraphBuckets, GridEndsOnAWholeBucketAfterTheEnd)
{
    struct TCase {
        qint64 end, span;
        int count;
        TBucketGrid grid;
    };
    const std::vector<TCase> cases{
        {1001, 600'000, 600, {-598'000, 1000, 600}}, // rounded up to the next whole second
        {2000, 600'000, 600, {-598'000, 1000, 600}}, // already on one
        {kStart + 1, kDay, 540, {kStart - kDay + 160'000, 160'000, 540}}, // 86,400 s / 540 px = 160 s
        {kStart + 1,
         kDay,
         500,
         {kStart + 115'200 - 500 * 172'800, 172'800, 500}}, // 86,400 s / 500 px = 172.8 s
        {5, 3, 7, {-2, 1, 7}},                              // a span shorter than the columns: one ms each
    };
    for (const TCase& c : cases) {
        const TBucketGrid grid = GridEndingAt(c.end, c.span, c.count);
        EXPECT_EQ(grid.from, c.grid.from) << c.end << " " << c.span;
        EXPECT_EQ(grid.length, c.grid.length) << c.end << " " << c.span;
        EXPECT_EQ(grid.count, c.grid.count);
        EXPECT_EQ(grid.from % grid.length, 0);
        EXPECT_GE(grid.To(), c.end);
        // The span is covered but for at most the part of one column at its start.
        EXPECT_LE(grid.from, c.end - c.span + grid.length);
    }
}

TEST(GraphBuckets, FoldsStoredBucketsIntoAColumn)
{
    TBucketAccumulator scratch;
    // Two minute buckets in a column of two minutes: counts add up; the median is
    // weighted by replies, so 3 replies around 10 outweigh 1 around 50.
    const std::vector<TLatencyBucket> two{Bucket(kStart, kMinute, 4, 1, 8, 10, 12),
                                          Bucket(kStart + kMinute, kMinute, 2, 1, 50, 50, 50)};
    TLatencyBucket column = FoldColumn(kStart, 2 * kMinute, {}, two, scratch);
    EXPECT_EQ(column, Bucket(kStart, 2 * kMinute, 6, 2, 8, 10, 50)) << Describe(column);

    // An hour bucket read through a column of 144 s: the bucket's own figures and range.
    const std::vector<TLatencyBucket> hour{Bucket(kStart, kHour, 3600, 36, 5, 20, 300)};
    column = FoldColumn(kStart + 10 * 144'000, 144'000, {}, hour, scratch);
    EXPECT_EQ(column, hour[0]) << Describe(column);

    // An all-lost bucket beside raw samples: counted, but gives no trip.
    const std::vector<TLatencyBucket> allLost{
        Bucket(kStart, kMinute, 60, 60, std::nullopt, std::nullopt, std::nullopt)};
    const std::vector<TLatencySample> raw{Reply(kStart + kMinute, 30), Reply(kStart + kMinute + 1, 40)};
    column = FoldColumn(kStart, 2 * kMinute, raw, allLost, scratch);
    EXPECT_EQ(column, Bucket(kStart, 2 * kMinute, 62, 60, 30, 30, 40)) << Describe(column);

    // Raw samples only: the exact median, as MakeBuckets gives it.
    const std::vector<TLatencySample> four{Reply(kStart, 10), Reply(kStart + 1, 13), Lost(kStart + 2),
                                           Reply(kStart + 3, 100), Reply(kStart + 4, 1)};
    column = FoldColumn(kStart, kMinute, four, {}, scratch);
    EXPECT_EQ(column, Bucket(kStart, kMinute, 5, 1, 1, 11, 100)) << Describe(column);
}

// ---------------------------------------------------------------- axes

TEST(GraphAxis, NiceValueScales)
{
    struct TCase {
        quint32 largest;
        int maxTicks;
        TValueScale scale;
    };
    // In microseconds.
    const std::vector<TCase> cases{
        {0, 6, {20, 100}}, // nothing measured: still an axis of 0.1 ms
        {42, 6, {20, 100}},
        {99, 6, {20, 100}},
        {100, 6, {20, 120}},
        {140, 4, {50, 150}}, // a loopback run's slowest reply
        {1999, 5, {500, 2000}},
        {2000, 5, {500, 2500}},
        {12'000, 6, {5000, 15'000}},
        {12'000, 8, {2000, 14'000}},
        {174'960, 6, {50'000, 200'000}},
        {32'768'000, 8, {5'000'000, 35'000'000}},
        {42, 0, {100, 100}}, // at least one step
    };
    for (const TCase& c : cases) {
        const TValueScale scale = NiceScale(c.largest, c.maxTicks);
        SCOPED_TRACE(c.largest);
        EXPECT_EQ(scale.step, c.scale.step) << c.largest << " in " << c.maxTicks;
        EXPECT_EQ(scale.top, c.scale.top) << c.largest << " in " << c.maxTicks;
        EXPECT_GT(scale.top, c.largest);
        EXPECT_LE(scale.top / scale.step, quint32(std::max(c.maxTicks, 1)));
    }
}

// Trips kept in microseconds read as ms, rounded down like the output's
// whole ms: three places under 10 ms, fewer above; axis labels as the step needs.
TEST(GraphAxis, TripTextsToTheMicrosecond)
{
    const struct {
        quint32 us;
        const char* text;
    } trips[] = {
        {0, "0.000"},      {2, "0.002"},       {42, "0.042"},      {140, "0.140"},
        {1'000, "1.000"},  {9'999, "9.999"},   {10'000, "10.00"},  {12'349, "12.34"},
        {99'999, "99.99"}, {100'000, "100.0"}, {174'960, "174.9"}, {3'000'000, "3000.0"},
    };
    for (const auto& t : trips)
        EXPECT_EQ(TripText(t.us), QString::fromLatin1(t.text)) << t.us;

    const struct {
        quint32 us, step;
        const char* text;
    } labels[] = {
        {0, 20, "0.00"},   {40, 20, "0.04"},    {150, 50, "0.15"},     {5, 1, "0.005"},
        {500, 100, "0.5"}, {2'000, 500, "2.0"}, {15'000, 5'000, "15"}, {35'000'000, 5'000'000, "35000"},
    };
    for (const auto& l : labels)
        EXPECT_EQ(ValueLabel(l.us, l.step), QString::fromLatin1(l.text)) << l.us << " by " << l.step;
}

TEST(GraphAxis, TimeStepsForTheSpans)
{
    using U = TTimeStep;
    struct TCase {
        qint64 span;
        int pixels;
        TTimeStep step;
    };
    // Room for "00:00:00" and a gap (74 px) and for "00:00" or "30 Dec" (56 px) in the default font.
    const std::vector<TCase> cases{
        {100 * kSecond, 540, {U::unitMilliseconds, 15 * kSecond}},
        {10 * kMinute, 540, {U::unitMilliseconds, 2 * kMinute}}, // a minute is 54 px, too close
        {10 * kMinute, 1500, {U::unitMilliseconds, 30 * kSecond}},
        {kHour, 540, {U::unitMilliseconds, 10 * kMinute}},
        {kDay, 540, {U::unitMilliseconds, 3 * kHour}},
        {kDay, 250, {U::unitMilliseconds, 6 * kHour}},
        {7 * kDay, 540, {U::unitDays, 1}},
        {7 * kDay, 200, {U::unitDays, 2}},
        {365 * kDay, 540, {U::unitMonths, 2}},
        {365 * kDay, 1200, {U::unitMonths, 1}},
        {365 * kDay, 100, {U::unitMonths, 12}},
        {kHour, 0, {U::unitMonths, 12}}, // no room at all
    };
    for (const TCase& c : cases) {
        const TTimeStep step = ChooseTimeStep(c.span, c.pixels, 74, 56);
        EXPECT_EQ(step.unit, c.step.unit) << c.span << " over " << c.pixels;
        EXPECT_EQ(step.amount, c.step.amount) << c.span << " over " << c.pixels;
    }
}

TEST(GraphAxis, TicksFallOnRoundLocalTimes)
{
    using U = TTimeStep;
    const QTimeZone utc = QTimeZone::utc();
    const QTimeZone india(5 * 3600 + 1800); // UTC+05:30
    struct TCase {
        const char* name;
        qint64 from, to;
        TTimeStep step;
        QTimeZone zone;
        std::vector<qint64> ticks;
    };
    const std::vector<TCase> cases{
        {"two minutes",
         Utc(2026, 12, 15, 10, 3, 20),
         Utc(2026, 12, 15, 10, 12, 0),
         {U::unitMilliseconds, 2 * kMinute},
         utc,
         {Utc(2026, 12, 15, 10, 4), Utc(2026, 12, 15, 10, 6), Utc(2026, 12, 15, 10, 8),
          Utc(2026, 12, 15, 10, 10)}},
        {"end excluded",
         Utc(2026, 12, 15, 10, 0),
         Utc(2026, 12, 15, 10, 0, 30),
         {U::unitMilliseconds, 15 * kSecond},
         utc,
         {Utc(2026, 12, 15, 10, 0, 0), Utc(2026, 12, 15, 10, 0, 15)}},
        {"hours off UTC by half an hour",
         Utc(2026, 12, 15, 10, 0),
         Utc(2026, 12, 15, 13, 0),
         {U::unitMilliseconds, kHour},
         india,
         // 15:30, 16:30, 17:30 local are not round; 16:00, 17:00, 18:00 local are.
         {Utc(2026, 12, 15, 10, 30), Utc(2026, 12, 15, 11, 30), Utc(2026, 12, 15, 12, 30)}},
        {"days at local midnight",
         Utc(2026, 12, 14, 12, 0),
         Utc(2026, 12, 17, 12, 0),
         {U::unitDays, 1},
         india,
         {Utc(2026, 12, 14, 18, 30), Utc(2026, 12, 15, 18, 30), Utc(2026, 12, 16, 18, 30)}},
        {"weeks from Monday",
         Utc(2026, 12, 1),
         Utc(2026, 12, 22),
         {U::unitDays, 7},
         utc,
         {Utc(2026, 12, 7), Utc(2026, 12, 14), Utc(2026, 12, 21)}},
        {"two months from January",
         Utc(2026, 2, 10),
         Utc(2026, 9, 1),
         {U::unitMonths, 2},
         utc,
         {Utc(2026, 3, 1), Utc(2026, 5, 1), Utc(2026, 7, 1)}},
        {"years",
         Utc(2025, 6, 1),
         Utc(2027, 6, 1),
         {U::unitMonths, 12},
         utc,
         {Utc(2026, 1, 1), Utc(2027, 1, 1)}},
        {"empty range", Utc(2026, 1, 1), Utc(2026, 1, 1), {U::unitMilliseconds, kSecond}, utc, {}},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(TimeTicks(c.from, c.to, c.step, c.zone), c.ticks) << c.name;
}

TEST(GraphAxis, LabelsByStepAndDate)
{
    using U = TTimeStep;
    const QTimeZone utc = QTimeZone::utc();
    const QLocale c = QLocale::c();
    struct TCase {
        qint64 tick;
        TTimeStep step;
        QString label;
    };
    const std::vector<TCase> cases{
        {Utc(2026, 12, 15, 10, 4, 30), {U::unitMilliseconds, 15 * kSecond}, "10:04:30"},
        {Utc(2026, 12, 15, 10, 4), {U::unitMilliseconds, 2 * kMinute}, "10:04"},
        {Utc(2026, 12, 15, 21, 0), {U::unitMilliseconds, 3 * kHour}, "21:00"},
        {Utc(2026, 12, 16, 0, 0), {U::unitMilliseconds, 3 * kHour}, "16 Dec"}, // midnight gives the date
        {Utc(2026, 12, 16, 0, 0), {U::unitMilliseconds, 10 * kSecond}, "16 Dec"},
        {Utc(2026, 12, 16), {U::unitDays, 1}, "16 Dec"},
        {Utc(2026, 3, 1), {U::unitMonths, 2}, "Mar"},
        {Utc(2027, 1, 1), {U::unitMonths, 2}, "2027"},
        {Utc(2027, 1, 1), {U::unitMonths, 12}, "2027"},
    };
    for (const TCase& k : cases)
        EXPECT_EQ(TimeLabel(k.tick, k.step, utc, c), k.label);
}

// ---------------------------------------------------------------- the widget

// A graph at a fixed size, in UTC and the C locale, so texts and positions are known.
class Graph : public ::testing::Test {
protected:
    void SetUp() override
    {
        graph.setLocale(QLocale::c());
        graph.SetTimeZone(QTimeZone::utc());
        graph.SetSlowTime(kSlow);
        graph.resize(600, 200);
    }

    // A ping: 100 echoes a second apart; echoes 10 and 11 lost, 20 to 24 slow.
    static std::vector<TLatencySample> Ping()
    {
        std::vector<TLatencySample> samples;
        for (int i = 0; i < 100; ++i) {
            const qint64 t = kStart + i * kSecond;
            if (i == 10 || i == 11)
                samples.push_back(Lost(t));
            else if (i >= 20 && i < 25)
                samples.push_back(ReplyMs(t, 150 + i));
            else
                samples.push_back(ReplyMs(t, 20 + i % 7));
        }
        return samples;
    }

    // A day at one echo a second: from 06:00 to 06:30 nothing answers, from
    // 14:00 to 16:00 the replies are slow.
    static std::vector<TLatencySample> Day()
    {
        std::vector<TLatencySample> samples;
        samples.reserve(86'400);
        const qint64 day = Utc(2026, 12, 15);
        for (qint64 i = 0; i < 86'400; ++i) {
            const qint64 t = day + i * kSecond;
            if (i >= 6 * 3600 && i < 6 * 3600 + 1800)
                samples.push_back(Lost(t));
            else if (i >= 14 * 3600 && i < 16 * 3600)
                samples.push_back(ReplyMs(t, 180 + quint32(i * 7919 % 40)));
            else
                samples.push_back(ReplyMs(t, 20 + quint32(i * 7919 % 13)));
        }
        return samples;
    }

    QImage Render()
    {
        QImage image(graph.size(), QImage::Format_RGB32);
        image.fill(Qt::magenta);
        graph.render(&image);
        return image;
    }

    QPoint At(qint64 time) const
    {
        const QRect plot = graph.PlotRect();
        return QPoint(int(graph.XOfTime(time)), plot.center().y());
    }

    TLatencyGraph graph;
};

bool IsRed(QRgb p)
{
    return qRed(p) > 200 && qGreen(p) < 80 && qBlue(p) < 80;
}
bool IsBlue(QRgb p)
{
    return qBlue(p) > 150 && qRed(p) < 110 && qGreen(p) < 110;
}
bool IsOlive(QRgb p)
{
    return qRed(p) > 90 && qRed(p) < 170 && qGreen(p) > 90 && qGreen(p) < 170 && qBlue(p) < 70;
}
bool IsGrey(QRgb p)
{
    return qRed(p) == qGreen(p) && qGreen(p) == qBlue(p);
}

// Whether any pixel of the column x, rows top to bottom, passes the test.
template <typename F> bool ColumnHas(const QImage& image, int x, int top, int bottom, F test)
{
    for (int y = top; y <= bottom; ++y)
        if (test(image.pixel(x, y)))
            return true;
    return false;
}

TEST_F(Graph, HoverTellsTheEchoUnderTheMouse)
{
    graph.SetSamples(Ping());
    struct TCase {
        qint64 time;
        QString text;
    };
    const std::vector<TCase> cases{
        {kStart + 5 * kSecond, "10:00:05\nReply 25.00 ms"},
        {kStart + 10 * kSecond, "10:00:10\nLost"},
        {kStart + 22 * kSecond, "10:00:22\nReply 172.0 ms (slow)"},
        {kStart, "10:00:00\nReply 20.00 ms"}, // first and last bars are whole and reachable
        {kStart + 99 * kSecond, "10:01:39\nReply 21.00 ms"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(graph.HoverText(At(c.time)), c.text);

    // Between two bars, one of them; outside the plot, nothing.
    const QPoint between((At(kStart + 5 * kSecond).x() + At(kStart + 6 * kSecond).x()) / 2, At(kStart).y());
    EXPECT_TRUE(graph.HoverText(between) == "10:00:05\nReply 25.00 ms" ||
                graph.HoverText(between) == "10:00:06\nReply 26.00 ms")
        << graph.HoverText(between).toStdString();
    EXPECT_EQ(graph.HoverText(QPoint(2, At(kStart).y())), QString());
    EXPECT_EQ(graph.HoverText(QPoint(At(kStart).x(), 2)), QString());

    // Far from any echo, nothing either.
    graph.SetSamples(
        {ReplyMs(kStart, 20), ReplyMs(kStart + 100 * kSecond, 20), ReplyMs(kStart + 101 * kSecond, 20)});
    EXPECT_EQ(graph.HoverText(At(kStart + 50 * kSecond)), QString());
    EXPECT_EQ(graph.HoverText(At(kStart + 101 * kSecond)), "10:01:41\nReply 20.00 ms");
}

// A loopback or LAN run: replies of well under a millisecond still differ
// in height, and the hover tells their microseconds.
TEST_F(Graph, RepliesBelowAMillisecondKeepTheirHeightAndFigures)
{
    std::vector<TLatencySample> samples;
    for (int i = 0; i < 20; ++i)
        samples.push_back(Reply(kStart + i * kSecond, i % 2 == 0 ? 40 : 120));
    graph.SetSamples(samples);
    EXPECT_EQ(graph.HoverText(At(kStart)), "10:00:00\nReply 0.040 ms");
    EXPECT_EQ(graph.HoverText(At(kStart + kSecond)), "10:00:01\nReply 0.120 ms");

    const QImage image = Render();
    const QRect plot = graph.PlotRect();
    auto barTop = [&](int echo) {
        const int x = At(kStart + echo * kSecond).x();
        int y = plot.bottom();
        while (y > plot.top() && IsBlue(image.pixel(x, y - 1)))
            --y;
        return y;
    };
    const int stub = plot.bottom() - 1;
    EXPECT_LT(barTop(0), stub) << "a 40 us reply drawn as if it took nothing";
    EXPECT_LT(barTop(1), barTop(0) - 10) << "120 us drawn about as high as 40 us";
}

TEST_F(Graph, HoverOverAColumnGivesItsFigures)
{
    graph.SetSpan(TGraphSpan::Day);
    graph.SetSamples(Day());
    const QRect plot = graph.PlotRect();
    const qint64 length = (graph.ViewTo() - graph.ViewFrom()) / plot.width();
    ASSERT_GT(length, kMinute);

    // Columns in the quiet part, the outage and the slow part, each against the
    // same column folded here from the raw samples.
    const std::vector<TLatencySample> day = Day();
    for (qint64 time : {Utc(2026, 12, 15, 3, 0), Utc(2026, 12, 15, 6, 10), Utc(2026, 12, 15, 15, 0)}) {
        const QPoint pos = At(time);
        const qint64 start = graph.ViewFrom() + length * (pos.x() - plot.left());
        const TLatencyBucket b = MakeBuckets(day, TBucketGrid{start, length, 1}).front();
        auto hhmmss = [](qint64 ms) {
            return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()).toString("hh:mm:ss");
        };
        QString expected = hhmmss(start) + QString::fromUtf8(" \u2013 ") + hhmmss(start + length) + "\n" +
                           QString::number(b.count) + " echoes";
        if (b.lost == b.count) {
            expected += ", all lost";
        } else {
            expected += ", none lost\nmin " + TripText(*b.minUs) + ", median " + TripText(*b.medianUs) +
                        ", max " + TripText(*b.maxUs) + " ms";
        }
        EXPECT_EQ(graph.HoverText(pos), expected);
    }
}

TEST_F(Graph, HoverOverStoredBucketsAndPartLoss)
{
    // A week of history as hour buckets, one of them with some loss.
    graph.SetSpan(TGraphSpan::Week);
    std::vector<TLatencyBucket> buckets;
    const qint64 from = Utc(2026, 12, 8);
    for (int h = 0; h < 7 * 24; ++h)
        buckets.push_back(Bucket(from + h * kHour, kHour, 3600, h == 50 ? 90 : 0, 420, 1250, 40'000));
    graph.SetBuckets(buckets);
    EXPECT_EQ(
        graph.HoverText(At(from + 50 * kHour + 30 * kMinute)),
        "10 Dec 02:00:00 \u2013 10 Dec 03:00:00\n3600 echoes, 90 lost (2.5 %)\nmin 0.420, median 1.250, "
        "max 40.00 ms");
}

TEST_F(Graph, HoverOverHops)
{
    graph.SetMode(TGraphMode::Hops);
    std::vector<TLatencySample> hops;
    for (int i = 0; i < 12; ++i)
        hops.push_back(i == 4 ? Lost(0) : ReplyMs(0, 5 + 3 * i));
    graph.SetSamples(hops);
    const QRect plot = graph.PlotRect();
    const double slot = plot.width() / 12.0;
    auto hopAt = [&](int hop) { return QPoint(int(plot.left() + (hop - 0.5) * slot), plot.center().y()); };
    EXPECT_EQ(graph.HoverText(hopAt(1)), "Hop 1\nReply 5.000 ms");
    EXPECT_EQ(graph.HoverText(hopAt(5)), "Hop 5\nLost");
    EXPECT_EQ(graph.HoverText(hopAt(12)), "Hop 12\nReply 38.00 ms");
}

TEST_F(Graph, EmptyGraphDrawsNoDataAboveTheAxes)
{
    for (TGraphMode mode : {TGraphMode::Time, TGraphMode::Hops}) {
        graph.SetMode(mode);
        const QImage image = Render();
        const QRect plot = graph.PlotRect();
        for (int y = plot.top(); y <= plot.bottom(); ++y)
            for (int x = plot.left(); x <= plot.right(); ++x)
                ASSERT_TRUE(IsGrey(image.pixel(x, y))) << "ink at " << x << "," << y;
    }
}

TEST_F(Graph, PingShowsLossesAtTheTopAndSlowRepliesInTheirColour)
{
    graph.SetSamples(Ping());
    const QImage image = Render();
    const QRect plot = graph.PlotRect();
    const int stripBottom = plot.top() + 6;
    auto x = [&](int echo) { return At(kStart + echo * kSecond).x(); };

    EXPECT_TRUE(ColumnHas(image, x(10), plot.top(), stripBottom, IsRed));
    EXPECT_TRUE(ColumnHas(image, x(11), plot.top(), stripBottom, IsRed));
    for (int echo : {5, 22, 60})
        EXPECT_FALSE(ColumnHas(image, x(echo), plot.top(), plot.bottom(), IsRed)) << echo;
    // A normal reply is a blue bar down to the axis; a slow one olive.
    EXPECT_TRUE(IsBlue(image.pixel(x(5), plot.bottom())));
    EXPECT_TRUE(ColumnHas(image, x(5), plot.top(), plot.bottom(), IsBlue));
    EXPECT_TRUE(IsOlive(image.pixel(x(22), plot.bottom())));
    EXPECT_FALSE(ColumnHas(image, x(22), plot.top(), plot.bottom(), IsBlue));
    // The slowest reply (174 ms) stays below the top of the scale and the lost strip.
    EXPECT_FALSE(ColumnHas(image, x(24), plot.top(), stripBottom + 2, IsOlive));
}

TEST_F(Graph, SlowLineShowsWhenItIsWithinTheScale)
{
    // Replies up to 174 ms: the 100 ms line is drawn, dashed, across the plot.
    graph.SetSamples(Ping());
    QImage image = Render();
    const QRect plot = graph.PlotRect();
    auto oliveRows = [&](const QImage& img, int x) {
        int rows = 0;
        for (int y = plot.top(); y <= plot.bottom(); ++y)
            rows += IsOlive(img.pixel(x, y));
        return rows;
    };
    const int gapX = (At(kStart + 40 * kSecond).x() + At(kStart + 41 * kSecond).x()) / 2;
    int olive = 0;
    for (int x = gapX - 3; x <= gapX + 3; ++x)
        olive += oliveRows(image, x);
    EXPECT_GT(olive, 0) << "no slow line between the bars";

    // With the slow time above every reply, only the slow bars could be olive: none are.
    graph.SetSlowTime(1000);
    image = Render();
    olive = 0;
    for (int x = plot.left(); x <= plot.right(); ++x)
        olive += oliveRows(image, x);
    EXPECT_EQ(olive, 0);
}

TEST_F(Graph, DayShowsTheOutageAndTheSlowPeriod)
{
    graph.SetSpan(TGraphSpan::Day);
    graph.SetSamples(Day());
    const QImage image = Render();
    const QRect plot = graph.PlotRect();
    const int stripBottom = plot.top() + 6;
    const int outage = At(Utc(2026, 12, 15, 6, 15)).x();
    const int quiet = At(Utc(2026, 12, 15, 10, 0)).x();
    const int slow = At(Utc(2026, 12, 15, 15, 0)).x();

    EXPECT_TRUE(ColumnHas(image, outage, plot.top(), stripBottom, IsRed));
    EXPECT_FALSE(ColumnHas(image, outage, stripBottom + 1, plot.bottom(), IsBlue))
        << "a trip drawn in an outage";
    EXPECT_FALSE(ColumnHas(image, quiet, plot.top(), plot.bottom(), IsRed));
    EXPECT_TRUE(ColumnHas(image, quiet, plot.top(), plot.bottom(), IsBlue));
    EXPECT_TRUE(ColumnHas(image, slow, plot.top(), plot.bottom(), IsOlive));
    // The median's spread is a shaded band, lighter than the line.
    auto band = [](QRgb p) {
        return qBlue(p) > 230 && qRed(p) > 150 && qRed(p) < 230 && qRed(p) == qGreen(p);
    };
    EXPECT_TRUE(ColumnHas(image, quiet, plot.top(), plot.bottom(), band));
}

TEST_F(Graph, TraceShowsOneBarPerHopAndTheFailedOneInRed)
{
    graph.SetMode(TGraphMode::Hops);
    std::vector<TLatencySample> hops;
    for (int i = 0; i < 12; ++i)
        hops.push_back(i == 6 ? Lost(0) : ReplyMs(0, i == 11 ? 140 : 10 + 4 * i));
    graph.SetSamples(hops);
    const QImage image = Render();
    const QRect plot = graph.PlotRect();
    const double slot = plot.width() / 12.0;
    for (int i = 0; i < 12; ++i) {
        const int x = int(plot.left() + (i + 0.5) * slot);
        const bool red = ColumnHas(image, x, plot.top(), plot.top() + 6, IsRed);
        EXPECT_EQ(red, i == 6) << "hop " << i + 1;
        if (i == 6)
            continue;
        EXPECT_TRUE((i == 11 ? IsOlive : IsBlue)(image.pixel(x, plot.bottom()))) << "hop " << i + 1;
    }
}

TEST_F(Graph, SpanSelectorSetsTheSpan)
{
    graph.SetSpanSelectorVisible(true);
    std::vector<TGraphSpan> seen;
    QObject::connect(&graph, &TLatencyGraph::SpanChanged, [&](TGraphSpan span) { seen.push_back(span); });
    QComboBox* box = graph.SpanSelector();
    box->setCurrentIndex(box->findText("1 week"));
    EXPECT_EQ(graph.Span(), TGraphSpan::Week);
    graph.SetSpan(TGraphSpan::Hour);
    EXPECT_EQ(box->currentText(), "1 hour");
    EXPECT_EQ(seen, (std::vector<TGraphSpan>{TGraphSpan::Week, TGraphSpan::Hour}));
    // The box sits above the plot, not over it.
    EXPECT_LE(box->geometry().bottom(), graph.PlotRect().top());
    EXPECT_GE(graph.ViewTo() - graph.ViewFrom(), kHour);
}

TEST_F(Graph, CapacityKeepsTheNewestSamples)
{
    graph.SetCapacity(1000);
    for (int i = 0; i < 5000; ++i)
        graph.Append(ReplyMs(kStart + i * kSecond, quint32(i % 50)));
    ASSERT_EQ(graph.Samples().size(), 1000u);
    EXPECT_EQ(graph.Samples().front().timeMs, kStart + 4000 * kSecond);
    EXPECT_EQ(graph.Samples().back().timeMs, kStart + 4999 * kSecond);

    // An echo that arrives late goes in its place.
    graph.Append(ReplyMs(kStart + 4500 * kSecond + 500, 7));
    const auto samples = graph.Samples();
    EXPECT_TRUE(
        std::is_sorted(samples.begin(), samples.end(),
                       [](const TLatencySample& a, const TLatencySample& b) { return a.timeMs < b.timeMs; }));
}

// Smoothed lines cut at a repaint's edge may differ by a shade there.
int Distance(QRgb a, QRgb b)
{
    return std::max(
        {std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

// Live echoes reuse the columns folded by earlier paints, drop the oldest
// samples and repaint only where the echo shows: the graph must still read
// exactly as one given the same samples in one go.
TEST_F(Graph, LiveUpdatesDrawWhatAFreshGraphDraws)
{
    for (TGraphSpan span : {TGraphSpan::Hour, TGraphSpan::Day}) {
        SCOPED_TRACE(int(span));
        TLatencyGraph live;
        live.setLocale(QLocale::c());
        live.SetTimeZone(QTimeZone::utc());
        live.SetSlowTime(kSlow);
        live.SetSpan(span);
        live.SetCapacity(40'000);
        live.resize(600, 200);
        std::vector<TLatencySample> day = Day();
        const size_t initial = 50'000;
        live.SetSamples(std::vector<TLatencySample>(day.begin(), day.begin() + initial));
        live.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&live));

        // Echoes one by one, painted as the event loop would, with a slow
        // burst and some losses in between.
        for (size_t i = initial; i < initial + 1500; ++i) {
            TLatencySample s = day[i];
            if (i % 97 == 0)
                s = Lost(s.timeMs);
            if (i % 389 == 0)
                s.tripUs = 400'000;
            day[i] = s;
            live.Append(s);
            QApplication::processEvents();
        }
        // What the repaints left in the window, not a new rendering.
        QImage shown =
            live.screen()->grabWindow(live.winId()).toImage().convertToFormat(QImage::Format_RGB32);

        graph.SetSpan(span);
        graph.SetCapacity(40'000);
        graph.SetSamples(std::vector<TLatencySample>(day.begin(), day.begin() + initial + 1500));
        const QImage fresh = Render();
        ASSERT_EQ(shown.size(), fresh.size());
        int differing = 0;
        QRect where;
        for (int y = 0; y < fresh.height(); ++y)
            for (int x = 0; x < fresh.width(); ++x)
                if (Distance(shown.pixel(x, y), fresh.pixel(x, y)) > 8) {
                    ++differing;
                    where |= QRect(x, y, 1, 1);
                }
        EXPECT_EQ(differing, 0) << "within " << where.x() << "," << where.y() << " " << where.width() << "x"
                                << where.height();
        if (differing != 0) {
            shown.save("/tmp/graph-live-shown.png");
            fresh.save("/tmp/graph-live-fresh.png");
        }
    }
}

TEST_F(Graph, HiddenGraphOnlyStores)
{
    test::TPaintCounter counter;
    graph.installEventFilter(&counter);
    graph.SetSpan(TGraphSpan::TenMinutes);
    for (int i = 0; i < 1000; ++i)
        graph.Append(ReplyMs(kStart + i * kSecond, 20));
    QApplication::processEvents();
    EXPECT_EQ(counter.count, 0);
    EXPECT_EQ(graph.Samples().size(), 1000u);

    // Shown, it paints, and each echo gives a paint.
    graph.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&graph));
    QApplication::processEvents();
    EXPECT_GT(counter.count, 0);
    const int shown = counter.count;
    graph.Append(ReplyMs(kStart + 1000 * kSecond, 20));
    QApplication::processEvents();
    EXPECT_GT(counter.count, shown);

    // Hidden again: quiet again.
    graph.hide();
    QApplication::processEvents();
    const int hidden = counter.count;
    for (int i = 1001; i < 2000; ++i)
        graph.Append(ReplyMs(kStart + i * kSecond, 20));
    QApplication::processEvents();
    EXPECT_EQ(counter.count, hidden);
}

} // namespace
