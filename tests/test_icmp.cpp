// The ICMP echo client: packet building and reply decoding as bytes, the
// socket filter in the kernel, and real echoes on loopback and through the
// namespace lab (tests/lab/lab.sh; CTest runs this program in its client
// namespace). Lab tests skip outside the lab, root-only tests without root.
#include "platform/Error.h"
#include "platform/IcmpClient.h"
#include "platform/IcmpPacket.h"
#include "tests/lab/LabGates.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// GoogleTest finds PrintTo by argument-dependent lookup, so the overload must stand in the
// namespace that holds QString. The two macros open and close that namespace when Qt is built
// inside one. With the overload, a failed comparison shows readable text in quotes.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace kelvaro {
namespace {

using TBytes = std::vector<uint8_t>;
using enum TReplyStatusTypes;

// ---------------------------------------------------------------------------
// Packets as bytes

uint32_t Ip(const char* text)
{
    // Addresses stay in this order throughout the tests, so they can be copied into a header with
    // memcpy and compared with a decoded address without swapping.
    return inet_addr(text); // network byte order
}

// The message must have at least 4 bytes, since the checksum sits in bytes 2 and 3.
void FixIcmpChecksum(TBytes& icmp)
{
    // The sum runs over the whole message, its own field included, so a value left from before
    // would falsify the result. The field has to be zero first.
    icmp[2] = icmp[3] = 0;
    const uint16_t sum = InternetChecksum(icmp);
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
}

// Builds an IPv4 datagram with a header of 20 bytes plus 4 for each option word. The length nibble
// holds at most 15 words, so optionWords may range from 0 to 10. Identification, fragment and
// service fields stay zero. The payload is copied as it is, so its ICMP checksum must already be
// right, or wrong on purpose.
TBytes IpDatagram(uint32_t source, uint32_t destination, uint8_t ttl, const TBytes& payload,
                  int optionWords = 0, uint8_t protocol = IPPROTO_ICMP)
{
    const std::size_t headerLength = 20 + 4 * optionWords;
    TBytes datagram(headerLength + payload.size(), 0);
    // The high nibble is the version, the low one the header length in 32-bit words. Two option
    // words give 28 bytes, 28 / 4 = 7, and so 0x47; without options it is 0x45.
    datagram[0] = static_cast<uint8_t>(0x40 | (headerLength / 4));
    // The length field has 16 bits. A larger datagram gets 0xffff in the field here, while the
    // vector keeps its full size.
    const std::size_t total = std::min<std::size_t>(datagram.size(), 0xffff);
    datagram[2] = static_cast<uint8_t>(total >> 8);
    datagram[3] = static_cast<uint8_t>(total);
    datagram[8] = ttl;
    datagram[9] = protocol;
    std::memcpy(&datagram[12], &source, 4);
    std::memcpy(&datagram[16], &destination, 4);
    std::fill(datagram.begin() + 20, datagram.begin() + headerLength, 1); // NOP options
    // Runs after the other header fields and the options are set, with bytes 10 and 11 still zero
    // from the vector's construction. Setting a header field later would make this sum wrong. The
    // payload is not part of it.
    const uint16_t sum = InternetChecksum(std::span(datagram.data(), headerLength));
    datagram[10] = static_cast<uint8_t>(sum >> 8);
    datagram[11] = static_cast<uint8_t>(sum);
    std::copy(payload.begin(), payload.end(), datagram.begin() + headerLength);
    return datagram;
}

// A reply is the request with type 0 in place of 8; identifier, sequence number, tick and text
// come back unchanged. The parameter is a copy, so the caller's request survives. Requests that
// were cut or extended also get a checksum that fits their new length.
TBytes EchoReplyTo(TBytes request)
{
    request[0] = 0;
    FixIcmpChecksum(request);
    return request;
}

// An ICMP error about `quoted` (an IP datagram), of which it quotes `length` bytes.
TBytes ErrorAbout(uint8_t type, uint8_t code, const TBytes& quoted, std::size_t length)
{
    // Eight bytes of ICMP header come before the quote, and bytes 4 to 7 stay zero. The quote is
    // no longer than the datagram itself. With a 1044-byte datagram and length 548 the message has
    // 556 bytes, or 576 with a 20-byte outer IP header.
    TBytes icmp(8 + std::min(length, quoted.size()), 0);
    icmp[0] = type;
    icmp[1] = code;
    std::copy_n(quoted.begin(), icmp.size() - 8, icmp.begin() + 8);
    FixIcmpChecksum(icmp);
    return icmp;
}

// Shortens the bytes and changes nothing else: a checksum or an IP total length inside them still
// describes the longer packet. That is why cut replies are made by cutting the request first and
// calling EchoReplyTo afterwards.
TBytes Cut(TBytes bytes, std::size_t length)
{
    bytes.resize(length);
    return bytes;
}

// Changes one byte of an ICMP message and repairs the checksum, so only the
// change itself can make it foreign.
TBytes Altered(TBytes icmp, std::size_t at, uint8_t value)
{
    // Positions 2 and 3 would be overwritten by the repair that follows, so the tests for a wrong
    // checksum flip a bit directly instead of using this function.
    icmp[at] = value;
    FixIcmpChecksum(icmp);
    return icmp;
}

// The key of the byte tests. In the ICMP message the identifier takes bytes 4 and 5, the sequence
// number 6 and 7, the tick 8 to 11, and the text starts at 12. The offsets passed to Altered and
// Cut below rely on this layout.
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
    // Summing a message together with its correct checksum gives 0xffff, and the complement of
    // that is 0. The receiving side can therefore check a message without taking the field out
    // first.
    EXPECT_EQ(InternetChecksum(request), 0) << "checksum must make the message sum to zero";
    const TBytes header(request.begin() + 4, request.begin() + 12);
    EXPECT_EQ(header, (TBytes{0x34, 0x12, 0x07, 0x00, 0xd4, 0xc3, 0xb2, 0xa1})) << "little-endian fields";
    EXPECT_EQ(std::string(request.begin() + 12, request.begin() + 24), kKey.payloadText);
    EXPECT_TRUE(std::all_of(request.begin() + 24, request.end(), [](uint8_t b) { return b == 0; }));

