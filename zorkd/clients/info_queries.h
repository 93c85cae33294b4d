// The informational queries over the host table, the resource groups and the
// policy trees: host information filtered by a resource requirement, host
// counts, the master list, host types, the resource groups with their
// configuration and the text dump of the policy trees.
// They read the live tables, change nothing and queue one reply each.
#pragma once

#include "shared/channel/channel.h"

struct HostRecord;

// Registers the handlers with the dispatcher.
void infoQueryHandlers();

int zorhostinfo(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorhostsummary(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zormasterlist(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int zorhosttype(channel_t *chan, XDR *xdrs, zor_msghdr *header);
int gethostgroupinfo(channel_t *chan, XDR *xdrs, zor_msghdr *header);
// The text dump of the policy trees (request 2), written by a forked writer
// with TAV_DUP_SELF.
int zorgettree(channel_t *chan, XDR *xdrs, zor_msghdr *header);
// The text dump of the allocations of every leaf consumer (request 113),
// likewise.
int zorgetalloc(channel_t *chan, XDR *xdrs, zor_msghdr *header);
// The allocations of one consumer or of all ("" or "/") in the client form
// (request 100); under a security plug-in filtered by the caller's rights.
int zorgetconsumeralloc(channel_t *chan, XDR *xdrs, zor_msghdr *header);
// Per leaf consumer at or below a path, in every policy tree bound to groups:
// the hosts its allocations hold and their slots (request 72).
int getconsumerhosts(channel_t *chan, XDR *xdrs, zor_msghdr *header);

// What a consumer uses and could still get, per resource group or over all
// (request 123): four ints, or an error in the reply header.
int zorgetavailresourcesforconsumer(channel_t *chan, XDR *xdrs, zor_msghdr *header);

// The host's "tlu" value now: its last reported value plus the seconds
// since that report; -1 when no load index is named "tlu" or the host has
// no value.
float hostTluValue(HostRecord *host);
// Splits `text` in place at white space into at most `n` words; their number.
int splitwords(char *text, int *count, char **words, int n);
