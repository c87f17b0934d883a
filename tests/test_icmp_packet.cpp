// ICMP echo packets as bytes: building the request, the decoders' verdicts on
// replies and errors, and the socket filter in the kernel (attached to a
// socket pair, so no ICMP right is needed).
#include "platform/IcmpPacket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvaro {
namespace {

using TBytes = std::vector<uint8_t>;
using enum TReplyStatusTypes;

// ---------------------------------------------------------------------------
// Packets as bytes

uint32_t Ip(const char* text)
{
    return inet_addr(text); // network byte order
}

void FixIcmpChecksum(TBytes& icmp)
{
    icmp[2] = icmp[3] = 0;
    const uint16_t sum = InternetChecksum(icmp);
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
}

TBytes IpDatagram(uint32_t source, uint32_t destination, uint8_t ttl, const TBytes& payload,
                  int optionWords = 0, uint8_t protocol = IPPROTO_ICMP)
{
    const std::size_t headerLength = 20 + 4 * optionWords;
    TBytes datagram(headerLength + payload.size(), 0);
    datagram[0] = static_cast<uint8_t>(0x40 | (headerLength / 4));
    const std::size_t total = std::min<std::size_t>(datagram.size(), 0xffff);
    datagram[2] = static_cast<uint8_t>(total >> 8);
    datagram[3] = static_cast<uint8_t>(total);
    datagram[8] = ttl;
    datagram[9] = protocol;
    std::memcpy(&datagram[12], &source, 4);
    std::memcpy(&datagram[16], &destination, 4);
    std::fill(datagram.begin() + 20, datagram.begin() + headerLength, 1); // NOP options
    const uint16_t sum = InternetChecksum(std::span(datagram.data(), headerLength));
    datagram[10] = static_cast<uint8_t>(sum >> 8);
    datagram[11] = static_cast<uint8_t>(sum);
    std::copy(payload.begin(), payload.end(), datagram.begin() + headerLength);
    return datagram;
}

TBytes EchoReplyTo(TBytes request)
{
    request[0] = 0;
    FixIcmpChecksum(request);
    return request;
}

// An ICMP error about `quoted` (an IP datagram), of which it quotes `length` bytes.
TBytes ErrorAbout(uint8_t type, uint8_t code, const TBytes& quoted, std::size_t length)
{
    TBytes icmp(8 + std::min(length, quoted.size()), 0);
    icmp[0] = type;
    icmp[1] = code;
    std::copy_n(quoted.begin(), icmp.size() - 8, icmp.begin() + 8);
    FixIcmpChecksum(icmp);
    return icmp;
}

TBytes Cut(TBytes bytes, std::size_t length)
{
    bytes.resize(length);
    return bytes;
}

// Changes one byte of an ICMP message and repairs the checksum, so only the
// change itself can make it foreign.
TBytes Altered(TBytes icmp, std::size_t at, uint8_t value)
{
    icmp[at] = value;
    FixIcmpChecksum(icmp);
    return icmp;
}

const TEchoKey kKey{0x1234, 0x0007, 0xa1b2c3d4, "kelvaro 4242"};
const uint32_t kClient = Ip("192.0.2.2");
const uint32_t kTarget = Ip("203.0.113.10");
const uint32_t kRouter = Ip("192.0.2.1");

TEST(IcmpPacket, EchoRequestLayout)
{
    const TBytes request = BuildEchoRequest(kKey);
    ASSERT_EQ(request.size(), 1024u);
    EXPECT_EQ(request[0], 8);
    EXPECT_EQ(request[1], 0);
    EXPECT_EQ(InternetChecksum(request), 0) << "checksum must make the message sum to zero";
    const TBytes header(request.begin() + 4, request.begin() + 12);
    EXPECT_EQ(header, (TBytes{0x34, 0x12, 0x07, 0x00, 0xd4, 0xc3, 0xb2, 0xa1})) << "little-endian fields";
    EXPECT_EQ(std::string(request.begin() + 12, request.begin() + 24), kKey.payloadText);
    EXPECT_TRUE(std::all_of(request.begin() + 24, request.end(), [](uint8_t b) { return b == 0; }));

    TEchoKey longText = kKey;
    longText.payloadText = std::string(2000, 'x');
    const TBytes cut = BuildEchoRequest(longText);
    ASSERT_EQ(cut.size(), 1024u) << "a long payload text is cut, never overruns";
    EXPECT_EQ(cut.back(), 'x');
    EXPECT_EQ(InternetChecksum(cut), 0);
}

// The reply's address as text: the same as inet_ntop gives, over a seeded
// sample of addresses and the edges of each octet.
TEST(IcmpPacket, ChecksumKnownValues)
{
    // RFC 1071's example sums to 0xddf2; odd lengths pad with a zero byte.
    EXPECT_EQ(InternetChecksum(TBytes{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}), 0x220d);
    EXPECT_EQ(InternetChecksum(TBytes{0x01}), 0xfeff);
    EXPECT_EQ(InternetChecksum(TBytes{}), 0xffff);
    EXPECT_EQ(InternetChecksum(TBytes(65536, 0xff)), 0x0000) << "carries fold back in";
}

// The kernel's verdict on a packet: the filter attached to one end of a
// datagram socket pair sees the packet from its first byte, as on a raw
// ICMP socket where the first byte is the IP header's.
bool FilterAccepts(const TBytes& packet, const TEchoKey& key)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0)
        throw std::runtime_error("socketpair");
    const std::vector<sock_filter> program = BuildEchoFilter(key);
    const sock_fprog filter{static_cast<unsigned short>(program.size()),
                            const_cast<sock_filter*>(program.data())};
    int buffer = 1 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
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

