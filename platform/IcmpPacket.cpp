#include "platform/IcmpPacket.h"

#include <algorithm>
#include <cstring>

#include <netinet/in.h>
#include <netinet/ip_icmp.h>

namespace kelvaro {

namespace {

using TBytes = std::span<const uint8_t>;

std::size_t PayloadLength(const TEchoKey& key)
{
    return std::min(key.payloadText.size(), kMaxPayloadText);
}

uint16_t ReadLittle16(TBytes b, std::size_t at)
{
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// The part of an echo request's data (tick count, then payload text) that
// the bytes reach must be the one this echo sent. A reply whose data is
// shorter than tick and text together is accepted only where it quotes
// (errors); an echo reply must carry all of it back.
bool DataMatches(TBytes data, const TEchoKey& key, bool wholeRequired)
{
    const std::size_t payloadLength = PayloadLength(key);
    if (wholeRequired && data.size() < kTickSize + payloadLength)
        return false;
    const uint8_t tick[kTickSize] = {static_cast<uint8_t>(key.tick), static_cast<uint8_t>(key.tick >> 8),
                                     static_cast<uint8_t>(key.tick >> 16),
                                     static_cast<uint8_t>(key.tick >> 24)};
    const std::size_t tickReached = std::min(data.size(), kTickSize);
    if (std::memcmp(data.data(), tick, tickReached) != 0)
        return false;
    if (data.size() <= kTickSize)
        return true;
    const std::size_t textReached = std::min(data.size() - kTickSize, payloadLength);
    return std::memcmp(data.data() + kTickSize, key.payloadText.data(), textReached) == 0;
}

// An echo request as quoted by an ICMP error: the inner ICMP header with as
// much of the data as the sender quoted.
bool QuotedEchoMatches(TBytes innerIcmp, const TEchoKey& key)
{
    if (innerIcmp.size() < kIcmpHeaderSize)
        return false;
    if (innerIcmp[0] != ICMP_ECHO || innerIcmp[1] != 0)
        return false;
    return EchoMatches(innerIcmp, key, false);
}

// The quoted datagram of an ICMP error: inner IP header (options allowed),
// then the first bytes of our echo request.
bool QuotedDatagramMatches(TBytes quote, const TEchoKey& key)
{
    if (quote.size() < kIpHeaderSize)
        return false;
    if ((quote[0] >> 4) != 4)
        return false;
    const std::size_t innerHeaderLength = (quote[0] & 0x0f) * 4u;
    if (innerHeaderLength < kIpHeaderSize || quote.size() < innerHeaderLength + kIcmpHeaderSize)
        return false;
    if (quote[9] != IPPROTO_ICMP)
        return false;
    return QuotedEchoMatches(quote.subspan(innerHeaderLength), key);
}

// An ICMP message (header on) that answers our echo, with its reply kind.
TIcmpVerdict DecodeMessage(TBytes icmp, const TEchoKey& key)
{
    TIcmpVerdict verdict;
    if (icmp.size() < kIcmpHeaderSize || InternetChecksum(icmp) != 0)
        return verdict;
    verdict.type = icmp[0];
    verdict.code = icmp[1];
    switch (verdict.type) {
    case ICMP_ECHOREPLY:
        verdict.ours = EchoMatches(icmp, key, true);
        verdict.kind = TReplyStatusTypes::rsEcho;
        break;
    case ICMP_ECHO:
        // Our own request, as a raw socket sees it on loopback, or someone
        // else's: never an answer, whatever it carries.
        break;
    default:
        verdict.ours = QuotedDatagramMatches(icmp.subspan(kIcmpHeaderSize), key);
        verdict.kind = ReplyKindOfType(verdict.type);
        break;
    }
    return verdict;
}

} // namespace

bool EchoMatches(TBytes icmp, const TEchoKey& key, bool wholeRequired)
{
    if (icmp.size() < kIcmpHeaderSize)
        return false;
    if (ReadLittle16(icmp, 4) != key.identifier || ReadLittle16(icmp, 6) != key.sequence)
        return false;
    return DataMatches(icmp.subspan(kIcmpHeaderSize), key, wholeRequired);
}

bool ReadEchoTag(TBytes icmp, TEchoTag& tag)
{
    if (icmp.size() < kIcmpHeaderSize)
        return false;
    tag.identifier = ReadLittle16(icmp, 4);
    tag.sequence = ReadLittle16(icmp, 6);
    tag.hasTick = icmp.size() >= kIcmpHeaderSize + kTickSize;
    tag.tick = 0;
    if (tag.hasTick)
        for (std::size_t i = 0; i < kTickSize; ++i)
            tag.tick |= uint32_t(icmp[kIcmpHeaderSize + i]) << (8 * i);
    return true;
}

uint16_t InternetChecksum(TBytes data)
{
    uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < data.size(); i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (i < data.size())
        sum += static_cast<uint32_t>(data[i] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> BuildEchoMessage(uint8_t type, const TEchoKey& key)
{
    std::vector<uint8_t> packet(kEchoRequestSize, 0);
    packet[0] = type;
    packet[1] = 0;
    // Each field written byte by byte, so the packet is the same on any host.
    packet[4] = static_cast<uint8_t>(key.identifier);
    packet[5] = static_cast<uint8_t>(key.identifier >> 8);
    packet[6] = static_cast<uint8_t>(key.sequence);
    packet[7] = static_cast<uint8_t>(key.sequence >> 8);
    for (std::size_t i = 0; i < kTickSize; ++i)
        packet[kIcmpHeaderSize + i] = static_cast<uint8_t>(key.tick >> (8 * i));
    std::memcpy(packet.data() + kIcmpHeaderSize + kTickSize, key.payloadText.data(), PayloadLength(key));
    return packet;
}

std::vector<uint8_t> BuildEchoRequest(const TEchoKey& key)
{
    std::vector<uint8_t> packet = BuildEchoMessage(ICMP_ECHO, key);
    // The checksum is stored in network byte order, as the sum is computed.
    const uint16_t checksum = InternetChecksum(packet);
    packet[2] = static_cast<uint8_t>(checksum >> 8);
    packet[3] = static_cast<uint8_t>(checksum);
    return packet;
}

TReplyStatusTypes ReplyKindOfType(uint8_t type)
{
    using enum TReplyStatusTypes;
    switch (type) {
    case ICMP_ECHOREPLY:
        return rsEcho;
    case ICMP_DEST_UNREACH:
        return rsErrorUnreachable;
    case ICMP_TIME_EXCEEDED:
        return rsErrorTTLExceeded;
    case ICMP_REDIRECT:
        return rsErrorRedirect;
    case ICMP_PARAMETERPROB:
        return rsErrorParameter;
    case ICMP_TIMESTAMP:
    case ICMP_TIMESTAMPREPLY:
        return rsTimestamp;
    case ICMP_INFO_REQUEST:
    case ICMP_INFO_REPLY:
        return rsInformation;
    case ICMP_ADDRESS:
    case ICMP_ADDRESSREPLY:
        return rsAddressMask;
    case 30:
        return rsTraceRoute;
    case 31:
        return rsDatagramConversion;
    case 32:
        return rsMobileHostRedirect;
    case 33:
        return rsIPv6WhereAreYou;
    case 34:
        return rsIPv6IAmHere;
    case 35:
    case 36:
        return rsMobileRegistration;
    case 40:
        return rsErrorSecurityFailure;
    default:
        return rsError;
    }
}

TIcmpVerdict DecodeRawReply(TBytes datagram, const TEchoKey& key)
{
    if (datagram.size() < kIpHeaderSize || (datagram[0] >> 4) != 4)
        return {};
    const std::size_t headerLength = (datagram[0] & 0x0f) * 4u;
    if (headerLength < kIpHeaderSize || datagram.size() < headerLength + kIcmpHeaderSize)
        return {};
    if (datagram[9] != IPPROTO_ICMP)
        return {};
    TIcmpVerdict verdict = DecodeMessage(datagram.subspan(headerLength), key);
    if (!verdict.ours)
        return {};
    verdict.timeToLive = datagram[8];
    std::memcpy(&verdict.fromAddress, datagram.data() + 12, sizeof verdict.fromAddress);
    verdict.bytes = static_cast<int>(datagram.size());
    return verdict;
}

TIcmpVerdict DecodeDatagramReply(TBytes message, const TEchoKey& key)
{
    // This socket's normal queue carries echo replies only; errors come
    // through the error queue.
    if (message.empty() || message[0] != ICMP_ECHOREPLY)
        return {};
    TIcmpVerdict verdict = DecodeMessage(message, key);
    if (!verdict.ours)
        return {};
    // The kernel strips the IP header; count one without options.
    verdict.bytes = static_cast<int>(message.size() + kIpHeaderSize);
    return verdict;
}

TIcmpVerdict DecodeDatagramError(uint8_t type, uint8_t code, TBytes quotedEcho, const TEchoKey& key)
{
    if (type == ICMP_ECHOREPLY || type == ICMP_ECHO)
        return {};
    if (!QuotedEchoMatches(quotedEcho, key))
        return {};
    TIcmpVerdict verdict;
    verdict.ours = true;
    verdict.type = type;
    verdict.code = code;
    verdict.kind = ReplyKindOfType(type);
    // Outer IP header, ICMP header and quoted IP header, none seen here;
    // counted without options, as a raw socket would show them.
    verdict.bytes = static_cast<int>(kIpHeaderSize + kIcmpHeaderSize + kIpHeaderSize + quotedEcho.size());
    return verdict;
}

std::vector<sock_filter> BuildEchoFilter(const TEchoKey& key)
{
    // Offsets with X are from the ICMP header. Jump offsets count the
    // instructions skipped; every "no" goes to the last instruction, drop.
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                    // 0: X = outer IP header length
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),                     // 1: A = ICMP type
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_ECHOREPLY, 0, 7), // 2: echo reply? else to 10
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),                     // 3: identifier
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 20),             // 4: ours? (patched)
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 6),                     // 5: sequence number
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 18),             // 6: ours? (patched)
        BPF_STMT(BPF_LD | BPF_W | BPF_IND, 8),                     // 7: tick count
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 16),             // 8: ours? (patched)
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff),                     // 9: accept the echo reply
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_ECHO, 14, 0),     // 10: echo request: drop
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8 + 9),                 // 11: quoted IP protocol
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ICMP, 0, 12),  // 12: ICMP?
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8),                     // 13: quoted version and length
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0f),                 // 14: quoted header length ...
        BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2),                    // 15: ... in bytes
        BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),                    // 16: plus the outer one
        BPF_STMT(BPF_MISC | BPF_TAX, 0),                           // 17: X = quoted ICMP header - 8
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8),                     // 18: quoted ICMP type
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_ECHO, 0, 5),      // 19: echo request?
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 8 + 4),                 // 20: quoted identifier
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),              // 21: ours? (patched)
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 8 + 6),                 // 22: quoted sequence number
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),              // 23: ours? (patched)
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff),                     // 24: accept the error
        BPF_STMT(BPF_RET | BPF_K, 0),                              // 25: drop
    };
    // BPF loads are big-endian; identifier, sequence number and tick travel
    // little-endian, so the values compared are their byte swaps. A load past
    // the end of the packet drops it, which is right for short quotes.
    const uint32_t identifier = __builtin_bswap16(key.identifier);
    const uint32_t sequence = __builtin_bswap16(key.sequence);
    program[4].k = identifier;
    program[6].k = sequence;
    program[8].k = __builtin_bswap32(key.tick);
    program[21].k = identifier;
    program[23].k = sequence;
    return program;
}

