// A bind that, for an address without a port, retries other ports while they are in use.
#pragma once

#include <sys/socket.h>

// With a nonzero port in the address: one bind. Otherwise up to 100 attempts, moving to a port
// from the process id and the time after the first EADDRINUSE and one up after each later one
// (never below 1024), each retry logged and stored into the address. 0, or -1 (another error,
// or all 100 attempts in use).
int Bind_(int sock, struct sockaddr *addr, socklen_t len);
