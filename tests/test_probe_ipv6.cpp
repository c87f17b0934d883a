// The ping, trace-route and monitor runs over IPv6, end to end: probe windows
// opened as the main window's commands do, real ICMPv6 echoes through the
// namespace lab (tests/lab/lab.sh; CTest runs this program in the lab's
// client namespace), on the raw socket as root and on the unprivileged one
// as the user nobody.
#include "tests/lab/ProbeLab.h"

#include "probe/PingThread.h"
#include "probe/RunMessages.h"
#include "probe/TMyThread.h"
#include "windows/TForm3.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <vector>

using namespace kelvaro;
using namespace kelvaro::test;

namespace {

class ProbeIpv6 : public TProbeLabTest {};

const QString kTime = QStringLiteral("time=\\d+ms");

TEST_F(ProbeIpv6, ReplyLinesWithAndWithoutNames)
{
    REQUIRE_LAB();
    SetOptions([&](TOptions& o) { o.Packets = 2; });
    struct TCase {
        const char* address;
        bool resolve;
        QString reply;
    };
    // 1024 bytes of ICMPv6 and the 40-byte IPv6 header; two routers on the way.
    const QString tail = QStringLiteral("bytes=1064 %1 TTL=%2").arg(kTime).arg(DefaultHopLimit() - 2);
    const std::vector<TCase> cases = {
        {"2001:db8:3::10", false, "Reply from 2001:db8:3::10  " + tail},
        {"2001:db8:3::10", true, "Reply from 2001:db8:3::10 \\[target6\\.kelvaro\\.test\\] " + tail},
        {"2001:db8:3::11", true, "Reply from 2001:db8:3::11 \\[\\] " + tail},
        {"target6.kelvaro.test", false, "Reply from 2001:db8:3::10  " + tail},
        {"dual.kelvaro.test", false, "Reply from 2001:db8:3::10  " + tail},
        {"fe80::1%c0", true,
         QStringLiteral("Reply from fe80::1%c0 \\[\\] bytes=1064 %1 TTL=%2")
             .arg(kTime)
             .arg(DefaultHopLimit())},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.address);
        SetOptions([&](TOptions& o) { o.ResolveHost = c.resolve; });
        TForm3* window = Open(TProbeKind::Ping, c.address);
        ASSERT_TRUE(WaitForRunEnd(window));
        ExpectMatching(Messages(window), {c.reply, c.reply, "Ping - " + Escaped(c.address) + " complete\\."});
        EXPECT_EQ(LineColor(window, 0), Normal());
        EXPECT_EQ(Statistics(window).mid(0, 3), (QStringList{"2", "2", "0"}));
    }
}

TEST_F(ProbeIpv6, FailedEchoesNameWhatCameBack)
{
    REQUIRE_LAB();
    SetOptions([&](TOptions& o) { o.Packets = 2; });
    struct TCase {
        const char* address;
        int hopLimit;
        QString failure;
    };
    const std::vector<TCase> cases = {
        {"2001:db8:5::1", 128, "Request timed out."},
        {"2001:db8:4::1", 128, "2001:db8:2::2: Destination unreachable: No route to destination."},
        {"2001:db8:6::1", 128,
         "2001:db8:2::2: Destination unreachable: Communication administratively prohibited."},
        {"2001:db8:8::1", 128, "2001:db8:2::2: Destination unreachable: Address unreachable."},
        {"2001:db8:9::1", 128, "2001:db8:2::2: Destination unreachable: Port unreachable."},
        {"2001:db8:3::10", 2, "Hop 2 2001:db8:2::2: TTL expired."},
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
        EXPECT_EQ(LineColor(window, 2), Normal());
        EXPECT_EQ(Statistics(window).mid(0, 3), (QStringList{"2", "0", "2"}));
    }
}

