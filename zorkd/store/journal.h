// Group commit of the status files that change with every request:
// allocations, consumer counters, clients and metadata. Handlers and the
// distribution pass only mark what they changed; at the end of each loop
// turn, before any reply may leave, journalCommit renders the marked objects
// in their kind's own record format, appends those that differ from what the
// journal or snapshot last held to one journal file and syncs it once. The
// cost of a turn grows with what changed in it, not with what is held.
//
// A journal record is a header line "<op> <key length> <body length>
// <crc32>" followed by the key and the body; the checksum covers the op, the
// key and the body. The op is the kind's letter and '+' (the body replaces
// the key's record) or '-' (the key's record is gone); each turn's records
// end with a turn record, and only whole turns are replayed. The file opens
// with a generation record; each compaction starts the next generation at
// the start of the file, and a generation's checksums are seeded with its
// number. Each turn is written in place, over zeros the file was grown with
// or an older generation's records, followed by a zero byte that ends the
// journal until the next turn overwrites it: a commit's sync writes data
// only, never the file's size. At start the
// journal is merged into the whole-file snapshots before the kinds are
// recovered; a torn last record (and the rest of its turn) is dropped with a
// warning, a damaged one in the middle is an error and the journal is kept
// aside. Past a size or age bound, and at a
// clean exit, the snapshots are written whole and the journal starts afresh.
#pragma once

#include <cstddef>
#include <string>

#include "zorkd/store/status_records.h"

// Journal record kinds.
enum : char {
    JOURNAL_ALLOCATION = 'a',
    JOURNAL_CLIENT = 'c',
    JOURNAL_CONSUMER = 'n',    // key: policy tree name, body: all its records
    JOURNAL_METADATA = 'm',    // key: "<client>#<allocation id>"
    JOURNAL_LASTID = 'l',      // body: the allocation id counter
    JOURNAL_TURN = 't',        // the end of one turn's commit
    JOURNAL_GENERATION = 'g',  // opens the file; body: the generation's number
};

// Defaults of TAV_JOURNAL_MAX_SIZE (KB) and TAV_JOURNAL_MAX_AGE (seconds).
enum { JOURNAL_DEFAULT_MAX_KB = 16384, JOURNAL_DEFAULT_MAX_AGE = 300 };

// True while the journal is open (a work directory is in use).
bool journalOn();

void journalMarkAllocation(const char *id);
// Every allocation is rendered and compared at the next commit: for the rare
// changes that touch all of them (a host table refresh, a removed client).
void journalMarkAllAllocations();
// The same from the distribution pass: a no-op without the journal, where
// the pass's own snapshot follows.
inline void allocationsTouchedByPass() {
    journalMarkAllAllocations();
}
void journalMarkClient(const char *name);
void journalMarkAllClients();
void journalMarkMetadata(const char *client, const char *allocId);
void journalMarkAllMetadata();
void journalMarkTree(const ConsumerTree *tree);
void journalMarkAllTrees();

// Appends and syncs what the turn changed, each marked object rendered by
// its owner's writer in `records`; compacts past the bounds. 0, or -1 after
// a failure that ended the daemon (tests without an exit hook).
int journalCommit(const StatusRecords &records);
// Writes every snapshot whole and starts the journal afresh.
void journalCompact(const StatusRecords &records);
// Opens the journal in the daemon directory after merging what an earlier
// run left into the snapshots; run before the kinds' recovery. 0, or -1 when
// the journal cannot be opened.
int journalOpen();
// A clean exit: commits, compacts and closes.
void journalClose(const StatusRecords &records);
// Closes without writing (tests).
void journalForget();

// Size and age bounds (0 or less: the defaults).
void setJournalBounds(long maxBytes, long maxAgeSeconds);
// Bytes in the journal now.
long journalSize();

// One record in its frame, checksummed for the journal's current generation.
std::string journalFrame(char kind, char op, const std::string &key, const std::string &body);
unsigned journalCrc32(const void *data, size_t len, unsigned crc = 0);
