// The request handlers' shared pieces: the status reply, the rights check of
// changing requests and a connection's security context, which parameters of
// a running service may change, and the instance operations of the control
// requests.
#pragma once

#include "tavsc/main/tsc_main.h"

// A header-only reply to the request with `status`.
int tsc_replyStatus(channel_t *chan, zor_msghdr *header, int status);
// 0 when the connection's user, proven by a completed security exchange,
// holds the cluster administrator role; else 15 or 14.
int isClusterAdmin(channel_t *chan);
// Forgets the connection's security context, finished or not.
void releaseChannelSecurity(channel_t *chan);
// 0 when `fresh` may replace the definition of the running service, 35 when
// not, 1 for a null argument.
int checkDynamicReconfig(tsc_service_t *running, tsc_service_t *fresh);
// Stops one instance for good and lowers MaxInstances by one.
int adjustServiceMaxByOne(tsc_service_t *service, tsc_serviceInstance_t *instance);
