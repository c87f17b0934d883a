// The agent against the namespace lab: failures by reason as the lab's
// paths give them, and a real Prometheus scraping the agent and answering
// for loss and trip through its query API.
#include "AgentRun.h"
#include "TestSupport.h"
#include "tests/lab/LabGates.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

namespace kelvaro::test {
namespace {

const QString kHealthy = QStringLiteral("198.51.100.2");           // the second router answers at once
const QString kDelayed = QStringLiteral("target.kelvaro.test");    // 203.0.113.10, 20 ms late
const QString kSilent = QStringLiteral("silent.kelvaro.test");     // 203.0.113.200, blackholed
const QString kRejected = QStringLiteral("rejected.kelvaro.test"); // 203.0.113.70, host unreachable
const QString kNowhere = QStringLiteral("nosuch.kelvaro.test");    // in no hosts file of the lab
constexpr int kDelayMs = 20;

QString LabNamespace(const QString& which)
{
    return QStringLiteral("kv-%1-%2").arg(qEnvironmentVariable("KV_LAB"), which);
}

// The lab's target answers every IPv4 echo kDelayMs late, through the delay
// responder, while the object lives; its kernel answers again after.
class TDelayedTarget {
public:
    TDelayedTarget()
    {
        SetKernelAnswers(false);
        const QString responder = QFileInfo(QStringLiteral(__FILE__))
                                      .absoluteDir()
                                      .filePath(QStringLiteral("../bench/delay_responder.py"));
        process_.start(QStringLiteral("ip"),
                       {QStringLiteral("netns"), QStringLiteral("exec"), LabNamespace("t"),
                        QStringLiteral("/usr/bin/python3"), responder, QString::number(kDelayMs)});
        ready_ = Eventually([this] {
                     process_.waitForReadyRead(100);
                     output_ += process_.readAllStandardOutput();
                     return output_.contains("READY") || process_.state() == QProcess::NotRunning;
                 }) &&
                 output_.contains("READY");
    }
    ~TDelayedTarget()
    {
        process_.kill();
        process_.waitForFinished(30000);
        SetKernelAnswers(true);
    }
    TDelayedTarget(const TDelayedTarget&) = delete;
    TDelayedTarget& operator=(const TDelayedTarget&) = delete;
    bool Ready() const { return ready_; }

private:
    static void SetKernelAnswers(bool answer)
    {
        RunTool(QStringLiteral("ip"),
                {QStringLiteral("netns"), QStringLiteral("exec"), LabNamespace("t"), QStringLiteral("sysctl"),
                 QStringLiteral("-qw"),
                 QStringLiteral("net.ipv4.icmp_echo_ignore_all=%1").arg(answer ? 0 : 1)});
    }
    QProcess process_;
    QByteArray output_;
    bool ready_ = false;
};

// Debian's Prometheus on loopback, scraping one agent every second, with its
// storage in a folder of the test's own.
class TPrometheus {
public:
    explicit TPrometheus(const QString& agent)
    {
        port_ = ClosedPort(); // free now; Prometheus takes it
        const QString config = dir_.filePath(QStringLiteral("prometheus.yml"));
        WriteTextFile(config, QStringLiteral("global:\n"
                                             "  scrape_interval: 1s\n"
                                             "  evaluation_interval: 1s\n"
                                             "scrape_configs:\n"
                                             "  - job_name: kelvaro\n"
                                             "    static_configs:\n"
                                             "      - targets: ['%1']\n")
                                  .arg(agent)
                                  .toUtf8());
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral("/usr/bin/prometheus"),
                       {QStringLiteral("--config.file=") + config,
                        QStringLiteral("--storage.tsdb.path=") + dir_.filePath(QStringLiteral("data")),
                        QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(port_)});
        process_.waitForStarted(30000);
    }
    ~TPrometheus()
    {
        process_.terminate();
        if (!process_.waitForFinished(30000))
            process_.kill();
        process_.waitForFinished(30000);
    }
    TPrometheus(const TPrometheus&) = delete;
    TPrometheus& operator=(const TPrometheus&) = delete;

