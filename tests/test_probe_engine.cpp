// The probe engine: one pair of sockets and one loop for every echo. Real
// echoes on loopback and through the namespace lab (tests/lab/lab.sh; CTest
// runs this program in its client namespace), on the raw socket as root and
// on the unprivileged socket as the user nobody.
#include "platform/Error.h"
#include "platform/Icmp6Packet.h"
#include "platform/IcmpPacket.h"
#include "probe/engine/ProbeEngine.h"
#include "tests/lab/LabGates.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QString>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace kelvaro {
namespace {

using namespace std::chrono_literals;
using enum TReplyStatusTypes;
using TBytes = std::vector<uint8_t>;
using test::DefaultTtl;
using test::IsRoot;

constexpr auto kGenerous = 60s; // upper bound for waiting on a condition, never a measure

// An address literal of either family, "%zone" included.
TIpAddress Address(const std::string& text)
{
    const std::optional<TIpAddress> address = TIpAddress::FromText(text);
    if (!address)
        throw std::runtime_error("not an address: " + text);
    return *address;
}

TEchoOrder Order(const char* target, int ttl = 64, int timeoutMs = 3000, uint16_t sequence = 1,
                 std::string text = "4242")
{
    return {Address(target), ttl, std::move(text), sequence, timeoutMs};
}

// Runs one coroutine on the engine's loop and waits for its result here.
template <typename T> T OnLoop(TProbeEngine& engine, asio::awaitable<T> work)
{
    std::future<T> result = asio::co_spawn(engine.Context(), std::move(work), asio::use_future);
    if (result.wait_for(kGenerous) != std::future_status::ready)
        throw std::runtime_error("the loop did not finish the work");
    return result.get();
}

TReplyStatus EchoOnce(TProbeEngine& engine, TEchoOrder order)
{
    return OnLoop(engine, engine.Echo(std::move(order)));
}

// The echo's error as text, caught on the loop: an exception handed across
// threads through a future shows up as a false race under ThreadSanitizer
// (libstdc++'s reference count of exception_ptr is not instrumented).
asio::awaitable<std::pair<std::optional<TReplyStatus>, std::string>> TryEcho(TProbeEngine& engine,
                                                                             TEchoOrder order)
{
    try {
        co_return std::make_pair(std::optional(co_await engine.Echo(std::move(order))), std::string());
    } catch (const EError& e) {
        co_return std::make_pair(std::optional<TReplyStatus>(), std::string(e.what()));
    }
}

TProbeEngine::TSocketKind ExpectedKind()
{
    return IsRoot() ? TProbeEngine::TSocketKind::Raw : TProbeEngine::TSocketKind::Datagram;
}

template <typename F> bool WaitFor(F done, std::chrono::milliseconds bound = kGenerous)
{
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    return done();
}

// A child process started with posix_spawn (a fork beside running threads
// blinds ThreadSanitizer), its output read by lines; killed when it goes.
class TChild {
public:
    TChild(const std::vector<std::string>& command, const std::string& extraEnvironment = {})
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<char*> argv;
        for (const std::string& word : command)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e)
            envp.push_back(*e);
        if (!extraEnvironment.empty())
            envp.push_back(const_cast<char*>(extraEnvironment.c_str()));
        envp.push_back(nullptr);
        const int status = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        output_ = out[0];
        if (status != 0)
            pid_ = -1;
    }
    ~TChild()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        close(output_);
    }
    pid_t Pid() const { return pid_; }
    // Output up to and with a line equal to `line`; false if it did not come.
    bool ReadUntil(const std::string& line, std::chrono::milliseconds bound = kGenerous)
    {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            if (("\n" + all_).find("\n" + line + "\n") != std::string::npos)
                return true;
            if (!ReadSome(50))
                return ("\n" + all_).find("\n" + line + "\n") != std::string::npos;
        }
        return false;
    }
    // Exit code once it ends (all output read); -1 if it did not end normally.
    int Wait(std::chrono::milliseconds bound = std::chrono::milliseconds(240000))
    {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (ReadSome(50) && std::chrono::steady_clock::now() < until)
            ;
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& Output() const { return all_; }

private:
    // False at the end of the output.
    bool ReadSome(int milliseconds)
    {
        pollfd entry{output_, POLLIN, 0};
        if (poll(&entry, 1, milliseconds) <= 0)
            return true;
        char buffer[4096];
        const ssize_t n = read(output_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        all_.append(buffer, n);
        return true;
    }
    pid_t pid_ = -1;
    int output_ = -1;
    std::string all_;
};

std::string Self()
{
    return QCoreApplication::applicationFilePath().toStdString();
}

bool ChildMode(const char* mode)
{
    return qEnvironmentVariable("KV_ENGINE_CHILD") == mode;
}

std::string LabNamespace(const char* which)
{
    return "kv-" + qEnvironmentVariable("KV_LAB").toStdString() + "-" + which;
}

int RunInNamespace(const char* which, const std::vector<std::string>& command)
{
    std::vector<std::string> full = {"ip", "netns", "exec", LabNamespace(which)};
    full.insert(full.end(), command.begin(), command.end());
    return TChild(full).Wait();
}

// ---------------------------------------------------------------------------
// The shared socket's filter and the tags that find the waiting echo

TBytes IpDatagram(uint32_t source, uint32_t destination, const TBytes& payload, int optionWords = 0,
                  uint8_t protocol = IPPROTO_ICMP)
{
    const std::size_t headerLength = 20 + 4 * optionWords;
    TBytes datagram(headerLength + payload.size(), 0);
    datagram[0] = static_cast<uint8_t>(0x40 | (headerLength / 4));
    datagram[8] = 64;
    datagram[9] = protocol;
    std::memcpy(&datagram[12], &source, 4);
    std::memcpy(&datagram[16], &destination, 4);
    std::fill(datagram.begin() + 20, datagram.begin() + headerLength, 1); // NOP options
    std::copy(payload.begin(), payload.end(), datagram.begin() + headerLength);
    return datagram;
}

TBytes Icmp(uint8_t type, const TBytes& rest)
{
    TBytes message{type, 0, 0, 0, 0, 0, 0, 0};
    message.insert(message.end(), rest.begin(), rest.end());
    const uint16_t sum = InternetChecksum(message);
    message[2] = static_cast<uint8_t>(sum >> 8);
    message[3] = static_cast<uint8_t>(sum);
    return message;
}

TBytes EchoReply(const TEchoKey& key)
{
    TBytes reply = BuildEchoRequest(key);
    reply[0] = 0;
    reply[2] = reply[3] = 0;
    const uint16_t sum = InternetChecksum(reply);
    reply[2] = static_cast<uint8_t>(sum >> 8);
    reply[3] = static_cast<uint8_t>(sum);
    return reply;
}

bool KernelFilterAccepts(const TBytes& packet, uint16_t identifier)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0)
        throw std::runtime_error("socketpair");
    const std::vector<sock_filter> program = BuildIdentifierFilter(identifier);
    const sock_fprog filter{static_cast<unsigned short>(program.size()),
                            const_cast<sock_filter*>(program.data())};
    if (setsockopt(pair[1], SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0)
        throw std::runtime_error("SO_ATTACH_FILTER refused the program");
    const uint8_t empty = 0;
    send(pair[0], packet.empty() ? &empty : packet.data(), packet.size(), 0);
    TBytes received(70000);
    const ssize_t n = recv(pair[1], received.data(), received.size(), MSG_DONTWAIT);
    close(pair[0]);
    close(pair[1]);
    return n >= 0;
}

// Pauses end on a shared beat: never before they are over, at most one beat
// late, and runs whose pauses are due within one beat wake together.
TEST(EnginePause, EndsOnASharedBeatNeverEarly)
{
    using TClock = asio::steady_timer::clock_type;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 random(seed);
    struct TCase {
        std::chrono::milliseconds length;
        std::chrono::nanoseconds beat;
    };
    const TCase cases[] = {{1000ms, 16ms}, {3600s, 16ms}, {500ms, 10ms}, {40ms, 800us}, {1ms, 20us}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length.count() << " ms");
        for (int i = 0; i < 200; ++i) {
            const TClock::time_point now{std::chrono::nanoseconds(random() % (uint64_t(1) << 50))};
            const TClock::time_point end = PauseEnd(now, c.length);
            EXPECT_GE(end, now + c.length);
            EXPECT_LT(end - (now + c.length), c.beat);
            EXPECT_EQ(end.time_since_epoch() % c.beat, std::chrono::nanoseconds::zero());
        }
    }
    // A second's pauses begun over 4 ms, all within one beat, end together at most twice.
    const TClock::time_point first{std::chrono::nanoseconds(random() % (uint64_t(1) << 50))};
    std::set<TClock::time_point> ends;
    for (int i = 0; i < 40; ++i)
        ends.insert(PauseEnd(first + i * 100us, 1000ms));
    EXPECT_LE(ends.size(), 2u);
    EXPECT_EQ(PauseEnd(first, 0ms), first);
}

