// Event files of hosts and containers: between two snapshots every change is
// appended as one line, "<type> <version> <time>" and the type's fields, to
// the kind's "event" file; a snapshot retires the file to its history
// directory (or removes it), and recovery replays it over the status file.
#pragma once

#include <ctime>
#include <functional>

#include "shared/misc/token_file.h"

struct StatusKind;

enum {
    EVENT_LOG_CONTAINER_START = 1,
    EVENT_LOG_CONTAINER_ACCEPT = 2,
    EVENT_LOG_CONTAINER_RUN = 3,
    EVENT_LOG_CONTAINER_FINISH = 4,
    EVENT_LOG_CONTAINER_SUSPEND = 5,
    EVENT_LOG_CONTAINER_CLEAN = 6,
    EVENT_LOG_CONTAINER_ZOMBIE = 7,
    EVENT_LOG_CONTAINER_RESUME = 8,
    EVENT_LOG_CONTAINER_SIGNAL = 9,
    EVENT_LOG_CONTAINER_SIGACK = 10,
    EVENT_LOG_CONTAINER_SIGCLEAN = 11,
    EVENT_LOG_RXM_STATUS_UPDATE = 12,
    EVENT_LOG_RXM_STATUS_ACK = 13,
    EVENT_LOG_HOST_CONTROL = 14,
    EVENT_LOG_HOST_ACTIVATE = 15,
    EVENT_LOG_HOST_PRIORITY = 16,
    EVENT_LOG_NTYPES = 17,
};

extern const char *const eventTypeNames[EVENT_LOG_NTYPES];

// 1: the container's start.
struct EventContainerStart {
    char *id;
    char *name;
    char *allocId;
    char *client;
    char *host;
    char *execUser;
    char *command;
    char *execCwd;
    char *jobcontroller;
    int controlWaitPeriod;
    int umask;
    int numEnv;
    char **env;
    int options;
};

// An id and up to two numbers: 2 (rxmpid, rxmpgid), 4 (exitStatus,
// exitReason), 5 to 8 (the id alone), 9 (signal index, option), 10 (signal
// index), 11 (two numbers), 13 (one number).
struct EventContainerIds {
    char *id;
    int first;
    int second;
};

// 3: the container runs.
struct EventContainerRun {
    char *id;
    char *execCwd;
    char *execHome;
    int execUid;
    int execGid;
    int pid;
    int pgid;
};

// 12: no writer; read as listed and applied nowhere.
struct EventRxmStatus {
    char *text1;
    int int1;
    int int2;
    char *text2;
    char *text3;
    char *text4;
    int ints[8];
    double fractions[2];  // written "%1.6f"
    double amounts[17];   // written "%1.0f"
};

// 14 and 15 (operation, message) and 16 (text, priority).
struct EventHost {
    char *host;
    int op;
    char *text;
    int priority;
};

struct EventRecord {
    int type;
    int version;
    time_t time;
    union {
        EventContainerStart start;
        EventContainerIds ids;
        EventContainerRun run;
        EventRxmStatus rxm;
        EventHost host;
    };
};

// "UNKNOWN EVENT" outside 0..16.
const char *eventTypeName(int type);

// Opens (appending, mode 0644) the event file, writing the header when it
// is empty; 0 with the handle, else 1, the open's error, or 31.
int createEventFile(const char *path, lexer_t **handle, const char *extra);
// Appends one event line and flushes it, and syncs it when `sync` is set;
// 0, 1, 31, 32 for an unknown type, or a string's write error.
int writeEventRecord(lexer_t *lx, const EventRecord *ev, int sync);
// Opens an event file and checks its header, as openstatusfile does.
int openeventfile(const char *path, lexer_t **handle, time_t *created, char **rest);
// Reads the next event: 0, 34 at the end, 33 malformed, 32 unknown type, 2
// without memory; the event's strings are freed on error.
int readEventRecord(lexer_t *lx, EventRecord *ev);
void freeEventRecord(EventRecord *ev);

// Moves the event file into the history directory as "<hist>/event.<time>"
// (".<n>" added when that name is taken), making the directory when needed.
// A missing event file is no error. 0, 1, 31, or 35 when the history path is
// not a directory.
int mkhistevent(const char *histDir, const char *eventPath);
// After a snapshot: closes the kind's event file and keeps it in the history
// (TAV_KEEP_EVENTFILE) or removes it.
void retireEventFile(StatusKind &kind);

// Replays a kind's event file over what its status file restored.
// `statusTime` is the status file's creation time (0 without one); an event
// file created earlier is retired unread, logged with `staleKeep` or
// `staleRemove` (function name, event path, its time, status path, status
// time, history directory). Otherwise a zero `statusTime` takes the event
// file's creation time and every event goes to `apply` (0 applied). 0, or -1
// when the file exists but cannot be opened or read.
struct EventReplay {
    const char *fname;
    const char *missing;  // debug line for a missing file (function, path)
    const char *openFailed;
    const char *staleKeep;
    const char *staleRemove;
    std::function<int(EventRecord *)> apply;
};
int replayEventFile(StatusKind &kind, time_t *statusTime, const EventReplay &replay);
