#include "platform/IcmpSocketSetup.h"

#include "platform/ErrnoText.h"
#include "platform/Error.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <unistd.h>

namespace kelvaro {

void SetIcmpSocketOption(int fd, int level, int name, int value, const char* what)
{
    if (setsockopt(fd, level, name, &value, sizeof value) != 0)
        throw EError(QString("Cannot set up the ICMP socket (%1): %2.").arg(what, ErrnoText(errno)));
}

uint16_t NextIcmpIdentifier()
{
    static std::atomic<uint16_t> next{static_cast<uint16_t>(getpid())};
    uint16_t identifier = 0;
    // 0 would ask the kernel to choose the unprivileged socket's port.
    while (identifier == 0)
        identifier = next.fetch_add(1);
    return identifier;
}

// The unprivileged socket's identifier is its "port": the kernel writes it
// into every request and hands the socket only replies carrying it. Sockets
// of this kind allow address reuse by default, so a second socket bound to
// the same identifier would silently take the first one's replies; with reuse
// off the clash fails with EADDRINUSE and the next identifier is tried.
uint16_t BindIcmpIdentifier(int fd, int family)
{
    SetIcmpSocketOption(fd, SOL_SOCKET, SO_REUSEADDR, 0, "address reuse");
    for (int attempt = 0; attempt < 65536; ++attempt) {
        const uint16_t identifier = NextIcmpIdentifier();
        // The port's two bytes go out as the identifier's bytes in this order:
        // low byte first, as every field of our requests.
        const uint8_t bytes[2] = {static_cast<uint8_t>(identifier), static_cast<uint8_t>(identifier >> 8)};
        int result = -1;
        if (family == AF_INET6) {
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            std::memcpy(&local.sin6_port, bytes, sizeof bytes);
            result = bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        } else {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            std::memcpy(&local.sin_port, bytes, sizeof bytes);
            result = bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        }
        if (result == 0)
            return identifier;
        if (errno != EADDRINUSE)
            throw EError(QString("Cannot set up the ICMP socket (identifier): %1.").arg(ErrnoText(errno)));
    }
    throw EError("Cannot set up the ICMP socket: every ICMP identifier is in use.");
}

} // namespace kelvaro
