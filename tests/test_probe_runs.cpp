// The ping and trace-route runs, end to end: probe windows opened as the
// main window's commands do, real echoes through the kernel on loopback and
// through the namespace lab (tests/lab/lab.sh; CTest runs this program in
// the lab's client namespace).
#include "tests/lab/ProbeLab.h"

#include "platform/MainThread.h"
#include "probe/TMyThread.h"
#include "windows/TForm3.h"

#include <QCoreApplication>
#include <QMdiSubWindow>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <vector>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kelvaro;
using namespace kelvaro::test;

namespace {

class ProbeRuns : public TProbeLabTest {};

const QString kTime = QStringLiteral("time=\\d+ms");

TEST_F(ProbeRuns, PingLoopbackFourRepliesThenTheClosingLine)
{
    REQUIRE_ICMP();
    TForm3* window = Open(TProbeKind::Ping, QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(window);
    ASSERT_TRUE(WaitForRunEnd(window));

    // Without names the name text is empty: two blanks before "bytes=".
    const QString reply =
        QStringLiteral("Reply from 127\\.0\\.0\\.1  bytes=1044 %1 TTL=%2").arg(kTime).arg(DefaultTtl());
    ExpectMatching(Messages(window),
                   {reply, reply, reply, reply, QStringLiteral("Ping - 127\\.0\\.0\\.1 complete\\.")});
    for (int line = 0; line < 5; ++line)
        EXPECT_EQ(LineColor(window, line), Normal()) << line;
    const QStringList statistics = Statistics(window);
    EXPECT_EQ(statistics.mid(0, 3), (QStringList{"4", "4", "0"}));
}

TEST_F(ProbeRuns, ReplyLinesThroughTwoRoutersWithAndWithoutNames)
{
    REQUIRE_LAB();
    SetOptions([&](TOptions& o) { o.Packets = 1; });
    struct TCase {
        const char* address;
        bool resolve;
        QString reply;
    };
    // Replies cross two routers: 64 - 2.
    const QString tail = QStringLiteral("bytes=1044 %1 TTL=62").arg(kTime);
    const std::vector<TCase> cases = {
        {"203.0.113.10", false, "Reply from 203\\.0\\.113\\.10  " + tail},
        {"203.0.113.10", true, "Reply from 203\\.0\\.113\\.10 \\[target\\.kelvaro\\.test\\] " + tail},
        {"203.0.113.11", true, "Reply from 203\\.0\\.113\\.11 \\[\\] " + tail},
        {"target.kelvaro.test", false, "Reply from 203\\.0\\.113\\.10  " + tail},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.address);
        SetOptions([&](TOptions& o) { o.ResolveHost = c.resolve; });
        TForm3* window = Open(TProbeKind::Ping, c.address);
        ASSERT_TRUE(WaitForRunEnd(window));
        ExpectMatching(Messages(window), {c.reply, "Ping - " + Escaped(c.address) + " complete\\."});
    }
}

TEST_F(ProbeRuns, FailedEchoesAreErrorLinesAndTheRunGoesOn)
{
    REQUIRE_LAB();
    SetOptions([&](TOptions& o) { o.Packets = 2; });
    struct TCase {
        const char* address;
        int hopLimit;
        QString failure;
    };
    // The ping hop limit (128) is longer than any lab path, so the TTL case
    // gets a window whose hop limit ends at the second router.
    const std::vector<TCase> cases = {
        {"203.0.113.200", 128, "Request timed out."},
        {"203.0.113.70", 128, "198.51.100.2: Destination host unreachable."},
        {"203.0.113.10", 2, "Hop 2 198.51.100.2: TTL expired."},
    };
    std::vector<TForm3*> windows;
    for (const TCase& c : cases)
        windows.push_back(OpenWithHopLimit(TProbeKind::Ping, c.address, c.hopLimit));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].address);
        TForm3* window = windows[i];
        ASSERT_TRUE(WaitForRunEnd(window));
        EXPECT_EQ(Messages(window),
                  (QStringList{cases[i].failure, cases[i].failure,
                               QStringLiteral("Ping - %1 complete.").arg(cases[i].address)}));
        EXPECT_EQ(LineColor(window, 0), Error());
        EXPECT_EQ(LineColor(window, 1), Error());
        EXPECT_EQ(LineColor(window, 2), Normal());
        EXPECT_EQ(Statistics(window).mid(0, 3), (QStringList{"2", "0", "2"}));
    }
}

