#pragma once
// Addresses as the ICMP sockets take them, their text, and the lookup of a
// host name.
#include <QString>

#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>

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

// Dotted text of an IPv4 address in network byte order.
QString AddressText(uint32_t networkOrder);
// Text of an IPv6 address, with "%ifname" (or "%number" for a link that has
// no name here) when the scope id is not 0.
QString AddressText(const in6_addr& address, uint32_t scopeId);

// The first address of the family (AF_INET, AF_INET6, or AF_UNSPEC for
// either) in the order the system's resolver gives. Blocks. Throws EError,
// also for a name without an address of that family.
TIpAddress ResolveIpAddress(const QString& host, int family);

} // namespace kelvaro
