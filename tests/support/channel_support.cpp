/*
 * Test helpers for channel code: they build and parse message headers with the XDR header coder,
 * make IPv4 loopback addresses and sockets, and write whole buffers to a descriptor. header and
 * message produce the exact bytes a peer would send, and decodeHeader reads one back.
 * allocatedBytes lets a test compare memory use before and after a run.
 */
#include "tests/support/channel_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/sanitizer.h"

#ifdef ZOR_ASAN
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

size_t allocatedBytes() {
#ifdef ZOR_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    // glibc's mallinfo2: uordblks counts bytes in use from the heap arenas and hblkhd counts bytes
    // in mmapped blocks, so the sum covers both kinds of allocation.
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

std::string header(int opcode, int length, int seqno, int status) {
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = opcode;
    h.length = length;
    h.seqno = seqno;
    h.status = status;
    char buf[ZOR_MSGHDR_SIZE];
    XDR xdrs;
    // The buffer is exactly ZOR_MSGHDR_SIZE, so an encoder that wrote more or fewer fields would
    // fail the expectation.
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    EXPECT_TRUE(xdr_header(&xdrs, &h));
    xdr_destroy(&xdrs);
    return std::string(buf, sizeof buf);
}

zor_msghdr decodeHeader(const char *data) {
    zor_msghdr h{};
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char *>(data), ZOR_MSGHDR_SIZE, XDR_DECODE);
    EXPECT_TRUE(xdr_header(&xdrs, &h));
    xdr_destroy(&xdrs);
    return h;
}

sockaddr_storage loopback(int port) {
    sockaddr_storage ss{};
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    return ss;
}

int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage a = loopback(port);
    // The length passed is sizeof(sockaddr_in), not the whole storage, because loopback only fills
    // an IPv4 address.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int boundPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) < 0) return -1;
    // Both families keep the port in network order at different offsets, so the family picks which
    // struct to read before ntohs.
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

std::string message(int opcode, const std::string &body, int seqno) {
    return header(opcode, static_cast<int>(body.size()), seqno) + body;
}

std::string bodyOf(int size, int seed) {
    std::string s(static_cast<size_t>(size), '\0');
    // Byte i is (seed + 7*i) mod 256; for seed 3 the bytes are 3, 10, 17, ..., so a shifted or
    // dropped byte changes the content.
    for (int i = 0; i < size; i++)
        s[static_cast<size_t>(i)] = static_cast<char>((seed + i * 7) & 0xff);
    return s;
}

void sendAll(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        // write may accept only part of the buffer, so the loop resumes at the first byte not yet
        // written.
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        // A zero or negative return fails the test, and ASSERT returns from this function, so the
        // caller continues with a partly sent buffer.
        ASSERT_GT(n, 0) << strerror(errno);
        done += static_cast<size_t>(n);
    }
}
