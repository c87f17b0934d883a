// The agent's per-hop exposition fed a path run's echoes as the run posts
// them: whose series an echo counts to, which labels a series carries, and
// when a series leaves.
#include "agent/AgentPathMetrics.h"

#include <QTimeZone>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvaro {
namespace {

using TLabels = std::map<std::string, std::string>;

const QDateTime kStart = QDateTime::fromSecsSinceEpoch(1767614400, QTimeZone::utc());

// One echo of a path run, kStart plus seconds; From empty: nobody answered.
TPathEvent Echo(int hop, const QString& from, int seconds, bool destination = false)
{
    TPathEvent event;
    event.At = kStart.addSecs(seconds);
    event.Hop = hop;
    event.Destination = destination;
    event.From = from;
    event.Lost = from.isEmpty();
    event.Kind = from.isEmpty() ? TReplyStatusTypes::rsTimeOut
                 : destination  ? TReplyStatusTypes::rsEcho
                                : TReplyStatusTypes::rsErrorTTLExceeded;
    event.TripUs = from.isEmpty() ? 300000 : 1500 * hop;
    return event;
}

// The series of the family with these labels (and maybe more).
std::vector<prometheus::ClientMetric> Series(const TAgentPathMetrics& metrics, const std::string& family,
                                             const TLabels& labels = {})
{
    std::vector<prometheus::ClientMetric> found;
    for (const prometheus::MetricFamily& f : metrics.Collect()) {
        if (f.name != family)
            continue;
        for (const prometheus::ClientMetric& metric : f.metric) {
            std::size_t matching = 0;
            for (const prometheus::ClientMetric::Label& label : metric.label)
                if (const auto it = labels.find(label.name); it != labels.end() && it->second == label.value)
                    ++matching;
            if (matching == labels.size())
                found.push_back(metric);
        }
    }
    return found;
}

// A counter's value, a gauge's or a histogram's count; none when the series is absent.
std::optional<double> Value(const TAgentPathMetrics& metrics, const std::string& family,
                            const TLabels& labels)
{
    const std::vector<prometheus::ClientMetric> found = Series(metrics, family, labels);
    if (found.size() != 1)
        return std::nullopt;
    const prometheus::ClientMetric& metric = found.front();
    if (family.ends_with("_total"))
        return metric.counter.value;
    if (family == "kelvaro_path_hop_round_trip_seconds")
        return double(metric.histogram.sample_count);
    return metric.gauge.value;
}

TLabels Hop(int hop, const std::string& hopIp)
{
    return {{"hop", std::to_string(hop)}, {"hop_ip", hopIp}};
}

const TAgentTarget kAddress{QStringLiteral("203.0.113.10"), QStringLiteral("Lab")};

// A hop that answers from a new address counts there from then on; the old
// address's counts stay, without its last trip, until nothing has counted to
// them for the lingering time.
TEST(AgentPathMetrics, AHopAnsweringFromANewAddressCountsThereAndTheOldOneLingers)
{
    TAgentPathMetrics metrics;
    metrics.Count(kAddress, Echo(1, "192.0.2.1", 0));
    metrics.Count(kAddress, Echo(2, "203.0.113.10", 0, true));
    ASSERT_EQ(Value(metrics, "kelvaro_path_hop_requests_total", Hop(1, "192.0.2.1")), 1.0);
    EXPECT_TRUE(Value(metrics, "kelvaro_path_hop_last_round_trip_seconds", Hop(1, "192.0.2.1")));

    metrics.Count(kAddress, Echo(1, "192.0.2.9", 10));
    metrics.Count(kAddress, Echo(1, "", 20)); // lost: to the address that answered last
    EXPECT_EQ(Value(metrics, "kelvaro_path_hop_requests_total", Hop(1, "192.0.2.1")), 1.0);
    EXPECT_EQ(Value(metrics, "kelvaro_path_hop_replies_total", Hop(1, "192.0.2.1")), 1.0);
    EXPECT_FALSE(Value(metrics, "kelvaro_path_hop_last_round_trip_seconds", Hop(1, "192.0.2.1")));
    EXPECT_EQ(Value(metrics, "kelvaro_path_hop_requests_total", Hop(1, "192.0.2.9")), 2.0);
    EXPECT_EQ(Value(metrics, "kelvaro_path_hop_replies_total", Hop(1, "192.0.2.9")), 1.0);
    EXPECT_EQ(Value(metrics, "kelvaro_path_hop_round_trip_seconds", Hop(1, "192.0.2.9")), 1.0);
    EXPECT_DOUBLE_EQ(
        Value(metrics, "kelvaro_path_hop_last_round_trip_seconds", Hop(1, "192.0.2.9")).value_or(0), 0.0015);

    // Still there just before the lingering time is up, gone just after.
    metrics.Count(kAddress, Echo(2, "203.0.113.10", kPathSeriesLingerS, true));
    EXPECT_TRUE(Value(metrics, "kelvaro_path_hop_requests_total", Hop(1, "192.0.2.1")));
    metrics.Count(kAddress, Echo(1, "192.0.2.9", kPathSeriesLingerS + 1));
    metrics.Count(kAddress, Echo(2, "203.0.113.10", kPathSeriesLingerS + 1, true));
    for (const char* family : {"kelvaro_path_hop_requests_total", "kelvaro_path_hop_replies_total",
                               "kelvaro_path_hop_round_trip_seconds"})
        EXPECT_TRUE(Series(metrics, family, Hop(1, "192.0.2.1")).empty()) << family;
    EXPECT_EQ(Value(metrics, "kelvaro_path_hop_requests_total", Hop(1, "192.0.2.9")), 3.0);
    EXPECT_EQ(Value(metrics, "kelvaro_path_hop_requests_total", Hop(2, "203.0.113.10")), 3.0);
}

// A hop nobody has answered counts under the empty address; a hop beyond a
// route that got shorter leaves once it lingered.
TEST(AgentPathMetrics, SilentHopsAndHopsNoLongerProbed)
{
    TAgentPathMetrics metrics;
    metrics.Count(kAddress, Echo(1, "192.0.2.1", 0));
    metrics.Count(kAddress, Echo(2, "", 0));
    metrics.Count(kAddress, Echo(3, "203.0.113.10", 0, true));
    EXPECT_EQ(Value(metrics, "kelvaro_path_hop_requests_total", Hop(2, "")), 1.0);
    EXPECT_EQ(Value(metrics, "kelvaro_path_hop_replies_total", Hop(2, "")), 0.0);
    EXPECT_TRUE(Series(metrics, "kelvaro_path_hop_round_trip_seconds", Hop(2, "")).empty());

    metrics.Count(kAddress, Echo(1, "192.0.2.1", kPathSeriesLingerS + 1));
    metrics.Count(kAddress, Echo(2, "203.0.113.10", kPathSeriesLingerS + 1, true));
    EXPECT_TRUE(Series(metrics, "kelvaro_path_hop_requests_total", {{"hop", "3"}}).empty());
    EXPECT_TRUE(Series(metrics, "kelvaro_path_hop_requests_total", Hop(2, "")).empty());
    EXPECT_EQ(Series(metrics, "kelvaro_path_hop_requests_total").size(), 2u);
}

// Every series carries the target's labels as its own series do. A name's
// address is its destination's, so its trace counts once that row is in; a
// destination that never answered leaves it empty, the family told by the
// hops; a name that moved counts under its new address.
TEST(AgentPathMetrics, TheTargetsLabelsOnEverySeries)
{
    TAgentPathMetrics metrics;
    metrics.Count(kAddress, Echo(1, "192.0.2.1", 0));
    const std::vector<prometheus::ClientMetric> address = Series(metrics, "kelvaro_path_hop_requests_total");
    ASSERT_EQ(address.size(), 1u);
    std::vector<std::pair<std::string, std::string>> labels;
    for (const prometheus::ClientMetric::Label& label : address.front().label)
        labels.emplace_back(label.name, label.value);
    EXPECT_EQ(labels, (std::vector<std::pair<std::string, std::string>>{{"category", "Lab"},
                                                                        {"family", "ipv4"},
                                                                        {"hop", "1"},
                                                                        {"hop_ip", "192.0.2.1"},
                                                                        {"ip", "203.0.113.10"},
                                                                        {"target", "203.0.113.10"}}));

    const TAgentTarget name{QStringLiteral("target.example"), QString()};
    metrics.Count(name, Echo(1, "192.0.2.1", 0));
    EXPECT_TRUE(Series(metrics, "kelvaro_path_hop_requests_total", {{"target", "target.example"}}).empty());
    metrics.Count(name, Echo(2, "203.0.113.10", 0, true));
    for (int hop : {1, 2})
        EXPECT_EQ(Value(metrics, "kelvaro_path_hop_requests_total",
                        {{"target", "target.example"}, {"ip", "203.0.113.10"}, {"hop", std::to_string(hop)}}),
                  1.0)
            << hop;
    metrics.Count(name, Echo(1, "192.0.2.1", 5));
    metrics.Count(name, Echo(2, "203.0.113.11", 5, true));
    metrics.Count(name, Echo(1, "192.0.2.1", 10));
    EXPECT_EQ(Value(metrics, "kelvaro_path_hop_requests_total",
                    {{"target", "target.example"}, {"ip", "203.0.113.10"}, {"hop", "1"}}),
              2.0);
    EXPECT_EQ(Value(metrics, "kelvaro_path_hop_requests_total",
                    {{"target", "target.example"}, {"ip", "203.0.113.11"}, {"hop", "1"}}),
              1.0);
    EXPECT_EQ(Value(metrics, "kelvaro_path_hop_requests_total",
                    {{"target", "target.example"}, {"ip", "203.0.113.11"}, {"hop", "2"}}),
              1.0);

    const TAgentTarget silent{QStringLiteral("silent.example"), QString()};
    metrics.Count(silent, Echo(1, "2001:db8:1::1", 0));
    metrics.Count(silent, Echo(2, "", 0, true));
    EXPECT_EQ(
        Value(metrics, "kelvaro_path_hop_requests_total",
              {{"target", "silent.example"}, {"ip", ""}, {"family", "ipv6"}, {"hop", "2"}, {"hop_ip", ""}}),
        1.0);
}

// A target no longer measured takes every series of its path along, and
// only those.
TEST(AgentPathMetrics, ForgettingATargetRemovesItsSeriesOnly)
{
    TAgentPathMetrics metrics;
    const TAgentTarget other{QStringLiteral("198.51.100.2"), QStringLiteral("Lab")};
    for (const TAgentTarget& target : {kAddress, other}) {
        metrics.Count(target, Echo(1, "192.0.2.1", 0));
        metrics.Count(target, Echo(2, target.Address, 0, true));
    }
    metrics.Forget(kAddress);
    for (const char* family :
         {"kelvaro_path_hop_requests_total", "kelvaro_path_hop_replies_total",
          "kelvaro_path_hop_round_trip_seconds", "kelvaro_path_hop_last_round_trip_seconds"}) {
        EXPECT_TRUE(Series(metrics, family, {{"target", "203.0.113.10"}}).empty()) << family;
        EXPECT_EQ(Series(metrics, family, {{"target", "198.51.100.2"}}).size(), 2u) << family;
    }
    // Counted again, it starts from nothing.
    metrics.Count(kAddress, Echo(1, "192.0.2.1", 1));
    EXPECT_EQ(Value(metrics, "kelvaro_path_hop_requests_total", {{"target", "203.0.113.10"}, {"hop", "1"}}),
              1.0);
}

} // namespace
} // namespace kelvaro