namespace {

// The ICMP part of an IPv4 datagram carrying ICMP; empty if it is none.
TBytes IcmpOfDatagram(TBytes datagram)
{
    if (datagram.size() < kIpHeaderSize || (datagram[0] >> 4) != 4 || datagram[9] != IPPROTO_ICMP)
        return {};
    const std::size_t headerLength = (datagram[0] & 0x0f) * 4u;
    if (headerLength < kIpHeaderSize || datagram.size() < headerLength + kIcmpHeaderSize)
        return {};
    return datagram.subspan(headerLength);
}

} // namespace

bool PeekRawEchoTag(TBytes datagram, TEchoTag& tag)
{
    const TBytes icmp = IcmpOfDatagram(datagram);
    if (icmp.empty())
        return false;
    switch (icmp[0]) {
    case ICMP_ECHOREPLY:
        return ReadEchoTag(icmp, tag);
    case ICMP_ECHO:
        return false;
    default: {
        const TBytes quoted = IcmpOfDatagram(icmp.subspan(kIcmpHeaderSize));
        return !quoted.empty() && quoted[0] == ICMP_ECHO && ReadEchoTag(quoted, tag);
    }
    }
}

bool PeekDatagramEchoTag(TBytes message, TEchoTag& tag)
{
    return !message.empty() && message[0] == ICMP_ECHOREPLY && ReadEchoTag(message, tag);
}

