// The agent's exposition against prometheus-cpp's own: the text it writes
// itself is the library's serializer's, byte for byte, on the same figures,
// whatever the labels hold; its trips count as the library's histogram
// counts them; and its server answers every scrape with the counts of that
// moment, never half of a line's.
#include "agent/AgentMetrics.h"
#include "agent/MetricsServer.h"
#include "agent/MetricsText.h"
#include "platform/Error.h"
#include "platform/Http.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <QRegularExpression>
#include <QStringList>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace kelvaro::test {
namespace {

// Label values as a settings file or a command line may give them.
const std::vector<std::pair<const char*, QString>> kOddTexts = {
    {"plain", QStringLiteral("db1.example")},       {"empty", QString()},
    {"quote", QStringLiteral("say \"hi\"")},        {"backslash", QStringLiteral("C:\\lab\\")},
    {"line feed", QStringLiteral("two\nlines\n")},  {"escapes as text", QStringLiteral("\\n\\\"")},
    {"unicode", QStringLiteral("Zürich – 東京 ✓")}, {"braces and commas", QStringLiteral("a}b,c=\"d\"{")},
};

TRunEvent Answered(const QString& ip, uint32_t tripUs)
{
    TRunEvent event;
    event.Echo = TEchoRecord{};
    event.Echo->Target = ip;
    event.Echo->Lost = false;
    event.Echo->Kind = TReplyStatusTypes::rsEcho;
    event.Echo->TripUs = tripUs;
    return event;
}

TRunEvent Failed(const QString& ip, TReplyStatusTypes kind, uint8_t code = 0)
{
    TRunEvent event;
    event.Failed = true;
    event.Echo = TEchoRecord{};
    event.Echo->Target = ip;
    event.Echo->Kind = kind;
    event.Echo->Code = code;
    return event;
}

TRunEvent Unresolved()
{
    TRunEvent event;
    event.Failed = true;
    event.Unresolved = true;
    return event;
}

// Trips at, just below and just above the bounds, none at all, and beyond
// the last bound.
const std::vector<uint32_t> kTripsUs = {0,   1,   49,     50,     51,         99,        100,
                                        101, 777, 12'800, 25'601, 26'214'400, 30'000'000};

TEST(AgentMetrics, TextIsTheLibrarysSerializerOnTheSameFigures)
{
    TAgentMetrics metrics(QStringLiteral("1.2.3 \"beta\"\n"));
    for (const auto& [what, text] : kOddTexts) {
        SCOPED_TRACE(what);
        // The odd text as the target (a name that does not resolve) and as
        // the category of targets that answer over both families.
        const TAgentTarget unresolved{text, QStringLiteral("odd")};
        metrics.Count(unresolved, Unresolved());
        metrics.Count(unresolved, Unresolved());
        const TAgentTarget answering{QStringLiteral("host"), text};
        for (const uint32_t trip : kTripsUs)
            metrics.Count(answering, Answered(QStringLiteral("192.0.2.1"), trip));
        metrics.Count(answering, Failed(QStringLiteral("192.0.2.1"), TReplyStatusTypes::rsTimeOut));
        metrics.Count(answering,
                      Failed(QStringLiteral("192.0.2.1"), TReplyStatusTypes::rsErrorUnreachable, 3));
        metrics.Count(answering,
                      Failed(QStringLiteral("192.0.2.1"), TReplyStatusTypes::rsErrorUnreachable, 0));
        metrics.Count(answering, Failed(QStringLiteral("192.0.2.1"), TReplyStatusTypes::rsErrorTTLExceeded));
        // The name moves: the old address keeps its counts, not its gauges.
        metrics.Count(answering, Answered(QStringLiteral("2001:db8::1"), 333));
        metrics.Count(answering, Failed(QStringLiteral("2001:db8::1"), TReplyStatusTypes::rsTimeOut));
    }
    std::string text;
    metrics.WriteText(text);
    EXPECT_EQ(text, prometheus::TextSerializer().Serialize(metrics.Collect()));

    // Escaped as the format has it, not merely alike on both sides.
    for (const char* line :
         {"kelvaro_echo_requests_total{category=\"odd\",family=\"\",ip=\"\",target=\"say \\\"hi\\\"\"} 2\n",
          "kelvaro_echo_requests_total{category=\"odd\",family=\"\",ip=\"\",target=\"two\\nlines\\n\"} 2\n",
          "kelvaro_echo_requests_total{category=\"odd\",family=\"\",ip=\"\",target=\"C:\\\\lab\\\\\"} 2\n",
          "kelvaro_echo_failures_total{category=\"Zürich – 東京 "
          "✓\",code=\"3\",family=\"ipv4\",ip=\"192.0.2.1\","
          "reason=\"unreachable\",target=\"host\"} 1\n",
          "kelvaro_echo_answered{category=\"\",family=\"ipv6\",ip=\"2001:db8::1\",target=\"host\"} 0\n",
          "kelvaro_build_info{version=\"1.2.3 \\\"beta\\\"\\n\"} 1\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("kelvaro_echo_answered{category=\"\",family=\"ipv4\""), std::string::npos)
        << "the address the name left keeps no gauge";
}

// Values the library writes in words or in exponent form, through the
// writer's own families against the library's serializer.
TEST(AgentMetrics, ValuesAreWrittenAsTheLibraryWritesThem)
{
    class TValues : public TSinkCollectable {
    protected:
        void Expose(TMetricsSink& sink) const override
        {
            const TSeriesLabels none;
            sink.Family("odd_values", "Values with a \\ and a\nline feed.", prometheus::MetricType::Gauge);
            for (const double value :
                 {0.0, -0.0, 0.1 + 0.2, 1.0 / 3, 1e17, 1e16, 123456789012.0, 9007199254740993.0, 1e-300,
                  std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
                  std::numeric_limits<double>::lowest(), std::numeric_limits<double>::quiet_NaN(),
                  std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
                sink.Sample(none, value);
            sink.Family("odd_counter", "", prometheus::MetricType::Counter);
            sink.Sample(TSeriesLabels(prometheus::Labels{{"a", "1"}}), 42);
            sink.Family("odd_untyped", "Untyped.", prometheus::MetricType::Untyped);
            sink.Sample(none, 7);
        }
    } values;
    std::string text;
    values.WriteText(text);
    std::string library = prometheus::TextSerializer().Serialize(values.Collect());
    // The library leaves a help text as it is; the format escapes it.
    const std::string rawHelp = "Values with a \\ and a\nline feed.";
    library.replace(library.find(rawHelp), rawHelp.size(), "Values with a \\\\ and a\\nline feed.");
    EXPECT_EQ(text, library);
}

// The agent's histogram counts a trip where the library's own counts it,
// at the bound and either side of it.
TEST(AgentMetrics, TripsCountAsTheLibrarysHistogramCountsThem)
{
    TAgentMetrics metrics(QStringLiteral("1"));
    prometheus::Registry registry;
    prometheus::Histogram& library =
        prometheus::BuildHistogram().Name("trips").Register(registry).Add({}, TripBuckets());
    const TAgentTarget target{QStringLiteral("192.0.2.1"), QString()};
    for (const uint32_t trip : kTripsUs) {
        metrics.Count(target, Answered(QStringLiteral("192.0.2.1"), trip));
        library.Observe(trip / 1e6);
    }
    // Every bound itself as a trip too.
    for (const double bound : TripBuckets()) {
        const auto trip = static_cast<uint32_t>(std::lround(bound * 1e6));
        metrics.Count(target, Answered(QStringLiteral("192.0.2.1"), trip));
        library.Observe(trip / 1e6);
    }
    const prometheus::ClientMetric expected = library.Collect();
    std::optional<prometheus::ClientMetric> ours;
    for (const prometheus::MetricFamily& family : metrics.Collect())
        if (family.name == "kelvaro_echo_round_trip_seconds" && family.metric.size() == 1)
            ours = family.metric.front();
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->histogram.sample_count, expected.histogram.sample_count);
    EXPECT_DOUBLE_EQ(ours->histogram.sample_sum, expected.histogram.sample_sum);
    ASSERT_EQ(ours->histogram.bucket.size(), expected.histogram.bucket.size());
    for (std::size_t i = 0; i < expected.histogram.bucket.size(); ++i) {
        EXPECT_EQ(ours->histogram.bucket[i].upper_bound, expected.histogram.bucket[i].upper_bound) << i;
        EXPECT_EQ(ours->histogram.bucket[i].cumulative_count, expected.histogram.bucket[i].cumulative_count)
            << "bucket " << i;
    }
}

// A sample's value by its name and labels as they stand in the text.
std::optional<double> Value(const QString& scrape, const QString& head)
{
    const qsizetype at = scrape.indexOf(QLatin1Char('\n') + head + QLatin1Char(' '));
    if (at < 0)
        return std::nullopt;
    const qsizetype start = at + head.size() + 2;
    return scrape.mid(start, scrape.indexOf(QLatin1Char('\n'), start) - start).toDouble();
}

QString Head(const char* name, int target, const char* reason = nullptr)
{
    const QString reasonLabel =
        reason ? QStringLiteral("reason=\"%1\",").arg(QLatin1String(reason)) : QString();
    return QStringLiteral("%1{category=\"\",family=\"ipv4\",ip=\"192.0.2.%2\",%3target=\"t%2\"}")
        .arg(QLatin1String(name))
        .arg(target)
        .arg(reasonLabel);
}

// Scrapes over HTTP while another thread counts: each shows every line
// whole (a target's requests are its replies and failures), none goes
// back, and once the counting stops the next shows every line counted.
// A collectable of the library's own shows beside the agent's.
TEST(AgentMetrics, EveryScrapeShowsTheCountsOfItsMoment)
{
    const auto metrics = std::make_shared<TAgentMetrics>(QStringLiteral("1"));
    const auto registry = std::make_shared<prometheus::Registry>();
    prometheus::Gauge& other =
        prometheus::BuildGauge().Name("other_gauge").Help("Of the library.").Register(*registry).Add({});
    other.Set(5);
    TMetricsServer server("127.0.0.1:0", 2);
    server.RegisterCollectable(metrics);
    server.RegisterCollectable(registry);
    const std::vector<int> ports = server.GetListeningPorts();
    ASSERT_EQ(ports.size(), 1u);
    const QString url = QStringLiteral("http://127.0.0.1:%1/metrics").arg(ports.front());

    constexpr int kTargets = 20;
    constexpr int kRounds = 400;
    std::atomic<int> rounds{0};
    std::thread counter([&] {
        for (int round = 0; round < kRounds; ++round) {
            for (int t = 0; t < kTargets; ++t) {
                const TAgentTarget target{QStringLiteral("t%1").arg(t), QString()};
                const QString ip = QStringLiteral("192.0.2.%1").arg(t);
                metrics->Count(target, round % 3 ? Answered(ip, 100 + round)
                                                 : Failed(ip, TReplyStatusTypes::rsTimeOut));
            }
            rounds = round + 1;
        }
    });
    auto scrape = [&url] {
        TIdHTTP http;
        http.maxBodyBytes = 64 * 1024 * 1024;
        return http.Get(url);
    };
    std::vector<double> before(kTargets, 0);
    int scrapes = 0;
    auto check = [&](const QString& text) {
        for (int t = 0; t < kTargets; ++t) {
            const double requests = Value(text, Head("kelvaro_echo_requests_total", t)).value_or(0);
            const double replies = Value(text, Head("kelvaro_echo_replies_total", t)).value_or(0);
            const double timeouts =
                Value(text, Head("kelvaro_echo_failures_total", t, "timeout")).value_or(0);
            EXPECT_EQ(requests, replies + timeouts) << "target " << t << " in\n" << text.toStdString();
            EXPECT_EQ(Value(text, Head("kelvaro_echo_round_trip_seconds_count", t)).value_or(0), replies);
            EXPECT_GE(requests, before[t]) << "target " << t;
            before[t] = requests;
        }
        EXPECT_EQ(Value(text, QStringLiteral("exposer_scrapes_total")), scrapes);
        EXPECT_EQ(Value(text, QStringLiteral("other_gauge")), 5);
        ++scrapes;
    };
    try {
        while (rounds < kRounds)
            check(scrape());
        counter.join();
        const QString last = scrape();
        check(last);
        for (int t = 0; t < kTargets; ++t)
            EXPECT_EQ(Value(last, Head("kelvaro_echo_requests_total", t)), kRounds) << "target " << t;
    } catch (const EError& e) {
        if (counter.joinable())
            counter.join();
        FAIL() << ErrorMessage(e).toStdString();
    }
}

} // namespace
} // namespace kelvaro::test
