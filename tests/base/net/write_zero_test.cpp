// b_write_fix against a descriptor that keeps accepting nothing. No real descriptor does that on
// demand, so this program puts its own write() in front of the C library's: it answers 0 for
// the one descriptor under test and passes every other call through.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/net/fixed_io.h"
#include "tests/support/subprocess.h"

namespace {
int stalledFd = -1;
int stalledWrites = 0;
int partialFd = -1;  // accepts one byte per write
}  // namespace

extern "C" ssize_t write(int fd, const void *buffer, size_t count) {
    if (fd >= 0 && fd == stalledFd) {
        ++stalledWrites;
        return 0;
    }
    if (fd >= 0 && fd == partialFd && count > 1) count = 1;
    return syscall(SYS_write, fd, buffer, count);
}

namespace {

TEST(WriteFix, GivesUpAfter3000WritesThatMoveNothing) {
    EXPECT_EQ(
        0, runChecksInChild([] {
            qm_logopen("write_zero_test", nullptr, 1, "LOG_DEBUG2");
            setLogClass_("LC_COMM", nullptr);
            int fds[2];
            ASSERT_EQ(0, pipe(fds));
            stalledFd = fds[1];
            qmerrno = 0;
            testing::internal::CaptureStderr();
            EXPECT_EQ(-1, b_write_fix(fds[1], "hello", 5));
            std::string log = testing::internal::GetCapturedStderr();
            stalledFd = -1;
            EXPECT_EQ(3000, stalledWrites);
            EXPECT_EQ(QME_SOCK_SYS, qmerrno);
            EXPECT_NE(std::string::npos, log.find("b_write_fix(): sent 0 bytes out of 5 bytes"))
                << log;

            // Writes that each move a little still finish within the limit.
            partialFd = fds[1];
            EXPECT_EQ(5, b_write_fix(fds[1], "hello", 5));
            partialFd = -1;
            char in[5];
            EXPECT_EQ(5, b_read_fix(fds[0], in, 5));
            EXPECT_EQ("hello", std::string(in, 5));
        }));
}

}  // namespace
