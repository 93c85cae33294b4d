// The records of the status files, one text line per object (a line may run
// on after a backslash-newline inside a quoted string). Writers return 0 or a
// kernel error number (31 when a formatted write fails); readers return 0, 34
// at the end of the file, 33 for a malformed record, 2 without memory and 1
// for a missing argument, and free what they filled on any error. Counts
// read from a file are refused (33) when negative or larger than the rest of
// the record could hold, before anything is allocated.
#pragma once

#include <cstring>

#include <initializer_list>

#include "shared/misc/token_file.h"

// Kernel error numbers that the store's files report.
enum {
    STORE_EBADARGS = 1,
    STORE_ENOMEM = 2,
    STORE_ESYSTEM = 31,
    STORE_EUNKNOWNEVENT = 32,
    STORE_EBADFORMAT = 33,
    STORE_EEOF = 34,
    STORE_ENOTDIR = 35,
};

// Set when an allocation record of the older layout (13 fields) is read;
// stays set for the rest of the recovery.
extern int extSnapshotFlag;

struct HostStatusRecord {
    char *hostName;
    int status;  // only the administrator's close bits are saved
    char *message;
    int priority;
};

struct StatusPendingSignal {
    int sig;    // local signal number
    int index;  // portable index
    int option;
};

struct ContainerStatusRecord {
    char *id;
    int state;
    int substate;
    char *name;
    char *allocId;
    char *host;
    char *client;
    char *command;
    char *jobcontroller;
    char *execUser;
    char *execCwd;
    char *execHome;
    int startTime;
    int endTime;
    int rxmpid;
    int rxmpgid;
    int execUid;
    int execGid;
    int pid;
    int pgid;
    int exitStatus;
    int exitReason;
    int numPendingSignals;
    StatusPendingSignal *pendingSignals;
    int pendingFlags;  // 0x1 resend, 0x2 a SIGKILL is among them
    int controlWaitPeriod;
    int umask;
    int numEnv;
    char **env;
    int options;
};

struct ClientStatusRecord {
    char *name;
    int state;  // 1 registered, 2 zombie
    int flags;
    int keepAlive;
    int ztime;
    char *description;
    char *user;
};

struct AllocStatusRecord {
    char *id;
    char *name;
    char *client;
    char *consumer;
    char *resourceGroup;
    char *resreq;
    int min;
    int max;
    int flags;
    int tile;
    char *hostList;
    char *blockList;
    char *consumerList;
    char *hostCounters;
    char *reclaiming;
    char *reclaimed;
    char *subDemands;
};

struct ConsumerStatusRecord {
    char *path;
    double usage;
    int ownReclaimed;
    int shareReclaimed;
    int shareBeReclaimed;
    int borrowReclaimed;
    char *lendRecords;
};

struct MetadataStatusRecord {
    char *allocId;
    char *metadata;
};

int writeHostRecord(lexer_t *lx, const HostStatusRecord *rec);
int readHostRecord(lexer_t *lx, HostStatusRecord *rec);
void freeHostRecord(HostStatusRecord *rec);

int writeContainerRecord(lexer_t *lx, const ContainerStatusRecord *rec);
int readContainerRecord(lexer_t *lx, ContainerStatusRecord *rec);
void freeContainerRecord(ContainerStatusRecord *rec);

int writeClientRecord(lexer_t *lx, const ClientStatusRecord *rec);
int readClientRecord(lexer_t *lx, ClientStatusRecord *rec);
void freeClientRecord(ClientStatusRecord *rec);

int writeAllocRecord(lexer_t *lx, const AllocStatusRecord *rec);
int readAllocRecord(lexer_t *lx, AllocStatusRecord *rec);
void freeAllocRecord(AllocStatusRecord *rec);

int writeConsumerRecord(lexer_t *lx, const ConsumerStatusRecord *rec);
int readConsumerRecord(lexer_t *lx, ConsumerStatusRecord *rec);
void freeConsumerRecord(ConsumerStatusRecord *rec);

int writeMetadataRecord(lexer_t *lx, const char *client, const MetadataStatusRecord *rec);
// The client name comes back as its own string (free()).
int readMetadataRecord(lexer_t *lx, char **client, MetadataStatusRecord *rec);
void freeMetadataRecord(MetadataStatusRecord *rec);

// Field-level pieces shared with the event files.
namespace recordio {

// Writes a quoted string (null as empty); 0 or the string writer's error.
int putStr(lexer_t *lx, const char *text);
// Frees each string and clears its pointer.
void freeStrs(std::initializer_list<char **> strs);
// Writes " %d"; 0 or 31.
int putInt(lexer_t *lx, int value);
// Writes " <format>" of a real; 0 or 31.
int putReal(lexer_t *lx, const char *format, double value);
int endRecord(lexer_t *lx);

// Reading one record line: the fields in order from a cursor.
class Cursor {
  public:
    // The next record line (comments skipped): 0, 34 or the reader's error.
    int next(lexer_t *lx);
    // A quoted string as a new copy; 33 when there is none, 2 without memory.
    int str(char **out);
    // An integer; 33 when none follows or it is out of range.
    int num(int *out);
    int real(double *out);
    // Only white space is left.
    bool atEnd() const;
    // Bytes left in the line, the bound of any count read from it.
    long left() const;
    char *pos() { return cur_; }
    // The line was shortened in place (its check taken off): ends it there.
    void trim() { end_ = cur_ + strlen(cur_); }
    void skip(long n) { cur_ += n; }

  private:
    char *cur_ = nullptr;
    char *end_ = nullptr;
    char *scratch_ = nullptr;
    size_t scratchSize_ = 0;

  public:
    Cursor() = default;
    ~Cursor();
    Cursor(const Cursor &) = delete;
    Cursor &operator=(const Cursor &) = delete;
};

}  // namespace recordio
