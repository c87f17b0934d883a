// The advice shown when no ICMP socket may be opened: the fix that applies,
// from what the system says (its range of groups, ours, the program's path).
#include "platform/IcmpRights.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace kelvaro {
namespace {

TEST(IcmpPermissions, AdviceNamesTheFixThatApplies)
{
    const std::string sysctl = "sudo sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"";
    const struct {
        const char* name;
        TIcmpPermissionFacts facts;
        std::string expected;
        std::string absent;
    } table[] = {
        {"range excludes our groups",
         {"1\t0", {1000, 1000, 27}, "/opt/kelvaro/kelvaro", EPERM, EACCES},
         sysctl,
         "setcap"},
        {"range excludes our groups (narrow range)",
         {"100 200", {1000, 50}, "/usr/bin/kelvaro", EPERM, EACCES},
         sysctl,
         "setcap"},
        {"range includes a supplementary group",
         {"27 27", {1000, 1000, 27}, "/usr/bin/kelvaro", EPERM, EACCES},
         "sudo setcap cap_net_raw+ep /usr/bin/kelvaro",
         "sysctl"},
        {"range unreadable",
         {"", {1000}, "/usr/bin/kelvaro", EPERM, EACCES},
         "sudo setcap cap_net_raw+ep /usr/bin/kelvaro",
         "sysctl"},
        {"refused by a security module",
         {"0 2147483647", {1000}, "/usr/bin/kelvaro", EPERM, EPERM},
         "sudo setcap cap_net_raw+ep /usr/bin/kelvaro",
         "sysctl"},
        {"kernel without unprivileged ICMP",
         {"1 0", {1000}, "/usr/bin/kelvaro", EPERM, EPROTONOSUPPORT},
         "sudo setcap cap_net_raw+ep /usr/bin/kelvaro",
         "sysctl"},
        {"path with blanks and quotes",
         {"", {1000}, "/home/a b/it's/kelvaro", EPERM, EACCES},
         "sudo setcap cap_net_raw+ep '/home/a b/it'\\''s/kelvaro'",
         "sysctl"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const std::string advice = IcmpPermissionAdvice(row.facts).toStdString();
        EXPECT_NE(advice.find(row.expected), std::string::npos) << advice;
        EXPECT_EQ(advice.find(row.absent), std::string::npos) << advice;
        EXPECT_NE(advice.find("CAP_NET_RAW"), std::string::npos) << advice;
    }
}

} // namespace
} // namespace kelvaro
