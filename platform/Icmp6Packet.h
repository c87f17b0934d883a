#pragma once
// ICMPv6 echo packets as bytes: building the request, deciding whether a
// received message answers it, and the type filter of a raw ICMPv6 socket.
// Pure functions without sockets or Qt, like their IPv4 twins in
// IcmpPacket.h, whose echo key and reply kinds they share.
#include "platform/IcmpPacket.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <netinet/icmp6.h>

namespace kelvaro {

inline constexpr std::size_t kIp6HeaderSize = 40; // fixed header, no extension headers

// The verdict on one received ICMPv6 message.
struct TIcmp6Verdict {
    bool ours = false; // false: foreign, malformed or not about our echo; keep waiting
    // Echo reply 129: rsEcho; destination unreachable 1: rsErrorUnreachable;
    // time exceeded 3: rsErrorTTLExceeded; parameter problem 4:
    // rsErrorParameter; packet too big 2: rsError (tell it by type and mtu).
    TReplyStatusTypes kind = TReplyStatusTypes::rsError;
    uint8_t type = 0;
    uint8_t code = 0;
    uint32_t mtu = 0; // packet too big only: the MTU of the next hop
    // The ICMPv6 message plus a 40-byte IPv6 header, which the socket never
    // shows; counted without extension headers, as the IPv4 decoders count
    // the whole datagram.
    int bytes = 0;
};

// The 1024-byte echo request: type 128, code 0, checksum 0, then the same
// layout as BuildEchoRequest (identifier, sequence number and tick count
// little-endian, payload text, zero padding).
std::vector<uint8_t> BuildEcho6Request(const TEchoKey& key);

// An ICMPv6 message without IPv6 header, as both raw and unprivileged ICMPv6
// sockets receive it; hop limit and source come from ancillary data and are
// the caller's. An echo reply must carry key's identifier, sequence number,
// tick count and whole payload text; an error must quote our request (IPv6
// header with next header 58, then type 128 with key's identifier and
// sequence number, and tick and text as far as the quote reaches). Other
// types, the ones BuildEcho6TypeFilter blocks, are never ours.
// kernelIdentifier: the message came through an unprivileged socket, whose
// kernel replaced the request's identifier with its own; key.identifier must
// then be that one, as for DecodeDatagramReply, and it is checked just the
// same. The checksum is not checked here: it covers a pseudo header with
// both addresses, and the kernel has verified it before handing the message
// over.
TIcmp6Verdict Decode6Reply(std::span<const uint8_t> message, const TEchoKey& key, bool kernelIdentifier);

// An error from the error queue of an unprivileged ICMPv6 socket: the
// ICMPv6 type, code and information word (the MTU of packet too big) the
// kernel reports, and the quoted echo request from its ICMPv6 header on. The
// bytes count a Linux router's error: the quote with both IPv6 headers and
// the error's own header.
TIcmp6Verdict Decode6QueuedError(uint8_t type, uint8_t code, uint32_t info,
                                 std::span<const uint8_t> quotedEcho, const TEchoKey& key);

// Identifier, sequence number and, where the bytes reach, tick count of the
// echo request an ICMPv6 message (without IPv6 header) is about: an echo
// reply's own, or the quoted request of an error. Only enough to find the
// echo waiting for it; Decode6Reply still checks the whole message.
bool Peek6EchoTag(std::span<const uint8_t> message, TEchoTag& tag);
// The quoted echo request (from its ICMPv6 header on) of an error from an
// unprivileged ICMPv6 socket's error queue.
bool Peek6QuotedEchoTag(std::span<const uint8_t> quotedEcho, TEchoTag& tag);

// The text of a destination unreachable code (RFC 4443):
//   0 "No route to destination"
//   1 "Communication administratively prohibited"
//   2 "Beyond scope of source address"
//   3 "Address unreachable"
//   4 "Port unreachable"
//   5 "Source address failed ingress/egress policy"
//   6 "Reject route to destination"
//   other N: "Unreachable, code N"
std::string UnreachableCodeName(uint8_t code);

// The ICMP6_FILTER socket option of a raw ICMPv6 socket: echo replies and the
// four error types that can be about an echo request (destination
// unreachable, packet too big, time exceeded, parameter problem); everything
// else, neighbour discovery above all, stays in the kernel.
icmp6_filter BuildEcho6TypeFilter();

} // namespace kelvaro
