#pragma once
// Whether a test can run here: inside the namespace lab, as root, with an
// ICMP socket. Tests that cannot skip with the reason.
#include <gtest/gtest.h>

namespace kelvaro::test {

// Inside the lab's client namespace (lab.sh exec sets KV_LAB).
bool InLab();
bool IsRoot();
// A raw or an unprivileged ICMP socket may be opened here.
bool IcmpAllowed();
// The TTL and the IPv6 hop limit this namespace's kernel gives the packets
// it sends.
int DefaultTtl();
int DefaultHopLimit();

} // namespace kelvaro::test

#define REQUIRE_LAB()                                                                                        \
    if (!::kelvaro::test::InLab())                                                                           \
    GTEST_SKIP() << "needs the namespace lab: run through ctest as root"
#define REQUIRE_ROOT()                                                                                       \
    if (!::kelvaro::test::IsRoot())                                                                          \
    GTEST_SKIP() << "needs root"
// Changing the lab (its routes, hosts, answers) needs root.
#define REQUIRE_LAB_ROOT()                                                                                   \
    if (!::kelvaro::test::InLab() || !::kelvaro::test::IsRoot())                                             \
    GTEST_SKIP() << "needs the namespace lab and root: run through ctest as root"
#define REQUIRE_ICMP()                                                                                       \
    if (!::kelvaro::test::IcmpAllowed())                                                                     \
    GTEST_SKIP() << "neither a raw nor an unprivileged ICMP socket is allowed here"
