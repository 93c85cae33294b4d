// The host status and event files: what of the hosts' administrative state
// survives a restart.
#pragma once

struct HostRecord;

// Host event types: a changed control, activation or priority.
enum { HOST_EVENT_CTRL = 14, HOST_EVENT_ACTIVATE = 15, HOST_EVENT_PRIORITY = 16 };

// Appends one host event; 0, or -1 for a null host or an unknown type.
int loghcbevent(HostRecord *host, int type, int op, const char *message);
