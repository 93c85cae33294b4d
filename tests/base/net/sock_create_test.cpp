// Socket creation over loopback: descriptors kept above 2, status flags, listening sockets on a
// port, a range or the system's choice, server-socket records, the reserved-port search and
// the non-blocking connect.
#include "base/net/sock_create.h"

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

#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "tests/support/refusing_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/text.h"

namespace {

// Reads the bound port back with getsockname and takes sin6_port or sin_port by family, in host
// order; -1 if getsockname fails.
int localPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0) return -1;
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port
                                         : reinterpret_cast<sockaddr_in *>(&a)->sin_port);
}

// SO_ACCEPTCONN is nonzero only after listen(); a failing getsockopt also counts as not listening.
bool listening(int fd) {
    int on = 0;
    socklen_t len = sizeof on;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on;
}

// A port held by a listener on every address, so nothing else can bind it.
struct Held {
    // The descriptor from socket(); the destructor closes it even when bind or listen failed.
    int fd;
    // The bound port, or -1 when bind or listen failed, so callers test port > 0 before relying on
    // it.
    int port;
    // wanted 0 lets the system pick the port; the zeroed address is INADDR_ANY, which is why the
    // port is held on every address.
    explicit Held(int wanted = 0) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(wanted));
        port = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 4) == 0
                   ? localPort(fd)
                   : -1;
    }
    ~Held() { close(fd); }
};

// Runs in a child because it closes descriptor 0, which the test process itself still needs.
TEST(SockCreate, SocketsStayAboveTwoAndFlagsAreKept) {
    EXPECT_EQ(
        0, runChecksInChild([] {
            // With 0 free, the next socket() would get descriptor 0; Socket_ must hand back one
            // above 2 and close 0 again, as the F_GETFD check below shows.
            close(0);
            int fd = Socket_(AF_INET6, SOCK_STREAM, 0);  // IPv6 support is off: an IPv4 socket
            EXPECT_GT(fd, 2);
            EXPECT_EQ(-1, fcntl(0, F_GETFD)) << "the socket's first descriptor is closed again";
            sockaddr_storage a{};
            socklen_t len = sizeof a;
            ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len));
            EXPECT_EQ(AF_INET, a.ss_family);
            close(fd);
            // An invalid descriptor is passed through as -1 rather than duplicated.
            EXPECT_EQ(-1, dupAbove2_(-1));
            // F_DUPFD with 10 gives a descriptor of at least 10, which must come back unchanged.
            int high = fcntl(1, F_DUPFD, 10);
            EXPECT_EQ(high, dupAbove2_(high)) << "a descriptor above 2 is left as it is";
            close(high);
        }));

    // A temporary file gives a descriptor whose status flags can be set freely; unlinking at once
    // makes it vanish on close.
    char path[] = "/tmp/sock_create_testXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    // O_APPEND is set first so the checks show that only O_NONBLOCK is switched and the other
    // flags survive both calls.
    ASSERT_EQ(0, fcntl(fd, F_SETFL, O_APPEND));
    EXPECT_GE(io_nonblock_(fd), 0);
    EXPECT_EQ(O_APPEND | O_NONBLOCK, fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK));
    EXPECT_GE(io_block_(fd), 0);
    EXPECT_EQ(O_APPEND, fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK));
    close(fd);
    // A closed descriptor makes the flag call fail with -1.
    EXPECT_EQ(-1, io_nonblock_(fd));
}

TEST(SockCreate, PortRanges) {
    EXPECT_EQ(0, runChecksInChild([] {
                  // Logging is opened before stderr is captured, so the range message below can be
                  // found in the captured text.
                  qm_logopen("sock_create_test", nullptr, 1, "LOG_DEBUG");
                  // No range, or an upside-down one: a port of the system's choice.
                  for (auto range : {std::pair{0, 0}, std::pair{2000, 1000}}) {
                      // (0, 0) and the reversed (2000, 1000) both fall back to a port of the
                      // system's choice, still listening.
                      int fd = createSock2PortRange(AF_INET, range.first, range.second);
                      EXPECT_GT(fd, 2);
                      EXPECT_TRUE(listening(fd));
                      EXPECT_GT(localPort(fd), 0);
                      close(fd);
                  }
                  // The first free port of the range.
                  Held taken;
                  ASSERT_GT(taken.port, 0);
                  // The temporary Held is destroyed at the end of this statement, so the port is
                  // free again before the range is tried. Example: taken.port 40000 gives the
                  // range 40000-40001, 40000 is held, so 40001 is expected. Family 0 is accepted
                  // here.
                  bool nextFree = Held(taken.port + 1).port == taken.port + 1;
                  if (nextFree) {
                      int fd = createSock2PortRange(0, taken.port, taken.port + 1);
                      EXPECT_EQ(taken.port + 1, localPort(fd));
                      close(fd);
                  }

                  // Every port taken: the range is logged and the result is -1, also at the top
                  // port.
                  testing::internal::CaptureStderr();
                  // A one-port range whose only port is held.
                  EXPECT_EQ(-1, createSock2PortRange(AF_INET, taken.port, taken.port));
                  std::string log = testing::internal::GetCapturedStderr();
                  std::string expected = "createSock2PortRange: All ports in the range <" +
                                         std::to_string(taken.port) + "-" +
                                         std::to_string(taken.port) +
                                         "> are in use. Set a different port range with "
                                         "QMT_TAMB_PORT_RANGE in qmt.conf.";
                  EXPECT_NE(std::string::npos, log.find(expected)) << log;
                  // The range ending at 65535 must also end in -1; skipped when another process
                  // already holds that port.
                  Held top(65535);
                  if (top.port == 65535) {
                      EXPECT_EQ(-1, createSock2PortRange(AF_INET, 65535, 65535));
                  }

                  // qmerrno is cleared so the check sees the value this call sets.
                  qmerrno = 0;
                  EXPECT_EQ(-1, createSock2PortRange(AF_UNIX, 0, 0));
                  EXPECT_EQ(QME_BAD_ARGS, qmerrno);
              }));
}

