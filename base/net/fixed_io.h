// Descriptor-level tools of the base library: reading and writing exactly n bytes (blocking,
// or non-blocking within a time-out), waiting for readability, a millisecond sleep, a connect
// bounded by an alarm, reading a whole base message, and signal masks for blocking calls.
// The fixed-length calls fail as a whole: a partial transfer is reported only as -1.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

// Blocking reads until n bytes are in: at most 3000 reads (300000 above 3072000 bytes), EINTR
// counting as one and repeated. n, or -1 with errno (ECONNRESET at end of file).
int b_read_fix(int fd, char *buffer, int n);
// Blocking writes until n bytes are out: at most 3000 writes. n, or -1 with qmerrno 7.
int b_write_fix(int fd, const char *buffer, int n);

// The I/O time-out: QMT_IO_TIMEOUT seconds when it holds a number above 0, else 2000 ms; the
// first answer is kept.
int ioTimeoutMs_();
// For non-blocking descriptors: n, or -1 with errno (ETIMEDOUT once the time-out has passed,
// ECONNRESET at end of file). The plain forms use the I/O time-out and sleep a twentieth of it
// between attempts; the Timeout forms take milliseconds and sleep half of them.
int nb_read_fix(int fd, char *buffer, int n);
int nbReadFixTimeout_(int fd, char *buffer, int n, int timeoutMs);
int nbWriteFix_(int fd, const char *buffer, int n);
int nbWriteFixTimeout_(int fd, const char *buffer, int n, int timeoutMs);
// Waits for readability (0 seconds or less: no limit) before each receive. n, or -1 with
// qmerrno 71 (wait failed) or 12 (timed out), or with errno from the receive.
int recvFixTimeout_(int sock, char *buffer, int n, int seconds);

// Reads one base message: its header, then its body into new memory the caller frees. *length
// gets the header's length (-1 until the header is in). Null with qmerrno 2 (short read or bad
// header), 84 (a body above 512 MiB, refused before allocating), 23 (memory), or 0 for an
// empty body.
char *readQmMsg_(int fd, int *length);

// Waits until fd is readable: select up to descriptor 1023, poll above; a null time-out waits
// without limit; EINTR waits again for the time left. Above 0 readable, 0 timed out, -1.
int rd_select_(int fd, struct timeval *timeout);
// poll of one descriptor for events within the time-out (null: no limit; a negative one
// counts as 0), waiting again through EINTR for the time left. poll's result.
int pollWait_(int fd, short events, const struct timeval *timeout);
// rd_select_ with whole seconds (0: no limit): 0, or -1 with qmerrno 71 or 12.
int waitReadable_(int fd, int seconds);
// The same with the limit in milliseconds.
int waitReadableMs_(int fd, long long ms);
// One select with no descriptors; nothing for 0 or less. A signal may end it early.
void sleepMs_(int ms);

// connect bounded by alarm(seconds) (0: no limit; negative: EINVAL). The caller's SIGALRM action,
// signal mask and real-time timer are put back, its timer re-armed with the time it had left. 0, or
// -1 with errno (ETIMEDOUT when the alarm ended it).
int connectTimeout_(int sock, const struct sockaddr *addr, socklen_t len, int seconds);
// accept with every signal blocked but the fatal ones; the mask is restored.
int acceptBlocked_(int sock, struct sockaddr *addr, socklen_t *len);
// Blocks every signal except sig (0 for none) and SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP,
// SIGFPE, SIGBUS, SIGSEGV, SIGPIPE and SIGTERM; the old mask goes to oldSet.
int blockSignalsExcept_(int sig, sigset_t *newSet, sigset_t *oldSet);
int unblockSignal_(int sig);
void noopSignalHandler_(int sig);
