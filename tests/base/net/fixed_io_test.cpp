// Fixed-length I/O, waits and the alarm-guarded connect over real loopback descriptors.
#include "base/net/fixed_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/core/qm_error.h"
#include "base/net/qm_header.h"
#include "tests/support/refusing_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/xdr_support.h"

namespace {

// Wraps a socketpair of the given type. Ends closed through closeEnd are set to -1, so the
// destructor skips them.
struct Pair {
    int fd[2] = {-1, -1};
    explicit Pair(int type = SOCK_STREAM) { EXPECT_EQ(0, socketpair(AF_UNIX, type, 0, fd)); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void closeEnd(int i) {
        close(fd[i]);
        fd[i] = -1;
    }
};

// O_NONBLOCK is added to the existing flags rather than replacing them.
void setNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// b_write_fix returns before the read starts, so the socket pair must buffer all 10000 bytes. The
// read must then gather the same count.
TEST(FixedIo, BlockingReadAndWrite) {
    Pair p;
    std::string text(10000, 'z');
    ASSERT_EQ(10000, b_write_fix(p.fd[1], text.data(), 10000));
    std::vector<char> in(10000);
    ASSERT_EQ(10000, b_read_fix(p.fd[0], in.data(), 10000));
    EXPECT_EQ(text, std::string(in.begin(), in.end()));

    // A peer that closes after half the bytes: the read fails as a whole with ECONNRESET.
    ASSERT_EQ(5, b_write_fix(p.fd[1], "01234", 5));
    p.closeEnd(1);
    errno = 0;
    // Five of ten bytes then end of file: the read gives -1 with ECONNRESET, not a short count.
    EXPECT_EQ(-1, b_read_fix(p.fd[0], in.data(), 10));
    EXPECT_EQ(ECONNRESET, errno);
    // A bad descriptor gives -1 and leaves the system's EBADF in errno.
    EXPECT_EQ(-1, b_read_fix(-1, in.data(), 10));
    EXPECT_EQ(EBADF, errno);
}

TEST(FixedIo, WriteToAClosedPeerIsASocketError) {
    EXPECT_EQ(0, runChecksInChild([] {
                  // SIGPIPE is ignored so that writing to a closed peer returns EPIPE instead of
                  // ending the child.
                  signal(SIGPIPE, SIG_IGN);
                  Pair p;
                  p.closeEnd(0);
                  qmerrno = 0;
                  // The blocking writer reports the failed write as QME_SOCK_SYS.
                  EXPECT_EQ(-1, b_write_fix(p.fd[1], "abc", 3));
                  EXPECT_EQ(QME_SOCK_SYS, qmerrno);
                  // The non-blocking writer reports the lost connection as such.
                  setNonBlocking(p.fd[1]);
                  qmerrno = 0;
                  EXPECT_EQ(-1, nbWriteFixTimeout_(p.fd[1], "abc", 3, 100));
                  EXPECT_EQ(EPIPE, errno);
                  EXPECT_EQ(QME_CONN_LOST, qmerrno);
              }));
}

TEST(FixedIo, NonBlockingTransfersAndTheirTimeOuts) {
    Pair p;
    setNonBlocking(p.fd[0]);
    setNonBlocking(p.fd[1]);
    char in[16];

    // Nothing arrives: the read gives up with ETIMEDOUT instead of spinning or blocking.
    errno = 0;
    // With nothing written, the read ends with -1 and ETIMEDOUT.
    EXPECT_EQ(-1, nbReadFixTimeout_(p.fd[0], in, 4, 60));
    EXPECT_EQ(ETIMEDOUT, errno);

    // Pieces that are already there are gathered whole.
    ASSERT_EQ(3, write(p.fd[1], "abc", 3));
    ASSERT_EQ(3, write(p.fd[1], "def", 3));
    // Two 3-byte writes are collected into one 6-byte read.
    ASSERT_EQ(6, nbReadFixTimeout_(p.fd[0], in, 6, 60));
    EXPECT_EQ("abcdef", std::string(in, 6));
    ASSERT_EQ(4, nbWriteFix_(p.fd[1], "wxyz", 4));
    ASSERT_EQ(4, nb_read_fix(p.fd[0], in, 4));
    EXPECT_EQ("wxyz", std::string(in, 4));

    // A writer whose peer never reads fills the buffer and then times out.
    std::vector<char> big(8 << 20, 'b');
    errno = 0;
    EXPECT_EQ(-1, nbWriteFixTimeout_(p.fd[1], big.data(), static_cast<int>(big.size()), 60));
    EXPECT_EQ(ETIMEDOUT, errno);

    // End of file is a reset connection.
    Pair q;
    setNonBlocking(q.fd[0]);
    q.closeEnd(1);
    // A peer that closed before writing anything gives -1 with ECONNRESET rather than 0.
    EXPECT_EQ(-1, nbReadFixTimeout_(q.fd[0], in, 4, 60));
    EXPECT_EQ(ECONNRESET, errno);
}

// Descriptor 1500 lies past FD_SETSIZE, 1024 on common systems. These waits must handle a number a
// plain fd_set cannot hold, as well as the low one.
TEST(FixedIo, WaitsBelowAndAbove1023) {
    EXPECT_EQ(0, runChecksInChild([] {
                  struct rlimit lim;
                  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
                  // The soft limit is raised to 2048 only when the hard limit allows it. Otherwise
                  // the dup2 below fails, and its assert message says why.
                  if (lim.rlim_cur < 2048 && lim.rlim_max >= 2048) {
                      lim.rlim_cur = 2048;
                      ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
                  }
                  Pair p;
                  // dup2 gives the same socket a second number, 1500, so both numbers see the same
                  // data.
                  int high = dup2(p.fd[0], 1500);
                  ASSERT_EQ(1500, high) << "the limit on open files stays below 1501";
                  for (int fd : {p.fd[0], high}) {
                      SCOPED_TRACE(fd);
                      struct timeval shortWait = {0, 20000};
                      // Nothing is readable yet, so a 20 ms wait returns 0.
                      EXPECT_EQ(0, rd_select_(fd, &shortWait));
                      struct timeval negative = {-1, 0};
                      EXPECT_EQ(0, rd_select_(fd, &negative)) << "a negative time-out is no time";
                  }
                  qmerrno = 0;
                  // With nothing to read, waitReadable_(high, 1) gives -1 and QME_TIME_OUT.
                  EXPECT_EQ(-1, waitReadable_(high, 1));
                  EXPECT_EQ(QME_TIME_OUT, qmerrno);
                  ASSERT_EQ(1, write(p.fd[1], "x", 1));
                  struct timeval shortWait = {0, 20000};
                  EXPECT_EQ(1, rd_select_(high, &shortWait));
                  // A null time-out waits without limit, but returns at once because a byte is
                  // already waiting.
                  EXPECT_EQ(1, rd_select_(high, nullptr));
                  EXPECT_EQ(1, rd_select_(p.fd[0], nullptr));
                  // waitReadable_ reports readable as 0, while rd_select_ reports it as 1.
                  EXPECT_EQ(0, waitReadable_(high, 0));
                  char c;
                  // The single byte is consumed through the high number.
                  EXPECT_EQ(1, recvFixTimeout_(high, &c, 1, 1));
                  qmerrno = 0;
                  // A descriptor of -1 makes the wait itself fail, which is reported as
                  // QME_SELECT_SYS.
                  EXPECT_EQ(-1, waitReadable_(-1, 1));
                  EXPECT_EQ(QME_SELECT_SYS, qmerrno);
                  close(high);
              }));
    // sleepMs_ with zero and with a negative value must simply return.
    sleepMs_(0);
    sleepMs_(-5);
}

TEST(FixedIo, RecvWithTimeOut) {
    Pair p;
    char in[8];
    qmerrno = 0;
    // Nothing sent: recvFixTimeout_ fails with QME_TIME_OUT.
    EXPECT_EQ(-1, recvFixTimeout_(p.fd[0], in, 4, 1));
    EXPECT_EQ(QME_TIME_OUT, qmerrno);
    ASSERT_EQ(2, write(p.fd[1], "ab", 2));
    ASSERT_EQ(2, write(p.fd[1], "cd", 2));
    // Two 2-byte writes are joined into the 4 bytes asked for.
    EXPECT_EQ(4, recvFixTimeout_(p.fd[0], in, 4, 1));
    p.closeEnd(1);
    EXPECT_EQ(-1, recvFixTimeout_(p.fd[0], in, 4, 1));
    // End of file is reported as ECONNRESET.
    EXPECT_EQ(ECONNRESET, errno);
}

// Each case's hex is written, the sender closes, and readQmMsg_ reads one header and its body.
// When the header was read, length holds its body length even if the body then falls short, as
// with 8 and 536870912. When the header is cut short or refused, length is -1. 536870912 is 512
// MiB, the largest length accepted; one more is refused with QME_PROTOCOL.
TEST(FixedIo, ReadWholeMessage) {
    struct Case {
        const char *name;
        std::string hex;  // what the peer sends before closing
        bool body;        // a body comes back
        int length;       // the length output
        int err;          // qmerrno
    } cases[] = {
        {"empty body", "00010005 18000000 00000000 00000000", false, 0, QME_NO_ERR},
        {"body", "00010005 18000000 00000003 00000000 616263", true, 3, QME_NO_ERR},
        {"short body", "00010005 18000000 00000008 00000000 616263", false, 8, QME_MSG_SYS},
        {"short header", "00010005 18000000", false, -1, QME_MSG_SYS},
        {"over 512 MiB", "00010005 18000000 20000001 00000000", false, -1, QME_PROTOCOL},
        {"at 512 MiB, cut short", "00010005 18000000 20000000 00000000 61", false, 536870912,
         QME_MSG_SYS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, runChecksInChild([&] {
                      Pair p;
                      Bytes bytes = hexBytes(c.hex);
                      ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                                write(p.fd[1], bytes.data(), bytes.size()));
                      p.closeEnd(1);
                      // Starting values 77 and 99 make sure each case really sets length, and sets
                      // qmerrno where no body comes back.
                      int length = 77;
                      qmerrno = 99;
                      char *body = readQmMsg_(p.fd[0], &length);
                      EXPECT_EQ(c.body, body != nullptr);
                      if (body) {
                          EXPECT_EQ("abc", std::string(body, 3));
                      }
                      free(body);
                      EXPECT_EQ(c.length, length);
                      if (!c.body) {
                          EXPECT_EQ(c.err, qmerrno);
                      }
                  }));
    }
}

// The loopback address with `port`.
sockaddr_in loopbackAt(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// A loopback listener; port in host order.
struct Listener {
    int fd = -1;
    int port = 0;
    // Port 0 gets a free port, which getsockname reads back in host order. A backlog of 0 is used
    // further down to stall connects.
    explicit Listener(int backlog = 16) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
        EXPECT_EQ(0, listen(fd, backlog));
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    sockaddr_in address() const { return loopbackAt(port); }
};

// Counts deliveries to the caller's SIGALRM handler. volatile sig_atomic_t lets the pause loop see
// the handler's writes.
volatile sig_atomic_t callerAlarms = 0;
void callerAlarm(int) {
    callerAlarms = callerAlarms + 1;
}

// connectTimeout_ must leave the caller's SIGALRM handler, signal mask and pending alarm as they
// were. A 100 s alarm is armed first; after three calls, 95 to 100 s must remain and the caller's
// handler must not have run.
TEST(ConnectTimeout, PutsBackTheCallersAlarmActionAndMask) {
    EXPECT_EQ(0, runChecksInChild([] {
                  struct sigaction mine = {};
                  mine.sa_handler = callerAlarm;
                  sigaction(SIGALRM, &mine, nullptr);
                  sigset_t blocked;
                  sigemptyset(&blocked);
                  sigaddset(&blocked, SIGUSR1);
                  // SIGUSR1 is blocked beforehand. Afterwards it must still be blocked, with
                  // neither SIGALRM nor SIGUSR2 added to the mask.
                  sigprocmask(SIG_SETMASK, &blocked, nullptr);
                  alarm(100);

                  Listener l;
                  sockaddr_in a = l.address();
                  int s = socket(AF_INET, SOCK_STREAM, 0);
                  // A listener that is accepting lets a 5 s connect finish at once.
                  EXPECT_EQ(0, connectTimeout_(s, reinterpret_cast<sockaddr *>(&a), sizeof a, 5));
                  close(s);
                  // With 0 seconds the connect has no limit and arms nothing.
                  s = socket(AF_INET, SOCK_STREAM, 0);
                  EXPECT_EQ(0, connectTimeout_(s, reinterpret_cast<sockaddr *>(&a), sizeof a, 0));
                  close(s);

                  // A negative time-out is refused rather than taken for no limit.
                  s = socket(AF_INET, SOCK_STREAM, 0);
                  errno = 0;
                  EXPECT_EQ(-1, connectTimeout_(s, reinterpret_cast<sockaddr *>(&a), sizeof a, -1));
                  EXPECT_EQ(EINVAL, errno);
                  close(s);

                  unsigned left = alarm(0);
                  EXPECT_GE(left, 95u);
                  EXPECT_LE(left, 100u);
                  struct sigaction now;
                  sigaction(SIGALRM, nullptr, &now);
                  EXPECT_EQ(reinterpret_cast<void *>(callerAlarm),
                            reinterpret_cast<void *>(now.sa_handler));
                  sigset_t mask;
                  sigprocmask(SIG_SETMASK, nullptr, &mask);
                  EXPECT_TRUE(sigismember(&mask, SIGUSR1));
                  EXPECT_FALSE(sigismember(&mask, SIGALRM));
                  EXPECT_FALSE(sigismember(&mask, SIGUSR2));
                  EXPECT_EQ(0, callerAlarms);

                  // A refused connect keeps its own errno through the restoring.
                  RefusingPort closed;
                  sockaddr_in gone = loopbackAt(closed.port());
                  s = socket(AF_INET, SOCK_STREAM, 0);
                  errno = 0;
                  EXPECT_EQ(
                      -1, connectTimeout_(s, reinterpret_cast<sockaddr *>(&gone), sizeof gone, 5));
                  EXPECT_EQ(ECONNREFUSED, errno);
                  close(s);
              }));
}

// The caller's 1.5 s timer outlasts the 1 s connect limit. After the time-out, less than a second
// of it must remain, and the caller's handler must still fire exactly once.
TEST(ConnectTimeout, AnAlarmThatFiresIsATimeOutAndTheCallersAlarmStillComes) {
    EXPECT_EQ(0, runChecksInChild([] {
                  // A listener that never accepts, with its queue filled, leaves further connects
                  // waiting.
                  Listener l(0);
                  sockaddr_in a = l.address();
                  std::vector<int> fillers;
                  for (int i = 0; i < 8; ++i) {
                      int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                      connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
                      fillers.push_back(f);
                  }
                  struct sigaction mine = {};
                  mine.sa_handler = callerAlarm;
                  sigaction(SIGALRM, &mine, nullptr);
                  // it_value is 1 s plus 500000 µs, and a zero interval means the timer fires
                  // once.
                  struct itimerval callerTimer = {{0, 0}, {1, 500000}};
                  setitimer(ITIMER_REAL, &callerTimer, nullptr);

                  int s = socket(AF_INET, SOCK_STREAM, 0);
                  errno = 0;
                  // The connect hangs on the full queue until the 1 s limit ends it.
                  int rc = connectTimeout_(s, reinterpret_cast<sockaddr *>(&a), sizeof a, 1);
                  if (rc == 0)
                      GTEST_SKIP() << "the kernel completed the connect despite a full queue";
                  EXPECT_EQ(ETIMEDOUT, errno);
                  EXPECT_EQ(0, callerAlarms);
                  // The caller's timer had 1.5 s; about half a second remains and then it fires.
                  struct itimerval left;
                  getitimer(ITIMER_REAL, &left);
                  EXPECT_EQ(0, left.it_value.tv_sec);
                  EXPECT_GT(left.it_value.tv_usec, 0);
                  while (callerAlarms == 0) pause();
                  EXPECT_EQ(1, callerAlarms);
                  close(s);
                  for (int f : fillers) close(f);
              }));
}

// blockSignalsExcept_ blocks every signal except a fixed set plus the one passed in, SIGUSR2 here,
// and saves the previous mask in oldSet.
TEST(Signals, BlockingAllButTheFatalSet) {
    EXPECT_EQ(0, runChecksInChild([] {
                  sigset_t newSet, oldSet, now;
                  sigemptyset(&oldSet);
                  ASSERT_EQ(0, blockSignalsExcept_(SIGUSR2, &newSet, &oldSet));
                  sigprocmask(SIG_SETMASK, nullptr, &now);
                  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSEGV,
                                  SIGPIPE, SIGTERM, SIGUSR2})
                      EXPECT_FALSE(sigismember(&now, sig)) << sig;
                  for (int sig : {SIGUSR1, SIGALRM, SIGCHLD})
                      EXPECT_TRUE(sigismember(&now, sig)) << sig;
                  // unblockSignal_ removes one signal from the current mask and leaves the rest
                  // blocked.
                  EXPECT_EQ(0, unblockSignal_(SIGUSR1));
                  sigprocmask(SIG_SETMASK, nullptr, &now);
                  EXPECT_FALSE(sigismember(&now, SIGUSR1));

                  // The saved mask is put back. acceptBlocked_ must then return with SIGUSR1 still
                  // unblocked.
                  sigprocmask(SIG_SETMASK, &oldSet, nullptr);
                  Listener l;
                  sockaddr_in a = l.address();
                  int c = socket(AF_INET, SOCK_STREAM, 0);
                  ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a));
                  // The client connected first, so this accept returns at once.
                  int accepted = acceptBlocked_(l.fd, nullptr, nullptr);
                  EXPECT_GE(accepted, 0);
                  sigprocmask(SIG_SETMASK, nullptr, &now);
                  EXPECT_FALSE(sigismember(&now, SIGUSR1));
                  close(accepted);
                  close(c);
              }));
}

}  // namespace