// A reply of a kind the tables do not name (here a parameter problem) is a
// failure that says what came back, not a copy of the line before it.
TEST_F(ProbeRuns, OtherIcmpReplyIsAFailureThatSaysWhatCame)
{
    REQUIRE_LAB_ROOT();
    SetOptions([&](TOptions& o) { o.Packets = 2; });
    TIcmpResponder responder(QStringLiteral("203.0.113.11"), 12);
    TForm3* window = Open(TProbeKind::Ping, QStringLiteral("203.0.113.11"));
    ASSERT_TRUE(WaitForRunEnd(window));
    const QString line = QStringLiteral("Parameter problem from 203.0.113.11 (ICMP type 12, code 0).");
    EXPECT_EQ(Messages(window), (QStringList{line, line, "Ping - 203.0.113.11 complete."}));
    EXPECT_EQ(LineColor(window, 0), Error());
    EXPECT_EQ(Statistics(window).mid(0, 3), (QStringList{"2", "0", "2"}));
}

TEST_F(ProbeRuns, NameThatDoesNotResolveEndsTheRunAfterOneErrorLine)
{
    // A name the lab does not define: looked up in the lab only.
    REQUIRE_LAB();
    for (const TProbeKind kind : {TProbeKind::Ping, TProbeKind::Trace}) {
        SCOPED_TRACE(static_cast<int>(kind));
        TForm3* window = Open(kind, QStringLiteral("nosuch.kelvaro.test"));
        ASSERT_TRUE(WaitForRunEnd(window));
        const QStringList lines = Lines(window);
        ASSERT_EQ(lines.size(), 2) << lines.join(u'\n').toStdString();
        EXPECT_NE(WithoutTimeStamp(lines[0]), lines[0]) << "the error's text is on the time-stamped line";
        EXPECT_TRUE(lines[0].contains(QStringLiteral("nosuch.kelvaro.test"))) << lines[0].toStdString();
        EXPECT_EQ(lines[1], QStringLiteral("Process terminated."));
        EXPECT_EQ(LineColor(window, 0), Error());
        EXPECT_EQ(LineColor(window, 1), Error());
        EXPECT_EQ(Statistics(window).mid(0, 3), (QStringList{"1", "0", "1"}));
    }
}

TEST_F(ProbeRuns, WindowsPingingAtOnceGetOnlyTheirOwnReplies)
{
    REQUIRE_LAB();
    SetOptions([&](TOptions& o) { o.Packets = 3; });
    struct TCase {
        const char* address;
        int ttl;
    };
    const std::vector<TCase> cases = {
        {"127.0.0.1", DefaultTtl()}, {"192.0.2.1", 64}, {"203.0.113.10", 62}, {"203.0.113.11", 62}};
    std::vector<TForm3*> windows;
    for (const TCase& c : cases)
        windows.push_back(Open(TProbeKind::Ping, c.address));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].address);
        ASSERT_TRUE(WaitForRunEnd(windows[i]));
        const QString reply = QStringLiteral("Reply from %1  bytes=1044 %2 TTL=%3")
                                  .arg(Escaped(cases[i].address), kTime)
                                  .arg(cases[i].ttl);
        ExpectMatching(Messages(windows[i]),
                       {reply, reply, reply, "Ping - " + Escaped(cases[i].address) + " complete\\."});
    }
}

// Echo requests to loopback as the kernel passes them: the payload text and
// the sequence number of each.
class TEchoSniffer {
public:
    TEchoSniffer()
    {
        fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_IP));
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_IP);
        link.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        if (fd_ >= 0)
            bind(fd_, reinterpret_cast<sockaddr*>(&link), sizeof link);
    }
    ~TEchoSniffer() { close(fd_); }
    bool Ok() const { return fd_ >= 0; }

    struct TRequest {
        QString payload;
        uint16_t sequence;
    };
    std::vector<TRequest> Read()
    {
        std::vector<TRequest> requests;
        uint8_t buffer[2048];
        for (;;) {
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0)
                return requests;
            // Loopback shows each packet leaving and arriving; count it once.
            if (from.sll_pkttype == PACKET_OUTGOING || n < 20)
                continue;
            const std::size_t header = (buffer[0] & 0x0f) * 4u;
            if (buffer[9] != IPPROTO_ICMP || static_cast<std::size_t>(n) < header + 12 || buffer[header] != 8)
                continue;
            const uint16_t sequence = static_cast<uint16_t>(buffer[header + 6] | buffer[header + 7] << 8);
            const char* text = reinterpret_cast<const char*>(buffer + header + 12);
            requests.push_back({QString::fromLatin1(text, qstrnlen(text, n - header - 12)), sequence});
        }
    }