    // After the 12 bytes in front of the text, 1024 - 12 = 1012 bytes remain, so 1012 of the 2000
    // characters fit. The last byte must then be text and not padding.
    TEchoKey longText = kKey;
    longText.payloadText = std::string(2000, 'x');
    const TBytes cut = BuildEchoRequest(longText);
    ASSERT_EQ(cut.size(), 1024u) << "a long payload text is cut, never overruns";
    EXPECT_EQ(cut.back(), 'x');
    EXPECT_EQ(InternetChecksum(cut), 0);
}

// The reply's address as text: the same as inet_ntop gives, over a seeded
// sample of addresses and the edges of each octet.
TEST(IcmpPacket, AddressTextMatchesInetNtop)
{
    std::vector<uint32_t> addresses = {0, 0xffffffffu, inet_addr("10.0.0.9"), inet_addr("192.0.2.100"),
                                       inet_addr("99.100.199.200"), inet_addr("255.9.10.99")};
    // The seed differs from run to run, so repeated runs cover more addresses. The failure message
    // prints it, so that a failing sample can be generated again.
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    for (int i = 0; i < 2000; ++i)
        addresses.push_back(uint32_t(random()));
    for (const uint32_t address : addresses) {
        char expected[INET_ADDRSTRLEN] = {};
        in_addr in{};
        in.s_addr = address;
        inet_ntop(AF_INET, &in, expected, sizeof expected);
        ASSERT_EQ(AddressText(address).toStdString(), expected) << "seed " << seed;
    }
}

TEST(IcmpPacket, ChecksumKnownValues)
{
    // RFC 1071's example sums to 0xddf2; odd lengths pad with a zero byte.
    EXPECT_EQ(InternetChecksum(TBytes{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}), 0x220d);
    // The lone byte counts as the high half of a word: 0x0100, whose complement is 0xfeff. The
    // empty message below sums to 0, whose complement is 0xffff.
    EXPECT_EQ(InternetChecksum(TBytes{0x01}), 0xfeff);
    EXPECT_EQ(InternetChecksum(TBytes{}), 0xffff);
    // 32768 words of 0xffff add up to 0x7fff8000. Folding gives 0x7fff + 0x8000 = 0xffff, and the
    // complement is 0. An accumulator of 16 bits that dropped its carries would give something
    // else.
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
    // The program must outlive the setsockopt call below, because sock_fprog holds just a pointer
    // to it. The kernel takes its own copy when the filter is attached.
    const std::vector<sock_filter> program = BuildEchoFilter(key);
    const sock_fprog filter{static_cast<unsigned short>(program.size()),
                            const_cast<sock_filter*>(program.data())};
    // The largest case has 65535 bytes and has to go through as one datagram, so both ends ask for
    // 1 MiB. Otherwise a packet could be missing for lack of room, which would look like a refusal
    // by the filter.
    int buffer = 1 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (setsockopt(pair[1], SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0)
        throw std::runtime_error("SO_ATTACH_FILTER refused the program");
    // The data pointer of an empty vector may be null. A real address with length 0 still sends a
    // datagram, so the empty case is judged by the filter too.
    const uint8_t empty = 0;
    send(pair[0], packet.empty() ? &empty : packet.data(), packet.size(), 0);
    TBytes received(70000);
    // On a local socket pair an accepted datagram is in the receiver's queue once send has
    // returned. Nothing to read therefore means that the filter dropped it, and without
    // MSG_DONTWAIT the call would then wait for ever.
    const ssize_t n = recv(pair[1], received.data(), received.size(), MSG_DONTWAIT);
    close(pair[0]);
    close(pair[1]);
    // Zero counts as accepted, since an empty datagram is received with length 0. A dropped one
    // gives -1.
    return n >= 0;
}

// One packet with the verdicts expected from the decoder and from the kernel filter. The two may
// differ in one direction: the filter may let through a packet that the decoder then refuses, as
// with a wrong checksum or a foreign text. The field kind is compared just for packets marked as
// ours.
struct TRawCase {
    const char* name;
    TBytes datagram;
    bool ours;
    TReplyStatusTypes kind;
    std::optional<bool> filterAccepts; // none: a raw ICMP socket never sees such a packet
};

// The packets start from one request and one reply for kKey, and most foreign ones differ from a
// good packet in a single respect, so a failure points to the check that is missing. The
// long-lived pieces are built first and combined in the table.
std::vector<TRawCase> RawCases()
{
    const TBytes request = BuildEchoRequest(kKey);
    const TBytes reply = EchoReplyTo(request);
    const TBytes sent = IpDatagram(kClient, kTarget, 1, request);
    const TBytes sentWithOptions = IpDatagram(kClient, kTarget, 1, request, 2);
    TBytes withJunk = request;
    // Adds 100 bytes after the 1024 of the request. EchoReplyTo later computes the checksum over
    // all 1124, so the extra length is the one unusual thing about that reply.
    withJunk.resize(1124, 0x5a);
    TBytes badChecksum = reply;
    badChecksum[2] ^= 1;
    TBytes ihlTooSmall = IpDatagram(kTarget, kClient, 62, reply);
    // A length nibble of 4 means 4 * 4 = 16 bytes, less than the smallest IPv4 header. The ICMP
    // message still begins at byte 20.
    ihlTooSmall[0] = 0x44;
    TBytes version6 = IpDatagram(kTarget, kClient, 62, reply);
    // Version 6 with the length nibble still 5, so just the version speaks against the packet's
    // form.
    version6[0] = 0x65;
    TBytes ihlBeyond = IpDatagram(kTarget, kClient, 62, Cut(reply, 20));
    // The nibble 15 claims a header of 60 bytes, but the datagram has 20 + 20 = 40. A decoder that
    // trusted the nibble would read past the end.
    ihlBeyond[0] = 0x4f;
    TBytes junk(65535);
    for (std::size_t i = 0; i < junk.size(); ++i)
        junk[i] = static_cast<uint8_t>(i * 7 + 3);
    // The first byte and the protocol are made plausible, so the junk gets past the checks of the
    // IP header. The ICMP type is then byte 20, which is 20 * 7 + 3 = 143.
    junk[0] = 0x45;
    junk[9] = IPPROTO_ICMP;
    TBytes quoteOfReply = IpDatagram(kClient, kTarget, 1, reply);
    TBytes errorBadChecksum = ErrorAbout(11, 0, sent, 548);
    errorBadChecksum[3] ^= 0x40;

    auto in = [](const TBytes& icmp) { return IpDatagram(kRouter, kClient, 64, icmp); };
    auto fromTarget = [](const TBytes& icmp) { return IpDatagram(kTarget, kClient, 62, icmp); };
    // Lengths of quotes count from the quoted IP header. 28 bytes are that header and 8 of ICMP,
    // which reach through the sequence number; 30 add two bytes of the tick; 26 stop just before
    // the sequence number. A short quote is ours if the bytes it has agree with the key. For an
    // echo reply the filter also compares the tick, while a quoted foreign tick gets through it
    // and is left to the decoder.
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
        // The other fields are compared just for packets that are ours; for a foreign packet the
        // tests make no demand on them.
        if (verdict.ours) {
            EXPECT_EQ(verdict.kind, c.kind);
            // The byte count covers the whole datagram with its IP header, and the time to live
            // comes from the outer header, not from a quoted one.
            EXPECT_EQ(verdict.bytes, static_cast<int>(c.datagram.size()));
            EXPECT_EQ(verdict.timeToLive, c.datagram[8]);
            uint32_t source;
            std::memcpy(&source, &c.datagram[12], 4);
            EXPECT_EQ(verdict.fromAddress, source);
        }
        // Runs for the cases without an expected filter verdict as well. The result is then unused
        // unless the packet is ours, but a failure to attach the program would still throw and
        // fail the test.
        const bool accepted = FilterAccepts(c.datagram, kKey);
        if (c.filterAccepts.has_value())
            EXPECT_EQ(accepted, *c.filterAccepts) << "kernel filter";
        if (c.ours)
            EXPECT_TRUE(accepted) << "the filter must never drop an answer the decoder takes";
    }
}

