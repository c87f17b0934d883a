// ICMPv6 echo packets as bytes: the request layout, the reply decoder against
// hand-built answers and foreign messages, and the raw socket's type filter.
#include "platform/Icmp6Packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelvaro {
namespace {

using TBytes = std::vector<uint8_t>;
using enum TReplyStatusTypes;

// The low and high bytes of each number differ, so a swapped byte order would show: 0x1234 must
// appear as 34 12 and the tick as d4 c3 b2 a1. The text is exactly 12 characters, which is the 12
// in kWholeEcho, so changing its length means changing that constant and the offsets used below.
const TEchoKey kKey{0x1234, 0x0007, 0xa1b2c3d4, "kelvaro 4242"};
// Tick, then text: an echo reply shorter than this does not carry them back.
constexpr std::size_t kWholeEcho = 8 + 4 + 12;

// An IPv6 header from 2001:db8::2 to 2001:db8::10, as a router quotes the
// packet that we sent.
TBytes Ip6Header(uint8_t nextHeader, std::size_t payloadLength, uint8_t version = 6)
{
    // Bytes not set below stay zero, which also fills the middle of both addresses, at bytes 8 to
    // 23 (source) and 24 to 39 (destination).
    TBytes header(40, 0);
    header[0] = static_cast<uint8_t>(version << 4);
    // The length goes in network order, unlike the echo fields: a 1024-byte message gives 0x04,
    // 0x00.
    header[4] = static_cast<uint8_t>(payloadLength >> 8);
    header[5] = static_cast<uint8_t>(payloadLength);
    header[6] = nextHeader;
    header[7] = 1; // hop limit when it ran out
    header[8] = 0x20, header[9] = 0x01, header[10] = 0x0d, header[11] = 0xb8, header[23] = 0x02;
    header[24] = 0x20, header[25] = 0x01, header[26] = 0x0d, header[27] = 0xb8, header[39] = 0x10;
    return header;
}

// Our request as it left: IPv6 header and ICMPv6 message.
TBytes Sent(const TBytes& icmp, uint8_t nextHeader = IPPROTO_ICMPV6, uint8_t version = 6)
{
    // The payload length in the header is that of the whole message, even when ErrorAbout later
    // quotes just a part of the packet, as a real truncated quote would have it.
    TBytes packet = Ip6Header(nextHeader, icmp.size(), version);
    packet.resize(40 + icmp.size());
    std::copy(icmp.begin(), icmp.end(), packet.begin() + 40);
    return packet;
}

// The request is taken by value, so the caller's copy stays a request. Only the type byte changes,
// because an echo reply returns identifier, sequence number and data as they came.
TBytes EchoReplyTo(TBytes request)
{
    request[0] = ICMP6_ECHO_REPLY;
    return request;
}

// An ICMPv6 error about `packet`, quoting `length` bytes of it; `word` is the
// second header word (MTU, pointer or unused).
TBytes ErrorAbout(uint8_t type, uint8_t code, const TBytes& packet, std::size_t length = 1232,
                  uint32_t word = 0)
{
    // The quote is the shorter of `length` and the packet, so the default of 1232 (1280 less 40
    // for IPv6 and 8 for ICMPv6) quotes a 1064-byte packet whole and gives 1072 bytes. A length of
    // 0 leaves the bare 8-byte error header.
    TBytes icmp(8 + std::min(length, packet.size()), 0);
    icmp[0] = type;
    icmp[1] = code;
    // The word is written in network order: an MTU of 1280 becomes 00 00 05 00.
    icmp[4] = static_cast<uint8_t>(word >> 24);
    icmp[5] = static_cast<uint8_t>(word >> 16);
    icmp[6] = static_cast<uint8_t>(word >> 8);
    icmp[7] = static_cast<uint8_t>(word);
    std::copy_n(packet.begin(), icmp.size() - 8, icmp.begin() + 8);
    return icmp;
}

// Works on its own copy, so one request or reply can serve many rows. The index is not checked and
// must lie within the message.
TBytes Altered(TBytes bytes, std::size_t at, uint8_t value)
{
    bytes[at] = value;
    return bytes;
}

// Meant for shortening: a length beyond the current size would append zeros instead.
TBytes Cut(TBytes bytes, std::size_t length)
{
    bytes.resize(length);
    return bytes;
}

TEST(Icmp6Packet, EchoRequestLayout)
{
    const TBytes request = BuildEcho6Request(kKey);
    ASSERT_EQ(request.size(), 1024u);
    EXPECT_EQ(request[0], 128);
    EXPECT_EQ(request[1], 0);
    EXPECT_EQ(request[2], 0) << "the kernel fills in the checksum";
    EXPECT_EQ(request[3], 0);
    // Bytes 4 to 11 hold identifier, sequence number and tick, and the text starts at byte 12. The
    // offsets altered in Cases() rely on this layout.
    const TBytes header(request.begin() + 4, request.begin() + 12);
    EXPECT_EQ(header, (TBytes{0x34, 0x12, 0x07, 0x00, 0xd4, 0xc3, 0xb2, 0xa1})) << "little-endian fields";
    EXPECT_EQ(std::string(request.begin() + 12, request.begin() + 24), kKey.payloadText);
    EXPECT_TRUE(std::all_of(request.begin() + 24, request.end(), [](uint8_t b) { return b == 0; }));
    // The rest is the IPv4 request's, byte for byte.
    EXPECT_TRUE(std::equal(request.begin() + 4, request.end(), BuildEchoRequest(kKey).begin() + 4));

    TEchoKey longText = kKey;
    // Only 1012 bytes remain after the 12 bytes of header and tick, so 2000 characters cannot fit.
    // The last byte being 'x' shows that the text runs to the very end, with no terminator.
    longText.payloadText = std::string(2000, 'x');
    const TBytes cut = BuildEcho6Request(longText);
    ASSERT_EQ(cut.size(), 1024u) << "a long payload text is cut, never overruns";
    EXPECT_EQ(cut.back(), 'x');
}

struct TCase {
    const char* name;
    TBytes message;
    bool ours;
    // Compared only when `ours` is true, so foreign rows leave it and `mtu` at their defaults. For
    // an accepted row the default MTU of 0 is a real expectation: the verdict must not report one.
    TReplyStatusTypes kind = rsError;
    uint32_t mtu = 0;
};

std::vector<TCase> Cases()
{
    const TBytes request = BuildEcho6Request(kKey);
    const TBytes reply = EchoReplyTo(request);
    const TBytes sent = Sent(request);
    // 76 bytes of 0x5a follow the 1024 that were sent. Data beyond the compared text must not cost
    // a match.
    TBytes longer = reply;
    longer.resize(1100, 0x5a);
    TEchoKey earlier = kKey;
    // Identifier, sequence number and text stay equal, so the tick alone tells this late answer
    // from the current one.
    earlier.tick = kKey.tick - 1000;
    auto about = [&](const TBytes& otherRequest) { return ErrorAbout(3, 0, Sent(otherRequest)); };
    // Offsets in the altered rows count from the start of the ICMPv6 message, while lengths given
    // to ErrorAbout include the quoted IPv6 header. So 48 is 40 + 8 and ends right after the
    // sequence number, 50 ends two bytes into the tick, 56 ends four bytes into the text, and 47
    // loses the last sequence byte. A short quote may lack tick and text, but where they are
    // quoted in full they must match. The MTU 0x12345 needs more than 16 bits, so the whole word
    // has to be read.
    return {
        {"echo reply", reply, true, rsEcho},
        {"echo reply with more data than sent", longer, true, rsEcho},
        {"echo reply carrying just tick and text", Cut(reply, kWholeEcho), true, rsEcho},
        {"echo reply, other identifier", Altered(reply, 5, 0x13), false},
        {"echo reply, other sequence number", Altered(reply, 6, 0x08), false},
        {"echo reply, other tick", Altered(reply, 11, 0xa2), false},
        {"late reply (earlier tick)", EchoReplyTo(BuildEcho6Request(earlier)), false},
        {"echo reply, other payload text", Altered(reply, 23, '3'), false},
        {"echo reply cut inside the text", Cut(reply, kWholeEcho - 1), false},
        {"echo reply with code 1 (still an echo reply)", Altered(reply, 1, 1), true, rsEcho},
        {"our own request, seen on loopback", request, false},
        {"neighbour solicitation", Altered(reply, 0, 135), false},
        {"unknown informational type", Altered(reply, 0, 200), false},

        {"time exceeded, whole request quoted", ErrorAbout(3, 0, sent), true, rsErrorTTLExceeded},
        {"fragment reassembly time exceeded", ErrorAbout(3, 1, sent), true, rsErrorTTLExceeded},
        {"time exceeded, quote up to the identifier and sequence", ErrorAbout(3, 0, sent, 48), true,
         rsErrorTTLExceeded},
        {"time exceeded, quote reaching into the tick", ErrorAbout(3, 0, sent, 50), true, rsErrorTTLExceeded},
        {"time exceeded, quote reaching into the text", ErrorAbout(3, 0, sent, 56), true, rsErrorTTLExceeded},
        {"address unreachable", ErrorAbout(1, 3, sent), true, rsErrorUnreachable},
        {"administratively prohibited", ErrorAbout(1, 1, sent, 100), true, rsErrorUnreachable},
        {"packet too big", ErrorAbout(2, 0, sent, 1232, 1280), true, rsError, 1280},
        {"packet too big, large MTU", ErrorAbout(2, 0, sent, 1232, 0x00012345), true, rsError, 0x12345},
        {"parameter problem", ErrorAbout(4, 0, sent, 1232, 6), true, rsErrorParameter},
        {"unassigned error type (blocked by the type filter)", ErrorAbout(5, 0, sent), false},
        {"error type 0 (reserved)", ErrorAbout(0, 0, sent), false},

        {"time exceeded quoting another identifier", about(Altered(request, 4, 0x35)), false},
        {"time exceeded quoting another sequence number", about(Altered(request, 7, 1)), false},
        {"time exceeded quoting another tick", about(Altered(request, 8, 0)), false},
        {"time exceeded quoting an earlier tick", about(BuildEcho6Request(earlier)), false},
        {"time exceeded quoting another text", about(Altered(request, 12, 'X')), false},
        {"packet too big quoting someone else's request",
         ErrorAbout(2, 0, Sent(Altered(request, 6, 9)), 1232, 1280), false},
        {"parameter problem quoting another identifier",
         ErrorAbout(4, 0, Sent(Altered(request, 5, 0)), 1232, 6), false},
        {"time exceeded quoting an echo reply", about(reply), false},
        {"time exceeded quoting a request with code 1", about(Altered(request, 1, 1)), false},
        {"time exceeded quoting a hop-by-hop header", ErrorAbout(3, 0, Sent(request, 0)), false},
        {"time exceeded quoting UDP", ErrorAbout(3, 0, Sent(request, IPPROTO_UDP)), false},
        {"time exceeded quoting IPv4 version", ErrorAbout(3, 0, Sent(request, IPPROTO_ICMPV6, 4)), false},
        {"time exceeded, quote too short for the sequence number", ErrorAbout(3, 0, sent, 47), false},
        {"time exceeded, quote of the IPv6 header only", ErrorAbout(3, 0, sent, 40), false},
        {"time exceeded, empty quote", ErrorAbout(3, 0, sent, 0), false},
        {"empty", TBytes{}, false},
        {"7 bytes", Cut(reply, 7), false},
    };
}

TEST(Icmp6Packet, RepliesAndErrors)
{
    for (const TCase& c : Cases()) {
        // Every message carries kKey's identifier, so the verdict must be the same for both kinds
        // of socket.
        for (const bool kernelIdentifier : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (kernelIdentifier ? ", unprivileged socket" : ", raw socket"));
            const TIcmp6Verdict verdict = Decode6Reply(c.message, kKey, kernelIdentifier);
            EXPECT_EQ(verdict.ours, c.ours);
            if (!verdict.ours) {
                EXPECT_EQ(verdict.bytes, 0) << "a foreign message leaves the verdict empty";
                // Nothing more is expected of a foreign verdict, and skipping here also keeps the
                // reads of message[0] and message[1] away from the empty row.
                continue;
            }
            EXPECT_EQ(verdict.kind, c.kind);
            EXPECT_EQ(verdict.type, c.message[0]);
            EXPECT_EQ(verdict.code, c.message[1]);
            EXPECT_EQ(verdict.mtu, c.mtu);
            // The message starts at the ICMPv6 header, so the decoder adds the 40 bytes itself: a
            // time exceeded with a 48-byte quote is 56 bytes long and counts as 96.
            EXPECT_EQ(verdict.bytes, static_cast<int>(c.message.size() + 40)) << "IPv6 header counted";
        }
    }
}

