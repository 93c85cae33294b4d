// The base library's calls that stand above its other parts: whether the master host and this
// host differ in platform, the cluster's administrators, and the clean-up that releases every
// cache and table the library keeps.
#pragma once

// 1 when exactly one of the master host and this host has a host type beginning with "NT" (any
// case), else 0. The answer is kept once both types are known; a failed query answers 0 (logged)
// and is asked again at the next call.
int isMasterCrossPlatform();

// Loads the administrators of the local cluster from the ldm. 0 when the ldm answered (the list
// then holds the first cluster record's administrators, or nothing when a copy failed for lack
// of memory); -1 with qmerrno set when it did not, keeping the old list.
int loadClusterAdmins_();
// 1 when user is one of the loaded administrators, else 0. With QMT_USER_DOMAIN set, a user
// domain in front of either name ("DOMAIN\name") is ignored.
int isClusterAdmin_(const char *user);

// Releases every cache and table of the base library: the host-entry and host-name caches, the
// channel table, the ldm query results, the scanner buffers, the cached configuration paths,
// the task tables, the stored hosts directory, the ldm server-host list and the last placement.
// The administrators and the cross-platform answer stay. Returns 0.
int freeBaseLibrary_();
