// Socket creation of the base library: plain sockets kept above descriptor 2, sockets bound to
// a reserved local port found by a downward search, listening sockets on a port or inside a
// port range, a server-socket record, and a non-blocking connect with a time-out. Failures
// close what was opened and set qmerrno: 7 for socket errors, 3 for a bad family, 23 for memory.
#pragma once

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>

// What socket creation needs of the host-name cache, a layer above this one; base/names fills
// the table.
struct qmNetNameServices {
    struct addrinfo *(*addrinfoByName)(const char *name);  // an owned list, or null
    void (*freeAddrinfo)(struct addrinfo *list);
    char *(*localHostName)();  // null when unknown
};
extern const qmNetNameServices qmNetNameServices_;

// A socket of the family (AF_INET whatever the family while IPv6 support is off), above 2.
int Socket_(int family, int type, int protocol);
// A descriptor of 0, 1 or 2 is duplicated until the copy is 3 or more, the ones below closed;
// -1 when a duplication fails (everything closed).
int dupAbove2_(int fd);
// Add or clear O_NONBLOCK, keeping the other status flags; fcntl's result.
int io_nonblock_(int fd);
int io_block_(int fd);

// createSockOpt bits: 0x1 set by the channel layer on its own sockets, 0x2 lets CreateSock_
// search reserved ports even when QMT_AUTH is set. Returns the previous word.
enum { CREATE_SOCK_CHANNEL = 0x1, CREATE_SOCK_RESERVED = 0x2 };
int setCreateSockOpt_(int options);

// A socket bound to the next free reserved port (1023 down to 512, round again) when the
// process is root, non-privileged ports are off and QMT_AUTH allows it; else to a port of the
// system's choice. Close-on-exec. AF_INET or AF_INET6, else qmerrno 3.
int CreateSock_(int family, int type);
// The same with its own counter, searching only while QMT_AUTH is not set.
int CreateSockYauth_(int family, int type);

// A listening stream socket (backlog 1024) on the first port from low to high that binds and
// listens; a port of the system's choice when both are 0 or high is below low. Family AF_INET,
// AF_INET6 or 0 for either. -1 (logged) when every port of the range is taken.
int createSock2PortRange(int family, int lowPort, int highPort);
// With listenFlag: a stream socket bound to port (SO_REUSEADDR) and listening with backlog
// 1024, -2 when no address binds, -3 when listen fails. Without: a plain stream socket (family
// 0 refused).
int TcpCreate_(int family, int listenFlag, int port);

struct svrsock {
    int sock;
    uint16_t port;                  // host order
    struct sockaddr_storage *addr;  // owned 128-byte buffer
    int backlog;
    int options;  // kept for the caller
};
// A listening server socket on port (0: the system's choice, reported in the record), bound to
// addr when given. Backlog 0 or less means 1024. Null with qmerrno 23 or 7.
svrsock *svrsockCreate_(int port, int backlog, const struct sockaddr_storage *addr, int options);
// -1 with qmerrno 3 for a null record, 8 when accept fails.
int svrsockAccept_(svrsock *server);
// "host:port" of the local host in new memory the caller frees; null with qmerrno 3 or 23, or
// when the local host name is unknown.
char *svrsockAddrText_(const svrsock *server);
void svrsockFree_(svrsock *server);

// A non-blocking stream socket connected to the first address of host within the time-out
// (null: no limit). -1 with qmerrno 46 (unknown host), 7 (socket), 86 (non-blocking mode),
// 70 (connect refused or failed), 71 (wait failed) or 12 (timed out).
int tcpConnectTimeout_(const char *host, int port, struct timeval *timeout);
