// The kernel daemon's parameters: tav.conf and the environment into `zkd`,
// the log of the settings in force, and the request that returns the
// parameters as read. zorkd/main's confinit runs them in the start-up chain.
#pragma once

#include "shared/channel/channel.h"

// The head of the configuration chain: the directory checked, the
// parameters read, the event module loaded; 0 or -1.
int paramsinit(const char *envDir);
// Logs the settings in force once the start-up chain has read everything.
void logSettings();
// Reads tav.conf and the environment into `zkd`; 0 or -1.
int initparams(const char *envDir);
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
struct ParamCopies {
    int rxmconfig = 0;                 // 1: runaway containers are ignored
    int disablepasswdsecurity = 0;     // the execution-user password store's switch
    int enableBorrowOnlyConsumer = 0;  // for the scheduler
};
extern ParamCopies paramCopies;