TEST(IcmpPacket, EchoReplyAndTimeExceededHaveTheSizesSeenOnTheWire)
{
    const TBytes sent = IpDatagram(kClient, kTarget, 1, BuildEchoRequest(kKey));
    // 20 bytes of IP header and the 1024 of the message make 1044. The error below has 20 + 8 +
    // 548 = 576 bytes.
    EXPECT_EQ(
        DecodeRawReply(IpDatagram(kTarget, kClient, 62, EchoReplyTo(BuildEchoRequest(kKey))), kKey).bytes,
        1044);
    EXPECT_EQ(DecodeRawReply(IpDatagram(kRouter, kClient, 64, ErrorAbout(11, 0, sent, 548)), kKey).bytes,
              576);
}

TEST(IcmpPacket, ReplyKindsByType)
{
    // Which kind each ICMP type maps to. The last four rows, 1, 4, 41 and 255, have no kind of
    // their own and must fall back to rsError.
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
    // Each type is wrapped around the same quoted request, so ownership follows from the quote and
    // the type decides just the kind. Both decoders are asked, because the raw and the
    // unprivileged path have to classify alike.
    for (const auto& row : table) {
        SCOPED_TRACE(row.type);
        const TIcmpVerdict verdict =
            DecodeRawReply(IpDatagram(kRouter, kClient, 64, ErrorAbout(row.type, 0, sent, 548)), kKey);
        EXPECT_TRUE(verdict.ours);
        EXPECT_EQ(verdict.kind, row.kind);
        EXPECT_EQ(verdict.type, row.type);
        // On the unprivileged path the type and code arrive apart from the data, and the quote
        // begins at the ICMP header of our request. Hence the plain request is cut here, not a
        // datagram around it.
        const TIcmpVerdict queued = DecodeDatagramError(row.type, 0, Cut(BuildEchoRequest(kKey), 100), kKey);
        EXPECT_TRUE(queued.ours);
        EXPECT_EQ(queued.kind, row.kind);
    }
}

// These decoders get messages without an IP header, as a datagram ICMP socket gives them. The
// first table holds messages read normally, the second the entries of the error queue, where the
// data is the quoted request.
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
            // The message has 1024 bytes and the decoder adds 20, so that both kinds of socket
            // report the same size for the same echo.
            EXPECT_EQ(verdict.bytes, 1044) << "the IP header the kernel strips is counted";
        }
    }

    // The expected size adds what the kernel removed: 20 for the outer IP header, 8 for the ICMP
    // header of the error and 20 for the quoted IP header. A quote of 528 bytes gives 576, one of
    // 8 gives 56 and one of 10 gives 58. Types 0 and 8 are refused even with a perfect quote,
    // because neither is an error.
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
        // The size 0 in the rows for foreign errors is a filler and is not compared.
        if (verdict.ours)
            EXPECT_EQ(verdict.bytes, c.bytes);
    }
}

TEST(IcmpPermissions, AdviceNamesTheFixThatApplies)
{
    const std::string sysctl = "sudo sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"";
    // The facts are the text of the group range, the process's groups, the program's path and the
    // error numbers of the two refused sockets. The range is to blame when it can be read,
    // contains none of the groups and the second error is EACCES. In the other rows the advice is
    // setcap. With "1 0" the lower bound exceeds the upper, so no group is inside, yet
    // EPROTONOSUPPORT still leads to setcap.
    const struct {
        const char* name;
        TIcmpPermissionFacts facts;
        std::string expected;
        // A word from the other remedy, which must not appear, so that the user is not sent to a
        // command that would not help.
        std::string absent;
    } table[] = {
        {"range excludes our groups",
         {"1\t0", {1000, 1000, 27}, "/opt/kelvaro/kelvaro", EPERM, EACCES},
         sysctl,
         "setcap"},
        {"range excludes our groups (narrow range)",
         {"100 200", {1000, 50}, "/usr/bin/kelvaro", EPERM, EACCES},
         sysctl,
         "setcap"},
        {"range includes a supplementary group",
         {"27 27", {1000, 1000, 27}, "/usr/bin/kelvaro", EPERM, EACCES},
         "sudo setcap cap_net_raw+ep /usr/bin/kelvaro",
         "sysctl"},
        {"range unreadable",
         {"", {1000}, "/usr/bin/kelvaro", EPERM, EACCES},
         "sudo setcap cap_net_raw+ep /usr/bin/kelvaro",
         "sysctl"},
        {"refused by a security module",
         {"0 2147483647", {1000}, "/usr/bin/kelvaro", EPERM, EPERM},
         "sudo setcap cap_net_raw+ep /usr/bin/kelvaro",
         "sysctl"},
        {"kernel without unprivileged ICMP",
         {"1 0", {1000}, "/usr/bin/kelvaro", EPERM, EPROTONOSUPPORT},
         "sudo setcap cap_net_raw+ep /usr/bin/kelvaro",
         "sysctl"},
        {"path with blanks and quotes",
         {"", {1000}, "/home/a b/it's/kelvaro", EPERM, EACCES},
         "sudo setcap cap_net_raw+ep '/home/a b/it'\\''s/kelvaro'",
         "sysctl"},
    };
    // In the last row the path needs quoting for the shell. The apostrophe ends the quoted part,
    // follows as an escaped character and a new quoted part begins: it'\''s. The other paths have
    // no special characters and stay bare.
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const std::string advice = IcmpPermissionAdvice(row.facts).toStdString();
        EXPECT_NE(advice.find(row.expected), std::string::npos) << advice;
        EXPECT_EQ(advice.find(row.absent), std::string::npos) << advice;
        EXPECT_NE(advice.find("CAP_NET_RAW"), std::string::npos) << advice;
    }
}