TEST(EngineFilter, IdentifierFilterAndTags)
{
    const uint32_t client = inet_addr("192.0.2.2"), target = inet_addr("203.0.113.10");
    const TEchoKey ours{0x1234, 7, 0xa1b2c3d4, "run"};
    const TEchoKey otherId{0x1235, 7, 0xa1b2c3d4, "run"};
    const TBytes request = BuildEchoRequest(ours);
    auto sent = [&](const TBytes& icmp, int options = 0) {
        return IpDatagram(client, target, icmp, options);
    };
    auto error = [&](uint8_t type, const TBytes& quoted, std::size_t length) {
        return IpDatagram(target, client, Icmp(type, TBytes(quoted.begin(), quoted.begin() + length)));
    };
    const struct {
        const char* name;
        TBytes packet;
        bool accepted;
        bool tagged;
        bool hasTick;
    } table[] = {
        {"echo reply", IpDatagram(target, client, EchoReply(ours)), true, true, true},
        {"echo reply, outer IP options", IpDatagram(target, client, EchoReply(ours), 2), true, true, true},
        {"echo reply, other identifier", IpDatagram(target, client, EchoReply(otherId)), false, true, true},
        {"our own request on loopback", sent(request), false, false, false},
        {"time exceeded, Linux quote", error(11, sent(request), 548), true, true, true},
        {"unreachable, quote with IP options", error(3, sent(request, 1), 548), true, true, true},
        {"time exceeded, RFC 792 minimum quote", error(11, sent(request), 28), true, true, false},
        {"time exceeded, quote ends inside the identifier", error(11, sent(request), 25), false, false,
         false},
        {"time exceeded quoting another identifier", error(11, sent(BuildEchoRequest(otherId)), 548), false,
         true, true},
        {"time exceeded quoting UDP", error(11, IpDatagram(client, target, request, 0, IPPROTO_UDP), 548),
         false, false, false},
        {"time exceeded quoting an echo reply", error(11, sent(EchoReply(ours)), 548), false, false, false},
        {"empty", TBytes{}, false, false, false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(KernelFilterAccepts(row.packet, ours.identifier), row.accepted);
        TEchoTag tag;
        ASSERT_EQ(PeekRawEchoTag(row.packet, tag), row.tagged);
        if (row.tagged) {
            EXPECT_EQ(tag.sequence, 7);
            EXPECT_EQ(tag.hasTick, row.hasTick);
            if (row.hasTick) {
                EXPECT_EQ(tag.tick, 0xa1b2c3d4u);
            }
        }
    }
    TEchoTag tag;
    EXPECT_TRUE(PeekDatagramEchoTag(EchoReply(ours), tag));
    EXPECT_EQ(tag.tick, 0xa1b2c3d4u);
    EXPECT_FALSE(PeekDatagramEchoTag(request, tag)) << "an echo request is never an answer";
    EXPECT_TRUE(PeekQuotedEchoTag(TBytes(request.begin(), request.begin() + 8), tag));
    EXPECT_FALSE(tag.hasTick);
    EXPECT_FALSE(PeekQuotedEchoTag(EchoReply(ours), tag));
}

// ICMPv6 messages as both ICMPv6 sockets show them (no IPv6 header): which
// echo they are about, and the unprivileged socket's queued errors.
TEST(EngineFilter, Ipv6TagsAndQueuedErrors)
{
    const TEchoKey ours{0x1234, 7, 0xa1b2c3d4, "run"};
    const TBytes request = BuildEcho6Request(ours);
    auto reply = [](const TEchoKey& key) {
        TBytes message = BuildEcho6Request(key);
        message[0] = ICMP6_ECHO_REPLY;
        return message;
    };
    // An error quoting an IPv6 header with this next header, then the bytes.
    auto error = [](uint8_t type, const TBytes& quoted, std::size_t length,
                    uint8_t nextHeader = IPPROTO_ICMPV6) {
        TBytes message{type, 0, 0, 0, 0, 0, 0x05, 0x00};
        TBytes header(40, 0);
        header[0] = 0x60;
        header[6] = nextHeader;
        message.insert(message.end(), header.begin(), header.end());
        message.insert(message.end(), quoted.begin(), quoted.begin() + std::min(length, quoted.size()));
        return message;
    };
    const struct {
        const char* name;
        TBytes message;
        bool tagged;
        bool hasTick;
    } table[] = {
        {"echo reply", reply(ours), true, true},
        {"our own request on loopback", request, false, false},
        {"time exceeded, whole quote", error(ICMP6_TIME_EXCEEDED, request, 1024), true, true},
        {"packet too big, quote ends before the tick", error(ICMP6_PACKET_TOO_BIG, request, 8), true, false},
        {"unreachable, quote ends inside the sequence", error(ICMP6_DST_UNREACH, request, 7), false, false},
        {"unreachable quoting UDP", error(ICMP6_DST_UNREACH, request, 1024, IPPROTO_UDP), false, false},
        {"time exceeded quoting an echo reply", error(ICMP6_TIME_EXCEEDED, reply(ours), 1024), false, false},
        {"neighbour solicitation", TBytes{135, 0, 0, 0, 0, 0, 0, 0}, false, false},
        {"empty", TBytes{}, false, false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        TEchoTag tag;
        ASSERT_EQ(Peek6EchoTag(row.message, tag), row.tagged);
        if (row.tagged) {
            EXPECT_EQ(tag.identifier, 0x1234);
            EXPECT_EQ(tag.sequence, 7);
            EXPECT_EQ(tag.hasTick, row.hasTick);
            if (row.hasTick) {
                EXPECT_EQ(tag.tick, 0xa1b2c3d4u);
            }
        }
    }
    TEchoTag tag;
    EXPECT_TRUE(Peek6QuotedEchoTag(request, tag));
    EXPECT_FALSE(Peek6QuotedEchoTag(reply(ours), tag));

    // The error queue gives type, code and information word beside the quote.
    const TIcmp6Verdict tooBig = Decode6QueuedError(ICMP6_PACKET_TOO_BIG, 0, 1280, request, ours);
    EXPECT_TRUE(tooBig.ours);
    EXPECT_EQ(tooBig.mtu, 1280u);
    EXPECT_EQ(tooBig.bytes, 40 + 8 + 40 + 1024);
    const TIcmp6Verdict refused = Decode6QueuedError(ICMP6_DST_UNREACH, 1, 0, request, ours);
    EXPECT_TRUE(refused.ours);
    EXPECT_EQ(refused.kind, rsErrorUnreachable);
    EXPECT_EQ(refused.mtu, 0u) << "only packet too big carries an MTU";
    TEchoKey otherTick = ours;
    otherTick.tick += 1;
    EXPECT_FALSE(Decode6QueuedError(ICMP6_TIME_EXCEEDED, 0, 0, request, otherTick).ours)
        << "an earlier echo's error";
    EXPECT_FALSE(Decode6QueuedError(ICMP6_ECHO_REPLY, 0, 0, request, ours).ours);
    EXPECT_FALSE(Decode6QueuedError(ICMP6_TIME_EXCEEDED, 0, 0, reply(ours), ours).ours);
}

// ---------------------------------------------------------------------------
// Real echoes

void ExpectEchoReply(const TReplyStatus& status, const char* from, int ttl)
{
    EXPECT_EQ(status.ReplyStatusType, rsEcho);
    EXPECT_EQ(status.FromIpAddress, from);
    EXPECT_EQ(status.BytesReceived, 1044);
    EXPECT_EQ(status.TimeToLive, ttl);
    EXPECT_EQ(status.MsgType, 0);
}

TEST(EngineLoopback, EchoResolveAndErrors)
{
    REQUIRE_ICMP();
    TProbeEngine engine;
    EXPECT_EQ(engine.SocketKind(), ExpectedKind());
    const TIpAddress resolved = OnLoop(engine, engine.Resolve("localhost", TAddressFamily::IPv4Only));
    EXPECT_TRUE(resolved == Address("127.0.0.1"));
    TEchoOrder order = Order("127.0.0.1", 64, 3000, 9);
    order.target = resolved;
    const TReplyStatus status = EchoOnce(engine, order);
    ExpectEchoReply(status, "127.0.0.1", DefaultTtl());
    EXPECT_EQ(status.SequenceId, 9);
    EXPECT_LT(status.MsRoundTripTime, 1000u);
    const TEngineCounters counters = engine.Counters();
    EXPECT_EQ(counters.echoesSent, 1u);
    EXPECT_EQ(counters.packetsMatched, 1u);

    for (const std::string& host :
         {std::string(""), std::string("  "), std::string("::1"), std::string("127.0.0.1\0evil", 14)}) {
        SCOPED_TRACE(host);
        EXPECT_THROW(OnLoop(engine, engine.Resolve(host, TAddressFamily::IPv4Only)), EError);
    }
    for (const int ttl : {0, -1, 256}) {
        SCOPED_TRACE(ttl);
        EXPECT_THROW(EchoOnce(engine, Order("127.0.0.1", ttl)), EError);
    }
    EXPECT_EQ(EchoOnce(engine, Order("127.0.0.1")).ReplyStatusType, rsEcho)
        << "an error leaves the engine working";
}

// What one echo of a table is to come back with; from "0.0.0.0" for none.
struct TExpectedAnswer {
    const char* target;
    int ttl;
    TReplyStatusTypes kind;
    const char* from;
    int bytes;
    int replyTtl; // or hop limit
    uint8_t type;
    uint8_t code;
};

// Sends every echo of the table at once on the engine, sequence 5 and a
// 1500 ms time-out each, and checks each answer against its row.
void ExpectAnswersAtOnce(TProbeEngine& engine, std::span<const TExpectedAnswer> table)
{
    std::vector<std::future<TReplyStatus>> results;
    for (const auto& row : table)
        results.push_back(asio::co_spawn(engine.Context(), engine.Echo(Order(row.target, row.ttl, 1500, 5)),
                                         asio::use_future));
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& row = table[i];
        SCOPED_TRACE(std::string(row.target) + " ttl " + std::to_string(row.ttl));
        ASSERT_EQ(results[i].wait_for(kGenerous), std::future_status::ready);
        const TReplyStatus status = results[i].get();
        EXPECT_EQ(status.ReplyStatusType, row.kind);
        EXPECT_EQ(status.FromIpAddress, row.from);
        EXPECT_EQ(status.BytesReceived, row.bytes);
        EXPECT_EQ(status.TimeToLive, row.replyTtl);
        EXPECT_EQ(status.MsgType, row.type);
        EXPECT_EQ(status.MsgCode, row.code);
        EXPECT_EQ(status.Mtu, 0u);
        EXPECT_EQ(status.SequenceId, 5);
        if (row.kind == rsTimeOut)
            EXPECT_GE(status.MsRoundTripTime, 1500u) << "the time waited";
        else
            EXPECT_TRUE(status.From == Address(row.from));
    }
    EXPECT_EQ(engine.PendingEchoes(), 0u);
}

// Every kind of answer at once, each echo with its own TTL on the one socket.
TEST(EngineLab, RepliesErrorsAndSilenceAtOnce)
{
    REQUIRE_LAB();
    const TExpectedAnswer table[] = {
        {"203.0.113.10", 64, rsEcho, "203.0.113.10", 1044, DefaultTtl() - 2, 0, 0},
        {"203.0.113.10", 1, rsErrorTTLExceeded, "192.0.2.1", 576, DefaultTtl(), 11, 0},
        {"203.0.113.10", 2, rsErrorTTLExceeded, "198.51.100.2", 576, DefaultTtl() - 1, 11, 0},
        {"203.0.113.70", 64, rsErrorUnreachable, "198.51.100.2", 576, DefaultTtl() - 1, 3, 1},
        {"203.0.113.200", 64, rsTimeOut, "0.0.0.0", 0, 0, 0, 0},
    };
    TProbeEngine engine;
    ExpectAnswersAtOnce(engine, table);
}

// Runs keep one sequence number each: only the tick tells their echoes
// apart, and each reply must come from the order's own target.
TEST(EngineLab, TwoHundredEchoesInFlightEachGetsItsOwnReply)
{
    REQUIRE_LAB();
    const char* targets[] = {"127.0.0.1",    "127.0.0.2",    "192.0.2.1",
                             "198.51.100.2", "203.0.113.10", "203.0.113.11"};
    TProbeEngine engine;
    std::vector<std::future<TReplyStatus>> results;
    for (int i = 0; i < 200; ++i) {
        const int run = i % 6;
        results.push_back(
            asio::co_spawn(engine.Context(),
                           engine.Echo(Order(targets[run], 64, 20000, static_cast<uint16_t>(100 + run),
                                             "run " + std::to_string(i))),
                           asio::use_future));
    }
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(results[i].wait_for(kGenerous), std::future_status::ready);
        const TReplyStatus status = results[i].get();
        EXPECT_EQ(status.ReplyStatusType, rsEcho);
        EXPECT_EQ(status.FromIpAddress, targets[i % 6]);
        EXPECT_EQ(status.SequenceId, 100 + i % 6);
        EXPECT_EQ(status.BytesReceived, 1044);
    }
    const TEngineCounters counters = engine.Counters();
    EXPECT_EQ(counters.echoesSent, 200u);
    EXPECT_EQ(counters.packetsMatched, 200u);
    EXPECT_EQ(engine.PendingEchoes(), 0u);
}

