// The older IPv4-only host cache of the base library, which keeps system host entries in a fixed
// table, and two small address and port helpers that belong with it.
#pragma once

#include <netdb.h>
#include <netinet/in.h>

#include <ctime>

// One slot of the table. The slot owns its host entry (official name, alias list and address
// list, each allocated apart); a slot whose entry has no official name is free.
struct hostNSEnt {
    struct hostent hostEnt;
    time_t loadTime;
    time_t accessTime;
    int attrFlags;
};

// Slots of the table.
enum { HOSTNS_CACHE_SLOTS = 6000 };

// The port after the first ':' of host (as "name:7000"), plus serviceId when it is 0 to 3; any
// other id is logged and the bare port returned. -1 when the text has no ':'.
int Getportbyhost_(const char *host, int serviceId);

// "a.b.c.d:port" of an IPv4 socket address, port in host order; static text, overwritten by the
// next call.
char *inetAddrPortStr_(const struct sockaddr_in *addr);

// Frees every slot's content and the table, and forgets the table's times-to-live and its last
// attribute refresh, so the next lookup starts on a new table. Returns 0.
int freeHostNSCache();