// ---------------------------------------------------------------------------
// Real echoes

using test::IsRoot;
using test::DefaultTtl;

// Root may open a raw socket and is expected to get one; anyone else falls back to the datagram
// socket. The tests compare against this, so a silent change of path shows up.
TIdIcmpClient::TSocketKind ExpectedKind()
{
    return IsRoot() ? TIdIcmpClient::TSocketKind::Raw : TIdIcmpClient::TSocketKind::Datagram;
}

// What one echo left behind, copied out because the client lives just inside Echo. The field
// elapsedMs is measured around the call and serves as an outside check on the time the client
// reports.
struct TEcho {
    TReplyStatus status;
    TIdIcmpClient::TSocketKind kind;
    TEchoCounters counters;
    int64_t elapsedMs;
};

// Sends one echo with a new client, so no record or running number carries over from an earlier
// test. Errors thrown by Ping go through to the calling test.
TEcho Echo(const QString& host, int ttl = 128, int timeoutMs = 2000, uint16_t sequence = 1,
           const QString& payload = "4242")
{
    TMyIdIcmpClient client;
    client.Host = host;
    client.SetTTL(ttl);
    client.ReceiveTimeout = timeoutMs;
    const auto start = std::chrono::steady_clock::now();
    client.Ping(payload, sequence);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return {client.ReplyStatus(), client.LastSocketKind(), client.LastEchoCounters(),
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()};
}

// The ttl is the one left when the answer arrives, not the one the request was sent with. Each
// router on the way back takes one off.
void ExpectEchoReply(const TEcho& echo, const char* from, int ttl)
{
    EXPECT_EQ(echo.kind, ExpectedKind());
    EXPECT_EQ(echo.status.ReplyStatusType, rsEcho);
    EXPECT_EQ(echo.status.FromIpAddress, from);
    EXPECT_EQ(echo.status.BytesReceived, 1044);
    EXPECT_EQ(echo.status.TimeToLive, ttl);
    EXPECT_EQ(echo.status.MsgType, 0);
}

TEST(IcmpLoopback, EchoReply)
{
    REQUIRE_ICMP();
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const TEcho echo = Echo(host);
        ExpectEchoReply(echo, "127.0.0.1", DefaultTtl());
        EXPECT_EQ(echo.status.SequenceId, 1);
        EXPECT_LT(echo.status.MsRoundTripTime, 1000u);
    }
}

// A sequence number of 0 asks the client to choose. Its numbers must not be 0 themselves and go up
// by one from echo to echo. Another value, such as 500, is sent as given.
TEST(IcmpLoopback, SequenceNumberZeroUsesTheClientsRunningNumber)
{
    REQUIRE_ICMP();
    TMyIdIcmpClient client;
    client.Host = "127.0.0.1";
    client.ReceiveTimeout = 2000;
    client.Ping("1", 0);
    EXPECT_EQ(client.ReplyStatus().ReplyStatusType, rsEcho);
    const uint16_t first = client.ReplyStatus().SequenceId;
    client.Ping("1", 0);
    EXPECT_EQ(client.ReplyStatus().ReplyStatusType, rsEcho);
    EXPECT_NE(first, 0);
    EXPECT_EQ(client.ReplyStatus().SequenceId, first + 1);
    client.Ping("1", 500);
    EXPECT_EQ(client.ReplyStatus().SequenceId, 500);
    EXPECT_EQ(client.ReplyStatus().ReplyStatusType, rsEcho);
}

