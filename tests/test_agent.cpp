// The headless agent as a user meets it: the real kelvaro-agent on loopback
// targets, scraped over HTTP, its exposition checked by promtool, its
// command line's mistakes, and its signals.
#include "AgentRun.h"
#include "TestSupport.h"
#include "tests/lab/LabGates.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvaro::test {
namespace {

const QString kLoopback4 = QStringLiteral("127.0.0.1");

// A TCP port on loopback that something listens on while the object lives.
class TBusyPort {
public:
    TBusyPort()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd_, 1) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~TBusyPort() { close(fd_); }
    TBusyPort(const TBusyPort&) = delete;
    TBusyPort& operator=(const TBusyPort&) = delete;
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(Agent, HelpAndVersionSayWhatTheyShouldAndEndWell)
{
    const auto [helpCode, help] = RunTool(AgentProgram(), {QStringLiteral("--help")});
    EXPECT_EQ(helpCode, 0);
    for (const char* word : {"--settings", "--category", "--target", "--path", "Path in Agent", "--interval",
                             "--timeout", "--size", "--family", "--listen", "127.0.0.1:7397", "SIGHUP"})
        EXPECT_TRUE(help.contains(QLatin1String(word))) << word << " missing from\n" << help.toStdString();
    const auto [versionCode, version] = RunTool(AgentProgram(), {QStringLiteral("--version")});
    EXPECT_EQ(versionCode, 0);
    EXPECT_EQ(version.trimmed(), QStringLiteral("kelvaro-agent 1.0.0.56"));
}

// A machine without a desktop runs it: neither Qt GUI nor Qt Widgets is
// among the libraries it needs.
TEST(Agent, NeedsNoDesktopLibrary)
{
    const auto [code, dynamic] = RunTool(QStringLiteral("readelf"), {QStringLiteral("-d"), AgentProgram()});
    ASSERT_EQ(code, 0) << dynamic.toStdString();
    EXPECT_TRUE(dynamic.contains(QLatin1String("libQt6Core"))) << dynamic.toStdString();
    for (const char* library : {"libQt6Gui", "libQt6Widgets", "libQt6Svg", "libGL"})
        EXPECT_FALSE(dynamic.contains(QLatin1String(library))) << library;
}

// Everything the exposition promises for a target that answers, read from a
// real scrape, which promtool accepts, the figures of a path among them.
TEST(Agent, ExposesLoopbackTargetsAsPromtoolAccepts)
{
    REQUIRE_ICMP();
    TAgentRun agent(TargetArgs("200ms", "500ms", {kLoopback4, QStringLiteral("::1")})
                    << QStringLiteral("--path") << kLoopback4);
    ASSERT_TRUE(agent.WaitServing()) << agent.Error().toStdString();
    const std::map<QString, QString> v4 = {{"target", kLoopback4}, {"ip", kLoopback4}, {"family", "ipv4"}};
    const std::map<QString, QString> v6 = {{"target", "::1"}, {"ip", "::1"}, {"family", "ipv6"}};
    ASSERT_TRUE(Eventually([&] {
        const QString scrape = agent.Scrape();
        return Sample(scrape, "kelvaro_echo_replies_total", v4).value_or(0) >= 3 &&
               Sample(scrape, "kelvaro_echo_replies_total", v6).value_or(0) >= 3 &&
               Sample(scrape, "kelvaro_path_hop_replies_total", v4).value_or(0) >= 3;
    })) << agent.Scrape().toStdString();

    const QString scrape = agent.Scrape();
    for (const auto& labels : {v4, v6}) {
        const double requests = Sample(scrape, "kelvaro_echo_requests_total", labels).value_or(-1);
        EXPECT_EQ(Sample(scrape, "kelvaro_echo_replies_total", labels), requests) << scrape.toStdString();
        EXPECT_EQ(Sample(scrape, "kelvaro_echo_round_trip_seconds_count", labels), requests);
        EXPECT_EQ(Sample(scrape, "kelvaro_echo_answered", labels), 1.0);
        const double last = Sample(scrape, "kelvaro_echo_last_round_trip_seconds", labels).value_or(-1);
        EXPECT_GT(last, 0.0);
        EXPECT_LT(last, 0.5) << "a trip in seconds, never in ms or µs";
        // Loopback answers within the first buckets, all of them by the last.
        std::map<QString, QString> top = labels;
        top["le"] = "+Inf";
        EXPECT_EQ(Sample(scrape, "kelvaro_echo_round_trip_seconds_bucket", top), requests);
        EXPECT_FALSE(Sample(scrape, "kelvaro_echo_failures_total", labels)) << scrape.toStdString();
    }
    // The smokeping_prober's buckets: 50 µs doubling up to 26.2144 s.
    for (const char* bound : {"5e-05", "0.0001", "0.0128", "0.0256", "26.2144"})
        EXPECT_TRUE(scrape.contains(QStringLiteral("le=\"%1\"").arg(QLatin1String(bound)))) << bound;
    EXPECT_EQ(Sample(scrape, "kelvaro_build_info", {{"version", "1.0.0.56"}}), 1.0);
    // The engine's own counts, without labels: every echo the targets made
    // went out, and its reply came back in a packet read.
    const double echoes = Sample(scrape, "kelvaro_engine_echoes_total").value_or(-1);
    EXPECT_GE(echoes, Sample(scrape, "kelvaro_echo_requests_total", v4).value_or(0) +
                          Sample(scrape, "kelvaro_echo_requests_total", v6).value_or(0));
    EXPECT_GE(Sample(scrape, "kelvaro_engine_packets_read_total").value_or(-1), echoes - 2)
        << scrape.toStdString();

    const auto [code, output] = RunTool(
        QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")}, scrape.toUtf8());
    EXPECT_EQ(code, 0) << output.toStdString();
}

// A path on loopback is one hop, the address itself: every hop series of
// each path with the target's labels, the hop's number and its address; the
// trips in seconds. A path alone monitors nothing else.
TEST(Agent, APathToLoopbackIsOneHopWithItsAddress)
{
    REQUIRE_ICMP();
    TAgentRun agent({QStringLiteral("--path"), kLoopback4, QStringLiteral("--path"), QStringLiteral("::1"),
                     QStringLiteral("--interval"), QStringLiteral("200ms"), QStringLiteral("--listen"),
                     QStringLiteral("127.0.0.1:0")});
    ASSERT_TRUE(agent.WaitServing()) << agent.Error().toStdString();
    EXPECT_TRUE(agent.Error().contains(QLatin1String("monitoring 0 targets and 2 paths")))
        << agent.Error().toStdString();
    const std::vector<std::map<QString, QString>> hops = {{{"target", kLoopback4},
                                                           {"ip", kLoopback4},
                                                           {"category", ""},
                                                           {"family", "ipv4"},
                                                           {"hop", "1"},
                                                           {"hop_ip", kLoopback4}},
                                                          {{"target", "::1"},
                                                           {"ip", "::1"},
                                                           {"category", ""},
                                                           {"family", "ipv6"},
                                                           {"hop", "1"},
                                                           {"hop_ip", "::1"}}};
    ASSERT_TRUE(Eventually([&] {
        const QString scrape = agent.Scrape();
        for (const auto& labels : hops)
            if (Sample(scrape, "kelvaro_path_hop_replies_total", labels).value_or(0) < 3)
                return false;
        return true;
    })) << agent.Scrape().toStdString();
    const QString scrape = agent.Scrape();
    for (const auto& labels : hops) {
        SCOPED_TRACE(labels.at("target").toStdString());
        const double requests = Sample(scrape, "kelvaro_path_hop_requests_total", labels).value_or(-1);
        EXPECT_EQ(Sample(scrape, "kelvaro_path_hop_replies_total", labels), requests) << scrape.toStdString();
        EXPECT_EQ(Sample(scrape, "kelvaro_path_hop_round_trip_seconds_count", labels), requests);
        std::map<QString, QString> top = labels;
        top["le"] = "+Inf";
        EXPECT_EQ(Sample(scrape, "kelvaro_path_hop_round_trip_seconds_bucket", top), requests);
        const double last = Sample(scrape, "kelvaro_path_hop_last_round_trip_seconds", labels).value_or(-1);
        EXPECT_GT(last, 0.0);
        EXPECT_LT(last, 0.5) << "a trip in seconds, never in ms or µs";
    }
    EXPECT_FALSE(scrape.contains(QLatin1String("hop=\"2\""))) << scrape.toStdString();
    EXPECT_FALSE(Sample(scrape, "kelvaro_echo_requests_total")) << "a path alone made a monitor";
}

// A path run that cannot start (an IPv6 address where only IPv4 may go) is
// told once, however often it is tried again, and the agent goes on.
TEST(Agent, APathThatCannotRunIsToldOnceAndTheAgentGoesOn)
{
    REQUIRE_ICMP();
    TAgentRun agent(TargetArgs("200ms", "500ms", {kLoopback4})
                    << QStringLiteral("--path") << QStringLiteral("::1") << QStringLiteral("-4"));
    ASSERT_TRUE(agent.WaitServing()) << agent.Error().toStdString();
    // Ten intervals: the path was tried about as often.
    ASSERT_TRUE(Eventually([&] {
        return agent.Value("kelvaro_echo_requests_total", {{"target", kLoopback4}}).value_or(0) >= 10;
    })) << agent.Scrape().toStdString();
    const QString error = agent.Error();
    EXPECT_EQ(error.count(QLatin1String("path to ::1 ended: ")), 1) << error.toStdString();
    EXPECT_TRUE(error.contains(QLatin1String("only IPv4 addresses are allowed"))) << error.toStdString();
    EXPECT_FALSE(agent.Scrape().contains(QLatin1String("kelvaro_path_hop_requests_total{")));
}

// One counter of every target in a scrape too large for Sample's way: the
// value by the target label.
std::map<QString, double> PerTarget(const QString& scrape, const QString& name)
{
    std::map<QString, double> values;
    static const QRegularExpression target(QStringLiteral("target=\"([^\"]*)\""));
    for (const QString& line : scrape.split(QLatin1Char('\n')))
        if (line.startsWith(name + QLatin1Char('{')))
            values[target.match(line).captured(1)] = line.section(QLatin1Char(' '), -1).toDouble();
    return values;
}

// A scrape of any size, with the patience a loaded machine needs; empty when
// the agent did not answer with success.
QString FullScrape(const QString& url, QString* why = nullptr)
{
    try {
        TIdHTTP http;
        http.maxBodyBytes = 256 * 1024 * 1024;
        http.connectTimeoutMs = 120000;
        http.totalTimeoutMs = 300000;
        return http.Get(url);
    } catch (const EError& e) {
        if (why)
            *why = ErrorMessage(e);
        return {};
    }
}

// A hundred scrapers at once, for ten seconds, take nothing from the echoes:
// each of 255 loopback targets made one echo per interval over the storm,
// as many as the others, every one answered, and every scrape was answered.
TEST(Agent, AScrapeStormDelaysNoEcho)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a measure of pace: ThreadSanitizer slows the agent's 255 monitors and the 100 scrapers "
                    "tenfold; the storm's hand-overs run in the other agent cases";
#endif
    REQUIRE_ICMP();
    QStringList targets;
    for (int i = 1; i <= 255; ++i)
        targets << QStringLiteral("127.0.0.%1").arg(i);
    constexpr double kIntervalS = 1.0;
    TAgentRun agent(TargetArgs("1s", "1s", targets));
    ASSERT_TRUE(agent.WaitServing()) << agent.Error().toStdString();
    // A quiet scrape, with the moment it was taken within the time it took.
    QElapsedTimer clock;
    clock.start();
    const auto counts = [&](double& at, double& uncertainty) {
        const qint64 sent = clock.nsecsElapsed();
        const QString scrape = FullScrape(agent.Url());
        const qint64 got = clock.nsecsElapsed();
        at = (sent + got) / 2e9;
        uncertainty = (got - sent) / 2e9;
        return std::pair{PerTarget(scrape, "kelvaro_echo_requests_total"),
                         PerTarget(scrape, "kelvaro_echo_replies_total")};
    };
    double startAt = 0;
    double startUncertainty = 0;
    std::pair<std::map<QString, double>, std::map<QString, double>> before;
    ASSERT_TRUE(Eventually([&] {
        before = counts(startAt, startUncertainty);
        if (before.first.size() != 255)
            return false;
        for (const auto& [target, requests] : before.first)
            if (requests < 2)
                return false;
        return true;
    })) << before.first.size()
        << " targets counted";

    std::atomic<int> answered{0};
    std::atomic<int> refused{0};
    std::mutex whyLock;
    QString firstWhy;
    QElapsedTimer storm;
    storm.start();
    std::vector<std::thread> scrapers;
    for (int i = 0; i < 100; ++i)
        scrapers.emplace_back([&] {
            while (storm.elapsed() < 10000) {
                QString why;
                const QString scrape = FullScrape(agent.Url(), &why);
                if (!scrape.contains(QLatin1String("kelvaro_build_info"))) {
                    ++refused;
                    const std::lock_guard lock(whyLock);
                    if (firstWhy.isEmpty())
                        firstWhy = why.isEmpty() ? QStringLiteral("an answer without the build's line") : why;
                } else {
                    ++answered;
                }
            }
        });
    for (std::thread& scraper : scrapers)
        scraper.join();
    EXPECT_EQ(refused.load(), 0) << firstWhy.toStdString();
    EXPECT_GE(answered.load(), 100);

    double endAt = 0;
    double endUncertainty = 0;
    auto after = counts(endAt, endUncertainty);
    ASSERT_EQ(after.first.size(), 255u);
    // Each echo falls due once per interval; the scrapes' moments are known
    // to within their own length, and an echo under way at either end may
    // count on either side: beyond that, an echo was lost or came late.
    const double elapsed = endAt - startAt;
    const double margin = startUncertainty + endUncertainty;
    const double fewest = std::floor((elapsed - margin) / kIntervalS) - 1;
    const double most = std::ceil((elapsed + margin) / kIntervalS) + 1;
    double maxMade = 0;
    for (const auto& [target, requests] : after.first)
        maxMade = std::max(maxMade, requests - before.first[target]);
    for (const auto& [target, requests] : after.first) {
        SCOPED_TRACE(target.toStdString());
        const double made = requests - before.first[target];
        EXPECT_GE(made, fewest) << elapsed << " s between the scrapes";
        EXPECT_LE(made, most) << elapsed << " s between the scrapes";
        EXPECT_GE(made, maxMade - 2);
        EXPECT_EQ(after.second[target] - before.second[target], made) << "echoes lost";
    }
}

// The family asked for decides which addresses may be probed: an address of
// the other one finds none and counts as unresolved, at each interval.
TEST(Agent, TheFamilyAskedForLeavesTheOtherUnresolved)
{
    REQUIRE_ICMP();
    for (const QString& family : {QStringLiteral("-6"), QStringLiteral("--family=ipv6")}) {
        SCOPED_TRACE(family.toStdString());
        TAgentRun agent(TargetArgs("200ms", "500ms", {kLoopback4, QStringLiteral("::1")}) << family);
        ASSERT_TRUE(agent.WaitServing()) << agent.Error().toStdString();
        ASSERT_TRUE(Eventually([&] {
            const QString scrape = agent.Scrape();
            return Sample(scrape, "kelvaro_echo_failures_total",
                          {{"target", kLoopback4}, {"reason", "unresolved"}})
                           .value_or(0) >= 2 &&
                   Sample(scrape, "kelvaro_echo_replies_total", {{"target", "::1"}}).value_or(0) >= 2;
        })) << agent.Scrape().toStdString();
        EXPECT_EQ(agent.Value("kelvaro_echo_replies_total", {{"target", kLoopback4}}), 0.0);
    }
}

// The desktop's settings file: every address, each under its category, with
// the file's options; or only the categories named. The file stays as it was.
TEST(Agent, MonitorsTheSettingsFileOrItsCategoriesAndNeverWritesIt)
{
    REQUIRE_ICMP();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kelvaro.XML"));
    WriteTextFile(path, SettingsXml({{"Local", {"127.0.0.1", "127.0.0.2"}}, {"Six", {"::1"}}},
                                    [](TOptions& o) { o.PacketInterval = 1; }));
    const QByteArray before = ReadAll(path);
    const QDateTime modified = QFileInfo(path).lastModified();

    struct TCase {
        QStringList categories;
        std::vector<std::pair<QString, QString>> present; // target, category
        QStringList absent;
    };
    const TCase cases[] = {
        {{}, {{"127.0.0.1", "Local"}, {"127.0.0.2", "Local"}, {"::1", "Six"}}, {}},
        {{"Six"}, {{"::1", "Six"}}, {"127.0.0.1", "127.0.0.2"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.categories.join(',').toStdString());
        QStringList arguments = {QStringLiteral("--settings"), path, QStringLiteral("--listen"),
                                 QStringLiteral("127.0.0.1:0")};
        for (const QString& category : c.categories)
            arguments << QStringLiteral("--category") << category;
        TAgentRun agent(arguments);
        ASSERT_TRUE(agent.WaitServing()) << agent.Error().toStdString();
        ASSERT_TRUE(Eventually([&] {
            const QString scrape = agent.Scrape();
            for (const auto& [target, category] : c.present)
                if (!Sample(scrape, "kelvaro_echo_replies_total",
                            {{"target", target}, {"category", category}}))
                    return false;
            return true;
        })) << agent.Scrape().toStdString();
        const QString scrape = agent.Scrape();
        for (const QString& target : c.absent)
            EXPECT_FALSE(Sample(scrape, "kelvaro_echo_requests_total", {{"target", target}}))
                << target.toStdString();
        agent.Signal(SIGTERM);
        EXPECT_TRUE(agent.WaitExit());
    }
    EXPECT_EQ(ReadAll(path), before);
    EXPECT_EQ(QFileInfo(path).lastModified(), modified);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("kelvaro.XML")})
        << "a backup or temporary file was left beside the settings";
}

