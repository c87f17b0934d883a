// The ping and trace-route runs, end to end: probe windows opened as the
// main window's commands do, real echoes through the kernel on loopback and
// through the namespace lab (tests/lab/lab.sh; CTest runs this program in
// the lab's client namespace).
#include "tests/lab/ProbeLab.h"

#include "platform/Thread.h"
#include "probe/TMyThread.h"
#include "settings/TfrmOptions.h"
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
    frmOptions->sePackets->SetValue(1);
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
        frmOptions->cbxResolveHost->setChecked(c.resolve);
        TForm3* window = Open(TProbeKind::Ping, c.address);
        ASSERT_TRUE(WaitForRunEnd(window));
        ExpectMatching(Messages(window), {c.reply, "Ping - " + Escaped(c.address) + " complete\\."});
    }
}

TEST_F(ProbeRuns, FailedEchoesAreErrorLinesAndTheRunGoesOn)
{
    REQUIRE_LAB();
    frmOptions->sePackets->SetValue(2);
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
    frmOptions->sePackets->SetValue(2);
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
    frmOptions->sePackets->SetValue(3);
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
    frmOptions->sePackets->SetValue(2);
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
    frmOptions->sePackets->SetValue(3);
    ping = Open(TProbeKind::Ping, QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(WaitForLines(ping, 1));
    ping->SubWindow()->close();
    ASSERT_TRUE(ProcessUntil([] { return RunningRunCount() == 0; }));
    EXPECT_EQ(sniffer.Read().size(), 1u);
}

TEST_F(ProbeRuns, RunAgainInTheSameWindow)
{
    REQUIRE_ICMP();
    frmOptions->sePackets->SetValue(1);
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
        frmOptions->cbxResolveHost->setChecked(c.resolve);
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

// Started as root, the program opens its ICMP socket and then holds no
// capability at all: the windows never have raw-socket rights.
TEST_F(ProbeRuns, ProgramHoldsNoCapabilityOnceItsSocketIsOpen)
{
    REQUIRE_ROOT();
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(KELVARO_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted());
    const QString proc = QStringLiteral("/proc/%1/").arg(program.processId());
    const auto read = [&](const QString& name) {
        QFile file(proc + name);
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
    };
    const auto capabilities = [&] {
        QStringList sets;
        for (const QString& line : read(QStringLiteral("status")).split(u'\n'))
            if (line.startsWith(QStringLiteral("Cap")))
                sets.append(line.simplified());
        return sets;
    };
    const QStringList none{QStringLiteral("CapInh: 0000000000000000"), QStringLiteral("CapPrm: 0000000000000000"),
                           QStringLiteral("CapEff: 0000000000000000"), QStringLiteral("CapBnd: 0000000000000000"),
                           QStringLiteral("CapAmb: 0000000000000000")};
    EXPECT_TRUE(ProcessUntil([&] { return capabilities() == none || program.state() != QProcess::Running; }))
        << capabilities().join(u'|').toStdString();
    EXPECT_EQ(capabilities(), none);

    // The sockets it opened before: a raw ICMP and a raw ICMPv6 socket among its descriptors.
    QStringList descriptors;
    for (const QString& fd : QDir(proc + QStringLiteral("fd")).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[128] = {};
        const QByteArray link = (proc + QStringLiteral("fd/") + fd).toLocal8Bit();
        if (readlink(link.constData(), target, sizeof target - 1) > 0)
            descriptors.append(QString::fromLatin1(target));
    }
    for (const QString table : {QStringLiteral("net/raw"), QStringLiteral("net/raw6")}) {
        SCOPED_TRACE(table.toStdString());
        // The inode is the tenth field in both tables.
        bool holdsRaw = false;
        for (const QString& line : read(table).split(u'\n').mid(1))
            if (const QStringList fields = line.simplified().split(u' '); fields.size() > 9)
                holdsRaw = holdsRaw || descriptors.contains(QStringLiteral("socket:[%1]").arg(fields[9]));
        EXPECT_TRUE(holdsRaw) << descriptors.join(u' ').toStdString();
    }
    program.kill();
    program.waitForFinished();
}

} // namespace