// The echoes of all clients carry the same identifier (the process's) and,
// here on purpose, the same sequence number: only the tick count and the
// payload text tell the answers apart. Each client pings its own loopback
// address, so a reply taken from another client shows a foreign address.
TEST(IcmpLoopback, ConcurrentClientsGetOnlyTheirOwnReplies)
{
    REQUIRE_ICMP();
    constexpr int kThreads = 16;
    constexpr int kEchoes = 25;
    // A starting gate: each thread counts itself in and spins until all 16 have a client. The
    // echoes then overlap instead of running one thread after the other.
    std::atomic<int> ready{0};
    // Both vectors have their full size before the first thread starts, and each thread writes
    // just the element with its own number. No lock is needed, and the main thread reads them
    // after the joins.
    std::vector<std::vector<TReplyStatus>> results(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    // The number t is captured by value, because the loop goes on changing it while the threads
    // run. The rest is captured by reference and outlives the threads.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            TMyIdIcmpClient client;
            client.Host = QString("127.0.0.%1").arg(t + 1);
            client.ReceiveTimeout = 3000;
            ++ready;
            while (ready < kThreads)
                std::this_thread::yield();
            // An exception that left a thread function would end the whole program. Its text is
            // kept and compared with the empty string after the join.
            try {
                for (int i = 0; i < kEchoes; ++i) {
                    // The texts 1000000 to 1000015 have the same length, so they differ in content
                    // alone and the length cannot separate the clients.
                    client.Ping(QString::number(1000000 + t), 7);
                    results[t].push_back(client.ReplyStatus());
                }
            } catch (const std::exception& e) {
                errors[t] = e.what();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(errors[t], "");
        ASSERT_EQ(results[t].size(), std::size_t(kEchoes));
        for (const TReplyStatus& status : results[t]) {
            EXPECT_EQ(status.ReplyStatusType, rsEcho);
            EXPECT_EQ(status.FromIpAddress, QString("127.0.0.%1").arg(t + 1));
        }
    }
}

// None of these needs a name server; a name that does not resolve is a lab test,
// where no lookup can leave the machine.
TEST(IcmpLoopback, HostThatIsNoIPv4NameOrAddressIsAnError)
{
    const struct {
        QString host;
        const char* inMessage;
    } table[] = {
        {"", "Cannot resolve"},
        {"   ", "Cannot resolve"},
        {QString("127.0.0.1") + QChar(0) + "evil", "Cannot resolve"},
        {"::1", "::1"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.host.toStdString());
        TMyIdIcmpClient client;
        client.Host = row.host;
        try {
            client.Ping("1", 1);
            ADD_FAILURE() << "no error";
        } catch (const EError& e) {
            EXPECT_NE(std::string(e.what()).find(row.inMessage), std::string::npos) << e.what();
        }
        // The client is new and has had no answer, so the record must still be in its initial
        // state after the error.
        EXPECT_EQ(client.ReplyStatus().BytesReceived, 0) << "nothing came";
    }
}

// The display step after a failed echo reads whatever the record held.
TEST(IcmpLoopback, FailedEchoLeavesThePreviousRecord)
{
    REQUIRE_ICMP();
    TMyIdIcmpClient client;
    client.Host = "127.0.0.1";
    client.Ping("1", 3);
    ASSERT_EQ(client.ReplyStatus().ReplyStatusType, rsEcho);
    // This address fails before an echo is sent. The two echoes use different sequence numbers, so
    // a 3 in the record afterwards shows that the second left it alone.
    client.Host = "::1";
    EXPECT_THROW(client.Ping("1", 4), EError);
    EXPECT_EQ(client.ReplyStatus().ReplyStatusType, rsEcho);
    EXPECT_EQ(client.ReplyStatus().SequenceId, 3);
    EXPECT_EQ(client.ReplyStatus().FromIpAddress, "127.0.0.1");
}

TEST(IcmpLoopback, TimeToLiveOutOfRangeIsAnError)
{
    REQUIRE_ICMP();
    // The valid range is 1 to 255, and the values lie just outside it or are negative. Linux
    // accepts -1 for IP_TTL as a request for the default, so the kernel alone would not refuse
    // that one.
    for (const int ttl : {0, -1, 256}) {
        SCOPED_TRACE(ttl);
        TMyIdIcmpClient client;
        client.Host = "127.0.0.1";
        client.SetTTL(ttl);
        EXPECT_EQ(client.TTL(), ttl) << "only stored";
        EXPECT_THROW(client.Ping("1", 1), EError);
    }
}

// ---------------------------------------------------------------------------
// The lab

TEST(IcmpLab, ThroughTwoRouters)
{
    REQUIRE_LAB();
    for (const char* host : {"203.0.113.10", "target.kelvaro.test"}) {
        SCOPED_TRACE(host);
        ExpectEchoReply(Echo(host), "203.0.113.10", DefaultTtl() - 2); // two routers on the way back
    }
}

TEST(IcmpLab, TimeToLiveExceededFromEachRouter)
{
    REQUIRE_LAB();
    // The request loses one at each router. With 1 it ends at the first, with 2 at the second, and
    // with 3 it reaches the target. The answers count down on the way back as well: none off from
    // the first router, one from the second, two from the target.
    const struct {
        int ttl;
        TReplyStatusTypes kind;
        const char* from;
        int bytes;
        int replyTtl;
    } table[] = {
        {1, rsErrorTTLExceeded, "192.0.2.1", 576, DefaultTtl()},
        {2, rsErrorTTLExceeded, "198.51.100.2", 576, DefaultTtl() - 1},
        {3, rsEcho, "203.0.113.10", 1044, DefaultTtl() - 2},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.ttl);
        const TEcho echo = Echo("203.0.113.10", row.ttl);
        EXPECT_EQ(echo.status.ReplyStatusType, row.kind);
        EXPECT_EQ(echo.status.FromIpAddress, row.from);
        EXPECT_EQ(echo.status.BytesReceived, row.bytes);
        EXPECT_EQ(echo.status.TimeToLive, row.replyTtl);
    }
}

// The second router sends this answer and the first one forwards it, which takes one off the time
// to live. The sender is thus the router and not the host that was asked for.
void ExpectUnreachable(const TReplyStatus& status)
{
    EXPECT_EQ(status.ReplyStatusType, rsErrorUnreachable);
    EXPECT_EQ(status.FromIpAddress, "198.51.100.2");
    EXPECT_EQ(status.MsgType, 3);
    EXPECT_EQ(status.MsgCode, 1) << "host unreachable";
    EXPECT_EQ(status.TimeToLive, DefaultTtl() - 1);
}

TEST(IcmpLab, UnreachableFromTheSecondRouter)
{
    REQUIRE_LAB();
    // Refused by the router's firewall rule: answered every time.
    for (const char* host : {"203.0.113.70", "rejected.kelvaro.test"}) {
        SCOPED_TRACE(host);
        ExpectUnreachable(Echo(host, 128, 3000).status);
    }
    // An "unreachable" route: the kernel limits these answers per sender to
    // about one a second and drops the very first; echoes 1.5 s apart.
    std::optional<TReplyStatus> answered;
    // The time-out of 1500 ms also sets the distance between attempts: an unanswered echo uses it
    // up, which gets past the limit of one answer a second.
    for (int attempt = 0; attempt < 4 && !answered; ++attempt) {
        const TEcho echo = Echo("203.0.113.140", 128, 1500);
        // An answer of another kind ends the loop too and then fails the full check below. Just
        // silence is tried again.
        if (echo.status.ReplyStatusType != rsTimeOut)
            answered = echo.status;
    }
    ASSERT_TRUE(answered.has_value()) << "the unreachable route never answered";
    ExpectUnreachable(*answered);
}

