// Addresses as the ICMP sockets take them: literals of both families with
// their zones, their text, and host names that can never resolve. No name
// server is asked: names that do not resolve are lab tests.
#include "platform/Error.h"
#include "platform/IpAddress.h"

#include <QString>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

namespace kelvaro {
namespace {

// The reply's address as text: the same as inet_ntop gives, over a seeded
// sample of addresses and the edges of each octet.
TEST(IpAddress, TextMatchesInetNtop)
{
    std::vector<uint32_t> addresses = {0,
                                       0xffffffffu,
                                       inet_addr("10.0.0.9"),
                                       inet_addr("192.0.2.100"),
                                       inet_addr("99.100.199.200"),
                                       inet_addr("255.9.10.99")};
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    for (int i = 0; i < 2000; ++i)
        addresses.push_back(uint32_t(random()));
    for (const uint32_t address : addresses) {
        char expected[INET_ADDRSTRLEN] = {};
        in_addr in{};
        in.s_addr = address;
        inet_ntop(AF_INET, &in, expected, sizeof expected);
        ASSERT_EQ(AddressText(address).toStdString(), expected) << "seed " << seed;
    }
}

TEST(IpAddress, LiteralsOfBothFamiliesWithTheirZones)
{
    const std::string lo = "%" + std::to_string(if_nametoindex("lo"));
    const struct {
        std::string text;
        const char* written; // nullptr: not an address literal
    } table[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"2001:DB8:0::1", "2001:db8::1"},
        {"::1", "::1"},
        {"fe80::1%lo", "fe80::1%lo"},
        {"fe80::1" + lo, "fe80::1%lo"},
        {"fe80::1%", nullptr},
        {"fe80::1%0", nullptr},
        {"fe80::1%-1", nullptr},
        {"fe80::1%4294967296", nullptr},
        {"fe80::1%nosuchlink", nullptr},
        {"192.0.2.1%lo", nullptr},
        {"192.0.2", nullptr},
        {"target.kelvaro.test", nullptr},
        {"", nullptr},
        // Cut at the NUL, these would be another address than the text says.
        {std::string("127.0.0.1\0evil", 14), nullptr},
        {std::string("::1\0", 4), nullptr},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        const std::optional<TIpAddress> address = TIpAddress::FromText(row.text);
        ASSERT_EQ(address.has_value(), row.written != nullptr);
        if (address) {
            EXPECT_EQ(address->Text().toStdString(), row.written);
        }
    }
    EXPECT_TRUE(*TIpAddress::FromText("2001:db8:0:0::1") == *TIpAddress::FromText("2001:DB8::1"));
    EXPECT_FALSE(*TIpAddress::FromText("fe80::1%lo") == *TIpAddress::FromText("fe80::1"))
        << "the zone is part of the address";
    EXPECT_FALSE(*TIpAddress::FromText("::ffff:192.0.2.1") == *TIpAddress::FromText("192.0.2.1"));
}

TEST(IpAddress, HostThatIsNoNameOrAddressOfTheFamilyIsAnError)
{
    const struct {
        QString host;
        int family;
        const char* inMessage;
    } table[] = {
        {"", AF_UNSPEC, "no valid host name"},
        {"   ", AF_UNSPEC, "no valid host name"},
        {QString("127.0.0.1") + QChar(0) + "evil", AF_INET, "Cannot resolve"},
        {"::1", AF_INET, "no IPv4 address"},
        {"127.0.0.1", AF_INET6, "no IPv6 address"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.host.toStdString());
        try {
            ResolveIpAddress(row.host, row.family);
            ADD_FAILURE() << "no error";
        } catch (const EError& e) {
            EXPECT_NE(std::string(e.what()).find(row.inMessage), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(ResolveIpAddress(" 127.0.0.1 ", AF_INET) == *TIpAddress::FromText("127.0.0.1"));
}

} // namespace
} // namespace kelvaro
