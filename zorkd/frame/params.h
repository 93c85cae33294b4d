// The configuration chain of the kernel daemon: tav.conf into `zkd`, then the
// modules that the configuration check covers, then (unless checking) the
// listeners and the pools. Also the request that returns the parameters as
// read.
#pragma once

#include "shared/channel/channel.h"

// 0 or -1; called once by the start-up chain.
int confinit(const char *envDir);
// Reads tav.conf and the environment into `zkd`; 0 or -1.
int initparams(const char *envDir);
// Group memberships and the policy forest after the pools are filled; 0.
int syncmodules();
// Logs and resolves each name of the master list (unresolved names do not
// stop the start); 1, or 0 when the list cannot be copied.
int validateMasterHostList(const char *list);
// Handler of ZOR_GET_CONF: every key that has a value, in table order.
int zorgetconf(channel_t *chan, XDR *xdrs, zor_msghdr *header);

// The base library's view of the configuration directory: its TAV_WORKDIR
// (empty when unset) and QMT_LDM_PORT. 0, or -1 when it cannot be read.
// Kept in its own file: the base and kernel parameter tables do not mix.
int readBaseEnv(const char *envDir, char **workDir, char **ldmPort);
// Whether the base library has the cluster software switched on (0 or 1).
int baseTavEnabled();
// Hands the ldm port of virtual-cluster mode to the base library.
void setBaseLdmPort(int port);

// Process-wide copies of a few settings for the modules that read them.
extern int rxmconfig;                 // 1: runaway containers are ignored
extern int disablepasswdsecurity;     // the execution-user password store's switch
extern int enableBorrowOnlyConsumer;  // for the scheduler
