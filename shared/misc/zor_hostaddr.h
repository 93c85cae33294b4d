// Host lookup of the kernel client library: resolves a host name to an
// address list for the connection code and the daemon log's own-host-name
// lookup, through the client-library instance of the host-name cache, whose
// settings a program may hand over first.
#pragma once

#include <netdb.h>

// The address list of `name` (the first element's canonical name is the
// official host name), or null when the name does not resolve. The caller
// releases the list with freeDupAddrinfoMT (base/names/hostcache.h).
struct addrinfo *zor_gethostaddrinfo(const char *name);

struct hostCacheParams;
// Hands the program's own host-name settings (time-to-live, strip domains,
// DHCP, IPv6 preference, ...) to the client library's cache, in place of the
// hosts directory and preferred networks it would otherwise read from tav.conf
// at its first lookup. Call before the client starts its threads.
void zor_sethostcacheparams(const hostCacheParams *params);