TEST(IcmpLab, SilentRouteTimesOutAfterTheReceiveTimeout)
{
    REQUIRE_LAB();
    const TEcho echo = Echo("203.0.113.200", 128, 400);
    EXPECT_EQ(echo.status.ReplyStatusType, rsTimeOut);
    // A time-out replaces the record with an empty one: no address, no bytes, no time to live.
    // This differs from an error thrown by Ping, which leaves the previous record in place.
    EXPECT_EQ(echo.status.FromIpAddress, "0.0.0.0");
    EXPECT_EQ(echo.status.BytesReceived, 0);
    EXPECT_EQ(echo.status.TimeToLive, 0);
    // The reported time has a floor, the time-out that was set, and a ceiling, the time measured
    // around the whole call.
    EXPECT_GE(echo.status.MsRoundTripTime, 400u) << "the time waited";
    EXPECT_LE(echo.status.MsRoundTripTime, uint32_t(echo.elapsedMs));
}

// The DNS queries (UDP or TCP to port 53) that leave any interface of this
// namespace, loopback included, while action runs; -1 when no packet socket
// may be opened here.
int DnsQueriesDuring(const std::function<void()>& action)
{
    // Only taps for every protocol see packets leave.
    const int tap = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_ALL));
    if (tap < 0)
        return -1;
    action();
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
        // A packet on loopback is seen twice, leaving and arriving, and counting the outgoing one
        // avoids doubles. The test for 20 bytes comes first, since byte 9 is read below.
        if (n < 20 || from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_IP))
            continue;
        // The low nibble counts words of 4 bytes: 0x45 gives 20. UDP and TCP both keep the
        // destination port in bytes 2 and 3 of their header, so 4 bytes behind the IP header
        // suffice.
        const std::size_t header = (buffer[0] & 0x0f) * 4u;
        if ((buffer[9] != IPPROTO_UDP && buffer[9] != IPPROTO_TCP) || std::size_t(n) < header + 4)
            continue;
        if ((buffer[header + 2] << 8 | buffer[header + 3]) == 53)
            ++queries;
    }
    close(tap);
    return queries;
}

// A name that the lab's hosts file does not define. The client namespace looks
// names up in its files only, so the lookup fails without asking any server;
// the record of the echo before stays for the display step.
TEST(IcmpLab, NameThatDoesNotResolveIsAnError)
{
    REQUIRE_LAB();
    // The name service cache daemon answers through a socket in the file system,
    // from outside the namespace and with the machine's own resolver.
    if (access("/var/run/nscd/socket", F_OK) == 0)
        GTEST_SKIP() << "nscd runs here: a lookup would leave the lab";
    TMyIdIcmpClient client;
    // A successful echo with number 3 fills the record first. The failed one uses 4, so the checks
    // at the end can tell which of them the record describes.
    client.Host = "203.0.113.10";
    client.Ping("1", 3);
    ASSERT_EQ(client.ReplyStatus().ReplyStatusType, rsEcho);
    client.Host = "nowhere.kelvaro.test";
    const int queries = DnsQueriesDuring([&] {
        try {
            client.Ping("1", 4);
            ADD_FAILURE() << "no error";
        } catch (const EError& e) {
            EXPECT_NE(std::string(e.what()).find("nowhere.kelvaro.test"), std::string::npos) << e.what();
        }
    });
    // Without root the packet socket may be refused, and the count is then -1. For root that value
    // fails the test, so a tap that could not be opened does not pass as silence.
    if (IsRoot())
        EXPECT_EQ(queries, 0) << "the lookup asked a name server";
    EXPECT_EQ(client.ReplyStatus().SequenceId, 3);
    EXPECT_EQ(client.ReplyStatus().FromIpAddress, "203.0.113.10");
}

TEST(IcmpLab, ReverseNamesFromTheLabHosts)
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
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = Ip(row.address);
        char name[NI_MAXHOST] = {};
        const int status = getnameinfo(reinterpret_cast<sockaddr*>(&address), sizeof address, name,
                                       sizeof name, nullptr, 0, NI_NAMEREQD);
        // NI_NAMEREQD makes the lookup fail when there is no name, where it would otherwise return
        // the address as text. The failure becomes the empty string that the last row expects.
        EXPECT_EQ(std::string(status == 0 ? name : ""), row.name);
    }
}

// Raw sockets for forging packets and watching our own requests leave.
class TWire {
public:
    // Packets queue on the watching socket from here on, so the object must exist before the echo
    // whose request is to be seen.
    TWire()
    {
        // With IPPROTO_RAW the caller supplies the IP header, which allows a foreign source
        // address. The kernel still fills in the total length and the header checksum.
        send_ = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        // Only taps for every protocol see packets leave.
        watch_ = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_ALL);
        // Binding to one interface keeps loopback traffic away from the watching socket. Datagrams
        // from Deliver go to an address of this namespace and travel over loopback, so they do not
        // turn up among the requests.
        link.sll_ifindex = static_cast<int>(if_nametoindex("c0"));
        bind(watch_, reinterpret_cast<sockaddr*>(&link), sizeof link);
    }
    ~TWire()
    {
        close(send_);
        close(watch_);
    }

    // A whole IP datagram, delivered to this namespace's client address.
    void Deliver(const TBytes& datagram) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = kClient;
        sendto(send_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The ICMP part of the next echo request that leaves through c0.
    TBytes NextRequest(int timeoutMs) const
    {
        // The deadline is fixed once, so unrelated packets cannot extend the wait. Each poll lasts
        // at most 50 ms before the time is checked again. Packets that do not match are consumed,
        // and a later call continues behind the request returned here. An empty result means the
        // time ran out.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        TBytes buffer(65536);
        while (std::chrono::steady_clock::now() < until) {
            pollfd entry{watch_, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0)
                continue;
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(watch_, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &length);
            // 28 bytes are the smallest IP header and the 8 bytes of an ICMP header. The length is
            // tested first, so the protocol byte read after it belongs to this packet and not to
            // an earlier one in the same buffer.
            if (n < 28 || from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_IP) ||
                buffer[9] != IPPROTO_ICMP)
                continue;
            const std::size_t header = (buffer[0] & 0x0f) * 4u;
            if (buffer[header] == 8)
                return TBytes(buffer.begin() + header, buffer.begin() + n);
        }
        return {};
    }

