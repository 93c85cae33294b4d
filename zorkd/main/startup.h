// The start-up chain of the kernel daemon, each step a named call, and the
// filling of the frame's hooks with the steps of the layers above it.
#pragma once

// Fills the frame's hooks and handler slots with the layers' functions.
void installModules();
// Fills the container manager's calls into the client manager and scheduler, and its handlers.
void installContainerHooks();
// The configuration chain: the parameters, then the modules that the
// configuration check covers, then (unless checking) the pools, the groups
// and the policy forest. 0 or -1.
int confinit(const char *envDir);
// The start-up chain; `confDir` is the value of -d or null. 0 or -1.
int zorkd_init(const char *confDir);
// Loads the authorization plug-in; 0, or -1 when it fails to load.
int rbacinit();
