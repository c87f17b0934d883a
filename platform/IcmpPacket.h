#pragma once
// ICMP echo packets as bytes: building the request, deciding whether a
// received message answers it, and the socket filter that does the same
// decision in the kernel. Pure functions without sockets or Qt, so that tests
// and the fuzzer can drive them with any bytes.
#include "platform/IcmpReplyKind.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <linux/filter.h>

namespace kelvaro {

inline constexpr std::size_t kEchoRequestSize = 1024; // ICMP header included
inline constexpr std::size_t kIcmpHeaderSize = 8;
inline constexpr std::size_t kTickSize = 4;
inline constexpr std::size_t kIpHeaderSize = 20; // without options
inline constexpr std::size_t kMaxPayloadText = kEchoRequestSize - kIcmpHeaderSize - kTickSize;

// What makes one echo request recognisable: identifier, sequence number,
// tick count and payload text are all carried back by an answer to it.
struct TEchoKey {
    uint16_t identifier = 0;
    uint16_t sequence = 0;
    uint32_t tick = 0;
    std::string payloadText; // at most kMaxPayloadText bytes are sent
};

// The verdict on one received message.
struct TIcmpVerdict {
    bool ours = false; // false: foreign, malformed or not about our echo; keep waiting
    TReplyStatusTypes kind = TReplyStatusTypes::rsError;
    uint8_t type = 0;
    uint8_t code = 0;
    uint32_t fromAddress = 0; // as in the IP header (network byte order); 0 if not known here
    uint8_t timeToLive = 0;   // 0 if not known here
    int bytes = 0;            // the whole datagram with its IP header
};

uint16_t InternetChecksum(std::span<const uint8_t> data);

// The 1024-byte echo message of the given type without its checksum: code
// 0, identifier and sequence number little-endian, the little-endian tick
// count, the payload text and zero padding.
std::vector<uint8_t> BuildEchoMessage(uint8_t type, const TEchoKey& key);

// The 1024-byte echo request: type 8, code 0, checksum, identifier and
// sequence number little-endian, the little-endian tick count, the payload
// text and zero padding.
std::vector<uint8_t> BuildEchoRequest(const TEchoKey& key);

// The reply kind of an ICMP message type that quotes an echo request.
TReplyStatusTypes ReplyKindOfType(uint8_t type);

// A whole IPv4 datagram as a raw ICMP socket receives it.
TIcmpVerdict DecodeRawReply(std::span<const uint8_t> datagram, const TEchoKey& key);

// An ICMP message without IP header, as an unprivileged ICMP socket receives
// it. The kernel put its own identifier in; key.identifier must be that one.
TIcmpVerdict DecodeDatagramReply(std::span<const uint8_t> message, const TEchoKey& key);

// An error from the error queue of an unprivileged ICMP socket: the ICMP type
// and code the kernel reports, and the quoted echo request from its ICMP
// header on.
TIcmpVerdict DecodeDatagramError(uint8_t type, uint8_t code, std::span<const uint8_t> quotedEcho,
                                 const TEchoKey& key);

// Classic BPF program for a raw ICMP socket that lets through only echo
// replies carrying key's identifier, sequence number and tick count, and
// messages quoting an echo request with key's identifier and sequence number.
// It is a coarse first cut: the decoder still checks everything.
std::vector<sock_filter> BuildEchoFilter(const TEchoKey& key);

// Identifier, sequence number and, where the bytes reach it, tick count of
// the echo request a received message is about: an echo reply's own, or the
// quoted request of an error. Only enough to find the echo waiting for it;
// the decoders above still check the whole message against that echo.
struct TEchoTag {
    uint16_t identifier = 0;
    uint16_t sequence = 0;
    bool hasTick = false; // a short quote may end before the tick
    uint32_t tick = 0;
};

// Echo messages are laid out alike in ICMP and ICMPv6 (type, code, checksum,
// identifier, sequence, then the data); these read that layout whatever the type.
// A message (header on) that is a copy of our echo request or reply: identifier
// and sequence number equal, and the data (tick, payload text) as far as the
// bytes reach, or all of it when wholeRequired.
bool EchoMatches(std::span<const uint8_t> icmp, const TEchoKey& key, bool wholeRequired);
// The tag of an echo message (header on).
bool ReadEchoTag(std::span<const uint8_t> icmp, TEchoTag& tag);

// A whole IPv4 datagram as a raw ICMP socket receives it.
bool PeekRawEchoTag(std::span<const uint8_t> datagram, TEchoTag& tag);
// An echo reply without IP header, as an unprivileged ICMP socket receives it.
bool PeekDatagramEchoTag(std::span<const uint8_t> message, TEchoTag& tag);
// The quoted echo request (from its ICMP header on) of an error from an
// unprivileged ICMP socket's error queue.
bool PeekQuotedEchoTag(std::span<const uint8_t> quotedEcho, TEchoTag& tag);

// Classic BPF program for a raw ICMP socket shared by many echoes: echo
// replies carrying the identifier, and messages quoting an echo request with
// that identifier. Sequence number and tick are left to the receiver.
std::vector<sock_filter> BuildIdentifierFilter(uint16_t identifier);

} // namespace kelvaro