// The target answers 600 ms late: the answer to an echo that timed out
// arrives while the next echo with the same sequence number waits.
TEST(EngineLab, LateReplyIsNotTakenByTheNextEcho)
{
    REQUIRE_LAB();
    REQUIRE_ROOT();
    const std::string responder = QFileInfo(QStringLiteral(__FILE__))
                                      .absoluteDir()
                                      .filePath("../bench/delay_responder.py")
                                      .toStdString();
    ASSERT_EQ(RunInNamespace("t", {"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"}), 0);
    struct TAnswerAgain {
        ~TAnswerAgain() { RunInNamespace("t", {"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=0"}); }
    } answerAgain;
    TChild delayed({"ip", "netns", "exec", LabNamespace("t"), "/usr/bin/python3", responder, "600"});
    ASSERT_TRUE(delayed.ReadUntil("READY")) << delayed.Output();

    TProbeEngine engine;
    const TReplyStatus first = EchoOnce(engine, Order("203.0.113.10", 64, 200, 7));
    ASSERT_EQ(first.ReplyStatusType, rsTimeOut);
    const TReplyStatus second = EchoOnce(engine, Order("203.0.113.10", 64, 5000, 7));
    EXPECT_EQ(second.ReplyStatusType, rsEcho);
    EXPECT_GE(second.MsRoundTripTime, 600u) << "the late answer to the first echo was taken";
    EXPECT_GE(engine.Counters().packetsDropped, 1u) << "the late answer never reached the engine";
}

// Runs iputils ping (the command's start given) with the engine's identifier
// against both targets while the engine echoes to them with the same
// sequence numbers: each of the engine's 400 echoes takes only its own reply.
void ExpectForeignRepliesLeftAlone(TProbeEngine& engine, const std::vector<std::string>& ping,
                                   const std::string& identifier, const std::array<const char*, 2>& targets)
{
    std::vector<std::unique_ptr<TChild>> pings;
    for (const char* target : targets) {
        std::vector<std::string> command = ping;
        command.insert(command.end(), {"-q", "-n", "-e", identifier, "-i", "0.002", "-c", "400", "-s", "1016", target});
        pings.push_back(std::make_unique<TChild>(command));
    }
    int answered = 0;
    for (int round = 0; round < 40; ++round) {
        std::vector<std::future<TReplyStatus>> results;
        for (int i = 0; i < 10; ++i)
            results.push_back(asio::co_spawn(
                engine.Context(),
                engine.Echo(Order(targets[i % 2], 64, 5000, __builtin_bswap16(static_cast<uint16_t>(1 + i)))),
                asio::use_future));
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(results[i].wait_for(kGenerous), std::future_status::ready);
            const TReplyStatus status = results[i].get();
            EXPECT_EQ(status.ReplyStatusType, rsEcho);
            EXPECT_EQ(status.FromIpAddress, targets[i % 2]);
            answered += status.ReplyStatusType == rsEcho;
        }
    }
    for (auto& child : pings)
        EXPECT_EQ(child->Wait(), 0) << child->Output();
    EXPECT_EQ(answered, 400);
    const TEngineCounters counters = engine.Counters();
    EXPECT_EQ(counters.packetsMatched, 400u);
    EXPECT_GT(counters.packetsDropped, 0u) << "no foreign reply reached the engine: the test shows nothing";
}

