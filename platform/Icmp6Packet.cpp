#include "platform/Icmp6Packet.h"

#include <algorithm>
#include <cstring>

#include <netinet/in.h>

namespace kelvaro {

namespace {

using TBytes = std::span<const uint8_t>;

inline constexpr std::size_t kIcmp6HeaderSize = 8;
inline constexpr std::size_t kIp6NextHeaderAt = 6;

uint32_t ReadBig32(TBytes b, std::size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The invoking packet an ICMPv6 error quotes: our IPv6 header, then the
// first bytes of our echo request. A request behind extension headers is
// not one of ours: we send none.
bool Quoted6Matches(TBytes quote, const TEchoKey& key)
{
    if (quote.size() < kIp6HeaderSize + kIcmp6HeaderSize)
        return false;
    if ((quote[0] >> 4) != 6 || quote[kIp6NextHeaderAt] != IPPROTO_ICMPV6)
        return false;
    const TBytes inner = quote.subspan(kIp6HeaderSize);
    if (inner[0] != ICMP6_ECHO_REQUEST || inner[1] != 0)
        return false;
    return EchoMatches(inner, key, false);
}

TReplyStatusTypes Reply6KindOfType(uint8_t type)
{
    using enum TReplyStatusTypes;
    switch (type) {
    case ICMP6_ECHO_REPLY:
        return rsEcho;
    case ICMP6_DST_UNREACH:
        return rsErrorUnreachable;
    case ICMP6_TIME_EXCEEDED:
        return rsErrorTTLExceeded;
    case ICMP6_PARAM_PROB:
        return rsErrorParameter;
    default:
        // Packet too big has no kind of its own; its type and MTU tell it.
        return rsError;
    }
}

} // namespace

std::vector<uint8_t> BuildEcho6Request(const TEchoKey& key)
{
    // Checksum left 0: it covers the IPv6 pseudo header, and the kernel fills
    // it in on both sockets (IPV6_CHECKSUM is forced on raw ICMPv6 sockets).
    return BuildEchoMessage(ICMP6_ECHO_REQUEST, key);
}

// Raw and unprivileged sockets are told apart by the caller only: an
// unprivileged socket's kernel identifier is already in key, and an answer
// must carry it just as a raw socket's answer must carry ours.
TIcmp6Verdict Decode6Reply(TBytes message, const TEchoKey& key, bool /*kernelIdentifier*/)
{
    if (message.size() < kIcmp6HeaderSize)
        return {};
    TIcmp6Verdict verdict;
    verdict.type = message[0];
    verdict.code = message[1];
    verdict.kind = Reply6KindOfType(verdict.type);
    switch (verdict.type) {
    case ICMP6_ECHO_REPLY:
        verdict.ours = EchoMatches(message, key, true);
        break;
    case ICMP6_DST_UNREACH:
    case ICMP6_PACKET_TOO_BIG:
    case ICMP6_TIME_EXCEEDED:
    case ICMP6_PARAM_PROB:
        verdict.ours = Quoted6Matches(message.subspan(kIcmp6HeaderSize), key);
        break;
    default:
        // The raw socket's type filter lets nothing else through; taking it
        // here would make the two disagree.
        break;
    }
    if (!verdict.ours)
        return {};
    if (verdict.type == ICMP6_PACKET_TOO_BIG)
        verdict.mtu = ReadBig32(message, 4);
    verdict.bytes = static_cast<int>(message.size() + kIp6HeaderSize);
    return verdict;
}

TIcmp6Verdict Decode6QueuedError(uint8_t type, uint8_t code, uint32_t info, TBytes quotedEcho,
                                 const TEchoKey& key)
{
    const bool error = type == ICMP6_DST_UNREACH || type == ICMP6_PACKET_TOO_BIG ||
                       type == ICMP6_TIME_EXCEEDED || type == ICMP6_PARAM_PROB;
    if (!error || quotedEcho.size() < kIcmp6HeaderSize || quotedEcho[0] != ICMP6_ECHO_REQUEST ||
        quotedEcho[1] != 0 || !EchoMatches(quotedEcho, key, false))
        return {};
    TIcmp6Verdict verdict;
    verdict.ours = true;
    verdict.type = type;
    verdict.code = code;
    verdict.kind = Reply6KindOfType(type);
    if (type == ICMP6_PACKET_TOO_BIG)
        verdict.mtu = info;
    verdict.bytes = static_cast<int>(kIp6HeaderSize + kIcmp6HeaderSize + kIp6HeaderSize + quotedEcho.size());
    return verdict;
}

bool Peek6EchoTag(TBytes message, TEchoTag& tag)
{
    if (message.size() < kIcmp6HeaderSize)
        return false;
    switch (message[0]) {
    case ICMP6_ECHO_REPLY:
        return ReadEchoTag(message, tag);
    case ICMP6_DST_UNREACH:
    case ICMP6_PACKET_TOO_BIG:
    case ICMP6_TIME_EXCEEDED:
    case ICMP6_PARAM_PROB: {
        const TBytes quote = message.subspan(kIcmp6HeaderSize);
        if (quote.size() < kIp6HeaderSize + kIcmp6HeaderSize || (quote[0] >> 4) != 6 ||
            quote[kIp6NextHeaderAt] != IPPROTO_ICMPV6)
            return false;
        return Peek6QuotedEchoTag(quote.subspan(kIp6HeaderSize), tag);
    }
    default:
        return false;
    }
}

bool Peek6QuotedEchoTag(TBytes quotedEcho, TEchoTag& tag)
{
    return quotedEcho.size() >= kIcmp6HeaderSize && quotedEcho[0] == ICMP6_ECHO_REQUEST &&
           ReadEchoTag(quotedEcho, tag);
}

std::string UnreachableCodeName(uint8_t code)
{
    switch (code) {
    case ICMP6_DST_UNREACH_NOROUTE:
        return "No route to destination";
    case ICMP6_DST_UNREACH_ADMIN:
        return "Communication administratively prohibited";
    case ICMP6_DST_UNREACH_BEYONDSCOPE:
        return "Beyond scope of source address";
    case ICMP6_DST_UNREACH_ADDR:
        return "Address unreachable";
    case ICMP6_DST_UNREACH_NOPORT:
        return "Port unreachable";
    case 5:
        return "Source address failed ingress/egress policy";
    case 6:
        return "Reject route to destination";
    default:
        return "Unreachable, code " + std::to_string(code);
    }
}

icmp6_filter BuildEcho6TypeFilter()
{
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    for (const uint8_t type :
         {ICMP6_ECHO_REPLY, ICMP6_DST_UNREACH, ICMP6_PACKET_TOO_BIG, ICMP6_TIME_EXCEEDED, ICMP6_PARAM_PROB})
        ICMP6_FILTER_SETPASS(type, &filter);
    return filter;
}

} // namespace kelvaro
