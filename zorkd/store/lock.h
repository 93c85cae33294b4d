// The lock file "#status.lock" in the daemon directory: "<host>:<pid>" of the
// one daemon that works on the directory. It needs no kernel file locks, so
// it works on a directory that several candidate master hosts share: the
// holder rewrites it at every housekeeping pass, and a starting daemon waits
// until the holder is gone from this host or the file stops changing.
#pragma once

// Takes the lock; 0 (also without a daemon directory), or -1 after logging.
int getlock();
// Creates the lock file (exclusively, or truncating it for a take-over) with
// this daemon's "<host>:<pid>"; 0, or -1 with errno set.
int writeLockFile(const char *path, int takeover);
// Proves the holder is alive and still the holder; 0, or -1 after logging
// (the daemon then ends with cause 102). When another daemon has taken the
// file over, this one lets go of it first, so its exit leaves the file alone.
int refreshlock();
// Removes the lock file when this daemon holds it.
void unlinkLockFile();