// iputils ping with the engine's own identifier and the same sequence
// numbers: its replies pass the filter and must still be passed over.
TEST(EngineLab, ForeignEchoRepliesAreNotTaken)
{
    REQUIRE_LAB();
    REQUIRE_ROOT();
    TProbeEngine engine;
    ASSERT_EQ(engine.SocketKind(), TProbeEngine::TSocketKind::Raw);
    // ping writes its fields big-endian, ours go little-endian.
    const std::string identifier = std::to_string(__builtin_bswap16(engine.Identifier()));
    ExpectForeignRepliesLeftAlone(engine, {"ping"}, identifier, {"127.0.0.1", "203.0.113.10"});
}

// Sets a kernel setting of this namespace and puts back the value it had,
// however the test ends.
class TSysctl {
public:
    TSysctl(const char* path, const char* value) : path_(path)
    {
        std::ifstream(path_) >> old_;
        std::ofstream(path_) << value;
    }
    ~TSysctl() { std::ofstream(path_) << old_; }
    TSysctl(const TSysctl&) = delete;
    TSysctl& operator=(const TSysctl&) = delete;

private:
    const char* path_;
    std::string old_;
};

// On loopback the raw socket also receives our own request; it must not
// pass for an answer when the host does not answer, nor even reach the engine.
TEST(EngineLab, OwnRequestOnLoopbackIsNoAnswer)
{
    REQUIRE_LAB();
    REQUIRE_ROOT();
    TProbeEngine engine;
    ASSERT_EQ(engine.SocketKind(), TProbeEngine::TSocketKind::Raw);
    {
        const TSysctl ignoreAll("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1");
        EXPECT_EQ(EchoOnce(engine, Order("127.0.0.1", 64, 300)).ReplyStatusType, rsTimeOut);
    }
    EXPECT_EQ(engine.Counters().packetsRead, 0u) << "our own request passed the filter";
    EXPECT_EQ(EchoOnce(engine, Order("127.0.0.1")).ReplyStatusType, rsEcho);
}

// A kernel-made "unreachable" route: the kernel limits these answers per
// sender to about one a second and drops the very first, so echoes go 1.5 s
// apart until one is answered.
TEST(EngineLab, UnreachableRouteOfTheSecondRouter)
{
    REQUIRE_LAB();
    TProbeEngine engine;
    std::optional<TReplyStatus> answered;
    for (int attempt = 0; attempt < 4 && !answered; ++attempt) {
        const TReplyStatus status = EchoOnce(engine, Order("203.0.113.140", 64, 1500));
        if (status.ReplyStatusType != rsTimeOut)
            answered = status;
    }
    ASSERT_TRUE(answered.has_value()) << "the unreachable route never answered";
    EXPECT_EQ(answered->ReplyStatusType, rsErrorUnreachable);
    EXPECT_EQ(answered->FromIpAddress, "198.51.100.2");
    EXPECT_EQ(answered->MsgType, 3);
    EXPECT_EQ(answered->MsgCode, 1) << "host unreachable";
    EXPECT_EQ(answered->TimeToLive, DefaultTtl() - 1);
}

// The DNS queries (UDP or TCP to port 53) that leave any interface of this
// namespace, loopback included, while action runs; -1 when no packet socket
// may be opened here.
int DnsQueriesDuring(const std::function<void()>& action)
{
    // Only taps for every protocol see packets leave.
    const int tap = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_ALL));
    action();
    if (tap < 0)
        return -1;
    // A packet reaches the tap as it is sent, so all of them are queued by now.
    int queries = 0;
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            recvfrom(tap, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0)
            break;
        if (n < 20 || from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_IP))
            continue;
        const std::size_t header = (buffer[0] & 0x0f) * 4u;
        if ((buffer[9] != IPPROTO_UDP && buffer[9] != IPPROTO_TCP) || std::size_t(n) < header + 4)
            continue;
        if ((buffer[header + 2] << 8 | buffer[header + 3]) == 53)
            ++queries;
    }
    close(tap);
    return queries;
}

// A name that the lab's hosts file does not define. The client namespace
// looks names up in its files only, so the lookup fails without asking any
// server.
TEST(EngineLab, NameThatDoesNotResolveAsksNoServer)
{
    REQUIRE_LAB();
    // The name service cache daemon answers through a socket in the file system,
    // from outside the namespace and with the machine's own resolver.
    if (access("/var/run/nscd/socket", F_OK) == 0)
        GTEST_SKIP() << "nscd runs here: a lookup would leave the lab";
    TProbeEngine engine;
    std::string error;
    const int queries = DnsQueriesDuring([&] {
        try {
            OnLoop(engine, engine.Resolve("nowhere.kelvaro.test"));
        } catch (const EError& e) {
            error = e.what();
        }
    });
    EXPECT_NE(error.find("nowhere.kelvaro.test"), std::string::npos) << error;
    if (IsRoot()) {
        EXPECT_EQ(queries, 0) << "the lookup asked a name server";
    }
}

// The names the trace runs show for the lab's hops come from its hosts file.
TEST(EngineLab, ReverseNamesFromTheLabHosts)
{
    REQUIRE_LAB();
    const struct {
        const char* address;
        const char* name; // empty: no name
    } table[] = {
        {"192.0.2.1", "router1.kelvaro.test"},
        {"198.51.100.2", "router2.kelvaro.test"},
        {"203.0.113.10", "target.kelvaro.test"},
        {"203.0.113.11", ""},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.address);
        const TIpAddress address = Address(row.address);
        char name[NI_MAXHOST] = {};
        const int status =
            getnameinfo(address.Sockaddr(), address.Length(), name, sizeof name, nullptr, 0, NI_NAMEREQD);
        EXPECT_EQ(std::string(status == 0 ? name : ""), row.name);
    }
}

// ---------------------------------------------------------------------------
// IPv6

int DefaultHopLimit()
{
    std::ifstream file("/proc/sys/net/ipv6/conf/all/hop_limit");
    int hops = 64;
    file >> hops;
    return hops;
}

// Echo replies and every error the lab's IPv6 routers give, at once on the
// one ICMPv6 socket. An error quotes our whole 1064-byte request (a Linux
// router quotes up to IPv6's least MTU, 1280), so it is 1112 bytes.
TEST(EngineLab, Ipv6RepliesErrorsAndSilenceAtOnce)
{
    REQUIRE_LAB();
    const int hops = DefaultHopLimit();
    const TExpectedAnswer table[] = {
        {"2001:db8:3::10", 64, rsEcho, "2001:db8:3::10", 1064, hops - 2, 129, 0},
        {"2001:db8:3:0:0:0:0:11", 64, rsEcho, "2001:db8:3::11", 1064, hops - 2, 129, 0},
        {"::1", 64, rsEcho, "::1", 1064, hops, 129, 0},
        {"2001:db8:3::10", 1, rsErrorTTLExceeded, "2001:db8:1::1", 1112, hops, 3, 0},
        {"2001:db8:3::10", 2, rsErrorTTLExceeded, "2001:db8:2::2", 1112, hops - 1, 3, 0},
        {"2001:db8:4::1", 64, rsErrorUnreachable, "2001:db8:2::2", 1112, hops - 1, 1, 0}, // no route
        {"2001:db8:6::1", 64, rsErrorUnreachable, "2001:db8:2::2", 1112, hops - 1, 1, 1}, // prohibited
        {"2001:db8:8::1", 64, rsErrorUnreachable, "2001:db8:2::2", 1112, hops - 1, 1, 3}, // address
        {"2001:db8:9::1", 64, rsErrorUnreachable, "2001:db8:2::2", 1112, hops - 1, 1, 4}, // port
        {"2001:db8:5::1", 64, rsTimeOut, "0.0.0.0", 0, 0, 0, 0},                          // blackhole
    };
    TProbeEngine engine;
    EXPECT_EQ(engine.SocketKind6(), ExpectedKind());
    ExpectAnswersAtOnce(engine, table);
}

