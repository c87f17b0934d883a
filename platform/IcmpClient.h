#pragma once
// The ICMP echo client: one echo request at a time over a raw ICMP socket
// (root or CAP_NET_RAW), or over the unprivileged ICMP socket where the raw
// one is refused. IPv4 only; the address type, the record and the socket
// set-up below serve the probe engine's IPv6 echoes too.
#include "platform/IcmpPacket.h"

#include <QString>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvaro {

// An IPv4 or IPv6 address as the sockets take it. An IPv6 address keeps its
// zone (the scope id), without which a link-local address names no link.
class TIpAddress {
public:
    TIpAddress() = default;
    explicit TIpAddress(const sockaddr_in& v4);
    explicit TIpAddress(const sockaddr_in6& v6);
    // From a socket's address of either family; empty for any other.
    static TIpAddress FromSockaddr(const sockaddr* address, socklen_t length);
    // An address literal: dotted IPv4, or IPv6 with an optional "%zone"
    // (an interface name or number). Nothing for anything else.
    static std::optional<TIpAddress> FromText(const std::string& text);

    int Family() const { return address_.v4.sin_family; } // AF_INET, AF_INET6, or AF_UNSPEC when empty
    bool IsV4() const { return Family() == AF_INET; }
    bool IsV6() const { return Family() == AF_INET6; }
    const sockaddr_in& V4() const { return address_.v4; }
    const sockaddr_in6& V6() const { return address_.v6; }
    const sockaddr* Sockaddr() const { return &address_.any; }
    socklen_t Length() const;

    // Dotted IPv4, or IPv6 as inet_ntop writes it with "%ifname" appended
    // for a scoped address; empty when empty.
    QString Text() const;

    // By value: the same family, address and zone, however written.
    bool operator==(const TIpAddress& other) const;

private:
    union {
        sockaddr any;
        sockaddr_in v4;
        sockaddr_in6 v6{};
    } address_;
};

// What the client leaves after one echo.
struct TReplyStatus {
    TReplyStatusTypes ReplyStatusType = TReplyStatusTypes::rsTimeOut;
    QString FromIpAddress = "0.0.0.0";
    int BytesReceived = 0;        // the whole datagram, IP header included
    uint32_t MsRoundTripTime = 0; // whole milliseconds, rounded down; the time waited if nothing came
    uint32_t UsRoundTripTime = 0; // the same in microseconds, rounded down
    uint8_t TimeToLive = 0;       // of the reply's IP header
    uint8_t MsgType = 0;          // ICMP type and code of the reply
    uint8_t MsgCode = 0;
    uint16_t SequenceId = 0; // the sequence number the echo carried
    uint32_t Mtu = 0;        // packet too big (ICMPv6) only: the next hop's MTU
    TIpAddress From;         // FromIpAddress as an address, for comparing; empty if nothing came

    // Both trip figures from one measured span; a negative span (a clock set
    // back) is 0, a span past the 32 bits stops at their largest value.
    void SetRoundTripTime(int64_t nanoseconds);
};

// What the socket of the last echo read: packets already queued before the
// echo was sent, and packets read while waiting that were not the answer.
struct TEchoCounters {
    int drained = 0;
    int skipped = 0;
};

class TIdIcmpClient {
public:
    QString Host;
    int ReceiveTimeout = 5000; // milliseconds, for the whole wait

    // Only stored: the socket is opened for each echo and gets it then.
    void SetTTL(int ttl) { ttl_ = ttl; }
    int TTL() const { return ttl_; }

    // One echo: resolves Host afresh, sends a 1024-byte request with the
    // payload text, waits up to ReceiveTimeout for its answer, fills
    // ReplyStatus and closes the socket. A sequence number of 0 uses the
    // client's own running number. Throws EError when it cannot complete.
    void Ping(const QString& payload, uint16_t sequenceNumber);

    const TReplyStatus& ReplyStatus() const { return replyStatus_; }
    // The address Host resolved to for the last echo, dotted; empty before
    // the first echo or when the name did not resolve.
    const QString& LastTargetAddress() const { return lastTarget_; }
    // Replaces the record, for code that reads it without sending an echo.
    void SetReplyStatus(const TReplyStatus& status);

    enum class TSocketKind { None, Raw, Datagram };
    TSocketKind LastSocketKind() const { return lastSocketKind_; }
    const TEchoCounters& LastEchoCounters() const { return counters_; }

private:
    int ttl_ = 128;
    uint16_t runningSequence_ = 0;
    uint32_t lastTick_ = 0;
    TReplyStatus replyStatus_;
    QString lastTarget_;
    TSocketKind lastSocketKind_ = TSocketKind::None;
    TEchoCounters counters_;
};

class TMyIdIcmpClient : public TIdIcmpClient {};

// The message for when neither socket may be opened: what to run on this
// machine. Inputs are what the client reads from the system, so tests can
// give any.
struct TIcmpPermissionFacts {
    std::string pingGroupRange;   // content of /proc/sys/net/ipv4/ping_group_range; empty if unreadable
    std::vector<unsigned> groups; // the process's real, effective and supplementary groups
    std::string executablePath;
    int rawErrno = 0;
    int datagramErrno = 0;
};
QString IcmpPermissionAdvice(const TIcmpPermissionFacts& facts);
// The advice for this process, whose raw and unprivileged sockets were
// refused with these errors.
QString IcmpPermissionAdviceHere(int rawErrno, int datagramErrno);

// The system's text for an errno value.
QString ErrnoText(int error);
// Dotted text of an IPv4 address in network byte order.
QString AddressText(uint32_t networkOrder);
// Text of an IPv6 address, with "%ifname" (or "%number" for a link that has
// no name here) when the scope id is not 0.
QString AddressText(const in6_addr& address, uint32_t scopeId);

// The IPv4 address of a host name or address text, as the system's
// resolver gives it (blocks for as long as it takes). Throws EError.
in_addr ResolveIPv4Address(const QString& host);
// The first address of the family (AF_INET, AF_INET6, or AF_UNSPEC for
// either) in the order the system's resolver gives. Blocks. Throws EError,
// also for a name without an address of that family.
TIpAddress ResolveIpAddress(const QString& host, int family);

// Socket set-up shared by every ICMP socket of the program; each throws EError.
void SetIcmpSocketOption(int fd, int level, int name, int value, const char* what);
// Identifiers of this process's ICMP sockets, never 0, apart from each other.
uint16_t NextIcmpIdentifier();
// Binds an unprivileged ICMP or ICMPv6 socket to a free identifier and returns it.
uint16_t BindIcmpIdentifier(int fd, int family = AF_INET);

} // namespace kelvaro
