// Helpers for channel tests: kernel message headers as bytes, and loopback
// socket addresses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>

#include "shared/libxdr/zor_xdr.h"

// The 28 encoded bytes of a header with these fields, the others as
// zor_initheader sets them.
std::string header(int opcode, int length, int seqno = 0, int status = 0);

// A whole message: the header for `body` followed by it.
std::string message(int opcode, const std::string &body, int seqno = 0);

// `size` bytes that differ with `seed`, so a misplaced byte shows.
std::string bodyOf(int size, int seed);

// The header encoded in the 28 bytes at `data`.
zor_msghdr decodeHeader(const char *data);

// The IPv4 loopback address with `port`; connect and bind take
// sizeof(sockaddr_in) of it.
sockaddr_storage loopback(int port);

// A blocking TCP socket connected to the loopback `port`, or -1.
int connectLoopback(int port);

// The local port `fd` is bound to, or -1.
int boundPort(int fd);

// Writes all of `s` to a blocking descriptor; a failed write fails the test.
void sendAll(int fd, const std::string &s);

// Bytes the process has allocated and not freed (the sanitizer's count when
// it runs, else malloc's).
size_t allocatedBytes();
