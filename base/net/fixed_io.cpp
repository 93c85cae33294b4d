/*
 * Moves fixed byte counts through descriptors: blocking forms are bounded by a count of read or
 * write calls, non-blocking forms by elapsed time with a pause between attempts. Underneath are
 * the waits: a read-readiness wait using select for descriptors up to 1023 and poll above, a poll
 * loop in milliseconds, and a sleep. readQmMsg_ reads one framed message, decoding the header and
 * then reading the body. Signal helpers block most signals around accept, and bound connect with
 * SIGALRM before restoring the caller's handler, mask and timer. Failures return -1 with errno
 * and, in several calls, qmerrno.
 */
#include "base/net/fixed_io.h"

#include <poll.h>
#include <sys/select.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "base/core/misc.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/net/log_classes.h"
#include "base/net/qm_header.h"

using namespace qm_net_log;

namespace {

// b_read_fix allows 3000 read calls, or 300000 when more than 3072000 bytes are asked for;
// b_write_fix always allows 3000.
constexpr int kMaxTries = 3000;
constexpr int kMaxTriesLarge = 300000;
constexpr int kLargeTransfer = 3072000;
constexpr int kDefaultIoTimeoutMs = 2000;
// The largest body a base message may announce; larger ones are refused before allocating.
constexpr uint32_t kMaxBody = 512u * 1024 * 1024;
// Highest descriptor passed to select, since FD_SET beyond the fd_set size would write outside it.
constexpr int kSelectLimit = 1023;

using Clock = std::chrono::steady_clock;

// The steady clock keeps time-outs unaffected by changes to the wall clock.
long long elapsedUs(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Moves n bytes through a non-blocking descriptor, sleeping between attempts, until the
// time-out has passed.
int nbTransfer(bool reading, int fd, char *buffer, int n, int timeoutMs, int pauseMs) {
    if (reading && (logclass & LC_TRACE))
        qm_log(LOG_DEBUG, "nb_read_fix: Entering this routine...");
    if (n < 0) {
        errno = EINVAL;
        return -1;
    }
    Clock::time_point start = Clock::now();
    int done = 0;
    // A transfer that makes progress loops again at once, without a time check or pause.
    while (done < n) {
        ssize_t cc =
            reading ? read(fd, buffer + done, n - done) : write(fd, buffer + done, n - done);
        if (cc > 0) {
            done += static_cast<int>(cc);
            continue;
        }
        // End of file before n bytes is reported as ECONNRESET.
        if (reading && cc == 0) {
            errno = ECONNRESET;
            return -1;
        }
        if (cc < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            if (!reading && errno == EPIPE) qmerrno = QME_CONN_LOST;
            return -1;
        }
        // The time is checked only after an attempt that moved nothing. With timeoutMs 2000 and
        // pauseMs 100, roughly 20 pauses pass before ETIMEDOUT.
        if (elapsedUs(start) > static_cast<long long>(timeoutMs) * 1000) {
            errno = ETIMEDOUT;
            return -1;
        }
        sleepMs_(pauseMs);
    }
    return n;
}

}  // namespace

int b_read_fix(int fd, char *buffer, int n) {
    if (n < 0) {
        errno = EINVAL;
        return -1;
    }
    int maxTries = n > kLargeTransfer ? kMaxTriesLarge : kMaxTries;
    int done = 0;
    // tries counts every read call, EINTR ones included; for n 4000000, above 3072000, 300000
    // calls are allowed before EIO.
    for (int tries = 0; done < n; ++tries) {
        if (tries >= maxTries) {
            errno = EIO;  // the peer keeps sending too little to finish
            return -1;
        }
        ssize_t cc = read(fd, buffer + done, n - done);
        if (cc == 0) {
            errno = ECONNRESET;
            return -1;
        }
        if (cc < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<int>(cc);
    }
    return n;
}

int b_write_fix(int fd, const char *buffer, int n) {
    if (n < 0) {
        qmerrno = QME_SOCK_SYS;
        errno = EINVAL;
        return -1;
    }
    int done = 0;
    for (int tries = 0; done < n; ++tries) {
        if (tries >= kMaxTries) {
            if (logclass & LC_COMM)
                qm_log(LOG_DEBUG2, "b_write_fix(): sent %d bytes out of %d bytes", done, n);
            qmerrno = QME_SOCK_SYS;
            return -1;
        }
        // A zero return is not an error here; it just uses up a try.
        ssize_t cc = write(fd, buffer + done, n - done);
        if (cc < 0) {
            if (errno == EINTR) continue;
            qmerrno = QME_SOCK_SYS;
            return -1;
        }
        done += static_cast<int>(cc);
    }
    return n;
}

int ioTimeoutMs_() {
    static int timeoutMs = 0;
    // The computed value is always positive, so the parameter is read only once per process.
    if (timeoutMs) return timeoutMs;
    const char *value = genParams_[QMT_IO_TIMEOUT].value;
    int seconds = value && isIntStr_(value) ? atoi(value) : 0;
    // "30" gives 30000; a missing, non-integer, zero, negative or over-large value gives the 2000
    // default.
    timeoutMs = seconds > 0 && seconds <= INT_MAX / 1000 ? seconds * 1000 : kDefaultIoTimeoutMs;
    return timeoutMs;
}

int nb_read_fix(int fd, char *buffer, int n) {
    // The pause is a twentieth of the time-out, 100 ms with the default.
    return nbTransfer(true, fd, buffer, n, ioTimeoutMs_(), ioTimeoutMs_() / 20);
}

int nbReadFixTimeout_(int fd, char *buffer, int n, int timeoutMs) {
    // The pause is half the time-out, so timeoutMs 1000 retries about every 500 ms.
    return nbTransfer(true, fd, buffer, n, timeoutMs, timeoutMs / 2);
}

int nbWriteFix_(int fd, const char *buffer, int n) {
    return nbTransfer(false, fd, const_cast<char *>(buffer), n, ioTimeoutMs_(),
                      ioTimeoutMs_() / 20);
}

int nbWriteFixTimeout_(int fd, const char *buffer, int n, int timeoutMs) {
    return nbTransfer(false, fd, const_cast<char *>(buffer), n, timeoutMs, timeoutMs / 2);
}

int recvFixTimeout_(int sock, char *buffer, int n, int seconds) {
    int done = 0;
    while (done < n) {
        // Every chunk gets its own full wait, not a share of one limit; seconds 0 or below waits
        // without limit.
        int ready = waitReadable_(sock, seconds);
        if (ready < 0) return -1;
        ssize_t cc = recv(sock, buffer + done, n - done, 0);
        if (cc == 0) {
            errno = ECONNRESET;
            return -1;
        }
        if (cc < 0) {
            // A spurious wake-up or interruption goes back to waiting.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return -1;
        }
        done += static_cast<int>(cc);
    }
    return n;
}

char *readQmMsg_(int fd, int *length) {
    *length = -1;
    char headerBuffer[QM_HEADER_SIZE_STRICT];
    XDR xdrs;
    xdrmem_create(&xdrs, headerBuffer, sizeof headerBuffer, XDR_DECODE);
    qmHeader header{};
    // The header is read blocking into a buffer of fixed size and decoded through the XDR stream
    // over it.
    int rc = readDecodeHdr_(fd, headerBuffer, b_read_fix, &xdrs, &header);
    xdr_destroy(&xdrs);
    if (rc < 0) {
        qmerrno = QME_MSG_SYS;
        return nullptr;
    }
    if (header.length > kMaxBody) {
        qmerrno = QME_PROTOCOL;
        return nullptr;
    }
    *length = static_cast<int>(header.length);
    // An empty body gives null with *length 0 and QME_NO_ERR; callers tell it from failure by
    // *length.
    if (*length == 0) {
        qmerrno = QME_NO_ERR;
        return nullptr;
    }
    char *body = static_cast<char *>(malloc(static_cast<size_t>(*length)));
    if (!body) {
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    if (b_read_fix(fd, body, *length) != *length) {
        free(body);
        qmerrno = QME_MSG_SYS;
        return nullptr;
    }
    // The caller frees the body.
    return body;
}

int rd_select_(int fd, struct timeval *timeout) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (fd <= kSelectLimit) {
        // A null time-out waits without limit.
        struct timeval left = timeout ? *timeout : timeval{};
        if (left.tv_sec < 0 || left.tv_usec < 0) left = timeval{};  // no time, never no limit
        for (;;) {
            fd_set readSet;
            FD_ZERO(&readSet);
            FD_SET(fd, &readSet);
            // Linux leaves the time not yet waited in left, so a repeat waits only that long.
            int rc = select(fd + 1, &readSet, nullptr, nullptr, timeout ? &left : nullptr);
            // EINTR repeats the select; any other result goes back to the caller.
            if (rc >= 0 || errno != EINTR) return rc;
        }
    }
    if (logclass & LC_TRACE) qm_log(LOG_DEBUG, "rd_select_: rd <%d>, using poll()", fd);
    return pollWait_(fd, POLLIN, timeout);
}

int pollWait_(int fd, short events, const struct timeval *timeout) {
    long long limitMs = -1;
    if (timeout) {
        // tv_sec 1 and tv_usec 500000 give 1500 ms; less than a millisecond of tv_usec is dropped.
        limitMs = static_cast<long long>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
        if (limitMs < 0) limitMs = 0;  // a negative time-out is no time, never no limit
    }
    Clock::time_point start = Clock::now();
    for (;;) {
        long long leftMs = -1;
        if (limitMs >= 0) {
            // The time left is recomputed on each pass, so an EINTR restart does not stretch the
            // total wait.
            leftMs = limitMs - elapsedUs(start) / 1000;
            if (leftMs < 0) leftMs = 0;
        }
        struct pollfd p = {fd, events, 0};
        // -1 tells poll to wait without limit; longer limits are clamped to INT_MAX.
        int rc = poll(&p, 1, static_cast<int>(leftMs > INT_MAX ? INT_MAX : leftMs));
        if (rc >= 0 || errno != EINTR) return rc;
    }
}

int waitReadableMs_(int fd, long long ms) {
    // 2500 ms splits into 2 s and 500000 µs.
    struct timeval tv = {static_cast<time_t>(ms / 1000),
                         static_cast<suseconds_t>((ms % 1000) * 1000)};
    int rc = rd_select_(fd, ms > 0 ? &tv : nullptr);
    if (rc < 0) {
        qmerrno = QME_SELECT_SYS;
        return -1;
    }
    // A time-out also returns -1, told apart by qmerrno QME_TIME_OUT.
    if (rc == 0) {
        qmerrno = QME_TIME_OUT;
        return -1;
    }
    return 0;
}

int waitReadable_(int fd, int seconds) {
    return waitReadableMs_(fd, seconds * 1000LL);
}

void sleepMs_(int ms) {
    if (ms <= 0) return;
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    // A select with no descriptors serves as the sleep; a signal can end it early.
    select(0, nullptr, nullptr, nullptr, &tv);
}

void noopSignalHandler_(int) {}

int blockSignalsExcept_(int sig, sigset_t *newSet, sigset_t *oldSet) {
    static const int kFatal[] = {SIGHUP, SIGINT, SIGQUIT, SIGILL,  SIGTRAP,
                                 SIGFPE, SIGBUS, SIGSEGV, SIGPIPE, SIGTERM};
    // Everything is blocked except sig (when above 0) and the signals listed; the old mask goes to
    // oldSet for the caller to restore.
    sigfillset(newSet);
    if (sig > 0) sigdelset(newSet, sig);
    for (int s : kFatal) sigdelset(newSet, s);
    return sigprocmask(SIG_SETMASK, newSet, oldSet);
}

int unblockSignal_(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    return sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int acceptBlocked_(int sock, struct sockaddr *addr, socklen_t *len) {
    sigset_t newSet, oldSet;
    blockSignalsExcept_(0, &newSet, &oldSet);
    int rc = accept(sock, addr, len);
    // accept's errno is kept across the mask restore.
    int err = errno;
    sigprocmask(SIG_SETMASK, &oldSet, nullptr);
    errno = err;
    return rc;
}

int connectTimeout_(int sock, const struct sockaddr *addr, socklen_t len, int seconds) {
    if (seconds < 0) {  // an error, never a connect without limit
        errno = EINVAL;
        return -1;
    }
    struct itimerval savedTimer;
    // Saved because the alarm below replaces the caller's timer.
    if (getitimer(ITIMER_REAL, &savedTimer) < 0) return -1;
    Clock::time_point start = Clock::now();

    struct sigaction action = {}, oldAction;
    action.sa_handler = noopSignalHandler_;
    sigfillset(&action.sa_mask);
    // Without SA_RESTART the alarm interrupts connect with EINTR rather than restarting it.
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, &oldAction);
    sigset_t newSet, oldSet;
    blockSignalsExcept_(SIGALRM, &newSet, &oldSet);
    // Zero seconds sets no alarm, so connect waits as long as the system lets it.
    if (seconds > 0) alarm(static_cast<unsigned>(seconds));

    int rc = connect(sock, addr, len);
    int err = errno;

    // Our alarm goes first, while the no-op handler still catches it; then the caller's action
    // and mask; then the caller's timer with the time it had left when we began, less ours.
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &oldAction, nullptr);
    sigprocmask(SIG_SETMASK, &oldSet, nullptr);
    // Only a timer that was armed is restored, interval kept. Example: 5 s left at the start and a
    // 2 s connect leave 3 s.
    if (savedTimer.it_value.tv_sec || savedTimer.it_value.tv_usec) {
        long long leftUs = static_cast<long long>(savedTimer.it_value.tv_sec) * 1000000 +
                           savedTimer.it_value.tv_usec - elapsedUs(start);
        if (leftUs < 1) leftUs = 1;  // it fell due meanwhile: deliver it now
        struct itimerval restore = savedTimer;
        restore.it_value.tv_sec = static_cast<time_t>(leftUs / 1000000);
        restore.it_value.tv_usec = static_cast<suseconds_t>(leftUs % 1000000);
        setitimer(ITIMER_REAL, &restore, nullptr);
    }
    if (rc < 0) {
        // EINTR, from the alarm or another signal left unblocked, is reported as ETIMEDOUT.
        errno = err == EINTR ? ETIMEDOUT : err;
        return -1;
    }
    return 0;
}
