/*
 * Converts IPv4 and IPv6 addresses between socket structures, text and host names. The value is a
 * union whose family field tells which member counts, and an empty one has AF_UNSPEC there.
 * Literals, socket addresses and resolver results end in the same two constructors, which drop the
 * port, so that comparison and text depend on address and zone alone.
 */
#include "platform/IpAddress.h"

#include "platform/ErrnoText.h"
#include "platform/Error.h"

#include <QByteArray>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

namespace kelvaro {

QString AddressText(uint32_t networkOrder)
{
    // Dotted decimal as inet_ntop writes it, made here because inet_ntop
    // formats through sprintf, a measurable part of every reply.
    char text[INET_ADDRSTRLEN];
    char* end = text;
    // Network order puts the first octet at the lowest address, so walking the bytes in memory
    // works on any host.
    const auto* octets = reinterpret_cast<const unsigned char*>(&networkOrder);
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            *end++ = '.';
        const unsigned octet = octets[i];
        // The tests look at the whole octet, which keeps an inner zero: 105 writes 1, 0, 5, while
        // 7 writes one digit.
        if (octet >= 100)
            *end++ = char('0' + octet / 100);
        if (octet >= 10)
            *end++ = char('0' + octet / 10 % 10);
        *end++ = char('0' + octet % 10);
    }
    // No terminator is written, so the length has to be passed.
    return QString::fromLatin1(text, end - text);
}

QString AddressText(const in6_addr& address, uint32_t scopeId)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &address, text, sizeof text);
    QString result = QString::fromLatin1(text);
    if (scopeId != 0) {
        char name[IF_NAMESIZE] = {};
        result += QLatin1Char('%') + (if_indextoname(scopeId, name) != nullptr ? QString::fromLatin1(name)
                                                                               : QString::number(scopeId));
    }
    return result;
}

TIpAddress::TIpAddress(const sockaddr_in& v4)
{
    address_.v4 = v4;
    address_.v4.sin_family = AF_INET;
    address_.v4.sin_port = 0;
}

TIpAddress::TIpAddress(const sockaddr_in6& v6)
{
    address_.v6 = v6;
    address_.v6.sin6_family = AF_INET6;
    address_.v6.sin6_port = 0;
    // The flow label is no part of the address, but the scope id is and stays.
    address_.v6.sin6_flowinfo = 0;
}

TIpAddress TIpAddress::FromSockaddr(const sockaddr* address, socklen_t length)
{
    if (address == nullptr)
        return {};
    // The length is checked before copying, so a truncated address gives an empty value instead of
    // a read past its end.
    if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        return TIpAddress(v4);
    }
    if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        return TIpAddress(v6);
    }
    return {};
}

std::optional<TIpAddress> TIpAddress::FromText(const std::string& text)
{
    // The parsers stop at a NUL: what follows it would be dropped unseen.
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1)
        return TIpAddress(v4);
    const std::size_t percent = text.find('%');
    const std::string bare = text.substr(0, percent);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, bare.c_str(), &v6.sin6_addr) != 1)
        return std::nullopt;
    if (percent != std::string::npos) {
        const std::string zone = text.substr(percent + 1);
        if (zone.empty())
            return std::nullopt;
        // The name is tried first, so an interface whose name is all digits wins over the link
        // with that number.
        unsigned index = if_nametoindex(zone.c_str());
        if (index == 0) {
            // A link number, as "fe80::1%2".
            char* end = nullptr;
            // strtoul reports overflow through errno and does not reset it on success.
            errno = 0;
            const unsigned long number = std::strtoul(zone.c_str(), &end, 10);
            // strtoul also accepts leading spaces and signs, and would turn "-1" into a huge
            // number; the digit test refuses those. Zero is refused because a scope id of 0 means
            // no zone.
            if (errno != 0 || *end != '\0' || !std::isdigit(static_cast<unsigned char>(zone[0])) ||
                number == 0 || number > UINT32_MAX)
                return std::nullopt;
            index = static_cast<unsigned>(number);
        }
        v6.sin6_scope_id = index;
    }
    return TIpAddress(v6);
}

socklen_t TIpAddress::Length() const
{
    switch (Family()) {
    case AF_INET:
        return sizeof(sockaddr_in);
    case AF_INET6:
        return sizeof(sockaddr_in6);
    default:
        return 0;
    }
}

QString TIpAddress::Text() const
{
    switch (Family()) {
    case AF_INET:
        return AddressText(address_.v4.sin_addr.s_addr);
    case AF_INET6:
        return AddressText(address_.v6.sin6_addr, address_.v6.sin6_scope_id);
    default:
        return {};
    }
}

bool TIpAddress::operator==(const TIpAddress& other) const
{
    if (Family() != other.Family())
        return false;
    switch (Family()) {
    case AF_INET:
        return address_.v4.sin_addr.s_addr == other.address_.v4.sin_addr.s_addr;
    case AF_INET6:
        return std::memcmp(&address_.v6.sin6_addr, &other.address_.v6.sin6_addr, sizeof(in6_addr)) == 0 &&
               address_.v6.sin6_scope_id == other.address_.v6.sin6_scope_id;
    default:
        return true;
    }
}

TIpAddress ResolveIpAddress(const QString& host, int family)
{
    const QByteArray name = host.trimmed().toUtf8();
    // A name with a NUL inside would be cut there by the resolver and look up
    // something else than the user wrote.
    if (name.isEmpty() || name.contains('\0'))
        throw EError(QString("Cannot resolve \"%1\": no valid host name or address.").arg(host));
    // Both families asked for, so that a name without the wanted one says so.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing the same address once per type.
    hints.ai_socktype = SOCK_RAW;
    addrinfo* result = nullptr;
    const int status = getaddrinfo(name.constData(), nullptr, &hints, &result);
    if (status != 0 || result == nullptr) {
        // errno is read before freeaddrinfo, which could change it.
        const QString reason =
            status == EAI_SYSTEM ? ErrnoText(errno) : QString::fromUtf8(gai_strerror(status));
        if (result)
            freeaddrinfo(result);
        throw EError(QString("Cannot resolve \"%1\": %2.").arg(host, reason));
    }
    TIpAddress address;
    // An entry that yields no usable address leaves the value empty, so the search goes on. With
    // AF_INET wanted and the list IPv6, IPv4, the second entry is taken.
    for (const addrinfo* entry = result; entry != nullptr && address.Family() == AF_UNSPEC;
         entry = entry->ai_next)
        if (family == AF_UNSPEC || entry->ai_family == family)
            address = TIpAddress::FromSockaddr(entry->ai_addr, entry->ai_addrlen);
    // The address is a copy by now, so the list can go before the throw below, which would
    // otherwise leak it.
    freeaddrinfo(result);
    if (address.Family() == AF_UNSPEC)
        throw EError(QString("Cannot resolve \"%1\": it has no %2 address.")
                         .arg(host, family == AF_INET6 ? "IPv6" : "IPv4"));
    return address;
}

} // namespace kelvaro
