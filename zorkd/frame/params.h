// The configuration chain of the kernel daemon: tav.conf into `zkd`, then the
// modules that the configuration check covers, then (unless checking) the
// listeners and the pools.
#pragma once

// 0 or -1; called once by the start-up chain.
int confinit(const char *envDir);
// Reads tav.conf and the environment into `zkd`; 0 or -1.
int initparams(const char *envDir);
// Group memberships and the policy forest after the pools are filled; 0.
int syncmodules();

// The base library's view of the configuration directory: its TAV_WORKDIR
// (empty when unset) and QMT_LDM_PORT. 0, or -1 when it cannot be read.
// Kept in its own file: the base and kernel parameter tables do not mix.
int readBaseEnv(const char *envDir, char **workDir, char **ldmPort);
