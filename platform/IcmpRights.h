#pragma once
// What to tell the user when no ICMP socket may be opened: the fix that
// applies on this machine.
#include <QString>

#include <string>
#include <vector>

namespace kelvaro {

// The message for when neither socket may be opened: what to run on this
// machine. Inputs are what is read from the system, so tests can give any.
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

} // namespace kelvaro
