/*
 * Checks Bind_ on loopback TCP sockets. Port 0 lets the kernel pick a free port. A port already
 * held by a listener fails once with EADDRINUSE and writes nothing to stderr. A bad descriptor or
 * a null address returns -1.
 */
#include "base/net/bind.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

int tcpSocket() {
    return socket(AF_INET, SOCK_STREAM, 0);
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

TEST(Bind, AGivenPortIsTriedOnceAndPortZeroBinds) {
    int first = tcpSocket();
    sockaddr_in any = loopback(0);
    ASSERT_EQ(0, Bind_(first, reinterpret_cast<sockaddr *>(&any), sizeof any));
    ASSERT_EQ(0, listen(first, 1));
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(0, getsockname(first, reinterpret_cast<sockaddr *>(&bound), &len));
    // A nonzero port here shows that port 0 was resolved to a real port by the kernel.
    ASSERT_NE(0, ntohs(bound.sin_port));

    // The same port again: one attempt, no retries, no messages.
    int second = tcpSocket();
    sockaddr_in taken = loopback(ntohs(bound.sin_port));
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, Bind_(second, reinterpret_cast<sockaddr *>(&taken), sizeof taken));
    EXPECT_EQ(EADDRINUSE, errno);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // The failed attempt leaves the caller's address untouched, with its port still in network
    // order.
    EXPECT_EQ(bound.sin_port, taken.sin_port);

    EXPECT_EQ(-1, Bind_(-1, reinterpret_cast<sockaddr *>(&any), sizeof any));
    EXPECT_EQ(-1, Bind_(second, nullptr, 0));
    close(first);
    close(second);
}

}  // namespace