private:
    int send_ = -1;
    int watch_ = -1;
};

// A late answer to the previous echo (same worker, same sequence number) and
// answers whose text or checksum are wrong must all be passed over; the
// genuine answer that follows them is taken.
TEST(IcmpLab, LateAndForgedRepliesArePassedOver)
{
    REQUIRE_LAB();
    REQUIRE_ROOT();
    const uint32_t silent = Ip("203.0.113.200");
    // Created before the first Ping, so the request is already in the queue when NextRequest is
    // called after the time-out.
    TWire wire;
    TMyIdIcmpClient client;
    client.Host = "203.0.113.200";
    client.ReceiveTimeout = 300;
    client.Ping("4242", 7);
    ASSERT_EQ(client.ReplyStatus().ReplyStatusType, rsTimeOut);
    const TBytes first = wire.NextRequest(1000);
    ASSERT_FALSE(first.empty()) << "the first request was not seen leaving";

    client.ReceiveTimeout = 3000;
    // Ping blocks until an answer or the time-out, so it runs beside the code that has to see the
    // request and answer it. The main thread leaves the client alone until the join.
    std::thread echo([&] { client.Ping("4242", 7); });
    const TBytes second = wire.NextRequest(2000);
    // An ASSERT here would return while the thread can still be joined, and destroying it in that
    // state ends the program. The check for an empty request therefore waits until after the join.
    if (!second.empty()) {
        EXPECT_EQ(TBytes(first.begin() + 4, first.begin() + 8),
                  TBytes(second.begin() + 4, second.begin() + 8))
            << "same identifier and sequence number";
        TBytes badChecksum = EchoReplyTo(second);
        badChecksum[2] ^= 0x10;
        // This late answer is correct in itself and differs from the expected one in the tick. The
        // two after it carry the right tick, so they pass the filter and must be refused by the
        // decoder, one for its text and one for its checksum.
        wire.Deliver(IpDatagram(silent, kClient, 60, EchoReplyTo(first)));
        wire.Deliver(IpDatagram(silent, kClient, 60, Altered(EchoReplyTo(second), 13, 'x')));
        wire.Deliver(IpDatagram(silent, kClient, 60, badChecksum));
        // The pause separates the wrong answers from the genuine one in time. A reported round
        // trip under 150 ms would mean that one of the earlier ones had been taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        wire.Deliver(IpDatagram(silent, kClient, 60, EchoReplyTo(second)));
    }
    echo.join();
    ASSERT_FALSE(second.empty()) << "the second request was not seen leaving";
    EXPECT_EQ(client.ReplyStatus().ReplyStatusType, rsEcho);
    EXPECT_EQ(client.ReplyStatus().FromIpAddress, "203.0.113.200");
    EXPECT_EQ(client.ReplyStatus().TimeToLive, 60);
    EXPECT_GE(client.ReplyStatus().MsRoundTripTime, 150u) << "an earlier forged reply was taken";
    // Two and not three, because the filter may already have dropped the late answer with the old
    // tick.
    EXPECT_GE(client.LastEchoCounters().skipped, 2) << "the forged replies with our tick reached the client";
}

// Floods of ICMP from elsewhere, some quoting our identifier and sequence
// number: the wait ends at its time-out, and the filter keeps foreign echo
// replies from ever waking the socket.
TEST(IcmpLab, FloodNeitherStallsTheWaitNorWakesTheSocket)
{
    REQUIRE_LAB();
    REQUIRE_ROOT();
    // The client uses the process's number, cut to 16 bits, as its identifier. The forged errors
    // must carry the same one and the sequence number 9 of the echo below, or the filter would
    // stop them.
    const uint16_t identifier = static_cast<uint16_t>(getpid());
    TEchoKey ours{identifier, 9, 12345, "4242"};
    TEchoKey foreign{static_cast<uint16_t>(identifier + 1), 9, 12345, "4242"};
    const TBytes foreignReply = IpDatagram(kTarget, kClient, 62, EchoReplyTo(BuildEchoRequest(foreign)));
    const TBytes quotingUs =
        IpDatagram(kRouter, kClient, 64,
                   ErrorAbout(11, 0, IpDatagram(kClient, kTarget, 1, BuildEchoRequest(ours)), 548));
    // Five bytes are less than the 8 of an ICMP header, and the checksum does not fit either.
    const TBytes garbage = IpDatagram(kRouter, kClient, 64, TBytes{3, 1, 0, 0, 0});

    // Each flood thread opens its own sockets. The limit of 2000000 packets ends the thread even
    // if stop is never set. The flag is passed by reference and must outlive the thread, so each
    // block below joins before it ends.
    const auto flood = [](std::vector<TBytes> packets, std::atomic<bool>& stop) {
        TWire wire;
        for (long i = 0; !stop && i < 2000000; ++i)
            wire.Deliver(packets[i % packets.size()]);
    };

    {
        std::atomic<bool> stop{false};
        std::thread flooder(flood, std::vector<TBytes>{foreignReply, quotingUs, garbage}, std::ref(stop));
        // Gives the flood time to get going, so the echo starts in the middle of it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const TEcho echo = Echo("203.0.113.200", 128, 1000, 9);
        stop = true;
        flooder.join();
        EXPECT_EQ(echo.status.ReplyStatusType, rsTimeOut);
        EXPECT_GE(echo.status.MsRoundTripTime, 1000u);
        // The time-out is 1000 ms, and the further 2000 allow for a machine slowed down by the
        // flood.
        EXPECT_LT(echo.elapsedMs, 1000 + 2000) << "the flood held the wait past its time-out";
        // Makes sure the first part tests something: the errors that quote our numbers must have
        // woken the client and been refused there.
        EXPECT_GT(echo.counters.skipped, 0) << "the errors quoting our numbers did not reach the client";
    }
    {
        // The second round sends just foreign echo replies and asks a target that answers. The
        // count of skipped packets must stay 0, which shows that the kernel dropped them before
        // the client woke.
        std::atomic<bool> stop{false};
        std::thread flooder(flood, std::vector<TBytes>{foreignReply}, std::ref(stop));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const TEcho echo = Echo("203.0.113.10", 128, 3000, 9);
        stop = true;
        flooder.join();
        EXPECT_EQ(echo.status.ReplyStatusType, rsEcho);
        EXPECT_EQ(echo.status.FromIpAddress, "203.0.113.10");
        EXPECT_EQ(echo.counters.skipped, 0) << "a foreign echo reply woke the filtered socket";
    }
}

