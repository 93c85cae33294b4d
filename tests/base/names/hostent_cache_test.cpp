#include "base/names/hostent_cache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>

TEST(Getportbyhost, PortAfterTheColonPlusTheServiceId) {
    struct {
        const char *host;
        int serviceId;
        int expected;
    } cases[] = {
        {"host:7000", 2, 7002},
        {"host:7000", 0, 7000},
        {"host:7000", 3, 7003},
        {"host", 2, -1},
        {"host:abc", 1, 1},
        {"host:7000", 5, 7000},
        {"host:7000", -1, 7000},
        {"a:1:2", 0, 1},
        {":80", 0, 80},
        {nullptr, 0, -1},
        {"h:99999999999", 3, INT_MAX},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, Getportbyhost_(c.host, c.serviceId))
            << (c.host ? c.host : "null") << " id " << c.serviceId;
}

TEST(Getportbyhost, ColonBeyondTheCopyIsNotSeen) {
    // The text is read from a 512-byte copy.
    std::string longName(600, 'h');
    EXPECT_EQ(-1, Getportbyhost_((longName + ":7000").c_str(), 0));
    EXPECT_EQ(7000, Getportbyhost_((longName.substr(0, 500) + ":7000").c_str(), 0));
}

TEST(InetAddrPortStr, DottedAddressAndHostOrderPort) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &addr.sin_addr);
    addr.sin_port = htons(6881);
    EXPECT_STREQ("10.1.2.3:6881", inetAddrPortStr_(&addr));
    inet_pton(AF_INET, "255.255.255.255", &addr.sin_addr);
    addr.sin_port = htons(65535);
    EXPECT_STREQ("255.255.255.255:65535", inetAddrPortStr_(&addr));
}

TEST(FreeHostNSCache, ReleasesAnAbsentTableAgainAndAgain) {
    EXPECT_EQ(0, freeHostNSCache());
    EXPECT_EQ(0, freeHostNSCache());
}
