// The host status and event files: what of the hosts' administrative state
// (closes, messages, priorities) survives a restart. Everything else about a
// host is learned again from the ldm.
#pragma once

#include <ctime>

struct HostRecord;

// Host event types: a changed control, activation or priority.
enum { HOST_EVENT_CTRL = 14, HOST_EVENT_ACTIVATE = 15, HOST_EVENT_PRIORITY = 16 };

// Appends one host event, opening the event file on its first use; 0, or -1
// for a null host or an unknown type. A file that cannot be opened or written
// ends the daemon (cause 102): a later recovery would miss the change.
int loghcbevent(HostRecord *host, int type, int op, const char *message);
// Writes every host of hctrlTab to a new status file and retires the event
// file; 0, or -1 with the old files kept.
int hcb_snapshot();
// Restores the saved closes, messages and priorities, then replays the event
// file over them; 0, or -1 when a file exists but cannot be opened.
int hcb_recover();
// Housekeeping's timed snapshot (every TAV_SNAPSHOT_INTERVAL seconds).
void hcbTimedSnapshot();
// When the last one was taken: hostTable.lastSnapshot.

// Puts the host in hctrlTab when it carries an administrator close, a
// non-empty message or (without local scavenging) a priority, else takes it out.
void hctrlMembership(HostRecord *host);