// Router1's link-local address exists only on the client's link c0: the
// zone goes out with the echo and comes back in the reply's address.
TEST(EngineLab, Ipv6LinkLocalWithItsZone)
{
    REQUIRE_LAB();
    TProbeEngine engine;
    const TIpAddress router = OnLoop(engine, engine.Resolve("fe80::1%c0"));
    ASSERT_TRUE(router.IsV6());
    EXPECT_EQ(router.V6().sin6_scope_id, if_nametoindex("c0"));
    EXPECT_EQ(router.Text(), "fe80::1%c0");
    TEchoOrder order = Order("::1");
    order.target = router;
    const TReplyStatus status = EchoOnce(engine, order);
    EXPECT_EQ(status.ReplyStatusType, rsEcho);
    EXPECT_EQ(status.FromIpAddress, "fe80::1%c0");
    EXPECT_EQ(status.TimeToLive, DefaultHopLimit());
    EXPECT_TRUE(status.From == router);
}

// The engine's ICMPv6 socket may send more than the runs' 1024 bytes, to
// show what a router with a smaller MTU answers: a 1400-byte echo crosses
// 1500-byte links to router2, whose link to 2001:db8:7::10 takes 1280. The
// kernel keeps the MTU it learns and fragments the next echo itself.
TEST(EngineLab, Ipv6PacketTooBigThenFragmented)
{
    REQUIRE_LAB();
    if (IsRoot()) {
        ASSERT_EQ(RunInNamespace("c", {"ip", "-6", "route", "flush", "cache"}), 0);
    }
    TProbeEngine engine;
    TEchoOrder order = Order("2001:db8:7::10", 64, 3000, 3);
    EXPECT_EQ(EchoOnce(engine, order).BytesReceived, 1064) << "1024 bytes of ICMPv6 fit any IPv6 link";
    order.size = 1400;
    const TReplyStatus tooBig = EchoOnce(engine, order);
    EXPECT_EQ(tooBig.ReplyStatusType, rsErrorPacketTooBig);
    EXPECT_EQ(tooBig.FromIpAddress, "2001:db8:2::2");
    EXPECT_EQ(tooBig.Mtu, 1280u);
    EXPECT_EQ(tooBig.MsgType, 2);
    const TReplyStatus fragmented = EchoOnce(engine, order);
    EXPECT_EQ(fragmented.ReplyStatusType, rsEcho);
    EXPECT_EQ(fragmented.BytesReceived, 1440);
    for (const std::size_t size : {std::size_t(1023), std::size_t(65001)}) {
        order.size = size;
        const auto [sent, error] = OnLoop(engine, TryEcho(engine, order));
        EXPECT_FALSE(sent.has_value()) << size;
    }
}

// Names of the lab's client hosts file: one with an A and an AAAA record, one
// with each alone. The client has a global IPv6 address, so the system's
// order (RFC 6724) puts IPv6 first.
TEST(EngineLab, ResolveEachFamilyOption)
{
    REQUIRE_LAB();
    using enum TAddressFamily;
    const struct {
        const char* host;
        TAddressFamily family;
        const char* address; // nullptr: refused with an error naming the host
        const char* errorPart;
    } table[] = {
        {"dual.kelvaro.test", Automatic, "2001:db8:3::10", nullptr},
        {"dual.kelvaro.test", IPv4Only, "203.0.113.10", nullptr},
        {"dual.kelvaro.test", IPv6Only, "2001:db8:3::10", nullptr},
        {"target.kelvaro.test", Automatic, "203.0.113.10", nullptr},
        {"target.kelvaro.test", IPv6Only, nullptr, "no IPv6 address"},
        {"target6.kelvaro.test", Automatic, "2001:db8:3::10", nullptr},
        {"target6.kelvaro.test", IPv4Only, nullptr, "no IPv4 address"},
        {"2001:DB8:3:0::10", Automatic, "2001:db8:3::10", nullptr},
        {"2001:db8:3::10", IPv4Only, nullptr, "only IPv4"},
        {"203.0.113.10", IPv6Only, nullptr, "only IPv6"},
        {"fe80::1%nosuchlink", Automatic, nullptr, "fe80::1%nosuchlink"},
        {"nosuch.kelvaro.test", IPv6Only, nullptr, "nosuch.kelvaro.test"},
    };
    TProbeEngine engine;
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.host) + " " + std::to_string(static_cast<int>(row.family)));
        std::string error;
        std::optional<TIpAddress> resolved;
        try {
            resolved = OnLoop(engine, engine.Resolve(row.host, row.family));
        } catch (const EError& e) {
            error = e.what();
        }
        if (row.address) {
            ASSERT_TRUE(resolved.has_value()) << error;
            EXPECT_TRUE(*resolved == Address(row.address)) << resolved->Text().toStdString();
            EXPECT_EQ(resolved->Text(), row.address);
        } else {
            EXPECT_FALSE(resolved.has_value()) << resolved->Text().toStdString();
            EXPECT_NE(error.find(row.errorPart), std::string::npos) << error;
            EXPECT_NE(error.find(row.host), std::string::npos) << error;
        }
    }
}

// The target answers 600 ms late; the late answer to the first echo must not
// be taken by the second, which carries the same sequence number.
TEST(EngineLab, Ipv6LateReplyIsNotTakenByTheNextEcho)
{
    REQUIRE_LAB();
    REQUIRE_ROOT();
    const std::string responder =
        QFileInfo(QStringLiteral(__FILE__)).absoluteDir().filePath("lab/icmp6_responder.py").toStdString();
    ASSERT_EQ(RunInNamespace("t", {"sysctl", "-qw", "net.ipv6.icmp.echo_ignore_all=1"}), 0);
    struct TAnswerAgain {
        ~TAnswerAgain() { RunInNamespace("t", {"sysctl", "-qw", "net.ipv6.icmp.echo_ignore_all=0"}); }
    } answerAgain;
    TChild delayed({"ip", "netns", "exec", LabNamespace("t"), "/usr/bin/python3", responder, "2001:db8:3::11",
                    "--delay", "600"});
    ASSERT_TRUE(delayed.ReadUntil("READY")) << delayed.Output();

    TProbeEngine engine;
    const TReplyStatus first = EchoOnce(engine, Order("2001:db8:3::11", 64, 200, 7));
    ASSERT_EQ(first.ReplyStatusType, rsTimeOut);
    const TReplyStatus second = EchoOnce(engine, Order("2001:db8:3::11", 64, 5000, 7));
    EXPECT_EQ(second.ReplyStatusType, rsEcho);
    EXPECT_GE(second.MsRoundTripTime, 600u) << "the late answer to the first echo was taken";
    EXPECT_GE(engine.Counters().packetsDropped, 1u) << "the late answer never reached the engine";
}

// ping -6 with the engine's own identifier and the same sequence numbers:
// the raw ICMPv6 socket sees its replies, which must be passed over.
TEST(EngineLab, Ipv6ForeignEchoRepliesAreNotTaken)
{
    REQUIRE_LAB();
    REQUIRE_ROOT();
    TProbeEngine engine;
    ASSERT_EQ(engine.SocketKind6(), TProbeEngine::TSocketKind::Raw);
    const std::string identifier = std::to_string(__builtin_bswap16(engine.Identifier6()));
    ExpectForeignRepliesLeftAlone(engine, {"ping", "-6"}, identifier, {"::1", "2001:db8:3::10"});
}

// Both families on one engine at once: each reply from its own socket.
TEST(EngineLab, BothFamiliesAtOnce)
{
    REQUIRE_LAB();
    const char* targets[] = {"203.0.113.10", "2001:db8:3::10", "192.0.2.1", "2001:db8:1::1"};
    TProbeEngine engine;
    std::vector<std::future<TReplyStatus>> results;
    for (int i = 0; i < 100; ++i)
        results.push_back(asio::co_spawn(engine.Context(), engine.Echo(Order(targets[i % 4], 64, 20000, 42)),
                                         asio::use_future));
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(results[i].wait_for(kGenerous), std::future_status::ready);
        const TReplyStatus status = results[i].get();
        EXPECT_EQ(status.ReplyStatusType, rsEcho);
        EXPECT_EQ(status.FromIpAddress, targets[i % 4]);
        EXPECT_EQ(status.BytesReceived, i % 2 == 0 ? 1044 : 1064);
    }
}