bool PeekQuotedEchoTag(TBytes quotedEcho, TEchoTag& tag)
{
    return !quotedEcho.empty() && quotedEcho[0] == ICMP_ECHO && ReadEchoTag(quotedEcho, tag);
}

std::vector<sock_filter> BuildIdentifierFilter(uint16_t identifier)
{
    // As BuildEchoFilter, without sequence number and tick; every "no" goes
    // to the last instruction, drop.
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                    // 0: X = outer IP header length
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),                     // 1: A = ICMP type
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_ECHOREPLY, 0, 3), // 2: echo reply? else to 6
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),                     // 3: identifier
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 14),             // 4: ours? (patched)
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff),                     // 5: accept the echo reply
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_ECHO, 12, 0),     // 6: echo request: drop
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8 + 9),                 // 7: quoted IP protocol
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ICMP, 0, 10),  // 8: ICMP?
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8),                     // 9: quoted version and length
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0f),                 // 10: quoted header length ...
        BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2),                    // 11: ... in bytes
        BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),                    // 12: plus the outer one
        BPF_STMT(BPF_MISC | BPF_TAX, 0),                           // 13: X = quoted ICMP header - 8
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8),                     // 14: quoted ICMP type
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_ECHO, 0, 3),      // 15: echo request?
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 8 + 4),                 // 16: quoted identifier
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),              // 17: ours? (patched)
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff),                     // 18: accept the error
        BPF_STMT(BPF_RET | BPF_K, 0),                              // 19: drop
    };
    // BPF loads are big-endian and the identifier travels little-endian:
    // the value compared is its byte swap.
    const uint32_t swapped = __builtin_bswap16(identifier);
    program[4].k = swapped;
    program[17].k = swapped;
    return program;
}

} // namespace kelvaro
