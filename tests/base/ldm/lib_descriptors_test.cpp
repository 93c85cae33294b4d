// The library's own descriptors: the reserved-port socket pool on descriptors 20 up and the test
// of whether a descriptor is the library's. The pool is process-wide, so each case runs in a
// forked child.
#include "base/ldm/lib_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/core/qm_error.h"
#include "base/ldm/ldm_call.h"
#include "base/ldm/ldm_query.h"
#include "base/net/channel.h"
#include "base/net/conn_table.h"
#include "tests/support/ldm_client.h"
#include "tests/support/subprocess.h"

namespace {

constexpr int kFirst = LIB_SOCK_POOL_FIRST;

// Frees the descriptors the pool may take, so that whatever the child inherited does not stand
// in its way.
void clearPoolRange() {
    for (int fd = kFirst; fd < kFirst + LIB_SOCK_POOL_DEFAULT + 2; ++fd) close(fd);
}

bool isSocket(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

// The pool holds n close-on-exec sockets on descriptors 20 to 20+n-1.
void expectPool(int n) {
    EXPECT_EQ(totsockets_, n);
    EXPECT_EQ(currentsocket_, kFirst);
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(isSocket(kFirst + i)) << kFirst + i;
        EXPECT_EQ(fcntl(kFirst + i, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << kFirst + i;
    }
}

TEST(SocketPool, SizeFollowsTheCount) {
    struct Case {
        int count, made;
    };
    const Case cases[] = {{0, 15}, {-4, 15}, {300, 15}, {257, 15}, {1, 1}, {3, 3}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.count);
        EXPECT_EQ(runChecksInChild([&] {
                      clearPoolRange();
                      EXPECT_EQ(opensocks_(k.count), k.made) << qmerrno;
                      expectPool(k.made);
                      EXPECT_FALSE(isOpen(kFirst + k.made));
                  }),
                  0);
    }
}

// A descriptor the process already uses is never taken over, and a descriptor beyond the
// process's limit cannot be had: the pool stops short, or is not made at all.
TEST(SocketPool, StopsShortOfWhatItCannotTake) {
    struct Case {
        const char *what;
        int busyFd;     // opened on /dev/null before the pool is made (0: none)
        int fileLimit;  // the soft descriptor limit (0: unchanged)
        int made;
    };
    const Case cases[] = {
        {"descriptor 23 in use", 23, 0, 3},
        {"descriptor 20 in use", 20, 0, -1},
        {"limit of 22 descriptors", 0, 22, 2},
        {"limit of 20 descriptors", 0, 20, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(runChecksInChild([&] {
                      clearPoolRange();
                      if (k.busyFd) {
                          int null = open("/dev/null", O_RDWR);
                          ASSERT_EQ(dup2(null, k.busyFd), k.busyFd);
                          close(null);
                      }
                      if (k.fileLimit) {
                          rlimit lim{};
                          ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
                          lim.rlim_cur = static_cast<rlim_t>(k.fileLimit);
                          ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
                      }
                      qmerrno = 0;
                      EXPECT_EQ(opensocks_(15), k.made);
                      if (k.made < 0) {
                          EXPECT_EQ(qmerrno, QME_SOCK_SYS);
                          EXPECT_EQ(totsockets_, 0);
                      } else {
                          expectPool(k.made);
                      }
                      if (k.busyFd) {
                          // Still the file it was.
                          struct stat st {};
                          ASSERT_EQ(fstat(k.busyFd, &st), 0);
                          EXPECT_TRUE(S_ISCHR(st.st_mode));
                      }
                  }),
                  0);
    }
}

// A second fill replaces the sockets of the first; a smaller one closes the rest.
TEST(SocketPool, RefillReplacesTheEarlierPool) {
    EXPECT_EQ(runChecksInChild([] {
                  clearPoolRange();
                  ASSERT_EQ(opensocks_(3), 3);
                  ASSERT_EQ(opensocks_(2), 2);
                  expectPool(2);
                  EXPECT_FALSE(isOpen(kFirst + 2));
                  ASSERT_EQ(opensocks_(4), 4);
                  expectPool(4);
              }),
              0);
}

TEST(LibDescriptor, TheLibrarysOwnDescriptors) {
    LdmClientWorld w;
    ASSERT_TRUE(w.up());
    const auto check = [] {
        clearPoolRange();
        int other[2];
        ASSERT_EQ(pipe(other), 0);
        EXPECT_EQ(isLibDescriptor_(other[0]), 0);
        EXPECT_EQ(isLibDescriptor_(-1), 0);  // also while the interactive connection is -1

        // The ldm datagram channel, once a query has opened it; qmerrno is left alone.
        int n = 0;
        ASSERT_NE(qm_gethostinfo(nullptr, &n, nullptr, 0, 0), nullptr) << qmerrno;
        ASSERT_GE(ldmchans_[PRIMARY], 0);
        qmerrno = QME_NO_MEM;
        EXPECT_EQ(isLibDescriptor_(chanSock_(ldmchans_[PRIMARY])), 1);
        EXPECT_EQ(qmerrno, QME_NO_MEM);

        // Both sockets of a per-host connection, not its third value.
        int conn[2], third[2];
        ASSERT_EQ(pipe(conn), 0);
        ASSERT_EQ(pipe(third), 0);
        ASSERT_EQ(connTableSet_("hostX", conn[0], conn[1], third[0]), 0);
        EXPECT_EQ(isLibDescriptor_(conn[0]), 1);
        EXPECT_EQ(isLibDescriptor_(conn[1]), 1);
        EXPECT_EQ(isLibDescriptor_(third[0]), 0);

        // The first descriptor of the interactive connection.
        cli_tamb_fd[0] = other[0];
        cli_tamb_fd[1] = other[1];
        EXPECT_EQ(isLibDescriptor_(other[0]), 1);
        EXPECT_EQ(isLibDescriptor_(other[1]), 0);

        // The pool counts only while running as root, and only once it exists.
        rootuid_ = 1;
        EXPECT_EQ(isLibDescriptor_(third[1]), 0);
        ASSERT_EQ(opensocks_(2), 2);
        EXPECT_EQ(isLibDescriptor_(kFirst), 1);
        EXPECT_EQ(isLibDescriptor_(kFirst + 1), 1);
        EXPECT_EQ(isLibDescriptor_(kFirst + 2), 0);
        rootuid_ = 0;
        EXPECT_EQ(isLibDescriptor_(kFirst), 0);
    };
    EXPECT_EQ(w.client(check), 0);
}

}  // namespace
