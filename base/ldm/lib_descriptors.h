// The descriptors the base library holds for itself: a pool of stream sockets bound to reserved
// ports on fixed descriptors from 20 up, and the test of whether a descriptor is the library's
// (the ldm datagram channels, the per-host connections, the pool), so that code which closes
// descriptors wholesale can spare them.
#pragma once

inline constexpr int LIB_SOCK_POOL_FIRST = 20;
inline constexpr int LIB_SOCK_POOL_MAX = 256;
inline constexpr int LIB_SOCK_POOL_DEFAULT = 15;

// The pool: its socket count and its first descriptor (20 once the pool exists).
extern int totsockets_;
extern int currentsocket_;
// Set when the library runs as root: only then does the pool count as the library's.
extern char rootuid_;
// A connection to the network I/O server of interactive tasks; -1 while there is none.
extern int cli_tamb_fd[2];

// Fills the pool with count sockets (15 when count is not 1 to 256) on descriptors 20 up, each
// close-on-exec. A descriptor already open for something else is never taken over: the pool
// stops short of it. The number of sockets made, or -1 (qmerrno 7 when a socket could not be
// placed) when not even the first was.
int opensocks_(int count);
// 1 when fd belongs to the library, else 0.
int isLibDescriptor_(int fd);