// ---------------------------------------------------------------------------
// Ending

asio::awaitable<void> EchoTask(TProbeEngine& engine, const char* target, int timeoutMs)
{
    co_await engine.Echo(Order(target, 64, timeoutMs));
}

asio::awaitable<void> Pause(std::chrono::seconds length)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
}

bool Aborted(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const asio::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

TEST(EngineStop, StopWithAThousandEchoesPendingReturnsAtOnce)
{
    REQUIRE_LAB();
    auto engine = std::make_unique<TProbeEngine>();
    std::atomic<int> ended{0}, aborted{0};
    const auto done = [&](std::exception_ptr error) {
        aborted += Aborted(error);
        ++ended;
    };
    for (int i = 0; i < 1000; ++i)
        engine->Spawn(EchoTask(*engine, "203.0.113.200", 3600000), done);
    engine->Spawn(Pause(3600s), done);
    // Echoes started on the loop directly, not as tasks of the engine.
    std::vector<std::future<TReplyStatus>> direct;
    for (int i = 0; i < 10; ++i)
        direct.push_back(asio::co_spawn(engine->Context(), engine->Echo(Order("203.0.113.200", 64, 3600000)),
                                        asio::use_future));
    ASSERT_TRUE(WaitFor([&] { return engine->PendingEchoes() == 1010; })) << engine->PendingEchoes();
    const auto start = std::chrono::steady_clock::now();
    engine->Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 10s) << "Stop waited for the echoes' time-outs";
    EXPECT_EQ(ended, 1001) << "Stop returned before every task ended";
    EXPECT_EQ(aborted, 1001);
    EXPECT_EQ(engine->Counters().echoesSent, 1010u);
    for (auto& echo : direct)
        EXPECT_TRUE(Aborted([&] {
            try {
                echo.get();
            } catch (...) {
                return std::current_exception();
            }
            return std::exception_ptr();
        }()));
    engine.reset();
}

TEST(EngineStop, CancellingOneEchoEndsOnlyThatOne)
{
    REQUIRE_LAB();
    TProbeEngine engine;
    std::atomic<int> firstEnded{0}, secondEnded{0};
    std::atomic<bool> firstAborted{false};
    const auto first =
        engine.Spawn(EchoTask(engine, "203.0.113.200", 3600000), [&](std::exception_ptr error) {
            firstAborted = Aborted(error);
            ++firstEnded;
        });
    engine.Spawn(EchoTask(engine, "203.0.113.200", 3600000), [&](std::exception_ptr) { ++secondEnded; });
    ASSERT_TRUE(WaitFor([&] { return engine.PendingEchoes() == 2; }));
    engine.Cancel(first);
    ASSERT_TRUE(WaitFor([&] { return firstEnded == 1; }));
    EXPECT_TRUE(firstAborted);
    EXPECT_EQ(engine.PendingEchoes(), 1u);
    EXPECT_EQ(secondEnded, 0);
    // An echo of its own still goes out and comes back meanwhile.
    EXPECT_EQ(EchoOnce(engine, Order("203.0.113.10")).ReplyStatusType, rsEcho);
    engine.Stop();
    EXPECT_EQ(secondEnded, 1);
}

// A pause that counts itself ended as its frame goes, however it ends.
asio::awaitable<void> CountedPause(std::chrono::milliseconds length, std::atomic<int>& ended)
{
    struct TCount {
        std::atomic<int>& ended;
        ~TCount() { ++ended; }
    } count{ended};
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> Failing()
{
    throw EError("the member failed");
    co_return;
}

// A group of tasks ends after every task of it, whether it is cancelled or
// one of them fails: none is left running on the loop.
TEST(EngineAllOf, EndsOnlyAfterEveryTaskOfIt)
{
    TProbeEngine engine;
    struct TCase {
        const char* name;
        bool cancel;
        bool failing;
    };
    for (const TCase& c : {TCase{"cancelled", true, false}, TCase{"one fails", false, true}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> membersEnded{0};
        std::atomic<int> endedWhenDone{-1};
        std::atomic<bool> aborted{false};
        std::atomic<bool> failed{false};
        std::vector<asio::awaitable<void>> tasks;
        if (c.failing)
            tasks.push_back(Failing());
        for (int i = 0; i < 3; ++i)
            tasks.push_back(CountedPause(c.cancel ? std::chrono::milliseconds(3600s) : 200ms, membersEnded));
        const auto group = engine.Spawn(AllOf(std::move(tasks)), [&](std::exception_ptr error) {
            aborted = Aborted(error);
            try {
                if (error)
                    std::rethrow_exception(error);
            } catch (const EError&) {
                failed = true;
            } catch (...) {
            }
            endedWhenDone = membersEnded.load();
        });
        if (c.cancel)
            engine.Cancel(group);
        ASSERT_TRUE(WaitFor([&] { return endedWhenDone >= 0; }));
        EXPECT_EQ(endedWhenDone, 3) << "the group ended before its tasks";
        EXPECT_EQ(aborted, c.cancel);
        EXPECT_EQ(failed, c.failing) << "the member's error is the group's";
    }
}

// ---------------------------------------------------------------------------
// Rights

std::vector<std::string> AsNobody(std::vector<std::string> wrapper, const std::string& filter)
{
    for (const char* word :
         {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all"})
        wrapper.push_back(word);
    wrapper.push_back(Self());
    wrapper.push_back("--gtest_filter=" + filter);
    return wrapper;
}

// The child's output as this test prints it: CTest takes a test whose output
// holds GoogleTest's skip mark for skipped, failed or not, and a child that
// runs as nobody skips the root-only tests.
std::string Shown(const TChild& child)
{
    std::string output = child.Output();
    const std::string mark = "[  SKIPPED ]";
    for (std::size_t at = output.find(mark); at != std::string::npos; at = output.find(mark, at))
        output.replace(at, mark.size(), "[  skipped ]");
    return output;
}

void ExpectPassed(TChild& child, const std::vector<std::string>& tests)
{
    EXPECT_EQ(child.Wait(), 0) << Shown(child);
    for (const std::string& test : tests)
        EXPECT_NE(child.Output().find("[       OK ] " + test), std::string::npos)
            << test << " did not pass in the child\n"
            << Shown(child);
}

// The unprivileged socket, as a user without rights, in the lab's client
// namespace whose ping_group_range allows every group.
TEST(EngineRights, UnprivilegedSocketAsAnotherUser)
{
    REQUIRE_LAB();
    REQUIRE_ROOT();
    // The parent flushes the MTU the root run learnt, so the child meets the
    // packet too big again.
    ASSERT_EQ(RunInNamespace("c", {"ip", "-6", "route", "flush", "cache"}), 0);
    TChild child(AsNobody({}, "EngineLoopback.*:EngineLab.*"), "KV_ENGINE_CHILD=nobody");
    ExpectPassed(child, {"EngineLoopback.EchoResolveAndErrors", "EngineLab.RepliesErrorsAndSilenceAtOnce",
                         "EngineLab.TwoHundredEchoesInFlightEachGetsItsOwnReply",
                         "EngineLab.Ipv6RepliesErrorsAndSilenceAtOnce", "EngineLab.Ipv6LinkLocalWithItsZone",
                         "EngineLab.Ipv6PacketTooBigThenFragmented", "EngineLab.ResolveEachFamilyOption",
                         "EngineLab.BothFamiliesAtOnce", "EngineLab.UnreachableRouteOfTheSecondRouter",
                         "EngineLab.ReverseNamesFromTheLabHosts"});
}

// No right at all (a fresh namespace keeps ping_group_range "1 0"), then the
// right is given while the engine runs: echoes fail with the advice, then
// answer without a restart.
TEST(EngineRights, EchoesAnswerOnceTheRightIsGiven)
{
    if (ChildMode("refused")) {
        TProbeEngine engine;
        EXPECT_EQ(engine.SocketKind(), TProbeEngine::TSocketKind::None);
        const auto [refused, advice] = OnLoop(engine, TryEcho(engine, Order("127.0.0.1")));
        EXPECT_FALSE(refused.has_value()) << "an echo without any ICMP socket";
        EXPECT_NE(advice.find("net.ipv4.ping_group_range=\"0 2147483647\""), std::string::npos) << advice;
        EXPECT_NE(advice.find("\"1 0\""), std::string::npos) << "the range that refused us: " << advice;
        std::printf("\nWAITING\n");
        std::fflush(stdout);
        std::optional<TReplyStatus> status;
        WaitFor([&] {
            status = OnLoop(engine, TryEcho(engine, Order("127.0.0.1"))).first;
            return status.has_value();
        });
        ASSERT_TRUE(status.has_value()) << "the engine never opened its socket";
        EXPECT_EQ(engine.SocketKind(), TProbeEngine::TSocketKind::Datagram);
        EXPECT_EQ(status->ReplyStatusType, rsEcho);
        return;
    }
    REQUIRE_ROOT();
    if (!qEnvironmentVariableIsEmpty("KV_ENGINE_CHILD"))
        GTEST_SKIP() << "already a child";
    TChild child(AsNobody({"unshare", "--net"}, "EngineRights.EchoesAnswerOnceTheRightIsGiven"),
                 "KV_ENGINE_CHILD=refused");
    ASSERT_TRUE(child.ReadUntil("WAITING")) << child.Output();
    // unshare and setpriv exec in place: the child's process is the test's.
    const std::string netns = "--net=/proc/" + std::to_string(child.Pid()) + "/ns/net";
    EXPECT_EQ(TChild({"nsenter", netns, "ip", "link", "set", "lo", "up"}).Wait(), 0);
    EXPECT_EQ(TChild({"nsenter", netns, "sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"}).Wait(),
              0);
    ExpectPassed(child, {"EngineRights.EchoesAnswerOnceTheRightIsGiven"});
}

std::string StatusField(const std::string& name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name + ":", 0) == 0) {
            std::istringstream value(line.substr(name.size() + 1));
            std::string field;
            value >> field;
            return field;
        }
    return "missing";
}

void ExpectNoThreadHoldsACapability()
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Cap", 0) == 0) {
                EXPECT_EQ(line.substr(line.size() - 16), "0000000000000000") << task.path() << ": " << line;
            }
    }
}