// Fixed totals back up the size formula in RepliesAndErrors: 1024 + 40 for the reply, and 1112 for
// the error with its full quote.
TEST(Icmp6Packet, SizesSeenOnTheWire)
{
    const TBytes request = BuildEcho6Request(kKey);
    EXPECT_EQ(Decode6Reply(EchoReplyTo(request), kKey, false).bytes, 1064);
    // An error may fill the minimum MTU: 1280 bytes with its IPv6 header, so
    // all of our 1064-byte packet is quoted.
    EXPECT_EQ(Decode6Reply(ErrorAbout(3, 0, Sent(request)), kKey, false).bytes, 40 + 8 + 1064);
}

// Every prefix of a genuine answer, each in a buffer of its exact size: a
// message is ours only once it holds what must be compared.
TEST(Icmp6Packet, TruncatedAtEveryLength)
{
    const TBytes request = BuildEcho6Request(kKey);
    const struct {
        const char* name;
        TBytes message;
        // An echo reply needs all 24 bytes up to the end of the text. An error needs 56: its own
        // header, the quoted IPv6 header and the first 8 bytes of the request, which end with the
        // sequence number.
        std::size_t shortestOurs;
    } answers[] = {
        {"echo reply", EchoReplyTo(request), kWholeEcho},
        {"time exceeded", ErrorAbout(3, 0, Sent(request)), 8 + 40 + 8},
        {"destination unreachable", ErrorAbout(1, 4, Sent(request)), 8 + 40 + 8},
        {"packet too big", ErrorAbout(2, 0, Sent(request), 1232, 1280), 8 + 40 + 8},
        {"parameter problem", ErrorAbout(4, 1, Sent(request), 1232, 40), 8 + 40 + 8},
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.name);
        // Both ends are included, from the empty message to the complete one.
        for (std::size_t length = 0; length <= answer.message.size(); ++length) {
            const TBytes prefix(answer.message.begin(), answer.message.begin() + length);
            // Acceptance must switch once and stay on: an error is refused at 55 bytes and
            // accepted at 56 and at every longer length, including those that break off inside the
            // tick or text.
            const bool expected = length >= answer.shortestOurs;
            EXPECT_EQ(Decode6Reply(prefix, kKey, false).ours, expected) << length << " bytes";
            EXPECT_EQ(Decode6Reply(prefix, kKey, true).ours, expected) << length << " bytes";
        }
    }
}

