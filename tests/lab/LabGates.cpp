#include "tests/lab/LabGates.h"

#include <QtGlobal>

#include <fstream>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvaro::test {

bool IsRoot()
{
    return geteuid() == 0;
}

bool InLab()
{
    // The client's end of the lab's first link exists only inside its namespace.
    return !qEnvironmentVariableIsEmpty("KV_LAB") && if_nametoindex("c0") != 0;
}

bool IcmpAllowed()
{
    for (const int type : {SOCK_RAW, SOCK_DGRAM}) {
        const int fd = socket(AF_INET, type, IPPROTO_ICMP);
        if (fd >= 0) {
            close(fd);
            return true;
        }
    }
    return false;
}

namespace {

int ProcValue(const char* path)
{
    std::ifstream file(path);
    int value = 64;
    file >> value;
    return value;
}

} // namespace

int DefaultTtl()
{
    return ProcValue("/proc/sys/net/ipv4/ip_default_ttl");
}

int DefaultHopLimit()
{
    return ProcValue("/proc/sys/net/ipv6/conf/all/hop_limit");
}

} // namespace kelvaro::test