TEST(SockCreate, TcpCreate) {
    // The second argument asks for a listening socket (1) or not (0); port 0 lets the system
    // choose.
    int fd = TcpCreate_(AF_INET, 1, 0);
    EXPECT_GT(fd, 2);
    EXPECT_TRUE(listening(fd));
    // The port is held by a listener: no address binds.
    int port = localPort(fd);
    qmerrno = 0;
    // -2 marks a system failure, distinct from the -1 of bad arguments.
    EXPECT_EQ(-2, TcpCreate_(AF_INET, 1, port));
    EXPECT_EQ(QME_SOCK_SYS, qmerrno);
    close(fd);
    fd = TcpCreate_(AF_INET, 0, 0);
    EXPECT_GT(fd, 2);
    EXPECT_FALSE(listening(fd));
    close(fd);
    // Family 0 and AF_UNIX are both refused before any socket is made.
    for (auto bad : {std::pair{0, 0}, std::pair{AF_UNIX, 1}}) {
        qmerrno = 0;
        EXPECT_EQ(-1, TcpCreate_(bad.first, bad.second, 0));
        EXPECT_EQ(QME_BAD_ARGS, qmerrno);
    }
}

TEST(SockCreate, ServerSocketRecord) {
    // Backlog 0 is replaced by 1024 and the options value is stored as given.
    svrsock *server = svrsockCreate_(0, 0, nullptr, 7);
    ASSERT_NE(nullptr, server);
    EXPECT_GT(server->port, 0);
    EXPECT_EQ(server->port, localPort(server->sock));
    EXPECT_EQ(1024, server->backlog);
    EXPECT_EQ(7, server->options);

    // The connect succeeds once the server queues it, so svrsockAccept_ finds a pending
    // connection.
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server->port);
    ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a));
    int accepted = svrsockAccept_(server);
    EXPECT_GE(accepted, 0);
    close(accepted);
    close(c);

    // The text is allocated and released with free(); it ends in ":port" with the address before
    // the colon.
    char *text = svrsockAddrText_(server);
    ASSERT_NE(nullptr, text);
    std::string t = text;
    free(text);
    EXPECT_EQ(cat(":", server->port), t.substr(t.rfind(':')));
    EXPECT_GT(t.rfind(':'), 0u);
    svrsockFree_(server);

    // Bound to a given address, port 0: the port the system chose.
    sockaddr_storage loop{};
    // Reuses the loopback address from the client above, with port 0 so the system picks the port.
    memcpy(&loop, &a, sizeof a);
    reinterpret_cast<sockaddr_in *>(&loop)->sin_port = 0;
    server = svrsockCreate_(0, 5, &loop, 0);
    ASSERT_NE(nullptr, server);
    EXPECT_EQ(server->port, localPort(server->sock));
    EXPECT_EQ(5, server->backlog);
    // The same port again cannot be bound.
    sockaddr_storage same = *server->addr;
    qmerrno = 0;
    EXPECT_EQ(nullptr, svrsockCreate_(0, 5, &same, 0));
    EXPECT_EQ(QME_SOCK_SYS, qmerrno);
    svrsockFree_(server);

    // Null records: accept fails with QME_BAD_ARGS, the text is null and freeing is accepted.
    qmerrno = 0;
    EXPECT_EQ(-1, svrsockAccept_(nullptr));
    EXPECT_EQ(QME_BAD_ARGS, qmerrno);
    EXPECT_EQ(nullptr, svrsockAddrText_(nullptr));
    svrsockFree_(nullptr);
}

