// Reclaim notices and their enforcement: slots recalled from allocations are
// announced to the client (opcode 26) with a deadline, settled as they come
// back, and taken by force once the deadline has passed.
//
// A recall of one host passes these states:
//   unannounced  numTransfer > 0, its record in reclaimingRecords (the
//                allocation in reclaimtab while the notice cannot go out);
//   announced    record in reclaimedRecords, numTransfer 0, the allocation in
//                `reclaimed` with a running deadline;
//   settled      the client gave the slots back: getBackRecalled took the
//                record down;
//   enforced     the deadline passed: discipline took the slots.
#pragma once

#include <ctime>
#include <string>

#include "zorkd/frame/records.h"
#include "zorkd/sched/sched.h"

// Settles the recalls of the allocation on that host after n slots came back; 0.
int getBackRecalled(Allocation *alloc, HostAcct *acct, int n);
// After a partial release of a whole exclusive host, recalls the rest; 0.
int reclaimRemain4Exclusive(Allocation *alloc, const char *host);

// A new empty record (both tables made).
Reclamation *newReclamation();
// A copy of the allocation's host account carrying n recalled, unannounced slots.
HostAcct *recalledCopy(const HostAcct *acct, int n);
// Appends the record to the allocation's unannounced ones and enters the
// allocation in reclaimtab.
void queueReclamation(Allocation *alloc, Reclamation *rec);
// now + the consumer's ReclamationTimeout + the discipline timeout (the
// consumer looked up in the hierarchy by path; gone: no ReclamationTimeout).
time_t reclaimDeadline(const char *consumerPath);

// After a notice: delivered, the allocation moves from reclaimtab to
// `reclaimed`; not delivered, the other way.
void noticeTables(Allocation *alloc, bool delivered);
// Sends every unannounced record of the allocation; 0 when all went out,
// -1 otherwise (the rest stays unannounced).
int notifyEatenClient(Allocation *alloc);
// Merges the unannounced records into one (not for selective allocations).
void mergeReclamationList(Allocation *alloc);
// Announced copies carry no unannounced slots any more.
void updateNumTransfer(Allocation *alloc);
// A host leaving the allocation takes its unannounced recalls along.
void dropUnannouncedHost(Allocation *alloc, const char *host);

// The rules the recall records keep: empty when they hold, else the first
// broken one.
std::string reclaimcheck();