// An unprivileged socket's kernel puts its own identifier in the request; the
// caller keys the echo with that one, and only that one comes back as ours.
TEST(Icmp6Packet, KernelIdentifierIsTheOneMatched)
{
    TEchoKey kernelKey = kKey;
    // The other fields stay as in kKey, so the rows built from `asBuilt` can be refused for their
    // identifier alone.
    kernelKey.identifier = 0xbeef;
    const TBytes asBuilt = BuildEcho6Request(kKey);
    const TBytes asSent = BuildEcho6Request(kernelKey); // after the kernel's rewrite
    const struct {
        const char* name;
        TBytes message;
        bool ours;
    } table[] = {
        {"echo reply with the kernel's identifier", EchoReplyTo(asSent), true},
        {"echo reply with the identifier we built", EchoReplyTo(asBuilt), false},
        {"time exceeded quoting the kernel's identifier", ErrorAbout(3, 0, Sent(asSent)), true},
        {"time exceeded quoting the identifier we built", ErrorAbout(3, 0, Sent(asBuilt)), false},
        {"packet too big quoting the kernel's identifier", ErrorAbout(2, 0, Sent(asSent), 1232, 1400), true},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // The flag is true throughout, which shows that an unprivileged socket still has its
        // identifier compared rather than ignored.
        EXPECT_EQ(Decode6Reply(row.message, kernelKey, true).ours, row.ours);
    }
}