struct TRawCase {
    const char* name;
    TBytes datagram;
    bool ours;
    TReplyStatusTypes kind;
    std::optional<bool> filterAccepts; // none: a raw ICMP socket never sees such a packet
};

std::vector<TRawCase> RawCases()
{
    const TBytes request = BuildEchoRequest(kKey);
    const TBytes reply = EchoReplyTo(request);
    const TBytes sent = IpDatagram(kClient, kTarget, 1, request);
    const TBytes sentWithOptions = IpDatagram(kClient, kTarget, 1, request, 2);
    TBytes withJunk = request;
    withJunk.resize(1124, 0x5a);
    TBytes badChecksum = reply;
    badChecksum[2] ^= 1;
    TBytes ihlTooSmall = IpDatagram(kTarget, kClient, 62, reply);
    ihlTooSmall[0] = 0x44;
    TBytes version6 = IpDatagram(kTarget, kClient, 62, reply);
    version6[0] = 0x65;
    TBytes ihlBeyond = IpDatagram(kTarget, kClient, 62, Cut(reply, 20));
    ihlBeyond[0] = 0x4f;
    TBytes junk(65535);
    for (std::size_t i = 0; i < junk.size(); ++i)
        junk[i] = static_cast<uint8_t>(i * 7 + 3);
    junk[0] = 0x45;
    junk[9] = IPPROTO_ICMP;
    TBytes quoteOfReply = IpDatagram(kClient, kTarget, 1, reply);
    TBytes errorBadChecksum = ErrorAbout(11, 0, sent, 548);
    errorBadChecksum[3] ^= 0x40;

    auto in = [](const TBytes& icmp) { return IpDatagram(kRouter, kClient, 64, icmp); };
    auto fromTarget = [](const TBytes& icmp) { return IpDatagram(kTarget, kClient, 62, icmp); };
    return {
        {"echo reply", fromTarget(reply), true, rsEcho, true},
        {"echo reply, IP options", IpDatagram(kTarget, kClient, 62, reply, 1), true, rsEcho, true},
        {"echo reply with more data than sent", fromTarget(EchoReplyTo(withJunk)), true, rsEcho, true},
        {"echo reply, wrong checksum", fromTarget(badChecksum), false, rsEcho, true},
        {"echo reply, other identifier", fromTarget(Altered(reply, 4, 0x35)), false, rsEcho, false},
        {"echo reply, other sequence number", fromTarget(Altered(reply, 6, 0x08)), false, rsEcho, false},
        {"echo reply, other tick (late reply)", fromTarget(Altered(reply, 8, 0xd5)), false, rsEcho, false},
        {"echo reply, other payload text (other worker)", fromTarget(Altered(reply, 13, 'E')), false, rsEcho,
         true},
        {"echo reply cut inside the text", fromTarget(EchoReplyTo(Cut(request, 8 + 4 + 5))), false, rsEcho,
         true},
        {"echo reply cut before the tick", fromTarget(EchoReplyTo(Cut(request, 8 + 2))), false, rsEcho,
         false},
        {"echo reply, ICMP header only", fromTarget(EchoReplyTo(Cut(request, 8))), false, rsEcho, false},
        {"our own request, seen on loopback", IpDatagram(kClient, kClient, 64, request), false, rsEcho,
         false},
        {"echo reply inside UDP", IpDatagram(kTarget, kClient, 62, reply, 0, IPPROTO_UDP), false, rsEcho, {}},
        {"IP version 6", version6, false, rsEcho, {}},
        {"IP header length below 20", ihlTooSmall, false, rsEcho, {}},
        {"IP header length beyond the data", ihlBeyond, false, rsEcho, false},
        {"empty", TBytes{}, false, rsEcho, false},
        {"19 bytes", Cut(fromTarget(reply), 19), false, rsEcho, false},
        {"IP header and 7 bytes", Cut(fromTarget(reply), 27), false, rsEcho, false},
        {"65535 bytes of junk", junk, false, rsEcho, {}},
        {"time exceeded, Linux quote", in(ErrorAbout(11, 0, sent, 548)), true, rsErrorTTLExceeded, true},
        {"time exceeded, RFC 792 minimum quote", in(ErrorAbout(11, 0, sent, 28)), true, rsErrorTTLExceeded,
         true},
        {"time exceeded, quote reaching into the tick", in(ErrorAbout(11, 0, sent, 30)), true,
         rsErrorTTLExceeded, true},
        {"time exceeded, quote with IP options", in(ErrorAbout(11, 0, sentWithOptions, 600)), true,
         rsErrorTTLExceeded, true},
        {"time exceeded, outer IP options", IpDatagram(kRouter, kClient, 64, ErrorAbout(11, 0, sent, 548), 1),
         true, rsErrorTTLExceeded, true},
        {"time exceeded quoting another sequence number",
         in(ErrorAbout(11, 0, IpDatagram(kClient, kTarget, 1, Altered(request, 7, 1)), 548)), false,
         rsErrorTTLExceeded, false},
        {"time exceeded quoting another tick",
         in(ErrorAbout(11, 0, IpDatagram(kClient, kTarget, 1, Altered(request, 11, 0)), 548)), false,
         rsErrorTTLExceeded, true},
        {"time exceeded quoting another payload text",
         in(ErrorAbout(11, 0, IpDatagram(kClient, kTarget, 1, Altered(request, 12, 'X')), 548)), false,
         rsErrorTTLExceeded, true},
        {"time exceeded, quote too short for the sequence number", in(ErrorAbout(11, 0, sent, 26)), false,
         rsErrorTTLExceeded, false},
        {"time exceeded, quote shorter than an IP header", in(ErrorAbout(11, 0, sent, 12)), false,
         rsErrorTTLExceeded, false},
        {"time exceeded quoting UDP",
         in(ErrorAbout(11, 0, IpDatagram(kClient, kTarget, 1, request, 0, IPPROTO_UDP), 548)), false,
         rsErrorTTLExceeded, false},
        {"time exceeded quoting an echo reply", in(ErrorAbout(11, 0, quoteOfReply, 548)), false,
         rsErrorTTLExceeded, false},
        {"time exceeded, wrong checksum", in(errorBadChecksum), false, rsErrorTTLExceeded, true},
        {"host unreachable", in(ErrorAbout(3, 1, sent, 548)), true, rsErrorUnreachable, true},
        {"source quench (unclassified)", in(ErrorAbout(4, 0, sent, 28)), true, rsError, true},
    };
}