private:
    int fd_ = -1;
};

TEST_F(ProbeRuns, EchoesCarryTheWorkersThreadIdAndStopAfterAClose)
{
    REQUIRE_ICMP();
    if (!IsRoot())
        GTEST_SKIP() << "reading loopback packets needs root";
    TEchoSniffer sniffer;
    ASSERT_TRUE(sniffer.Ok());
    SetOptions([&](TOptions& o) { o.Packets = 2; });
    TForm3* ping = Open(TProbeKind::Ping, QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(WaitForRunEnd(ping));
    TForm3* trace = Open(TProbeKind::Trace, QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(WaitForRunEnd(trace));

    const std::vector<TEchoSniffer::TRequest> requests = sniffer.Read();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        bool isNumber = false;
        const uint32_t threadId = request.payload.toUInt(&isNumber);
        ASSERT_TRUE(isNumber) << request.payload.toStdString();
        EXPECT_NE(threadId, static_cast<uint32_t>(getpid())) << "the worker's thread, not the main thread";
        EXPECT_EQ(request.sequence, threadId & 0xffff);
    }
    EXPECT_EQ(requests[0].payload, requests[1].payload) << "one worker, one payload";
    EXPECT_NE(requests[0].payload, requests[2].payload) << "each worker its own";

    // Closed during the pause after its first echo, a run sends no other.
    SetOptions([&](TOptions& o) { o.Packets = 3; });
    ping = Open(TProbeKind::Ping, QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(WaitForLines(ping, 1));
    ping->SubWindow()->close();
    ASSERT_TRUE(ProcessUntil([] { return RunningRunCount() == 0; }));
    EXPECT_EQ(sniffer.Read().size(), 1u);
}

TEST_F(ProbeRuns, RunAgainInTheSameWindow)
{
    REQUIRE_ICMP();
    SetOptions([&](TOptions& o) { o.Packets = 1; });
    // A new ping replaces the old output; a new trace follows it.
    for (const auto& [kind, linesAfterTwoRuns] :
         {std::pair{TProbeKind::Ping, 2}, std::pair{TProbeKind::Trace, 4}}) {
        TForm3* window = Open(kind, QStringLiteral("127.0.0.1"));
        ASSERT_TRUE(WaitForRunEnd(window));
        ASSERT_EQ(Open(kind, QStringLiteral("127.0.0.1")), window);
        ASSERT_TRUE(WaitForRunEnd(window));
        EXPECT_EQ(Lines(window).size(), linesAfterTwoRuns) << Lines(window).join(u'\n').toStdString();
    }
}

TEST_F(ProbeRuns, TraceReachesTheTarget)
{
    REQUIRE_LAB();
    struct TCase {
        const char* address;
        bool resolve;
        QStringList hops;
    };
    const std::vector<TCase> cases = {
        {"203.0.113.10",
         false,
         {"1: 192\\.0\\.2\\.1  " + kTime, "2: 198\\.51\\.100\\.2  " + kTime,
          "3: 203\\.0\\.113\\.10  " + kTime}},
        {"203.0.113.11",
         true,
         {"1: 192\\.0\\.2\\.1 \\[router1\\.kelvaro\\.test\\] " + kTime,
          "2: 198\\.51\\.100\\.2 \\[router2\\.kelvaro\\.test\\] " + kTime,
          "3: 203\\.0\\.113\\.11 \\[\\] " + kTime}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.address);
        SetOptions([&](TOptions& o) { o.ResolveHost = c.resolve; });
        TForm3* window = Open(TProbeKind::Trace, c.address);
        ASSERT_TRUE(WaitForRunEnd(window));
        ExpectMatching(Messages(window),
                       c.hops + QStringList{"Trace - " + Escaped(c.address) + " complete\\."});
        EXPECT_EQ(Statistics(window).mid(0, 3), (QStringList{"3", "3", "0"}));
        EXPECT_EQ(LineColor(window, 3), Normal());
    }
}

// A trace to a name arrives when the reply comes from the address the name
// resolved to.
TEST_F(ProbeRuns, TraceToAHostNameArrivesAtItsAddress)
{
    REQUIRE_LAB();
    TForm3* window = Open(TProbeKind::Trace, QStringLiteral("target.kelvaro.test"));
    ASSERT_TRUE(WaitForRunEnd(window));
    ExpectMatching(Messages(window),
                   {"1: 192\\.0\\.2\\.1  " + kTime, "2: 198\\.51\\.100\\.2  " + kTime,
                    "3: 203\\.0\\.113\\.10  " + kTime, "Trace - target\\.kelvaro\\.test complete\\."});
    EXPECT_EQ(Statistics(window).mid(0, 3), (QStringList{"3", "3", "0"}));
}

TEST_F(ProbeRuns, TraceThroughASilentRouterTimesOutThatHopOnly)
{
    REQUIRE_LAB_ROOT();
    TSilentRouter silent;
    TForm3* window = Open(TProbeKind::Trace, QStringLiteral("203.0.113.10"));
    ASSERT_TRUE(WaitForRunEnd(window));
    ExpectMatching(Messages(window),
                   {"1: 192\\.0\\.2\\.1  " + kTime, "Request timed out\\.", "3: 203\\.0\\.113\\.10  " + kTime,
                    "Trace - 203\\.0\\.113\\.10 complete\\."});
    EXPECT_EQ(LineColor(window, 0), Normal());
    EXPECT_EQ(LineColor(window, 1), Error());
    EXPECT_EQ(Statistics(window).mid(0, 3), (QStringList{"3", "2", "1"}));
}

TEST_F(ProbeRuns, TraceGoesOnPastUnreachableToTheHopBeyondTheLimit)
{
    REQUIRE_LAB();
    TForm3* window = OpenWithHopLimit(TProbeKind::Trace, QStringLiteral("203.0.113.70"), 4);
    ASSERT_TRUE(WaitForRunEnd(window));
    const QString unreachable = QStringLiteral("198\\.51\\.100\\.2: Destination host unreachable\\.");
    ExpectMatching(Messages(window),
                   {"1: 192\\.0\\.2\\.1  " + kTime, "2: 198\\.51\\.100\\.2  " + kTime, unreachable,
                    unreachable, unreachable, "Trace - 203\\.0\\.113\\.70 complete\\."});
    EXPECT_EQ(LineColor(window, 2), Error());
}

// The same runs on the unprivileged ICMP socket: this program again, as a
// user without rights, in the lab's client namespace whose ping_group_range
// allows every group.
TEST_F(ProbeRuns, UnprivilegedPathAsAnotherUser)
{
    REQUIRE_LAB_ROOT();
    const QStringList tests = {"ProbeRuns.PingLoopbackFourRepliesThenTheClosingLine",
                               "ProbeRuns.ReplyLinesThroughTwoRoutersWithAndWithoutNames",
                               "ProbeRuns.FailedEchoesAreErrorLinesAndTheRunGoesOn",
                               "ProbeRuns.TraceReachesTheTarget",
                               "ProbeRuns.TraceGoesOnPastUnreachableToTheHopBeyondTheLimit"};
    ExpectPassingAsNobody(tests);
}

// The program opens its ICMP sockets and then no thread of it holds any
// capability: capabilities belong to threads, so the process's own status
// says nothing of the engine's pools or a mail exchange's thread. Started as
// root, and as the user nobody from a copy carrying the raw-socket file
// capability, as the installed program is.
struct TPrivilegeCase {
    const char* name;
    bool asNobody;
};

class ProgramPrivileges : public ::testing::TestWithParam<TPrivilegeCase> {};

TEST_P(ProgramPrivileges, NoThreadHoldsACapabilityOnceTheSocketsAreOpen)
{
    REQUIRE_ROOT();
    QTemporaryDir home;
    QTemporaryDir folder;
    ASSERT_TRUE(home.isValid() && folder.isValid());
    QString program = QStringLiteral(KELVARO_PROGRAM);
    QStringList arguments;
    if (GetParam().asNobody) {
        // A folder nobody may read but not write, as an installed program's.
        for (const QTemporaryDir* dir : {&home, &folder})
            ASSERT_TRUE(QFile::setPermissions(dir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                               QFile::ReadOther | QFile::ExeOther |
                                                               QFile::ReadGroup | QFile::ExeGroup));
        ASSERT_EQ(QProcess::execute(QStringLiteral("chown"), {QStringLiteral("65534:65534"), home.path()}), 0);
        const QString copy = folder.filePath(QStringLiteral("kelvaro"));
        ASSERT_TRUE(QFile::copy(program, copy));
        ASSERT_EQ(QProcess::execute(QStringLiteral("setcap"), {QStringLiteral("cap_net_raw+ep"), copy}), 0)
            << "this file system keeps no file capabilities";
        arguments = {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                     QStringLiteral("--clear-groups"), copy};
        program = QStringLiteral("setpriv");
    }
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ASSERT_TRUE(process.waitForStarted());
    // setpriv executes the program in its own place: the process stays the same.
    const QString proc = QStringLiteral("/proc/%1/").arg(process.processId());
    const auto read = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
    };
    // Every thread's capability sets, "tid CapEff: ..." per line, and the
    // threads' no-new-privileges flags.
    const auto threadSets = [&] {
        QStringList sets;
        for (const QString& task : QDir(proc + QStringLiteral("task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            for (const QString& line : read(proc + QStringLiteral("task/") + task + QStringLiteral("/status")).split(u'\n'))
                if (line.startsWith(QStringLiteral("Cap")) || line.startsWith(QStringLiteral("NoNewPrivs")))
                    sets.append(task + u' ' + line.simplified());
        return sets;
    };
    // An ordinary user cannot shrink the bounding set (that takes
    // CAP_SETPCAP); with no-new-privileges it gives nothing back anyway.
    const auto holding = [&] {
        QStringList held;
        for (const QString& line : threadSets())
            if (!line.endsWith(QStringLiteral(" 0000000000000000")) && !line.contains(QStringLiteral("NoNewPrivs: 1")) &&
                !(GetParam().asNobody && line.contains(QStringLiteral("CapBnd:"))))
                held.append(line);
        return held;
    };
    // The engine's pools run once the main window is up: wait for them, so
    // the threads looked at are those that live with the program.
    const auto threads = [&] { return QDir(proc + QStringLiteral("task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(); };
    EXPECT_TRUE(ProcessUntil([&] { return threads() >= 9 || process.state() != QProcess::Running; }))
        << threads() << " threads";
    ASSERT_EQ(process.state(), QProcess::Running) << process.readAllStandardError().toStdString();
    EXPECT_TRUE(ProcessUntil([&] { return holding().isEmpty() || process.state() != QProcess::Running; }));
    EXPECT_EQ(holding(), QStringList()) << threadSets().join(u'\n').toStdString();
    EXPECT_GE(threadSets().filter(QStringLiteral("NoNewPrivs: 1")).size(), 9);

    // The sockets it opened before: a raw ICMP and a raw ICMPv6 socket among its descriptors.
    QStringList descriptors;
    for (const QString& fd : QDir(proc + QStringLiteral("fd")).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[128] = {};
        const QByteArray link = (proc + QStringLiteral("fd/") + fd).toLocal8Bit();
        if (readlink(link.constData(), target, sizeof target - 1) > 0)
            descriptors.append(QString::fromLatin1(target));
    }
    for (const QString& table : {QStringLiteral("net/raw"), QStringLiteral("net/raw6")}) {
        SCOPED_TRACE(table.toStdString());
        // The inode is the tenth field in both tables.
        bool holdsRaw = false;
        for (const QString& line : read(proc + table).split(u'\n').mid(1))
            if (const QStringList fields = line.simplified().split(u' '); fields.size() > 9)
                holdsRaw = holdsRaw || descriptors.contains(QStringLiteral("socket:[%1]").arg(fields[9]));
        EXPECT_TRUE(holdsRaw) << descriptors.join(u' ').toStdString();
    }
    process.kill();
    process.waitForFinished();
}

INSTANTIATE_TEST_SUITE_P(Users, ProgramPrivileges,
                         ::testing::Values(TPrivilegeCase{"Root", false}, TPrivilegeCase{"NobodyWithFileCapability", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