TEST(Icmp6Packet, UnreachableCodeNames)
{
    // Codes 0 to 6 have names. 7 is the first without one and 255 the largest the type can hold,
    // and both must fall back to text that carries the number.
    const struct {
        uint8_t code;
        const char* name;
    } table[] = {
        {0, "No route to destination"},
        {1, "Communication administratively prohibited"},
        {2, "Beyond scope of source address"},
        {3, "Address unreachable"},
        {4, "Port unreachable"},
        {5, "Source address failed ingress/egress policy"},
        {6, "Reject route to destination"},
        {7, "Unreachable, code 7"},
        {255, "Unreachable, code 255"},
    };
    // The cast makes a failure print the code as a number, since a uint8_t would be streamed as a
    // character.
    for (const auto& row : table)
        EXPECT_EQ(UnreachableCodeName(row.code), row.name) << int(row.code);
}

TEST(Icmp6Packet, TypeFilterPassesEchoRepliesAndTheFourErrors)
{
    const icmp6_filter filter = BuildEcho6TypeFilter();
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int type = 0; type < 256; ++type) {
        // 129 is the echo reply and 1 to 4 are the errors that the decoder accepts. Echo requests
        // (128) stay blocked, as does neighbour discovery. Cases() expects the decoder to refuse
        // such types by itself too, so it does not depend on this filter.
        const bool wanted = type == 129 || (type >= 1 && type <= 4);
        EXPECT_EQ(bool(ICMP6_FILTER_WILLPASS(type, &filter)), wanted) << "type " << type;
    }
}

} // namespace
} // namespace kelvaro