TEST(IcmpPacket, RawRepliesAgainstDecoderAndFilter)
{
    for (const TRawCase& c : RawCases()) {
        SCOPED_TRACE(c.name);
        const TIcmpVerdict verdict = DecodeRawReply(c.datagram, kKey);
        EXPECT_EQ(verdict.ours, c.ours);
        if (verdict.ours) {
            EXPECT_EQ(verdict.kind, c.kind);
            EXPECT_EQ(verdict.bytes, static_cast<int>(c.datagram.size()));
            EXPECT_EQ(verdict.timeToLive, c.datagram[8]);
            uint32_t source;
            std::memcpy(&source, &c.datagram[12], 4);
            EXPECT_EQ(verdict.fromAddress, source);
        }
        const bool accepted = FilterAccepts(c.datagram, kKey);
        if (c.filterAccepts.has_value()) {
            EXPECT_EQ(accepted, *c.filterAccepts) << "kernel filter";
        }
        if (c.ours) {
            EXPECT_TRUE(accepted) << "the filter must never drop an answer the decoder takes";
        }
    }
}

TEST(IcmpPacket, EchoReplyAndTimeExceededHaveTheSizesSeenOnTheWire)
{
    const TBytes sent = IpDatagram(kClient, kTarget, 1, BuildEchoRequest(kKey));
    EXPECT_EQ(
        DecodeRawReply(IpDatagram(kTarget, kClient, 62, EchoReplyTo(BuildEchoRequest(kKey))), kKey).bytes,
        1044);
    EXPECT_EQ(DecodeRawReply(IpDatagram(kRouter, kClient, 64, ErrorAbout(11, 0, sent, 548)), kKey).bytes,
              576);
}