// The addresses marked for their path in the file (of the categories named)
// are measured hop by hop besides their monitor; SIGHUP reads the marks
// again: a path still marked keeps counting, one unmarked leaves while its
// monitor stays, a newly marked one comes in.
TEST(Agent, MeasuresThePathsTheFileMarks)
{
    REQUIRE_ICMP();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kelvaro.XML"));
    const auto interval = [](TOptions& o) { o.PacketInterval = 1; };
    const TCategories book = {{"Local", {"127.0.0.1", "127.0.0.2", "127.0.0.4"}}, {"Six", {"::1"}}};
    WriteTextFile(path, SettingsXml(book, interval, {"127.0.0.1", "127.0.0.2", "::1"}));
    TAgentRun agent({QStringLiteral("--settings"), path, QStringLiteral("--category"),
                     QStringLiteral("Local"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
    ASSERT_TRUE(agent.WaitServing()) << agent.Error().toStdString();
    const auto hop = [](const char* target) {
        return std::map<QString, QString>{
            {"target", target}, {"category", "Local"}, {"hop", "1"}, {"hop_ip", target}};
    };
    ASSERT_TRUE(Eventually([&] {
        const QString scrape = agent.Scrape();
        return Sample(scrape, "kelvaro_path_hop_replies_total", hop("127.0.0.1")).value_or(0) >= 2 &&
               Sample(scrape, "kelvaro_path_hop_replies_total", hop("127.0.0.2")) &&
               Sample(scrape, "kelvaro_echo_replies_total", {{"target", "127.0.0.4"}});
    })) << agent.Scrape().toStdString();
    QString scrape = agent.Scrape();
    EXPECT_FALSE(Sample(scrape, "kelvaro_path_hop_requests_total", {{"target", "127.0.0.4"}}))
        << "an address without the mark";
    EXPECT_FALSE(Sample(scrape, "kelvaro_path_hop_requests_total", {{"target", "::1"}}))
        << "a marked address of a category not named";
    EXPECT_TRUE(Sample(scrape, "kelvaro_echo_requests_total", {{"target", "127.0.0.1"}}))
        << "a marked address is monitored too";
    const double before = Sample(scrape, "kelvaro_path_hop_requests_total", hop("127.0.0.1")).value_or(0);

    WriteTextFile(path, SettingsXml(book, interval, {"127.0.0.1", "127.0.0.4"}));
    agent.Signal(SIGHUP);
    ASSERT_TRUE(Eventually([&] {
        const QString scrape = agent.Scrape();
        return Sample(scrape, "kelvaro_path_hop_requests_total", hop("127.0.0.4")) &&
               !Sample(scrape, "kelvaro_path_hop_requests_total", {{"target", "127.0.0.2"}});
    })) << agent.Scrape().toStdString();
    scrape = agent.Scrape();
    EXPECT_GE(Sample(scrape, "kelvaro_path_hop_requests_total", hop("127.0.0.1")).value_or(0), before)
        << "the path that stayed started counting again";
    EXPECT_TRUE(Sample(scrape, "kelvaro_echo_requests_total", {{"target", "127.0.0.2"}}))
        << "the unmarked address's monitor went with its path";
    EXPECT_TRUE(
        agent.Error().contains(QLatin1String("read the targets again: monitoring 3 targets and 2 paths")))
        << agent.Error().toStdString();
}

TEST(Agent, BadInputIsToldOnStandardErrorWithAFailingStatus)
{
    QTemporaryDir dir;
    const QString good = dir.filePath(QStringLiteral("good.XML"));
    WriteTextFile(good, SettingsXml({{"Local", {"127.0.0.1"}}}));
    const QString damaged = dir.filePath(QStringLiteral("damaged.XML"));
    WriteTextFile(damaged, "<Kelvaro><Address><Node Text=\"Local\" Expanded=\"-1\">");
    const QString empty = dir.filePath(QStringLiteral("empty.XML"));
    WriteTextFile(empty, SettingsXml({{"Local", {}}}));
    const QString missing = dir.filePath(QStringLiteral("missing.XML"));
    TBusyPort busy;
    ASSERT_NE(busy.Port(), 0);
    const QString busyListen = QStringLiteral("127.0.0.1:%1").arg(busy.Port());

    struct TCase {
        const char* name;
        QStringList arguments;
        QString message;
    };
    const TCase cases[] = {
        {"missing file",
         {"--settings", missing},
         QStringLiteral("settings file %1 does not exist").arg(missing)},
        {"damaged file",
         {"--settings", damaged},
         QStringLiteral("settings file %1 cannot be read").arg(damaged)},
        {"no addresses",
         {"--settings", empty},
         QStringLiteral("settings file %1 holds no address").arg(empty)},
        {"unknown category",
         {"--settings", good, "--category", "Lab"},
         QStringLiteral("has no category \"Lab\"; its categories: Local")},
        {"port in use",
         {"--settings", good, "--listen", busyListen},
         QStringLiteral("Cannot listen on %1: Address already in use").arg(busyListen)},
        {"listen without port",
         {"--target", "127.0.0.1", "--listen", "localhost"},
         "--listen takes HOST:PORT"},
        {"no target", {}, "Give either --settings FILE or one --target or --path ADDRESS or more"},
        {"both kinds", {"--settings", good, "--target", "127.0.0.1"}, "Give either --settings FILE"},
        {"file and path", {"--settings", good, "--path", "127.0.0.1"}, "Give either --settings FILE"},
        {"empty path", {"--path", " "}, "--path needs a name or an address"},
        {"interval out of range",
         {"--target", "127.0.0.1", "--interval", "0"},
         "--interval takes a duration"},
        {"size too small", {"--target", "127.0.0.1", "--size", "12"}, "--size takes the bytes"},
        {"unknown family", {"--target", "127.0.0.1", "--family", "ipx"}, "--family takes ipv4, ipv6 or auto"},
        {"unknown argument", {"--frobnicate"}, "Unknown argument \"--frobnicate\""},
    };
    const QByteArray goodBefore = ReadAll(good);
    const QByteArray damagedBefore = ReadAll(damaged);
    const QByteArray emptyBefore = ReadAll(empty);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TAgentRun agent(c.arguments);
        ASSERT_TRUE(agent.WaitExit());
        EXPECT_NE(agent.ExitCode(), 0);
        const QString error = agent.Error();
        EXPECT_TRUE(error.startsWith(QStringLiteral("kelvaro-agent: "))) << error.toStdString();
        EXPECT_TRUE(error.contains(c.message)) << error.toStdString();
    }
    EXPECT_EQ(ReadAll(good), goodBefore);
    EXPECT_EQ(ReadAll(damaged), damagedBefore);
    EXPECT_EQ(ReadAll(empty), emptyBefore);
    EXPECT_FALSE(QFile::exists(missing)) << "the agent made the settings file it was missing";
}

// SIGHUP reads the file again: a target still there keeps counting from
// where it was, one taken out leaves the exposition, a new one comes in.
TEST(Agent, HangUpReadsTheTargetsAgain)
{
    REQUIRE_ICMP();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kelvaro.XML"));
    const auto interval = [](TOptions& o) { o.PacketInterval = 1; };
    WriteTextFile(path, SettingsXml({{"Local", {"127.0.0.1", "127.0.0.2"}}}, interval));
    TAgentRun agent(
        {QStringLiteral("--settings"), path, QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
    ASSERT_TRUE(agent.WaitServing()) << agent.Error().toStdString();
    const std::map<QString, QString> kept = {{"target", "127.0.0.1"}};
    ASSERT_TRUE(Eventually([&] {
        const QString scrape = agent.Scrape();
        return Sample(scrape, "kelvaro_echo_requests_total", kept).value_or(0) >= 2 &&
               Sample(scrape, "kelvaro_echo_requests_total", {{"target", "127.0.0.2"}});
    })) << agent.Scrape().toStdString();
    const double before = agent.Value("kelvaro_echo_requests_total", kept).value_or(0);

    WriteTextFile(path, SettingsXml({{"Local", {"127.0.0.1"}}, {"More", {"127.0.0.3"}}}, interval));
    agent.Signal(SIGHUP);
    ASSERT_TRUE(Eventually([&] {
        const QString scrape = agent.Scrape();
        return Sample(scrape, "kelvaro_echo_requests_total",
                      {{"target", "127.0.0.3"}, {"category", "More"}}) &&
               !scrape.contains(QLatin1String("127.0.0.2"));
    })) << agent.Scrape().toStdString();
    EXPECT_GE(agent.Value("kelvaro_echo_requests_total", kept).value_or(0), before)
        << "the target that stayed started counting again";

    // A file damaged meanwhile changes nothing: the targets of before go on.
    WriteTextFile(path, "<Kelvaro>");
    agent.Signal(SIGHUP);
    ASSERT_TRUE(Eventually([&] { return agent.Error().contains(QLatin1String("targets of before stay")); }))
        << agent.Error().toStdString();
    EXPECT_TRUE(agent.Value("kelvaro_echo_requests_total", {{"target", "127.0.0.3"}}));
    agent.Signal(SIGTERM);
    EXPECT_TRUE(agent.WaitExit());
    EXPECT_EQ(agent.ExitCode(), 0);
}

TEST(Agent, TerminationAndInterruptEndItAtOnceAndWell)
{
    REQUIRE_ICMP();
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        // After its first echo the run waits an hour for its next.
        TAgentRun agent({QStringLiteral("--target"), QStringLiteral("127.0.0.1"),
                         QStringLiteral("--interval"), QStringLiteral("3600s"), QStringLiteral("--listen"),
                         QStringLiteral("127.0.0.1:0")});
        ASSERT_TRUE(agent.WaitServing()) << agent.Error().toStdString();
        agent.Signal(signal);
        // Far below the pause: nothing waited for it.
        EXPECT_TRUE(agent.WaitExit(10000)) << agent.Error().toStdString();
        EXPECT_EQ(agent.ExitCode(), 0) << agent.Error().toStdString();
    }
}

// Without either right to send ICMP the agent says which one to give, once,
// and ends: as nobody, where no group may use unprivileged ICMP sockets.
TEST(Agent, WithoutTheRightToSendItSaysWhichRightAndEnds)
{
    REQUIRE_ROOT();
    const QString range =
        QString::fromLatin1(ReadAll(QStringLiteral("/proc/sys/net/ipv4/ping_group_range"))).simplified();
    if (range != QLatin1String("1 0"))
        GTEST_SKIP() << "unprivileged ICMP sockets are allowed here (" << range.toStdString() << ")";
    TAgentRun agent({QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                     QStringLiteral("--clear-groups"), QStringLiteral("--inh-caps=-all"), AgentProgram(),
                     QStringLiteral("--target"), QStringLiteral("127.0.0.1"), QStringLiteral("--listen"),
                     QStringLiteral("127.0.0.1:0")},
                    QStringLiteral("setpriv"));
    ASSERT_TRUE(agent.WaitExit());
    EXPECT_EQ(agent.ExitCode(), 1);
    const QString error = agent.Error();
    EXPECT_EQ(error.count(QLatin1String("No permission to send ICMP echo requests")), 1)
        << error.toStdString();
    EXPECT_TRUE(error.contains(QLatin1String("sudo sysctl -w net.ipv4.ping_group_range")))
        << error.toStdString();
    EXPECT_FALSE(error.contains(QLatin1String("metrics at"))) << "it served before it knew it could send";
}

} // namespace
} // namespace kelvaro::test
