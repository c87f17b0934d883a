// The path run through the namespace lab (tests/lab/lab.sh; CTest runs this
// program in its client namespace): every hop of the route with its own
// address, echoes to each without end, and a blackholed target whose loss
// shows at the last row only.
#include "TestSupport.h"
#include "tests/lab/ProbeLab.h"

#include "board/PathFigures.h"
#include "probe/PathThread.h"
#include "tests/lab/LabGates.h"
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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
        events_.push_back(std::move(event));
        changed_.notify_all();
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
            for (; applied_ < events_.size(); ++applied_)
                figures_.Apply(events_[applied_]);
            return done(figures_);
        });
    }
    bool WaitForEnd()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGenerous, [&] { return ended_; });
    }
    TPathFigures Figures()
    {
        const std::lock_guard lock(mutex_);
        return figures_;
    }
    std::vector<QString> Lines()
    {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TPathEvent> events_;
    std::size_t applied_ = 0;
    TPathFigures figures_;
    std::vector<QString> lines_;
    bool ended_ = false;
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
    explicit TPathRun(const QString& address, bool resolveNames = false, int interval = 100)
    {
        TRunOrder order;
        order.Address = address;
        order.HopLimit = 8;
        order.ReceiveTimeout = 300;
        order.Interval = interval;
        order.ResolveNames = resolveNames;
        run_ = std::make_shared<TPathThread>(order, collector);
        run_->Start(TestEngine(), collector);
    }
    ~TPathRun()
    {
        run_->Terminate();
        EXPECT_TRUE(collector->WaitForEnd());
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

// mtr's report of the same path: its hops, "???" for one that never answered.
// A probe waits one second, not ten, or a silent hop holds all of mtr's
// probes at this pace.
std::vector<QString> MtrHops(const QString& address)
{
    test::TChildProcess mtr(
        {"mtr", "--report", "--json", "--no-dns", "-c", "100", "-i", "0.1", "-Z", "1", address}, true);
    if (!mtr.Started())
        return {};
    QByteArray output;
    for (QByteArray line = mtr.ReadLine(120000); !line.isEmpty(); line = mtr.ReadLine(5000))
        output += line;
    EXPECT_EQ(mtr.Wait(), 0);
    std::vector<QString> hops;
    const QJsonArray hubs = QJsonDocument::fromJson(output).object()["report"].toObject()["hubs"].toArray();
    for (const QJsonValue& hub : hubs) {
        const QString host = hub.toObject()["host"].toString();
        hops.push_back(host == "???" ? QString() : host);
    }
    return hops;
}

class PathLabMtr : public ::testing::TestWithParam<QString> {};

TEST_P(PathLabMtr, SameHopsInTheSameOrderAsMtr)
{
    REQUIRE_LAB_ROOT();
    REQUIRE_ICMP();
    if (test::RunInNamespace("c", {"sh", "-c", "command -v mtr >/dev/null"}) != 0)
        GTEST_SKIP() << "mtr is not installed (Debian's mtr-tiny)";
    const std::vector<QString> expected = MtrHops(GetParam());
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