// The trace ends where the reply comes from the target's address, however
// the address was written or whichever name led to it.
TEST_F(ProbeIpv6, TraceReachesTheTarget)
{
    REQUIRE_LAB();
    struct TCase {
        const char* address;
        bool resolve;
        QStringList hops;
    };
    const QStringList plain = {"1: 2001:db8:1::1  " + kTime, "2: 2001:db8:2::2  " + kTime,
                               "3: 2001:db8:3::10  " + kTime};
    const std::vector<TCase> cases = {
        {"2001:db8:3::10", false, plain},
        {"2001:DB8:3:0:0::10", false, plain},
        {"target6.kelvaro.test", false, plain},
        {"2001:db8:3::10",
         true,
         {"1: 2001:db8:1::1 \\[router1-6\\.kelvaro\\.test\\] " + kTime,
          "2: 2001:db8:2::2 \\[router2-6\\.kelvaro\\.test\\] " + kTime,
          "3: 2001:db8:3::10 \\[target6\\.kelvaro\\.test\\] " + kTime}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.address);
        SetOptions([&](TOptions& o) { o.ResolveHost = c.resolve; });
        TForm3* window = Open(TProbeKind::Trace, c.address);
        ASSERT_TRUE(WaitForRunEnd(window));
        ExpectMatching(Messages(window),
                       c.hops + QStringList{"Trace - " + Escaped(c.address) + " complete\\."});
        EXPECT_EQ(Statistics(window).mid(0, 3), (QStringList{"3", "3", "0"}));
        // A second trace in the same window would follow the first one's lines.
        CloseAll();
    }
}

// A "prohibit" route refuses at its router's route lookup, before the hop
// limit is looked at; a firewall reject refuses only what the router
// forwards, so the hop before it still answers with time exceeded.
TEST_F(ProbeIpv6, TraceGoesOnPastUnreachableToTheHopBeyondTheLimit)
{
    REQUIRE_LAB();
    const QString prohibited = QStringLiteral(
        "2001:db8:2::2: Destination unreachable: Communication administratively prohibited\\.");
    const QString address = QStringLiteral("2001:db8:2::2: Destination unreachable: Address unreachable\\.");
    struct TCase {
        const char* address;
        QStringList lines;
    };
    const std::vector<TCase> cases = {
        {"2001:db8:6::1", {"1: 2001:db8:1::1  " + kTime, prohibited, prohibited, prohibited}},
        {"2001:db8:8::1", {"1: 2001:db8:1::1  " + kTime, "2: 2001:db8:2::2  " + kTime, address, address}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.address);
        TForm3* window = OpenWithHopLimit(TProbeKind::Trace, c.address, 3);
        ASSERT_TRUE(WaitForRunEnd(window));
        ExpectMatching(Messages(window),
                       c.lines + QStringList{"Trace - " + Escaped(c.address) + " complete\\."});
        EXPECT_EQ(LineColor(window, 3), Error());
        CloseAll();
    }
}

TEST_F(ProbeIpv6, MonitorAnswersAndFailures)
{
    REQUIRE_LAB();
    TForm3* answering = Open(TProbeKind::Monitor, QStringLiteral("2001:db8:3::10"));
    TForm3* refused = Open(TProbeKind::Monitor, QStringLiteral("2001:db8:4::1"));
    ASSERT_TRUE(WaitForLines(answering, 2));
    ASSERT_TRUE(WaitForLines(refused, 2));
    const QString reply = QStringLiteral("Reply from 2001:db8:3::10  bytes=1064 %1 TTL=%2")
                              .arg(kTime)
                              .arg(DefaultHopLimit() - 2);
    ExpectMatching(Messages(answering).mid(0, 2), {reply, reply});
    const QString noRoute =
        QStringLiteral("2001:db8:2::2: Destination unreachable: No route to destination.");
    EXPECT_EQ(Messages(refused).mid(0, 2), (QStringList{noRoute, noRoute}));
    EXPECT_EQ(LineColor(refused, 0), Error());
    CloseAll();
}

// No lab path sends back a packet too big for the runs' 1024-byte echo
// (1064 bytes fit IPv6's least MTU, 1280); the line for one, from a record
// such as the engine returns for a larger echo.
TEST(ProbeIpv6Lines, PacketTooBigAndUnreachableCodes)
{
    TPingThread worker(TRunOrder{});
    TReplyStatus reply;
    reply.FromIpAddress = QStringLiteral("2001:db8:2::2");
    reply.BytesReceived = 1280;
    reply.ReplyStatusType = TReplyStatusTypes::rsErrorPacketTooBig;
    reply.Mtu = 1280;
    SetEchoMessage(worker, reply, 128, QString());
    EXPECT_EQ(worker.Message, QStringLiteral("Packet too big from 2001:db8:2::2: MTU 1280."));
    EXPECT_TRUE(worker.Failed);

    reply.ReplyStatusType = TReplyStatusTypes::rsErrorUnreachable;
    const struct {
        const char* from;
        uint8_t code;
        const char* line;
    } table[] = {
        {"2001:db8:2::2", 5,
         "2001:db8:2::2: Destination unreachable: Source address failed ingress/egress policy."},
        {"2001:db8:2::2", 6, "2001:db8:2::2: Destination unreachable: Reject route to destination."},
        {"2001:db8:2::2", 9, "2001:db8:2::2: Destination unreachable: Unreachable, code 9."},
        {"198.51.100.2", 3,
         "198.51.100.2: Destination host unreachable."}, // IPv4's one line, whatever the code
    };
    for (const auto& row : table) {
        reply.FromIpAddress = QString::fromLatin1(row.from);
        reply.MsgCode = row.code;
        SetEchoMessage(worker, reply, 128, QString());
        EXPECT_EQ(worker.Message, QString::fromLatin1(row.line));
    }
}