    QString Output()
    {
        process_.waitForReadyRead(100);
        return process_.errorString() + QLatin1Char('\n') + QString::fromLocal8Bit(process_.readAll());
    }
    bool Ready()
    {
        return Eventually(
                   [this] {
                       try {
                           TIdHTTP http;
                           return http.Get(QStringLiteral("http://127.0.0.1:%1/-/ready").arg(port_))
                               .contains("Ready");
                       } catch (const EError&) {
                           return process_.state() == QProcess::NotRunning;
                       }
                   },
                   60000) &&
               process_.state() == QProcess::Running;
    }
    // An instant query's values by the target label; empty on any failure.
    std::map<QString, double> Query(const QString& expression)
    {
        std::map<QString, double> values;
        try {
            TIdHTTP http;
            const QString body = http.Get(QStringLiteral("http://127.0.0.1:%1/api/v1/query?query=%2")
                                              .arg(port_)
                                              .arg(QString::fromLatin1(QUrl::toPercentEncoding(expression))));
            const QJsonArray result = QJsonDocument::fromJson(body.toUtf8())["data"]["result"].toArray();
            for (const QJsonValue& series : result)
                values[series["metric"]["target"].toString()] = series["value"][1].toString().toDouble();
        } catch (const EError&) {
        }
        return values;
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
    int port_ = 0;
};

// The target's failures of this reason in a scrape, 0 when it has none.
double Failures(const QString& scrape, const QString& target, const QString& reason)
{
    return Sample(scrape, "kelvaro_echo_failures_total", {{"target", target}, {"reason", reason}})
        .value_or(0);
}

// Each way an echo fails counts under its own reason, with the address it
// went to; a name that does not resolve keeps being tried.
TEST(AgentLab, FailuresCountByReason)
{
    REQUIRE_LAB();
    REQUIRE_ICMP();
    TAgentRun agent(TargetArgs("250ms", "300ms", {kHealthy, kSilent, kRejected, kNowhere}));
    ASSERT_TRUE(agent.WaitServing()) << agent.Error().toStdString();
    ASSERT_TRUE(Eventually([&] {
        const QString scrape = agent.Scrape();
        return Failures(scrape, kSilent, "timeout") >= 2 && Failures(scrape, kRejected, "unreachable") >= 2 &&
               Failures(scrape, kNowhere, "unresolved") >= 3 &&
               Sample(scrape, "kelvaro_echo_replies_total", {{"target", kHealthy}}).value_or(0) >= 2;
    })) << agent.Scrape().toStdString();
    const QString scrape = agent.Scrape();
    // The firewall's reject: host unreachable, code 1.
    EXPECT_TRUE(
        Sample(scrape, "kelvaro_echo_failures_total",
               {{"target", kRejected}, {"ip", "203.0.113.70"}, {"reason", "unreachable"}, {"code", "1"}}))
        << scrape.toStdString();
    EXPECT_TRUE(
        Sample(scrape, "kelvaro_echo_failures_total",
               {{"target", kSilent}, {"ip", "203.0.113.200"}, {"family", "ipv4"}, {"reason", "timeout"}}));
    EXPECT_EQ(Sample(scrape, "kelvaro_echo_replies_total", {{"target", kNowhere}}), 0.0);
    EXPECT_EQ(Sample(scrape, "kelvaro_echo_answered", {{"target", kNowhere}}), 0.0);
    EXPECT_EQ(Sample(scrape, "kelvaro_echo_answered", {{"target", kSilent}}), 0.0);
    EXPECT_EQ(Sample(scrape, "kelvaro_echo_answered", {{"target", kHealthy}}), 1.0);
    EXPECT_FALSE(Sample(scrape, "kelvaro_echo_failures_total", {{"target", kHealthy}}));
}

// Paths through the lab's two routers: one set of series per hop, each with
// the hop's number and its router's own address, under the target's labels
// (a name's address as its destination answered); a blackholed destination's
// hop with the empty address and no reply. promtool accepts the scrape.
TEST(AgentLab, EveryHopOfAPathWithItsOwnAddress)
{
    REQUIRE_LAB();
    REQUIRE_ICMP();
    struct TCase {
        QString target;
        QString ip;
        QString family;
        QStringList hops; // who answers at each hop; empty: nobody
    };
    const TCase cases[] = {
        {kDelayed, "203.0.113.10", "ipv4", {"192.0.2.1", "198.51.100.2", "203.0.113.10"}},
        {"203.0.113.200", "203.0.113.200", "ipv4", {"192.0.2.1", ""}},
        {"2001:db8:3::10", "2001:db8:3::10", "ipv6", {"2001:db8:1::1", "2001:db8:2::2", "2001:db8:3::10"}},
    };
    QStringList arguments;
    for (const TCase& c : cases)
        arguments << QStringLiteral("--path") << c.target;
    arguments << QStringLiteral("--interval") << QStringLiteral("250ms") << QStringLiteral("--timeout")
              << QStringLiteral("300ms") << QStringLiteral("--listen") << QStringLiteral("127.0.0.1:0");
    TAgentRun agent(arguments);
    ASSERT_TRUE(agent.WaitServing()) << agent.Error().toStdString();
    const auto labels = [](const TCase& c, int hop) {
        return std::map<QString, QString>{{"target", c.target},
                                          {"ip", c.ip},
                                          {"family", c.family},
                                          {"hop", QString::number(hop)},
                                          {"hop_ip", c.hops.value(hop - 1)}};
    };
    ASSERT_TRUE(Eventually([&] {
        const QString scrape = agent.Scrape();
        for (const TCase& c : cases)
            for (int hop = 1; hop <= c.hops.size(); ++hop)
                if (Sample(scrape, "kelvaro_path_hop_requests_total", labels(c, hop)).value_or(0) < 3)
                    return false;
        return true;
    })) << agent.Scrape().toStdString();
    const QString scrape = agent.Scrape();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.target.toStdString());
        const QString target = QStringLiteral("target=\"%1\"").arg(c.target);
        const QStringList series = scrape.split(u'\n').filter(
            QRegularExpression(QStringLiteral("^kelvaro_path_hop_requests_total\\{.*%1")
                                   .arg(QRegularExpression::escape(target))));
        EXPECT_EQ(series.size(), c.hops.size()) << series.join(u'\n').toStdString();
        for (int hop = 1; hop <= c.hops.size(); ++hop) {
            SCOPED_TRACE(hop);
            const double requests =
                Sample(scrape, "kelvaro_path_hop_requests_total", labels(c, hop)).value_or(0);
            const double replies =
                Sample(scrape, "kelvaro_path_hop_replies_total", labels(c, hop)).value_or(-1);
            if (c.hops[hop - 1].isEmpty()) {
                EXPECT_EQ(replies, 0.0) << scrape.toStdString();
                EXPECT_FALSE(Sample(scrape, "kelvaro_path_hop_last_round_trip_seconds", labels(c, hop)));
            } else {
                // The lab's routers drop nothing and answer at once.
                EXPECT_EQ(replies, requests) << scrape.toStdString();
                EXPECT_GT(
                    Sample(scrape, "kelvaro_path_hop_last_round_trip_seconds", labels(c, hop)).value_or(0),
                    0.0);
            }
        }
    }
    const auto [code, output] = RunTool(
        QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")}, scrape.toUtf8());
    EXPECT_EQ(code, 0) << output.toStdString();
}

// ICMPv6's reasons arrive with their own codes, as router2 of the lab gives
// them: no route (0), prohibited (1), address (3) and port unreachable (4);
// the blackholed network times out.
TEST(AgentLab, Ipv6UnreachableCountsWithItsCode)
{
    REQUIRE_LAB();
    REQUIRE_ICMP();
    const std::vector<std::pair<QString, QString>> cases = {
        {"2001:db8:4::1", "0"}, {"2001:db8:6::1", "1"}, {"2001:db8:8::1", "3"}, {"2001:db8:9::1", "4"}};
    QStringList targets = {QStringLiteral("2001:db8:5::1")};
    for (const auto& [address, code] : cases)
        targets << address;
    TAgentRun agent(TargetArgs("250ms", "300ms", targets));
    ASSERT_TRUE(agent.WaitServing()) << agent.Error().toStdString();
    ASSERT_TRUE(Eventually([&] {
        const QString scrape = agent.Scrape();
        bool all = Failures(scrape, targets.front(), "timeout") >= 2;
        for (const auto& [address, code] : cases)
            all = all && Failures(scrape, address, "unreachable") >= 2;
        return all;
    })) << agent.Scrape().toStdString();
    const QString scrape = agent.Scrape();
    for (const auto& [address, code] : cases) {
        SCOPED_TRACE(address.toStdString());
        const std::map<QString, QString> labels = {
            {"target", address}, {"ip", address}, {"family", "ipv6"}, {"reason", "unreachable"}};
        std::map<QString, QString> withCode = labels;
        withCode["code"] = code;
        EXPECT_GE(Sample(scrape, "kelvaro_echo_failures_total", withCode).value_or(0), 2.0);
        EXPECT_EQ(Sample(scrape, "kelvaro_echo_failures_total", withCode),
                  Sample(scrape, "kelvaro_echo_failures_total", labels))
            << scrape.toStdString();
        EXPECT_EQ(Failures(scrape, address, "timeout"), 0.0);
        EXPECT_EQ(Sample(scrape, "kelvaro_echo_replies_total", {{"target", address}}), 0.0);
    }
}

// A failure that is neither a timeout nor an unreachable counts as "other",
// without a code: a 1400-byte echo meets router2's 1280-byte link and comes
// back as Packet Too Big; the kernel keeps the MTU it learns and fragments
// the echoes after, which are answered.
TEST(AgentLab, PacketTooBigCountsAsOther)
{
    REQUIRE_LAB_ROOT();
    REQUIRE_ICMP();
    // Forget any MTU an earlier test taught this namespace.
    ASSERT_EQ(RunTool(QStringLiteral("ip"), {QStringLiteral("-6"), QStringLiteral("route"),
                                             QStringLiteral("flush"), QStringLiteral("cache")})
                  .first,
              0);
    const QString target = QStringLiteral("2001:db8:7::10");
    TAgentRun agent(TargetArgs("250ms", "1s", {target})
                    << QStringLiteral("--size") << QStringLiteral("1400"));
    ASSERT_TRUE(agent.WaitServing()) << agent.Error().toStdString();
    ASSERT_TRUE(Eventually([&] {
        return agent.Value("kelvaro_echo_replies_total", {{"target", target}}).value_or(0) >= 2;
    })) << agent.Scrape().toStdString();
    const QString scrape = agent.Scrape();
    const std::map<QString, QString> other = {{"target", target}, {"ip", target}, {"reason", "other"}};
    EXPECT_GE(Sample(scrape, "kelvaro_echo_failures_total", other).value_or(0), 1.0) << scrape.toStdString();
    EXPECT_FALSE(scrape.contains(QLatin1String("reason=\"other\",code="))) << scrape.toStdString();
    EXPECT_FALSE(Sample(scrape, "kelvaro_echo_failures_total", {{"target", target}, {"reason", "timeout"}}));
}

// Prometheus scrapes the agent; its answers give the blackholed target a loss
// of 1, the router a loss of 0, and the target behind the 20 ms delay a
// median in the histogram's bucket of 20 ms.
TEST(AgentLab, PrometheusSeesLossAndMedianTrip)
{
    REQUIRE_LAB_ROOT();
    REQUIRE_ICMP();
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/prometheus")))
        GTEST_SKIP() << "Debian's prometheus is not installed";
    TDelayedTarget delayed;
    ASSERT_TRUE(delayed.Ready());
    TAgentRun agent(TargetArgs("250ms", "300ms", {kHealthy, kDelayed, kSilent}));
    ASSERT_TRUE(agent.WaitServing()) << agent.Error().toStdString();
    TPrometheus prometheus(agent.HostPort());
    ASSERT_TRUE(prometheus.Ready()) << prometheus.Output().toStdString();

    const QString loss = QStringLiteral("1 - sum by (target) (increase(kelvaro_echo_replies_total[1m]))"
                                        " / sum by (target) (increase(kelvaro_echo_requests_total[1m]))");
    const QString median = QStringLiteral("histogram_quantile(0.5, sum by (target, le)"
                                          " (rate(kelvaro_echo_round_trip_seconds_bucket[1m])))");
    // Enough scrapes that each target has a few echoes in the window.
    ASSERT_TRUE(Eventually(
        [&] {
            const std::map<QString, double> counts = prometheus.Query(
                QStringLiteral("sum by (target) (count_over_time(kelvaro_echo_requests_total[1m]))"));
            const std::map<QString, double> requests =
                prometheus.Query(QStringLiteral("sum by (target) (kelvaro_echo_requests_total)"));
            for (const QString& target : {kHealthy, kDelayed, kSilent})
                if (counts.count(target) == 0 || counts.at(target) < 4 || requests.count(target) == 0 ||
                    requests.at(target) < 4)
                    return false;
            return prometheus.Query(median).count(kDelayed) == 1;
        },
        90000))
        << prometheus.Output().toStdString();

    const std::map<QString, double> losses = prometheus.Query(loss);
    ASSERT_EQ(losses.count(kSilent), 1u);
    ASSERT_EQ(losses.count(kHealthy), 1u);
    EXPECT_EQ(losses.at(kSilent), 1.0);
    EXPECT_EQ(losses.at(kHealthy), 0.0);
    const std::map<QString, double> medians = prometheus.Query(median);
    ASSERT_EQ(medians.count(kDelayed), 1u);
    // 20 ms falls in the bucket from 12.8 to 25.6 ms; the median lies in it.
    EXPECT_GT(medians.at(kDelayed), 0.0128);
    EXPECT_LE(medians.at(kDelayed), 0.0256);
    ASSERT_EQ(medians.count(kHealthy), 1u);
    EXPECT_LT(medians.at(kHealthy), 0.0128);
}

// This namespace's ping_group_range set for the object's life, then put back.
class TPingGroups {
public:
    explicit TPingGroups(const QString& range) : before_(ReadAll(kPath).trimmed())
    {
        Write(range.toLatin1());
    }
    ~TPingGroups() { Write(before_); }
    TPingGroups(const TPingGroups&) = delete;
    TPingGroups& operator=(const TPingGroups&) = delete;
    bool Holds(const QString& range) const
    {
        return QString::fromLatin1(ReadAll(kPath)).simplified() == range;
    }

private:
    static inline const QString kPath = QStringLiteral("/proc/sys/net/ipv4/ping_group_range");
    static void Write(const QByteArray& range)
    {
        QFile file(kPath);
        if (file.open(QIODevice::WriteOnly))
            file.write(range + '\n');
    }
    const QByteArray before_;
};

struct TRightsCase {
    const char* name;
    bool fileCapability;    // cap_net_raw+ep on a copy of the program
    const char* pingGroups; // the namespace's ping_group_range meanwhile
};

// The case's name in the test's output, not its bytes.
void PrintTo(const TRightsCase& rights, std::ostream* out)
{
    *out << rights.name;
}

class AgentRights : public ::testing::TestWithParam<TRightsCase> {};

// As nobody, with only one of the two rights to send ICMP: the agent probes
// (the lab's router answers, as its scrape counts) and, once running, no
// thread of it holds a capability, effective or permitted.
TEST_P(AgentRights, ProbesAsNobodyAndHoldsNoCapability)
{
    REQUIRE_LAB_ROOT();
    const TRightsCase& rights = GetParam();
    TPingGroups groups(QString::fromLatin1(rights.pingGroups));
    ASSERT_TRUE(groups.Holds(QString::fromLatin1(rights.pingGroups)));
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QString program = AgentProgram();
    if (rights.fileCapability) {
        // A folder nobody may read but not write, as an installed program's.
        ASSERT_TRUE(QFile::setPermissions(
            folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                               QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
        const QString copy = folder.filePath(QStringLiteral("kelvaro-agent"));
        ASSERT_TRUE(QFile::copy(program, copy));
        const auto [code, output] =
            RunTool(QStringLiteral("setcap"), {QStringLiteral("cap_net_raw+ep"), copy});
        ASSERT_EQ(code, 0) << "this file system keeps no file capabilities: " << output.toStdString();
        program = copy;
    }
    TAgentRun agent(QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                QStringLiteral("--clear-groups"), program} +
                        TargetArgs("250ms", "1s", {kHealthy}),
                    QStringLiteral("setpriv"));
    ASSERT_TRUE(agent.WaitServing()) << agent.Error().toStdString();
    ASSERT_TRUE(Eventually([&] {
        return agent.Value("kelvaro_echo_replies_total", {{"target", kHealthy}}).value_or(0) >= 2;
    })) << agent.Scrape().toStdString()
        << agent.Error().toStdString();

    // setpriv executes the agent in its own place: the process stays the same.
    const QString proc = QStringLiteral("/proc/%1/task").arg(agent.ProcessId());
    const QStringList tasks = QDir(proc).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_GE(tasks.size(), 2);
    QStringList sets;
    QStringList held;
    for (const QString& task : tasks)
        for (const QString& line :
             QString::fromLatin1(ReadAll(proc + u'/' + task + QStringLiteral("/status"))).split(u'\n'))
            if (line.startsWith(QLatin1String("Cap"))) {
                sets.append(task + u' ' + line.simplified());
                if ((line.startsWith(QLatin1String("CapEff:")) || line.startsWith(QLatin1String("CapPrm:")) ||
                     line.startsWith(QLatin1String("CapAmb:"))) &&
                    !line.endsWith(QLatin1String("0000000000000000")))
                    held.append(sets.back());
            }
    EXPECT_EQ(sets.filter(QStringLiteral("CapEff:")).size(), tasks.size()) << sets.join(u'\n').toStdString();
    EXPECT_EQ(held, QStringList()) << sets.join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Rights, AgentRights,
                         ::testing::Values(TRightsCase{"FileCapability", true, "1 0"},
                                           TRightsCase{"PingGroupOfNobody", false, "65534 65534"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kelvaro::test