// Irreversible, so in a child: after the drop the process holds no
// capability, cannot open a raw socket again, and the engine's socket still
// carries echoes.
TEST(EngineRights, DropAllCapabilitiesKeepsTheOpenSocket)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's own thread starts before main and keeps the rights it started with";
#endif
    if (ChildMode("drop")) {
        ASSERT_NE(StatusField("CapEff"), "0000000000000000") << "the child started without rights";
        // Refused while other threads run: each would keep its own rights.
        {
            std::thread other([] { EXPECT_THROW(DropAllCapabilities(), EError); });
            other.join();
        }
        ASSERT_NE(StatusField("CapEff"), "0000000000000000");
        TProbeEngine engine(DropAllCapabilities);
        ASSERT_EQ(engine.SocketKind(), TProbeEngine::TSocketKind::Raw);
        for (const char* field : {"CapEff", "CapPrm", "CapInh", "CapAmb", "CapBnd"})
            EXPECT_EQ(StatusField(field), "0000000000000000") << field;
        EXPECT_EQ(StatusField("NoNewPrivs"), "1");
        // The engine's threads started after the drop: none holds a right.
        EXPECT_GT(ProcessThreadCount(), 1);
        ExpectNoThreadHoldsACapability();
        const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        EXPECT_LT(raw, 0) << "a raw socket could still be opened";
        if (raw >= 0)
            close(raw);
        ExpectEchoReply(EchoOnce(engine, Order("127.0.0.1")), "127.0.0.1", DefaultTtl());
        return;
    }
    REQUIRE_ROOT();
    if (!qEnvironmentVariableIsEmpty("KV_ENGINE_CHILD"))
        GTEST_SKIP() << "already a child";
    TChild child({Self(), "--gtest_filter=EngineRights.DropAllCapabilitiesKeepsTheOpenSocket"},
                 "KV_ENGINE_CHILD=drop");
    ExpectPassed(child, {"EngineRights.DropAllCapabilitiesKeepsTheOpenSocket"});
}

// ---------------------------------------------------------------------------
// Forged answers and floods

const uint32_t kClient = inet_addr("192.0.2.2");

// Raw sockets for forging packets to this namespace and for watching our own
// requests leave through c0.
class TWire {
public:
    TWire()
    {
        send_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        // Only taps for every protocol see packets leave.
        watch_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_ALL);
        link.sll_ifindex = static_cast<int>(if_nametoindex("c0"));
        bind(watch_, reinterpret_cast<sockaddr*>(&link), sizeof link);
    }
    ~TWire()
    {
        close(send_);
        close(watch_);
    }
    TWire(const TWire&) = delete;
    TWire& operator=(const TWire&) = delete;

    // A whole IP datagram, delivered to this namespace's client address.
    void Deliver(const TBytes& datagram) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = kClient;
        sendto(send_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The whole IP datagram of the next echo request that leaves through c0;
    // empty if none did within the bound.
    TBytes NextRequest(std::chrono::milliseconds bound = kGenerous) const
    {
        const auto until = std::chrono::steady_clock::now() + bound;
        TBytes buffer(65536);
        while (std::chrono::steady_clock::now() < until) {
            pollfd entry{watch_, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0)
                continue;
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(watch_, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 28 || from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_IP) ||
                buffer[9] != IPPROTO_ICMP)
                continue;
            const std::size_t header = (buffer[0] & 0x0f) * 4u;
            if (buffer[header] == 8)
                return TBytes(buffer.begin(), buffer.begin() + n);
        }
        return {};
    }

private:
    int send_ = -1;
    int watch_ = -1;
};

// Changes one byte of an ICMP message and repairs the checksum, so only the
// change itself can make it foreign.
TBytes Altered(TBytes icmp, std::size_t at, uint8_t value)
{
    icmp[at] = value;
    icmp[2] = icmp[3] = 0;
    const uint16_t sum = InternetChecksum(icmp);
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
    return icmp;
}

TBytes AsReply(const TBytes& request)
{
    return Altered(request, 0, 0);
}

// Answers forged for the echo that waits, each wrong in one way, arrive before
// a genuine time exceeded whose outer and quoted headers both carry IP
// options: only that one is taken.
TEST(EngineLab, ForgedAndTruncatedAnswersArePassedOver)
{
    REQUIRE_LAB();
    REQUIRE_ROOT();
    const uint32_t silent = inet_addr("203.0.113.200"), router = inet_addr("192.0.2.1");
    TWire wire;
    TProbeEngine engine;
    ASSERT_EQ(engine.SocketKind(), TProbeEngine::TSocketKind::Raw);
    std::future<TReplyStatus> result =
        asio::co_spawn(engine.Context(), engine.Echo(Order("203.0.113.200", 64, 30000, 7)), asio::use_future);
    const TBytes sent = wire.NextRequest();
    ASSERT_FALSE(sent.empty()) << "the request was not seen leaving";
    const TBytes request(sent.begin() + (sent[0] & 0x0f) * 4, sent.end());
    // The same request as it would look with two words of IP options.
    const TBytes sentWithOptions = IpDatagram(kClient, silent, request, 2);
    TBytes badChecksum = AsReply(request);
    badChecksum[2] ^= 0x10;
    const auto quoting = [&](const TBytes& quoted, std::size_t length, int outerOptions = 0) {
        return IpDatagram(router, kClient, Icmp(11, TBytes(quoted.begin(), quoted.begin() + length)),
                          outerOptions);
    };

    const TBytes forged[] = {
        IpDatagram(silent, kClient, Altered(AsReply(request), 13, 'x')), // other payload text
        IpDatagram(silent, kClient, badChecksum),
        IpDatagram(silent, kClient, Altered(AsReply(request), 8, request[8] ^ 0x5a)), // other tick: late
        quoting(IpDatagram(kClient, silent, Altered(request, 12, 'Q')), 548),         // quote, other text
        quoting(sent, 20 + 5), // truncated inside the identifier: the filter drops it
    };
    for (const TBytes& packet : forged)
        wire.Deliver(packet);
    wire.Deliver(quoting(sentWithOptions, sentWithOptions.size(), 1));

    ASSERT_EQ(result.wait_for(kGenerous), std::future_status::ready);
    const TReplyStatus status = result.get();
    EXPECT_EQ(status.ReplyStatusType, rsErrorTTLExceeded) << "a forged answer was taken";
    EXPECT_EQ(status.FromIpAddress, "192.0.2.1");
    EXPECT_EQ(status.MsgType, 11);
    EXPECT_EQ(status.BytesReceived, int(24 + 8 + sentWithOptions.size()));
    EXPECT_EQ(status.SequenceId, 7);
    const TEngineCounters counters = engine.Counters();
    EXPECT_EQ(counters.packetsMatched, 1u);
    EXPECT_EQ(counters.packetsDropped, 4u) << "the forged answers with our identifier reach the engine, the "
                                              "truncated quote does not";
}