TEST(IcmpPacket, ReplyKindsByType)
{
    const struct {
        uint8_t type;
        TReplyStatusTypes kind;
    } table[] = {
        {3, rsErrorUnreachable},
        {11, rsErrorTTLExceeded},
        {5, rsErrorRedirect},
        {12, rsErrorParameter},
        {13, rsTimestamp},
        {14, rsTimestamp},
        {15, rsInformation},
        {16, rsInformation},
        {17, rsAddressMask},
        {18, rsAddressMask},
        {30, rsTraceRoute},
        {31, rsDatagramConversion},
        {32, rsMobileHostRedirect},
        {33, rsIPv6WhereAreYou},
        {34, rsIPv6IAmHere},
        {35, rsMobileRegistration},
        {36, rsMobileRegistration},
        {40, rsErrorSecurityFailure},
        {1, rsError},
        {4, rsError},
        {41, rsError},
        {255, rsError},
    };
    const TBytes sent = IpDatagram(kClient, kTarget, 1, BuildEchoRequest(kKey));
    for (const auto& row : table) {
        SCOPED_TRACE(row.type);
        const TIcmpVerdict verdict =
            DecodeRawReply(IpDatagram(kRouter, kClient, 64, ErrorAbout(row.type, 0, sent, 548)), kKey);
        EXPECT_TRUE(verdict.ours);
        EXPECT_EQ(verdict.kind, row.kind);
        EXPECT_EQ(verdict.type, row.type);
        const TIcmpVerdict queued = DecodeDatagramError(row.type, 0, Cut(BuildEchoRequest(kKey), 100), kKey);
        EXPECT_TRUE(queued.ours);
        EXPECT_EQ(queued.kind, row.kind);
    }
}

TEST(IcmpPacket, UnprivilegedSocketRepliesAndErrors)
{
    const TBytes request = BuildEchoRequest(kKey);
    const TBytes reply = EchoReplyTo(request);
    TBytes badChecksum = reply;
    badChecksum[3] ^= 1;
    const struct {
        const char* name;
        TBytes message;
        bool ours;
    } replies[] = {
        {"echo reply", reply, true},
        {"echo reply, other tick", Altered(reply, 9, 0), false},
        {"echo reply, other text", Altered(reply, 12, 'K'), false},
        {"echo reply, other sequence number", Altered(reply, 6, 9), false},
        {"echo reply cut inside the text", EchoReplyTo(Cut(request, 14)), false},
        {"echo reply, wrong checksum", badChecksum, false},
        {"echo request", request, false},
        {"empty", TBytes{}, false},
        {"3 bytes", Cut(reply, 3), false},
    };
    for (const auto& c : replies) {
        SCOPED_TRACE(c.name);
        const TIcmpVerdict verdict = DecodeDatagramReply(c.message, kKey);
        EXPECT_EQ(verdict.ours, c.ours);
        if (verdict.ours) {
            EXPECT_EQ(verdict.kind, rsEcho);
            EXPECT_EQ(verdict.bytes, 1044) << "the IP header the kernel strips is counted";
        }
    }

    const struct {
        const char* name;
        uint8_t type;
        TBytes quote;
        bool ours;
        int bytes;
    } errors[] = {
        {"Linux quote", 11, Cut(request, 528), true, 576},
        {"minimum quote", 11, Cut(request, 8), true, 56},
        {"quote reaching into the tick", 11, Cut(request, 10), true, 58},
        {"quote with another tick", 11, Cut(Altered(request, 9, 0), 10), false, 0},
        {"quote with another text", 3, Cut(Altered(request, 15, 'Q'), 100), false, 0},
        {"quote with another sequence number", 11, Cut(Altered(request, 6, 1), 528), false, 0},
        {"quote of an echo reply", 11, Cut(reply, 528), false, 0},
        {"quote of 7 bytes", 11, Cut(request, 7), false, 0},
        {"empty quote", 3, TBytes{}, false, 0},
        {"an echo reply in the error queue", 0, Cut(request, 528), false, 0},
        {"an echo request in the error queue", 8, Cut(request, 528), false, 0},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.name);
        const TIcmpVerdict verdict = DecodeDatagramError(c.type, 0, c.quote, kKey);
        EXPECT_EQ(verdict.ours, c.ours);
        if (verdict.ours) {
            EXPECT_EQ(verdict.bytes, c.bytes);
        }
    }
}

} // namespace
} // namespace kelvaro
