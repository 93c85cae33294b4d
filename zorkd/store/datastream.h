// The allocation data stream: a record of every allocation event handed to
// the outside data-stream library (libtavstream.so in TAV_LIBDIR), which
// writes them to a size-limited stream file for accounting. A fatal error
// of the library switches the stream off until the daemon restarts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "zorkd/frame/records.h"

// The library's open parameters (32 bytes, zero-filled first).
struct StreamOpenParams {
    const char *file;
    int maxSize;  // bytes
    int trace;    // 1: call `traceFn` with the library's trace lines
    int (*traceFn)(const char *text);
    const char *version;
};
static_assert(sizeof(StreamOpenParams) == 32);
static_assert(offsetof(StreamOpenParams, maxSize) == 8);
static_assert(offsetof(StreamOpenParams, trace) == 12);
static_assert(offsetof(StreamOpenParams, traceFn) == 16);
static_assert(offsetof(StreamOpenParams, version) == 24);

// One allocation event (120 bytes, zero-filled before each write). The
// texts point into the daemon's storage and are valid during the call only.
struct StreamRecord {
    char version[12];  // "1.2"
    int type;          // DS_ALLOC_CREATED, DS_ALLOC_STATE or DS_ALLOC_FREED
    int64_t time;      // seconds since the epoch
    const char *allocId;
    const char *name;
    const char *client;
    const char *consumer;
    const char *group;  // empty when the allocation names none
    const char *resreq;
    int min;
    int max;
    int flags;
    int tile;
    const char *hostList;   // per host account: numFree numRecalled numTransfer host group consumer
    const char *blockList;  // blocked host names
    const char *consumerList;  // per accounting record: own*share*borrow*recalled*consumer
    int64_t reserved;
};
static_assert(sizeof(StreamRecord) == 120);
static_assert(offsetof(StreamRecord, type) == 12);
static_assert(offsetof(StreamRecord, time) == 16);
static_assert(offsetof(StreamRecord, allocId) == 24);
static_assert(offsetof(StreamRecord, group) == 56);
static_assert(offsetof(StreamRecord, min) == 72);
static_assert(offsetof(StreamRecord, tile) == 84);
static_assert(offsetof(StreamRecord, hostList) == 88);
static_assert(offsetof(StreamRecord, consumerList) == 104);
static_assert(offsetof(StreamRecord, reserved) == 112);

// Data-stream record types of one allocation.
enum { DS_ALLOC_CREATED = 1, DS_ALLOC_STATE = 2, DS_ALLOC_FREED = 3 };

// What the stream reads from the layers above: the allocation of an id
// (null when it is gone), an account's host name and the resource group an account is reported
// under (the first group bound to its consumer's tree, else its own).
struct StreamHooks {
    Allocation *(*findAlloc)(const char *id);
    const char *(*acctGroupName)(const HostAcct *acct);
    // The host an account stands for (the account's own name when it has
    // no host), as the allocation status file writes it.
    const char *(*acctHostName)(const HostAcct *acct);
    const char *(*groupName)(const HostGroup *group);
};
extern StreamHooks streamHooks;

// Opens the stream: 0 (open, or switched off by TAV_DATA_ENABLE), or -1
// (not available; only logged).
int streamInit();
// Writes one event when the stream is open: the library's result (0 or
// above for success), 0 when the stream is not open, -1 when the record
// could not be filled or the type is unknown.
int writeDataStream(int type, Allocation *alloc);
// Marks an allocation that was granted hosts for the next pass's record.
void addAllocToStream(const char *allocId);
// After each distribution pass: one state record per marked allocation.
void allocation_datastream();
// Closes the stream for good.
void closeStream();
// The library's trace callback.
int streamTrace(const char *text);
// The stream directory under the work directory, made when missing; null
// when there is none.
const char *streamdir();
