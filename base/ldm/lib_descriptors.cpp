#include "base/ldm/lib_descriptors.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/ldm/ldm_call.h"
#include "base/ldm/ldm_log.h"
#include "base/net/channel.h"
#include "base/net/conn_table.h"
#include "base/net/sock_create.h"

int totsockets_ = 0;
int currentsocket_ = 0;
char rootuid_ = 0;
int cli_tamb_fd[2] = {-1, -1};

namespace {

using ldm_log::LC_COMM;

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

// Puts a new reserved-port socket on target (ownsTarget: what is open there is an earlier pool
// socket). False, logged, when no socket is made or it cannot be moved there (qmerrno 7).
bool placeSocket(const char *fn, int family, int target, int iter, bool ownsTarget) {
    int sock = CreateSock_(family, SOCK_STREAM);
    if (sock < 0) {
        if (logclass & LC_COMM)
            qm_log(LOG_DEBUG, "%s: CreateSock_ failed, iter:<%d> %s", fn, iter, strerror(errno));
        return false;
    }
    if (sock == target) return true;
    // Taking over a descriptor that the process uses for something else would turn its
    // reads and writes into socket traffic.
    if (!ownsTarget && isOpen(target)) {
        if (logclass & LC_COMM)
            qm_log(LOG_DEBUG, "%s: descriptor <%d> is in use, iter:<%d>", fn, target, iter);
        close(sock);
        qmerrno = QME_SOCK_SYS;
        return false;
    }
    if (dup2(sock, target) < 0) {
        if (logclass & LC_COMM)
            qm_log(LOG_DEBUG, "%s: dup2() failed, old:<%d>, new<%d>, iter:<%d>  %s", fn, sock,
                   target, iter, strerror(errno));
        close(sock);
        qmerrno = QME_SOCK_SYS;
        return false;
    }
    fcntl(target, F_SETFD, FD_CLOEXEC);
    close(sock);
    return true;
}

// Whether fd is the socket of the ldm channel in slot; qmerrno is left as it was.
bool isLdmChannelSock(int slot, int fd) {
    if (ldmchans_[slot] < 0) return false;
    int savedErr = qmerrno;
    int sock = chanSock_(ldmchans_[slot]);
    qmerrno = savedErr;
    return sock == fd;
}

}  // namespace

int opensocks_(int count) {
    static const char fn[] = "opensocks_";
    const int size = count >= 1 && count <= LIB_SOCK_POOL_MAX ? count : LIB_SOCK_POOL_DEFAULT;
    if (logclass & LC_COMM) qm_log(LOG_DEBUG, "%s: try to allocate num <%d> of socks", fn, count);
    const int family = getLdmAddrFamily_();
    // The sockets of an earlier pool are ours to replace.
    const int previous = currentsocket_ == LIB_SOCK_POOL_FIRST ? totsockets_ : 0;
    int made = 0;
    while (made < size &&
           placeSocket(fn, family, LIB_SOCK_POOL_FIRST + made, made, made < previous))
        ++made;
    for (int i = made; i < previous; ++i) close(LIB_SOCK_POOL_FIRST + i);
    totsockets_ = made;
    if (made == 0) return -1;
    currentsocket_ = LIB_SOCK_POOL_FIRST;
    if (logclass & LC_COMM) qm_log(LOG_DEBUG, "%s: returning num=<%d>", fn, made);
    return made;
}

int isLibDescriptor_(int fd) {
    if (fd < 0) return 0;
    for (int slot : {PRIMARY, MASTER, UNBOUND})
        if (isLdmChannelSock(slot, fd)) return 1;
    if (fd == cli_tamb_fd[0]) return 1;
    connTableRow *rows = nullptr;
    int n = connTableList_(&rows);
    for (int i = 0; i < n; ++i)
        if (rows[i].sock1 == fd || rows[i].sock2 == fd) return 1;
    // currentsocket_ is 0 until the pool exists, which would claim descriptors 0 to 19.
    return rootuid_ && totsockets_ > 0 && fd >= currentsocket_ &&
                   fd < LIB_SOCK_POOL_FIRST + totsockets_
               ? 1
               : 0;
}