TEST(RunMessages, FormatFillsEachFieldInTurn)
{
    struct {
        const char* format;
        QStringList args;
        const char* expected;
    } const cases[] = {
        {"Reply from %s%s: bytes=%d time=%dms TTL=%d", {"192.0.2.9", " [h]", "32", "4", "64"},
         "Reply from 192.0.2.9 [h]: bytes=32 time=4ms TTL=64"},
        {"%s complete.", {"Ping 192.0.2.9"}, "Ping 192.0.2.9 complete."},
        {"no fields", {}, "no fields"},
        {"100% and %x stay; %S fills", {"this"}, "100% and %x stay; this fills"},
        {"ends in %", {}, "ends in %"},
        {"%d%d", {"1"}, "1"},
        {"\xc3\xa9t\xc3\xa9 %s", {"\xe2\x9c\x93"}, "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FillFormat(c.format, c.args), QString::fromUtf8(c.expected)) << c.format;
}

TEST(ProbeIpv6Lines, ReverseLookupOfBothFamilies)
{
    REQUIRE_LAB();
    EXPECT_EQ(TMyThread::ReverseLookup(QStringLiteral("2001:db8:3::10")),
              QStringLiteral("target6.kelvaro.test"));
    EXPECT_EQ(TMyThread::ReverseLookup(QStringLiteral("2001:DB8:2:0::2")),
              QStringLiteral("router2-6.kelvaro.test"));
    EXPECT_EQ(TMyThread::ReverseLookup(QStringLiteral("203.0.113.10")),
              QStringLiteral("target.kelvaro.test"));
    for (const char* address : {"2001:db8:3::11", "2001:db8::zz", "fe80::1%nosuchlink"})
        EXPECT_TRUE(TMyThread::ReverseLookup(QString::fromLatin1(address)).isEmpty()) << address;
}

// The same runs on the unprivileged ICMPv6 socket, as a user without rights.
TEST_F(ProbeIpv6, UnprivilegedPathAsAnotherUser)
{
    REQUIRE_LAB_ROOT();
    const QStringList tests = {"ProbeIpv6.ReplyLinesWithAndWithoutNames",
                               "ProbeIpv6.FailedEchoesNameWhatCameBack", "ProbeIpv6.TraceReachesTheTarget",
                               "ProbeIpv6.TraceGoesOnPastUnreachableToTheHopBeyondTheLimit",
                               "ProbeIpv6.MonitorAnswersAndFailures"};
    ExpectPassingAsNobody(tests);
}

// The Ping tab's address family, as a window's run takes it from the options.
TEST_F(ProbeIpv6, AddressFamilyOptionPicksTheAddressOfAName)
{
    REQUIRE_LAB();
    SetOptions([&](TOptions& o) { o.Packets = 1; });
    const struct {
        int family; // the box's entry: Automatic, IPv4 only, IPv6 only
        const char* address;
        const char* firstLineStart;
    } cases[] = {
        {0, "dual.kelvaro.test", "Reply from 2001:db8:3::10 "},
        {1, "dual.kelvaro.test", "Reply from 203.0.113.10 "},
        {2, "dual.kelvaro.test", "Reply from 2001:db8:3::10 "},
        {1, "target6.kelvaro.test", "Cannot resolve \"target6.kelvaro.test\": it has no IPv4 address."},
        {2, "target.kelvaro.test", "Cannot resolve \"target.kelvaro.test\": it has no IPv6 address."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " family " + std::to_string(c.family));
        SetOptions([&](TOptions& o) { o.AddressFamily = c.family; });
        TForm3* window = Open(TProbeKind::Ping, QString::fromLatin1(c.address));
        ASSERT_TRUE(WaitForRunEnd(window));
        const QStringList messages = Messages(window);
        ASSERT_FALSE(messages.isEmpty());
        EXPECT_TRUE(messages[0].startsWith(QString::fromLatin1(c.firstLineStart))) << messages[0].toStdString();
    }
}

} // namespace