// Counts, on a thread of its own, every ICMP packet this namespace receives,
// through a raw socket without a filter: proof that a flood is on.
class TIcmpWatch {
public:
    TIcmpWatch()
    {
        fd_ = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd_ < 0)
            throw std::runtime_error("raw socket");
        thread_ = std::thread([this] {
            std::vector<uint8_t> buffer(65536);
            while (!stop_) {
                pollfd entry{fd_, POLLIN, 0};
                if (poll(&entry, 1, 20) <= 0)
                    continue;
                while (recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0)
                    ++seen_;
            }
        });
    }
    ~TIcmpWatch()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint64_t Seen() const { return seen_; }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> seen_{0};
    std::thread thread_;
};

// Rounds of 50 echoes at once, half to loopback and half through the
// routers, each run with its sequence number; every echo must get its own
// reply, and nothing else may reach the engine. Goes on until `enough`.
void ExpectEveryEchoAnswered(TProbeEngine& engine, const std::function<bool(int)>& enough)
{
    const char* targets[] = {"127.0.0.1", "203.0.113.10"};
    uint64_t echoes = 0;
    for (int round = 0; !enough(round); ++round) {
        std::vector<std::future<TReplyStatus>> results;
        for (int i = 0; i < 50; ++i)
            results.push_back(asio::co_spawn(
                engine.Context(),
                engine.Echo(Order(targets[i % 2], 64, 10000, static_cast<uint16_t>(300 + i % 5))),
                asio::use_future));
        for (int i = 0; i < 50; ++i) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", echo " << i);
            ASSERT_EQ(results[i].wait_for(kGenerous), std::future_status::ready);
            const TReplyStatus status = results[i].get();
            EXPECT_EQ(status.ReplyStatusType, rsEcho);
            EXPECT_EQ(status.FromIpAddress, targets[i % 2]);
        }
        echoes += 50;
    }
    const TEngineCounters counters = engine.Counters();
    EXPECT_EQ(counters.packetsMatched, echoes);
    EXPECT_EQ(counters.packetsDropped, 0u) << "flood packets reached the engine";
}

// `ping -f` from this namespace with an identifier of its own, while the
// engine echoes: on the raw socket the filter keeps every flood packet away
// from the engine; then the same as nobody on the unprivileged socket, where
// the kernel hands the engine only its own replies. Then forged errors that
// quote our identifier and sequence number flood the engine itself: they are
// passed over, a silent target's echo still ends at its time-out and another
// echo still gets its reply.
TEST(EngineLab, PingFloodLeavesEveryEchoItsOwnReply)
{
    REQUIRE_LAB();
    if (ChildMode("flood")) {
        TProbeEngine engine;
        ASSERT_EQ(engine.SocketKind(), TProbeEngine::TSocketKind::Datagram);
        ExpectEveryEchoAnswered(engine, [](int round) { return round == 20; });
        return;
    }
    REQUIRE_ROOT();
    TProbeEngine engine;
    ASSERT_EQ(engine.SocketKind(), TProbeEngine::TSocketKind::Raw);
    TIcmpWatch watch;
    const uint16_t identifier = engine.Identifier();
    // ping writes its identifier big-endian and the engine little-endian: the
    // flood's two bytes are ours swapped, then changed, so they differ on the
    // wire whatever our identifier is (~identifier alone matched it for one
    // identifier in 256, those whose low byte is the high byte inverted).
    const uint16_t swapped = uint16_t(identifier << 8 | identifier >> 8);
    const std::string floodIdentifier = std::to_string(uint16_t(swapped ^ 0x8080));
    TChild flood({"ping", "-f", "-q", "-n", "-e", floodIdentifier, "-s", "1016", "127.0.0.1"});
    const auto flooding = [&] {
        return kill(flood.Pid(), 0) == 0 && waitpid(flood.Pid(), nullptr, WNOHANG) == 0;
    };
    ASSERT_TRUE(WaitFor([&] { return watch.Seen() >= 5000 || !flooding(); })) << flood.Output();
    ASSERT_TRUE(flooding()) << "ping -f ended\n" << flood.Output();

    // At least 10 rounds, and on until 100,000 flood packets came meanwhile.
    const uint64_t before = watch.Seen();
    ExpectEveryEchoAnswered(
        engine, [&](int round) { return round >= 10 && (watch.Seen() - before >= 100000 || !flooding()); });
    ASSERT_TRUE(flooding()) << "ping -f ended\n" << flood.Output();

    // The child has no raw socket to see the flood with; the flood runs before
    // it starts and still runs when it has ended.
    const uint64_t beforeChild = watch.Seen();
    TChild child(AsNobody({}, "EngineLab.PingFloodLeavesEveryEchoItsOwnReply"), "KV_ENGINE_CHILD=flood");
    ExpectPassed(child, {"EngineLab.PingFloodLeavesEveryEchoItsOwnReply"});
    EXPECT_TRUE(flooding()) << "ping -f ended before the child did\n" << flood.Output();
    EXPECT_GT(watch.Seen(), beforeChild);

    // Forged floods from elsewhere: errors quoting our identifier and
    // sequence number (with a tick no echo waits for), echo replies of
    // another identifier, and garbage.
    const TEchoKey quoted{identifier, 9, 12345, "4242"};
    const TEchoKey foreign{uint16_t(identifier + 1), 9, 12345, "4242"};
    const uint32_t target = inet_addr("203.0.113.10"), router = inet_addr("192.0.2.1");
    const std::vector<TBytes> packets = {
        IpDatagram(router, kClient, Icmp(11, IpDatagram(kClient, target, BuildEchoRequest(quoted)))),
        IpDatagram(target, kClient, EchoReply(foreign)),
        IpDatagram(router, kClient, TBytes{3, 1, 0, 0, 0}),
    };
    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0};
    std::thread flooder([&] {
        TWire wire;
        for (long i = 0; !stop; ++i, ++delivered)
            wire.Deliver(packets[i % packets.size()]);
    });
    ASSERT_TRUE(WaitFor([&] { return delivered >= 3000; }));
    const uint64_t droppedBefore = engine.Counters().packetsDropped;
    std::future<TReplyStatus> silent =
        asio::co_spawn(engine.Context(), engine.Echo(Order("203.0.113.200", 64, 1000, 9)), asio::use_future);
    std::future<TReplyStatus> answered =
        asio::co_spawn(engine.Context(), engine.Echo(Order("203.0.113.10", 64, 10000, 9)), asio::use_future);
    const bool silentEnded = silent.wait_for(kGenerous) == std::future_status::ready;
    const bool answerCame = answered.wait_for(kGenerous) == std::future_status::ready;
    stop = true;
    flooder.join();
    ASSERT_TRUE(silentEnded) << "the flood held the wait past its time-out";
    ASSERT_TRUE(answerCame);
    const TReplyStatus timedOut = silent.get();
    EXPECT_EQ(timedOut.ReplyStatusType, rsTimeOut);
    EXPECT_GE(timedOut.MsRoundTripTime, 1000u);
    const TReplyStatus reply = answered.get();
    EXPECT_EQ(reply.ReplyStatusType, rsEcho);
    EXPECT_EQ(reply.FromIpAddress, "203.0.113.10");
    EXPECT_GT(engine.Counters().packetsDropped, droppedBefore)
        << "the errors quoting our numbers never reached the engine: the test shows nothing";
}

} // namespace
} // namespace kelvaro