// Sets a kernel setting and puts back the value it had, however the test ends.
class TSysctl {
public:
    // Reads the old value before writing the new one. The read stops at the first blank, so this
    // suits settings of a single word. The path is kept as a pointer and must live as long as the
    // object; a string literal does.
    TSysctl(const char* path, const char* value) : path_(path)
    {
        std::ifstream(path_) >> old_;
        std::ofstream(path_) << value;
    }
    ~TSysctl() { std::ofstream(path_) << old_; }
    // A copy would write the old value back when it is destroyed, perhaps while the original is
    // still meant to hold the new one.
    TSysctl(const TSysctl&) = delete;
    TSysctl& operator=(const TSysctl&) = delete;

private:
    const char* path_;
    std::string old_;
};

// On loopback a raw socket also receives our own request; it must not pass
// for an answer when the host does not answer.
TEST(IcmpLab, OwnRequestOnLoopbackIsNoAnswer)
{
    REQUIRE_LAB();
    REQUIRE_ROOT();
    TEcho echo;
    {
        // The object needs a name, since an unnamed one would restore the setting at the end of
        // this line. The block ends it before the last echo below, which must be answered again.
        const TSysctl ignoreAll("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1");
        echo = Echo("127.0.0.1", 128, 300);
    }
    EXPECT_EQ(echo.kind, TIdIcmpClient::TSocketKind::Raw);
    EXPECT_EQ(echo.status.ReplyStatusType, rsTimeOut);
    EXPECT_EQ(Echo("127.0.0.1").status.ReplyStatusType, rsEcho);
}

// Runs this test program again as the user nobody, with the given filter.
QProcess* RunAsNobody(const QStringList& wrapper, const QString& filter, const char* mode)
{
    // The caller owns the process that is returned; both callers put it into a unique_ptr.
    auto* process = new QProcess;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Tells the child which role it plays; AsUser reads it there.
    environment.insert("KV_ICMP_AS_USER", mode);
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::MergedChannels);
    // The wrapper runs first and starts setpriv in turn. With unshare in front, the new network
    // namespace is made while the rights are still there, and setpriv then gives them up. An empty
    // wrapper makes setpriv itself the program.
    QStringList arguments = wrapper;
    arguments << "setpriv"
              << "--reuid=65534"
              << "--regid=65534"
              << "--clear-groups"
              << "--inh-caps=-all" << QCoreApplication::applicationFilePath() << "--gtest_filter=" + filter;
    // takeFirst removes the program's name from the list. The second parameter is a reference to
    // that same list, so the process gets just the remaining words as its arguments.
    process->start(arguments.takeFirst(), arguments);
    process->waitForFinished(240000);
    return process;
}

bool AsUser(const char* mode)
{
    return qEnvironmentVariable("KV_ICMP_AS_USER") == mode;
}

// The unprivileged socket, as a user without rights, in the lab's client
// namespace whose ping_group_range allows every group: the same loopback and
// lab tests, now on the other path.
TEST(IcmpLab, UnprivilegedPathAsAnotherUser)
{
    REQUIRE_LAB();
    // The child's filter matches this test too. Being without root, the child skips it at this
    // gate and does not start another child.
    REQUIRE_ROOT();
    std::unique_ptr<QProcess> child(RunAsNobody({}, "IcmpLoopback.*:IcmpLab.*", "lab"));
    const QString output = QString::fromLocal8Bit(child->readAll());
    EXPECT_EQ(child->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child->exitCode(), 0) << output.toStdString();
    // Skipped tests also give exit code 0, so the code alone does not show that the unprivileged
    // path was used. The line with OK is printed for a test that ran and passed.
    for (const char* test :
         {"IcmpLoopback.EchoReply", "IcmpLoopback.ConcurrentClientsGetOnlyTheirOwnReplies",
          "IcmpLab.ThroughTwoRouters", "IcmpLab.TimeToLiveExceededFromEachRouter",
          "IcmpLab.UnreachableFromTheSecondRouter", "IcmpLab.SilentRouteTimesOutAfterTheReceiveTimeout"})
        EXPECT_TRUE(output.contains(QString("[       OK ] ") + test)) << test << " did not pass as nobody\n"
                                                                      << output.toStdString();
}

// Neither socket allowed: a fresh namespace has the default ping_group_range
// "1 0", and nobody has no right to raw sockets.
TEST(IcmpPermissions, BothRefusedNamesTheFix)
{
    // The child's part comes before the root gate, which would skip it for the user nobody. The
    // parent starts the same test again and judges it by its output.
    if (AsUser("refused")) {
        TMyIdIcmpClient client;
        client.Host = "127.0.0.1";
        try {
            client.Ping("1", 1);
            FAIL() << "an echo without any ICMP socket";
        } catch (const EError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("sudo sysctl -w net.ipv4.ping_group_range=\"0 2147483647\""),
                      std::string::npos)
                << message;
            // The message must also quote the range it found, which in a new namespace is "1 0".
            EXPECT_NE(message.find("\"1 0\""), std::string::npos) << message;
        }
        EXPECT_EQ(client.LastSocketKind(), TIdIcmpClient::TSocketKind::None);
        return;
    }
    REQUIRE_ROOT();
    // Keeps a child that was started in another mode from starting a child of its own.
    if (!qEnvironmentVariableIsEmpty("KV_ICMP_AS_USER"))
        GTEST_SKIP() << "already the child";
    std::unique_ptr<QProcess> child(
        RunAsNobody({"unshare", "--net"}, "IcmpPermissions.BothRefusedNamesTheFix", "refused"));
    const QString output = QString::fromLocal8Bit(child->readAll());
    // Both checks are needed: a child that skipped the test, or whose filter matched nothing,
    // would exit with 0 as well.
    EXPECT_EQ(child->exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[       OK ] IcmpPermissions.BothRefusedNamesTheFix"))
        << output.toStdString();
}

} // namespace
} // namespace kelvaro
