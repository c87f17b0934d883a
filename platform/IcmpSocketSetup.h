#pragma once
// Set-up shared by every ICMP socket of the program: options and the
// identifiers its echoes carry. Each throws EError.
#include <cstdint>
#include <sys/socket.h>

namespace kelvaro {

void SetIcmpSocketOption(int fd, int level, int name, int value, const char* what);
// Identifiers of this process's ICMP sockets, never 0, apart from each other.
uint16_t NextIcmpIdentifier();
// Binds an unprivileged ICMP or ICMPv6 socket to a free identifier and returns it.
uint16_t BindIcmpIdentifier(int fd, int family = AF_INET);

} // namespace kelvaro