TEST(SockCreate, ConnectWithTimeOut) {
    EXPECT_EQ(0, runChecksInChild([] {
                  // Descriptors up to past 1023 are taken, so the connect's socket lands above
                  // them.
                  struct rlimit lim;
                  // The soft limit is raised to 2048 where the hard limit allows, so descriptors
                  // past 1023 can be opened.
                  getrlimit(RLIMIT_NOFILE, &lim);
                  if (lim.rlim_cur < 2048 && lim.rlim_max >= 2048) {
                      lim.rlim_cur = 2048;
                      setrlimit(RLIMIT_NOFILE, &lim);
                  }
                  std::vector<int> filler;
                  // Fills descriptors up to 1100 or until open fails; if the limit stayed low, the
                  // ASSERT below fails.
                  for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd < 1100;
                       fd = open("/dev/null", O_RDONLY))
                      filler.push_back(fd);

                  Held server;
                  struct timeval limit = {5, 0};
                  // The socket is left non-blocking, and a null limit is accepted too.
                  int fd = tcpConnectTimeout_("localhost", server.port, &limit);
                  ASSERT_GT(fd, 1023);
                  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
                  close(fd);
                  fd = tcpConnectTimeout_("127.0.0.1", server.port, nullptr);
                  EXPECT_GT(fd, 1023);
                  close(fd);

                  // A closed port is a failed connect, not a connected socket.
                  RefusingPort closed;
                  // RefusingPort gives a port where the connect is refused.
                  const int closedPort = closed.port();
                  qmerrno = 0;
                  EXPECT_EQ(-1, tcpConnectTimeout_("127.0.0.1", closedPort, &limit));
                  EXPECT_EQ(QME_CONNECT_SYS, qmerrno);
                  // errno still carries the connect's own cause.
                  EXPECT_EQ(ECONNREFUSED, errno);

                  qmerrno = 0;
                  // The .invalid domain never resolves, so this is a host failure, not a connect
                  // failure.
                  EXPECT_EQ(-1, tcpConnectTimeout_("no-such-host.invalid", closedPort, &limit));
                  EXPECT_EQ(QME_BAD_HOST, qmerrno);
                  for (int f : filler) close(f);
              }));
}

// Whether this process may bind a port below 1024.
bool mayBindReserved() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    // Tries ports 1000 down to 601, stopping at the first bind that works; EACCES means no
    // privilege and ends the search, while other errors such as a port in use move on to the next
    // port.
    for (int port = 1000; port > 600 && !ok; --port) {
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) ok = true;
        if (errno == EACCES) break;
    }
    close(fd);
    return ok;
}

TEST(SockCreate, ReservedPortSearch) {
    // Needs root and a bindable reserved port; otherwise the test is skipped.
    if (geteuid() != 0 || !mayBindReserved())
        GTEST_SKIP() << "this process may not bind ports below 1024";
    EXPECT_EQ(0, runChecksInChild([] {
                  // Both sockets get reserved ports from 512 to 1023, the second below the first,
                  // with close-on-exec set.
                  int first = CreateSock_(AF_INET, SOCK_STREAM);
                  int second = CreateSock_(AF_INET, SOCK_STREAM);
                  ASSERT_GT(first, 2);
                  ASSERT_GT(second, 2);
                  int p1 = localPort(first), p2 = localPort(second);
                  EXPECT_LT(p1, 1024);
                  EXPECT_GE(p1, 512);
                  EXPECT_LT(p2, p1) << "the search goes down from the last port";
                  EXPECT_TRUE(fcntl(first, F_GETFD) & FD_CLOEXEC);
                  close(first);
                  close(second);
                  // The other searcher keeps its own counter and starts at the top again.
                  int yauth = CreateSockYauth_(AF_INET, SOCK_STREAM);
                  EXPECT_EQ(p1, localPort(yauth));
                  close(yauth);

                  // With QMT_AUTH set only the option bit lets CreateSock_ search.
                  ASSERT_EQ(1, setGenParam_("QMT_AUTH", "ident", nullptr));
                  int plain = CreateSock_(AF_INET, SOCK_STREAM);
                  EXPECT_GE(localPort(plain), 1024);
                  int y = CreateSockYauth_(AF_INET, SOCK_STREAM);
                  EXPECT_GE(localPort(y), 1024);
                  // setCreateSockOpt_ returns the previous options: 0 here, CREATE_SOCK_RESERVED
                  // when cleared again.
                  EXPECT_EQ(0, setCreateSockOpt_(CREATE_SOCK_RESERVED));
                  int again = CreateSock_(AF_INET, SOCK_STREAM);
                  EXPECT_LT(localPort(again), 1024);
                  EXPECT_EQ(CREATE_SOCK_RESERVED, setCreateSockOpt_(0));
                  for (int fd : {plain, y, again}) close(fd);

                  qmerrno = 0;
                  EXPECT_EQ(-1, CreateSock_(AF_UNIX, SOCK_STREAM));
                  EXPECT_EQ(QME_BAD_ARGS, qmerrno);
              }));
    // Another user gets a port of the system's choice.
    EXPECT_EQ(0, runChecksInChild([] {
                  // The effective user is dropped to 65534 only in the child, so the test process
                  // stays root.
                  ASSERT_EQ(0, seteuid(65534));
                  int fd = CreateSock_(AF_INET, SOCK_STREAM);
                  ASSERT_GT(fd, 2);
                  EXPECT_GE(localPort(fd), 1024);
                  close(fd);
              }));
}

}  // namespace
