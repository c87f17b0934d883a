// The path run through the namespace lab (tests/lab/lab.sh; CTest runs this
// program in its client namespace): every hop of the route with its own
// address, echoes to each without end, and a blackholed target whose loss
// shows at the last row only.
#include "TestSupport.h"
#include "tests/lab/ProbeLab.h"

#include "board/PathFigures.h"
#include "probe/PathThread.h"
#include "tests/lab/LabGates.h"
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kelvaro {
namespace {

using namespace std::chrono_literals;
using test::TestEngine;

constexpr auto kGenerous = 120s; // upper bound for waiting on a condition, never a measure

// Both sinks of a run; the figures are counted here as the board would, on
// the thread that waits.
class TPathCollector : public TPathSink, public TRunSink {
public:
    void Post(TPathEvent event) override
    {
        const std::lock_guard lock(mutex_);
        lateEvents_ += ended_;
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    void PostTogether(std::vector<TPathEvent> events) override
    {
        {
            const std::lock_guard lock(mutex_);
            std::vector<int32_t> hops;
            for (const TPathEvent& event : events)
                hops.push_back(event.Hop);
            batches_.push_back(std::move(hops));
        }
        TPathSink::PostTogether(std::move(events));
    }
    void Post(TRunEvent event) override
    {
        const std::lock_guard lock(mutex_);
        lines_.push_back(event.Message);
        changed_.notify_all();
    }
    void Ended() override
    {
        const std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    // Waits until the figures so far satisfy done; false when they never did in time.
    bool WaitFor(const std::function<bool(const TPathFigures&)>& done)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGenerous, [&] {
            ApplyArrived();
            return done(figures_);
        });
    }
    bool WaitForEnd()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGenerous, [&] { return ended_; });
    }
    // The figures of every event so far.
    TPathFigures Figures()
    {
        const std::lock_guard lock(mutex_);
        ApplyArrived();
        return figures_;
    }
    std::vector<TPathEvent> Events()
    {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<QString> Lines()
    {
        const std::lock_guard lock(mutex_);
        return lines_;
    }
    // The route log's lines, as the figures tell the changes.
    std::vector<QString> RouteLines()
    {
        const std::lock_guard lock(mutex_);
        ApplyArrived();
        return routeLines_;
    }
    // The hops of each group of answers posted together, in order.
    std::vector<std::vector<int32_t>> Batches()
    {
        const std::lock_guard lock(mutex_);
        return batches_;
    }
    int LateEvents()
    {
        const std::lock_guard lock(mutex_);
        return lateEvents_;
    }

private:
    void ApplyArrived()
    {
        for (; applied_ < events_.size(); ++applied_)
            if (const std::optional<TRouteChange> change = figures_.Apply(events_[applied_]))
                routeLines_.push_back(RouteChangeLine(*change));
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TPathEvent> events_;
    std::size_t applied_ = 0;
    TPathFigures figures_;
    std::vector<QString> lines_;
    std::vector<QString> routeLines_;
    bool ended_ = false;
    int lateEvents_ = 0; // posted after the run said it ended
    std::vector<std::vector<int32_t>> batches_;
};

// Every row has had at least this many echoes.
std::function<bool(const TPathFigures&)> EveryHopSent(uint32_t count)
{
    return [count](const TPathFigures& figures) {
        if (figures.Hops().empty())
            return false;
        for (const THopFigures& hop : figures.Hops())
            if (hop.Sent < count)
                return false;
        return true;
    };
}

// A path run on the test's engine, ended as the object goes.
class TPathRun {
public:
    explicit TPathRun(const QString& address, bool resolveNames = false, int interval = 100,
                      int timeout = 300)
    {
        TRunOrder order;
        order.Address = address;
        order.HopLimit = 8;
        order.ReceiveTimeout = timeout;
        order.Interval = interval;
        order.ResolveNames = resolveNames;
        run_ = std::make_shared<TPathThread>(order, collector);
        run_->Start(TestEngine(), collector);
    }
    ~TPathRun()
    {
        run_->Terminate();
        EXPECT_TRUE(collector->WaitForEnd());
        EXPECT_EQ(collector->LateEvents(), 0) << "an echo of the run outlived it";
    }
    TPathRun(const TPathRun&) = delete;
    TPathRun& operator=(const TPathRun&) = delete;

    const std::shared_ptr<TPathCollector> collector = std::make_shared<TPathCollector>();

private:
    std::shared_ptr<TPathThread> run_;
};

struct TRouteCase {
    std::string name;
    QString address;
    std::vector<QString> hops; // who answers at each hop; empty: nobody
    bool resolveNames = false;
    std::vector<QString> names = {};
};

void PrintTo(const TRouteCase& c, std::ostream* os)
{
    *os << c.name;
}

class PathLab : public ::testing::TestWithParam<TRouteCase> {};

TEST_P(PathLab, EveryHopWithItsOwnAddressAndLossWhereTheLabPutsIt)
{
    REQUIRE_LAB();
    REQUIRE_ICMP();
    const TRouteCase& c = GetParam();
    TPathRun run(c.address, c.resolveNames);
    ASSERT_TRUE(run.collector->WaitFor(EveryHopSent(5))) << "fewer than five echoes reached some hop";
    const TPathFigures figures = run.collector->Figures();
    std::string seen;
    for (const THopFigures& hop : figures.Hops())
        seen += std::to_string(hop.Hop) + " " + hop.Address.toStdString() + "; ";
    ASSERT_EQ(figures.Hops().size(), c.hops.size()) << seen;
    for (std::size_t i = 0; i < c.hops.size(); ++i) {
        const THopFigures& hop = figures.Hops()[i];
        SCOPED_TRACE("hop " + std::to_string(i + 1));
        EXPECT_EQ(hop.Hop, int(i + 1));
        EXPECT_EQ(hop.Address, c.hops[i]);
        EXPECT_EQ(hop.Destination, i + 1 == c.hops.size());
        EXPECT_TRUE(hop.PreviousAddress.isEmpty()) << "the lab's route never changes";
        if (c.hops[i].isEmpty()) {
            EXPECT_EQ(hop.Received, 0u);
            EXPECT_DOUBLE_EQ(hop.LossPercent(), 100);
        } else {
            // The lab's routers have no ICMP rate limit and drop nothing.
            EXPECT_EQ(hop.Received, hop.Sent);
            EXPECT_DOUBLE_EQ(hop.LossPercent(), 0);
            EXPECT_GT(hop.WorstUs, 0u);
            EXPECT_LE(hop.BestUs, hop.MeanUs);
            EXPECT_LE(hop.MeanUs, hop.WorstUs);
        }
        if (!c.names.empty()) {
            EXPECT_EQ(hop.Name, c.names[i]);
        }
    }
    EXPECT_TRUE(run.collector->Lines().empty()) << "a path run that goes well writes no line";
}

INSTANTIATE_TEST_SUITE_P(
    Routes, PathLab,
    ::testing::Values(
        TRouteCase{"ByNameWithNames",
                   "target.kelvaro.test",
                   {"192.0.2.1", "198.51.100.2", "203.0.113.10"},
                   true,
                   {"router1.kelvaro.test", "router2.kelvaro.test", "target.kelvaro.test"}},
        TRouteCase{"NoNameTarget", "203.0.113.11", {"192.0.2.1", "198.51.100.2", "203.0.113.11"}},
        // The second router drops what it routes to a blackhole as it looks up
        // the route, before the time to live counts: the row after the first
        // router is the destination's, and silent.
        TRouteCase{"BlackholedTarget", "203.0.113.200", {"192.0.2.1", ""}},
        TRouteCase{"IPv6", "2001:db8:3::10", {"2001:db8:1::1", "2001:db8:2::2", "2001:db8:3::10"}},
        TRouteCase{"IPv6BlackholedTarget", "2001:db8:5::10", {"2001:db8:1::1", ""}}),
    [](const ::testing::TestParamInfo<TRouteCase>& info) { return info.param.name; });

// While it lives, the first router drops about this share of the ICMP
// messages it sends itself (its time exceeded answers); what it forwards
// passes.
class TRouterLoss {
public:
    explicit TRouterLoss(int percent)
    {
        QTemporaryFile script;
        EXPECT_TRUE(script.open());
        script.write(QStringLiteral("table ip kvpathloss {\n"
                                    "    chain output {\n"
                                    "        type filter hook output priority 0; policy accept;\n"
                                    "        icmp type time-exceeded numgen random mod 100 < %1 drop\n"
                                    "    }\n"
                                    "}\n")
                         .arg(percent)
                         .toUtf8());
        script.flush();
        ok_ = test::RunInNamespace("r1", {"nft", "-f", script.fileName()}) == 0;
    }
    ~TRouterLoss() { test::RunInNamespace("r1", {"nft", "delete", "table", "ip", "kvpathloss"}); }
    TRouterLoss(const TRouterLoss&) = delete;
    TRouterLoss& operator=(const TRouterLoss&) = delete;
    bool Ok() const { return ok_; }

private:
    bool ok_ = false;
};

// Loss shows at the hop that loses, and only there. The kernel's random
// numbers have no seed to print; the bounds leave more than four standard
// deviations of a binomial count of 150 either side.
TEST(PathLabLoss, RandomLossAtTheFirstRouterShowsAtItsRowOnly)
{
    REQUIRE_LAB_ROOT();
    REQUIRE_ICMP();
    const TRouterLoss loss(30);
    ASSERT_TRUE(loss.Ok());
    TPathRun run("203.0.113.10", false, 20);
    ASSERT_TRUE(run.collector->WaitFor(EveryHopSent(150)));
    const TPathFigures figures = run.collector->Figures();
    ASSERT_EQ(figures.Hops().size(), 3u);
    const THopFigures& first = figures.Hops()[0];
    EXPECT_EQ(first.Address, "192.0.2.1");
    EXPECT_GT(first.LossPercent(), 15) << first.Sent << " sent, " << first.Received << " received";
    EXPECT_LT(first.LossPercent(), 45) << first.Sent << " sent, " << first.Received << " received";
    EXPECT_DOUBLE_EQ(figures.Hops()[1].LossPercent(), 0);
    EXPECT_DOUBLE_EQ(figures.Hops()[2].LossPercent(), 0);
}

// A hop that never answers holds none of the others back: a path through a
// silent router, probed side by side with a path of one router at the same
// pace, has as many echoes at each of its hops, the silent one too, as the
// other. Echoes sent one hop after the other would give it one cycle per
// interval plus a time-out.
TEST(PathLabPace, EveryHopOneEchoPerIntervalPastASilentRouter)
{
    REQUIRE_LAB_ROOT();
    REQUIRE_ICMP();
    const test::TSilentRouter silent;
    {
        // The time-out under the interval: a cycle fits in it, silent hop and all.
        constexpr int kInterval = 400;
        constexpr int kTimeout = 300;
        TPathRun reference("192.0.2.1", false, kInterval, kTimeout);
        TPathRun past("203.0.113.10", false, kInterval, kTimeout);
        constexpr uint32_t kCycles = 15;
        ASSERT_TRUE(reference.collector->WaitFor(EveryHopSent(kCycles)));
        const TPathFigures figures = past.collector->Figures();
        ASSERT_EQ(figures.Hops().size(), 3u);
        EXPECT_EQ(figures.Hops()[0].Address, "192.0.2.1");
        EXPECT_TRUE(figures.Hops()[1].Address.isEmpty()) << "the second router is silent";
        EXPECT_EQ(figures.Hops()[2].Address, "203.0.113.10");
        // Its trace waited a time-out longer, less than an interval: at most
        // a cycle behind, and the answer of the one under way may be missing.
        for (const THopFigures& hop : figures.Hops()) {
            SCOPED_TRACE("hop " + std::to_string(hop.Hop));
            EXPECT_GE(hop.Sent + 2, kCycles);
            EXPECT_LE(hop.Sent, figures.Hops()[1].Sent + 1) << "each hop one echo per cycle";
            EXPECT_GE(hop.Sent + 1, figures.Hops()[1].Sent) << "each hop one echo per cycle";
        }
    }
    EXPECT_EQ(TestEngine().PendingEchoes(), 0u) << "an echo outlived its run";
}

// A cycle's answers reach the sink together, for a display to show in one
// step; a silent hop's time-out does not hold them, and comes on its own.
TEST(PathLabPace, ACyclesAnswersArePostedTogetherAndASilentHopAfterThem)
{
    REQUIRE_LAB_ROOT();
    REQUIRE_ICMP();
    const test::TSilentRouter silent;
    TPathRun past("203.0.113.10", false, 400, 300);
    ASSERT_TRUE(past.collector->WaitFor(EveryHopSent(8)));
    const std::vector<std::vector<int32_t>> batches = past.collector->Batches();
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(batches[0], (std::vector<int32_t>{1, 2, 3})) << "the traced route, all at once";
    int together = 0;
    for (std::size_t i = 1; i < batches.size(); ++i) {
        std::vector<int32_t> hops = batches[i];
        std::sort(hops.begin(), hops.end());
        SCOPED_TRACE("batch " + std::to_string(i));
        EXPECT_TRUE(std::adjacent_find(hops.begin(), hops.end()) == hops.end()) << "a hop once a batch";
        if (std::count(hops.begin(), hops.end(), 2) != 0) {
            EXPECT_EQ(hops.size(), 1u) << "the silent hop's time-out on its own";
        }
        together += hops == std::vector<int32_t>{1, 3};
    }
    // Two answers within a millisecond of each other could only come apart on
    // a machine that stalls for longer than the gathering.
    EXPECT_GT(together, 0) << "the answering hops together";
}

// Many routers quote no more of an echo than its first eight bytes, as RFC 792
// asks: the answer names its echo by the sequence number alone. The hop behind
// a silent one answers while the silent hop's echo still waits; the answer is
// still the later hop's own.
TEST(PathLabShortQuote, TheAnswerBehindASilentHopIsItsOwn)
{
    REQUIRE_LAB_ROOT();
    REQUIRE_ICMP();
    const test::TSilentRouter silent;
    constexpr int kPortUnreachable = 3;
    const test::TIcmpResponder refusing("203.0.113.10", 3, kPortUnreachable, true);
    TPathRun run("203.0.113.10");
    ASSERT_TRUE(run.collector->WaitFor(EveryHopSent(10)));
    const TPathFigures figures = run.collector->Figures();
    ASSERT_EQ(figures.Hops().size(), 3u);
    const THopFigures& silentHop = figures.Hops()[1];
    EXPECT_TRUE(silentHop.Address.isEmpty()) << "the silent hop took the answer of the hop behind it";
    EXPECT_EQ(silentHop.Received, 0u);
    const THopFigures& last = figures.Hops()[2];
    EXPECT_EQ(last.Address, "203.0.113.10");
    EXPECT_TRUE(last.Destination);
    EXPECT_TRUE(last.PreviousAddress.isEmpty());
    EXPECT_TRUE(run.collector->RouteLines().empty());
}

// While it lives, the second router answers from another address of its own:
// the route back to the client takes that one as its source, as a renumbered
// or replaced router's would.
class TRenumberedRouter {
public:
    TRenumberedRouter()
    {
        ok_ = test::RunInNamespace("r2", {"ip", "addr", "add", "198.51.100.3/24", "dev", "r2a"}) == 0 &&
              test::RunInNamespace("r2", {"ip", "route", "change", "192.0.2.0/24", "via", "198.51.100.1",
                                          "src", "198.51.100.3"}) == 0;
    }
    ~TRenumberedRouter()
    {
        test::RunInNamespace("r2", {"ip", "route", "change", "192.0.2.0/24", "via", "198.51.100.1"});
        test::RunInNamespace("r2", {"ip", "addr", "del", "198.51.100.3/24", "dev", "r2a"});
    }
    TRenumberedRouter(const TRenumberedRouter&) = delete;
    TRenumberedRouter& operator=(const TRenumberedRouter&) = delete;
    static constexpr const char* kAddress = "198.51.100.3";
    bool Ok() const { return ok_; }

private:
    bool ok_ = false;
};

TEST(PathLabRouteChange, TheHopTakesTheNewAddressAndTheLogSaysSo)
{
    REQUIRE_LAB_ROOT();
    REQUIRE_ICMP();
    TPathRun run("203.0.113.10");
    ASSERT_TRUE(run.collector->WaitFor(EveryHopSent(3)));
    ASSERT_EQ(run.collector->Figures().Hops().at(1).Address, "198.51.100.2");
    const TRenumberedRouter renumbered;
    ASSERT_TRUE(renumbered.Ok());
    ASSERT_TRUE(run.collector->WaitFor([](const TPathFigures& figures) {
        return figures.Hops().at(1).Address == TRenumberedRouter::kAddress;
    })) << "the second hop never answered from its new address";
    const TPathFigures figures = run.collector->Figures();
    ASSERT_EQ(figures.Hops().size(), 3u);
    EXPECT_EQ(figures.Hops()[1].PreviousAddress, "198.51.100.2");
    EXPECT_TRUE(figures.Hops()[0].PreviousAddress.isEmpty());
    EXPECT_TRUE(figures.Hops()[2].PreviousAddress.isEmpty());
    EXPECT_EQ(run.collector->RouteLines(),
              std::vector<QString>{"Hop 2 now answers from 198.51.100.3 (was 198.51.100.2)."});
    EXPECT_TRUE(run.collector->Lines().empty()) << "a route change is no error of the run";
}

// One row of mtr's report.
struct TMtrHub {
    QString host; // empty for one that never answered ("???")
    double lossPercent = 0;
    double averageMs = 0;
    int sent = 0;
};

// mtr's report of the same path, 100 echoes to each hop. A probe waits one
// second, not ten, or a silent hop holds all of mtr's probes at this pace.
std::vector<TMtrHub> MtrReport(const QString& address)
{
    test::TChildProcess mtr(
        {"mtr", "--report", "--json", "--no-dns", "-c", "100", "-i", "0.1", "-Z", "1", address}, true);
    if (!mtr.Started())
        return {};
    QByteArray output;
    for (QByteArray line = mtr.ReadLine(120000); !line.isEmpty(); line = mtr.ReadLine(5000))
        output += line;
    EXPECT_EQ(mtr.Wait(), 0);
    std::vector<TMtrHub> hubs;
    for (const QJsonValue& value :
         QJsonDocument::fromJson(output).object()["report"].toObject()["hubs"].toArray()) {
        const QJsonObject hub = value.toObject();
        const QString host = hub["host"].toString();
        hubs.push_back({host == "???" ? QString() : host, hub["Loss%"].toDouble(), hub["Avg"].toDouble(),
                        hub["Snt"].toInt()});
    }
    return hubs;
}

bool MtrInstalled()
{
    return test::RunInNamespace("c", {"sh", "-c", "command -v mtr >/dev/null"}) == 0;
}

class PathLabMtr : public ::testing::TestWithParam<QString> {};

TEST_P(PathLabMtr, SameHopsInTheSameOrderAsMtr)
{
    REQUIRE_LAB_ROOT();
    REQUIRE_ICMP();
    if (!MtrInstalled())
        GTEST_SKIP() << "mtr is not installed (Debian's mtr-tiny)";
    std::vector<QString> expected;
    for (const TMtrHub& hub : MtrReport(GetParam()))
        expected.push_back(hub.host);
    ASSERT_FALSE(expected.empty());
    TPathRun run(GetParam());
    ASSERT_TRUE(run.collector->WaitFor(EveryHopSent(3)));
    const TPathFigures figures = run.collector->Figures();
    std::vector<QString> hops;
    for (const THopFigures& hop : figures.Hops())
        hops.push_back(hop.Address);
    EXPECT_EQ(hops, expected);
}

INSTANTIATE_TEST_SUITE_P(Routes, PathLabMtr,
                         ::testing::Values("203.0.113.10", "203.0.113.200", "2001:db8:3::10",
                                           "2001:db8:5::10"),
                         [](const ::testing::TestParamInfo<QString>& info) {
                             return std::to_string(info.index);
                         });

// The target answers every IPv4 echo this late while the object lives (the
// delay responder of the benchmarks); its kernel answers again after.
class TDelayedTarget {
public:
    explicit TDelayedTarget(int milliseconds)
    {
        const QString script = QFileInfo(QStringLiteral(__FILE__))
                                   .absoluteDir()
                                   .filePath(QStringLiteral("../bench/delay_responder.py"));
        process_ = std::make_unique<test::TChildProcess>(
            test::InNamespace("t", {"/usr/bin/python3", script, QString::number(milliseconds)}), true);
        ready_ = process_->ReadLine(15000) == "READY";
    }
    TDelayedTarget(const TDelayedTarget&) = delete;
    TDelayedTarget& operator=(const TDelayedTarget&) = delete;
    bool Ready() const { return ready_; }

private:
    const test::TTargetSilence kernelSilent_;
    std::unique_ptr<test::TChildProcess> process_;
    bool ready_ = false;
};

// Side by side with mtr over the same path at the same time, a hundred echoes
// to each hop each: the first router loses about 30 % of its answers, the
// target answers 20 ms late. Loss may differ by what two counts of a
// hundred allow (three standard deviations of their difference, and a
// point); the average trip by no more than a millisecond, as both time the
// same packets' way. The kernel's random numbers have no seed to print.
TEST(PathLabMtrFigures, LossAndAverageTripAsMtrHas)
{
    REQUIRE_LAB_ROOT();
    REQUIRE_ICMP();
    if (!MtrInstalled())
        GTEST_SKIP() << "mtr is not installed (Debian's mtr-tiny)";
    const TRouterLoss loss(30);
    ASSERT_TRUE(loss.Ok());
    const TDelayedTarget delayed(20);
    ASSERT_TRUE(delayed.Ready());
    constexpr uint32_t kEchoes = 100;
    TPathRun run("203.0.113.10");
    const std::vector<TMtrHub> hubs = MtrReport("203.0.113.10");
    ASSERT_TRUE(run.collector->WaitFor(EveryHopSent(kEchoes)));
    // The first hundred echoes of each hop, as many as mtr's.
    TPathFigures figures;
    for (const TPathEvent& event : run.collector->Events()) {
        const auto& hops = figures.Hops();
        const auto hop =
            std::find_if(hops.begin(), hops.end(), [&](const THopFigures& h) { return h.Hop == event.Hop; });
        if (hop == hops.end() || hop->Sent < kEchoes)
            figures.Apply(event);
    }
    ASSERT_EQ(figures.Hops().size(), hubs.size());
    for (std::size_t i = 0; i < hubs.size(); ++i) {
        const THopFigures& ours = figures.Hops()[i];
        const TMtrHub& mtr = hubs[i];
        const double p = (ours.LossPercent() + mtr.lossPercent) / 200.0;
        const double allowed = 100.0 * 3.0 * std::sqrt(2.0 * p * (1.0 - p) / kEchoes) + 1.0;
        const double averageMs = ours.MeanUs / 1000.0;
        std::cout << "hop " << ours.Hop << " " << ours.Address.toStdString() << ": loss "
                  << ours.LossPercent() << " % (mtr " << mtr.lossPercent << " %, " << mtr.sent
                  << " sent), average " << averageMs << " ms (mtr " << mtr.averageMs << " ms)" << std::endl;
        SCOPED_TRACE("hop " + std::to_string(ours.Hop));
        EXPECT_EQ(ours.Address, mtr.host);
        EXPECT_EQ(ours.Sent, kEchoes);
        EXPECT_EQ(mtr.sent, int(kEchoes));
        EXPECT_LE(std::abs(ours.LossPercent() - mtr.lossPercent), allowed);
        EXPECT_NEAR(averageMs, mtr.averageMs, 1.0);
    }
}

// The same runs on the unprivileged ICMP socket: this program again, as a
// user without rights, in the lab's client namespace whose ping_group_range
// allows every group.
TEST(PathLabAsNobody, UnprivilegedSocket)
{
    REQUIRE_LAB_ROOT();
    test::ExpectPassingAsNobody(
        {"Routes/PathLab.EveryHopWithItsOwnAddressAndLossWhereTheLabPutsIt/NoNameTarget",
         "Routes/PathLab.EveryHopWithItsOwnAddressAndLossWhereTheLabPutsIt/IPv6"});
}

} // namespace
} // namespace kelvaro
