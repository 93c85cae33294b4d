// Reclaim notices (opcode 26), their retries, the settling of recalls as slots
// come back, and `discipline`, which takes overdue recalls by force.
#include "zorkd/sched/enforce.h"

#include <syslog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "shared/channel/channel.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_client.h"
#include "shared/libxdr/zor_xdr.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/zor_assert.h"
#include "zorkd/frame/message.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/store/datastream.h"
#include "zorkd/store/journal.h"
#include "zorkd/store/store.h"
#include "zorkd/sched/alloc.h"
#include "zorkd/sched/allocrec.h"
#include "zorkd/sched/allocs.h"
#include "zorkd/sched/forest.h"
#include "zorkd/sched/recall_util.h"

namespace {

// Candidate host names go to the client cut to this length.
constexpr size_t kCandidateNameMax = 64;

// The host copies of a record in table order.
std::vector<HostAcct *> copiesOf(Reclamation *rec) {
    // Builds a snapshot vector so that callers can drop or free copies while looping without
    // disturbing the table walk. A record with no host table gives an empty list.
    std::vector<HostAcct *> out;
    if (!rec->hosts) return out;
    hashwalk_t walk;
    hashwalkinit(rec->hosts, &walk);
    while (auto *c = static_cast<HostAcct *>(hashwalk(&walk))) out.push_back(c);
    hashwalkend(&walk);
    return out;
}

// Collects the record's candidate host names as owned strings. Each key is read through a
// 1024-byte buffer, so the vector stays valid after the walk ends. A record without a candidate
// table gives an empty list.
std::vector<std::string> candidatesOf(Reclamation *rec) {
    std::vector<std::string> out;
    if (!rec->candidates) return out;
    hashwalk_t walk;
    hashwalkinit(rec->candidates, &walk);
    char key[1024];
    while (hashwalkkey(&walk, key, sizeof key)) out.emplace_back(key);
    hashwalkend(&walk);
    return out;
}

// Removes the copy from its record by host name and then releases it. Callers looping over a
// copiesOf snapshot can do this mid-loop, since the snapshot was taken first.
void dropCopy(Reclamation *rec, HostAcct *copy) {
    hashremove(rec->hosts, hacctName(copy));
    putHAcct(copy);
}

// The ReclamationTimeout of the consumer, or -1 when it no longer exists.
int consumerTimeout(const char *path) {
    // Without a forest tree, a path, the node, or the node's weight, the consumer counts as gone
    // and the result is -1. Otherwise a negative timeout is clamped to 0, so -1 only ever means a
    // missing consumer.
    ConsumerNode *n = forest.ctree && path ? nodelookup(forest.ctree, path) : nullptr;
    if (!n || !n->w) return -1;
    return std::max(0, nodeprops(n)->reclaimTimeout);
}

int disciplineTimeout() {
    // Falls back to 120 seconds when there is no daemon configuration.
    return zkd ? zkd->disciplineTimeout : 120;
}

void leaveReclaimedWhenSettled(Allocation *a) {
    journalMarkAllocation(a ? a->id : nullptr);
    // The allocation leaves the reclaimed table only when it has no announced records left. It is
    // removed only if the entry is this very allocation, so another entry under the same id is
    // left alone.
    if (a->reclaimedRecords->num == 0 && reclaimed && hashlookup(reclaimed, a->id) == a)
        hashremove(reclaimed, a->id);
}

// Encodes and queues one record as a notice; 0, or -1 with nothing queued.
int notifyEatenClient2(Allocation *a, Reclamation *rec) {
    static const char fname[] = "notifyEatenClient2";
    journalMarkAllocation(a ? a->id : nullptr);
    ClientControlBlock *cl = a->client;
    const char *clientName = cl->name ? cl->name : "";
    // Bit 0x2 of the client's registration flags selects the extended message, which also carries
    // the record's candidate host names.
    const bool extended = cl->regFlags & 2u;
    std::vector<HostAcct *> copies;
    // Only copies with slots still to transfer are named in the notice.
    for (HostAcct *c : copiesOf(rec))
        if (c->slots.numTransfer > 0) copies.push_back(c);
    std::vector<zor_host_t> hosts;
    for (HostAcct *c : copies) {
        hosts.push_back(zor_host_t{const_cast<char *>(hacctName(c)), c->slots.numTransfer});
        zor_syslog(LOG_DEBUG, "%s: client %s aLLocId %s consumer %s host %s slots %d", fname,
                   clientName, a->id, c->policyNode ? c->policyNode->path : LOST_AND_FOUND,
                   hacctName(c), c->slots.numTransfer);
    }
    std::vector<std::string> cands;
    if (extended)
        for (std::string &s : candidatesOf(rec)) {
            // Candidate names longer than kCandidateNameMax are cut: a 70-character name is sent
            // as its first 64 characters.
            if (s.size() > kCandidateNameMax) s.resize(kCandidateNameMax);
            zor_syslog(LOG_DEBUG, "%s: host candidate name %s", fname, s.c_str());
            cands.push_back(std::move(s));
        }
    // A removed consumer (-1) and a timeout of 0 both reach the client as 0, because the bodies
    // below send max(0, timeout). Only the log lines tell the two cases apart.
    const int timeout = consumerTimeout(a->consumer);
    if (timeout > 0)
        zor_syslog(LOG_DEBUG,
                   "%s: reclaimed allocation %s has reclaimtimeout %d, containers not killed",
                   fname, a->id, timeout);
    else if (timeout < 0)
        zor_syslog(LOG_DEBUG,
                   "%s: reclaimed allocation %s, whose consumer %s is removed from the cluster.",
                   fname, a->id, a->consumer ? a->consumer : "");
    // Of the allocation's flags, only bit 0x2 is passed on in the entry.
    const int flags = (a->flags & 2) ? 2 : 0;
    char *consumer = a->consumer ? a->consumer : const_cast<char *>("");
    // candPtrs point into the strings held by cands. Both are locals, so the pointers stay valid
    // until encodeMessage has finished with them.
    std::vector<char *> candPtrs;
    for (std::string &s : cands) candPtrs.push_back(s.data());
    zor_reclaim_entry_t plain{a->id, consumer, static_cast<int>(hosts.size()), hosts.data(), flags};
    zor_reclaim_ext_entry_t ext{a->id,          consumer, static_cast<int>(hosts.size()),
                                hosts.data(),   flags,    static_cast<int>(candPtrs.size()),
                                candPtrs.data()};
    // Both bodies are built, each with a single entry, but only the one matching the client's
    // registration flag is encoded.
    zor_reclaim_ext_entry_t *extp = &ext;
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = ZOR_ALLOC_RECLAIM;
    zor_reclaim_ext_t extBody{1, &extp, const_cast<char *>(clientName), std::max(0, timeout)};
    zor_reclaim_t plainBody{1, &plain, const_cast<char *>(clientName), std::max(0, timeout)};
    EncodedMsg msg = extended ? encodeMessage(&h, &extBody, xdr_zor_reclaim_ext)
                              : encodeMessage(&h, &plainBody, xdr_zor_reclaim);
    // An XDR failure gets its own log line; every failure, logged or not, returns -1 with nothing
    // queued.
    if (msg.error() == ZORE_XDR)
        zor_syslog(LOG_ERR, "%s: 4 failed to encode header to %s", fname, clientName);
    if (!msg.ok()) return -1;
    // The size is read before the message is moved into the channel queue.
    const int len = msg.size();
    // A failed enqueue returns -1, which lets notifyEatenClient put the record back at the front
    // of the queue for a later retry.
    if (enqueueMsg(cl->chan, std::move(msg)) < 0) {
        zor_syslog(LOG_ERR, "%s: failed in enqueue data to %s", fname, clientName);
        return -1;
    }
    zor_syslog(LOG_DEBUG, "%s: send reclaim to %s with size of %d", fname, clientName, len);
    return 0;
}

// Feeds the borrow and share reserves of the node back when an exclusive
// host's recall is settled by a release elsewhere.
void feedbackReserve(Allocation *a, ConsumerNode *node, int value) {
    journalMarkAllocation(a ? a->id : nullptr);
    AcctRec *r = node ? getAllocAcctRec(a, node) : nullptr;
    if (!r) return;
    // Never feeds back more than the accounting record still has recalled. For example, value 5
    // with recalled 3 feeds back 3, and recalled 0 feeds back nothing.
    value = std::min(value, r->recalled);
    if (value <= 0) return;
    r->recalled -= value;
    weight *w = nodeweight(node);
    zor_syslog(LOG_DEBUG, "%s: num %d borrow reserve %d share reserve %d", "feedbackReserve", value,
               w->borrowBasket.reserve, w->shareBasket.beingReserved);
    // The borrow reserve is paid off first. The same amount d is then taken off this node's
    // records in the lenders' lentTab tables, in borrowFrom link order, until d is used up.
    // Lenders with nothing lent, no record, or no reserve on it are skipped.
    if (w->borrowBasket.reserve > 0) {
        int d = std::min(value, w->borrowBasket.reserve);
        updBasketsUp(node, -d, BASKET_RESERVE, BORROW_BASKET);
        value -= d;
        link_t *cursor;
        initLinkWalk(w->borrowFrom, &cursor);
        while (d > 0) {
            auto *lender = static_cast<ConsumerNode *>(walkLink(&cursor));
            if (!lender) break;
            weight *lw = nodeweight(lender);
            auto *rec =
                lw->lentTab ? static_cast<basket *>(hashlookup(lw->lentTab, node->path)) : nullptr;
            if (lw->lendBasket.lent == 0 || !rec || rec->lent == 0 || rec->reserve <= 0) continue;
            const int t = std::min(rec->reserve, d);
            rec->reserve -= t;
            lw->lendBasket.reserve -= t;
            d -= t;
        }
    }
    // Whatever is left after the borrow reserve goes to the share reserve, capped at what is being
    // reserved. For example, 3 left with beingReserved 2 releases 2, and the last 1 is not fed
    // anywhere.
    const int s = std::min(value, w->shareBasket.beingReserved);
    if (s > 0) {
        releaseShareReserve(node->tree, s);
        updBasketsUp(node, -s, BASKET_BEINGRESERVED, SHARE_BASKET);
    }
}

// Slots that came back beyond the recalls of their host settle recalls of
// the same policy node on other hosts.
void feedAllocReclamation(ConsumerNode *node, Allocation *a, int n) {
    journalMarkAllocation(a ? a->id : nullptr);
    // There is nothing to settle when no slots came back or the allocation has no announced
    // records.
    if (n <= 0 || a->reclaimedRecords->num == 0) return;
    for (Reclamation *rec : listItems<Reclamation>(a->reclaimedRecords)) {
        if (n <= 0) break;
        // A record that has copies on other policy nodes is marked aside. Its copies for this node
        // may still be settled and dropped, but the record itself is never freed here.
        bool aside = false;
        for (HostAcct *c : copiesOf(rec)) {
            if (n <= 0) break;
            if (c->policyNode != node) {
                aside = true;
                continue;
            }
            HostAcct *mine = allocHostAcct(a, hacctName(c));
            // Takes up to n from this copy's recall and mirrors the amount on the allocation's own
            // host entry, clamped at 0. For example, n = 5 against copies recalling 3 and 4
            // settles 3 and then 2, leaving the second copy with 2.
            const int t = std::min(c->slots.numRecalled, n);
            c->slots.numRecalled -= t;
            if (mine) mine->slots.numRecalled = std::max(0, mine->slots.numRecalled - t);
            n -= t;
            if (c->slots.numRecalled > 0) continue;
            // Once a copy with flag 0x4 is fully settled, the host's exclusive use is fed back to
            // the node's borrow and share reserves. reclaimRemain4Exclusive logs flag 0x4 as an
            // exclusive resource group host.
            if ((c->flags & 0x4) && mine && mine->slots.euse > 0)
                feedbackReserve(a, node, mine->slots.euse);
            dropCopy(rec, c);
        }
        if (!aside && rec->hosts->nentries == 0) {
            listremove(a->reclaimedRecords, rec);
            freeReclamation(rec);
        }
    }
    // Settling may have freed the last announced record, so the reclaimed-table entry is
    // rechecked.
    leaveReclaimedWhenSettled(a);
}

}  // namespace

// Moves the allocation between the pending-notice table (forest.reclaimtab) and the reclaimed
// table. When delivered is true it goes to reclaimed, otherwise back to pending. Removal matches
// by identity and install skips an entry already present, so repeated calls never duplicate it.
void noticeTables(Allocation *a, bool delivered) {
    journalMarkAllocation(a ? a->id : nullptr);
    hashtab_t *from = delivered ? forest.reclaimtab : reclaimed;
    hashtab_t *to = delivered ? reclaimed : forest.reclaimtab;
    if (from && hashlookup(from, a->id) == a) hashremove(from, a->id);
    if (to && hashlookup(to, a->id) != a) hashinstall(to, a->id, a);
}

Reclamation *newReclamation() {
    auto *rec = static_cast<Reclamation *>(gcalloc(1, sizeof(Reclamation)));
    // Each record keeps its host copies and its candidate names in two separate tables keyed by
    // host name.
    rec->hosts = hashmake(13);
    rec->candidates = hashmake(13);
    return rec;
}

// Makes a host copy that recalls n slots with all n still to announce. The policy node and flags
// are carried over so that feedAllocReclamation and feedbackReserve can match the copy later.
HostAcct *recalledCopy(const HostAcct *acct, int n) {
    HostAcct *c = dupHAcct(acct);
    c->policyNode = acct->policyNode;
    c->flags = acct->flags;
    c->slots.numRecalled = n;
    c->slots.numTransfer = n;
    return c;
}

// Binds the record to the allocation and queues it as unannounced. The allocation is installed in
// the pending-notice table at most once.
void queueReclamation(Allocation *a, Reclamation *rec) {
    journalMarkAllocation(a ? a->id : nullptr);
    rec->alloc = a;
    listpush(a->reclaimingRecords, rec);
    if (forest.reclaimtab && a->id && hashlookup(forest.reclaimtab, a->id) != a)
        hashinstall(forest.reclaimtab, a->id, a);
}

time_t reclaimDeadline(const char *consumerPath) {
    const int timeout = consumerTimeout(consumerPath);
    // The deadline is now plus the consumer's reclaim timeout (0 if the consumer is gone) plus the
    // discipline timeout. For example, a timeout of 30 with the default 120 gives now + 150.
    return zor_time() + std::max(0, timeout) + disciplineTimeout();
}

void mergeReclamationList(Allocation *a) {
    journalMarkAllocation(a ? a->id : nullptr);
    // Allocations with flag 0x2 keep their records separate. Otherwise all unannounced records
    // fold into one, so the client gets one entry per host.
    if (a->reclaimingRecords->num == 0 || (a->flags & 2)) return;
    Reclamation *merged = newReclamation();
    merged->alloc = a;
    while (auto *rec = static_cast<Reclamation *>(listdeque(a->reclaimingRecords))) {
        for (HostAcct *c : copiesOf(rec)) {
            const char *name = hacctName(c);
            // The copy is unhooked from its old record first, so the old record no longer refers
            // to it when that record is freed.
            hashremove(rec->hosts, name);
            // A host that left the allocation took its recall with it.
            if (!allocHostAcct(a, name)) {
                putHAcct(c);
                continue;
            }
            // Two records recalling on the same host add up: recalls of 2 and 3 become one copy
            // recalling 5, with 5 to transfer.
            if (auto *have = static_cast<HostAcct *>(hashlookup(merged->hosts, name))) {
                have->slots.numRecalled += c->slots.numRecalled;
                have->slots.numTransfer += c->slots.numTransfer;
                putHAcct(c);
            } else {
                hashinstall(merged->hosts, hacctName(c), c);
            }
        }
        for (const std::string &s : candidatesOf(rec))
            if (!hashlookup(merged->candidates, s.c_str()))
                hashinstall(merged->candidates, s.c_str(), reinterpret_cast<void *>(1));
        freeReclamation(rec);
    }
    // If every host had left the allocation, the merged record is discarded instead of being
    // queued empty.
    if (merged->hosts->nentries == 0) {
        freeReclamation(merged);
        return;
    }
    listpush(a->reclaimingRecords, merged);
}

void updateNumTransfer(Allocation *a) {
    journalMarkAllocation(a ? a->id : nullptr);
    // After notices go out, the announced amounts come off the allocation's own host entries and
    // are zeroed on the copies. This way a later notice never announces them twice, and the assert
    // catches taking more than the host had pending.
    for (Reclamation *rec : listItems<Reclamation>(a->reclaimedRecords))
        for (HostAcct *c : copiesOf(rec)) {
            if (c->slots.numTransfer == 0) continue;
            if (HostAcct *mine = allocHostAcct(a, hacctName(c))) {
                mine->slots.numTransfer -= c->slots.numTransfer;
                ZOR_ASSERT(mine->slots.numTransfer >= 0);
            }
            c->slots.numTransfer = 0;
        }
}

int notifyEatenClient(Allocation *a) {
    journalMarkAllocation(a ? a->id : nullptr);
    // With no connected client nothing is sent and the records stay queued. The -1 makes
    // notifyReclaimTab keep the allocation pending with a fresh deadline.
    if (!a->client || !a->client->chan) {
        zor_syslog(LOG_INFO, "%s: the client allocation %s belonging to is disconnected",
                   "notifyEatenClient", a->id);
        return -1;
    }
    mergeReclamationList(a);
    int rc = 0;
    // Records are sent in queue order. On the first failure that record goes back to the front and
    // the rest stay behind it, so the order holds for the retry.
    while (auto *rec = static_cast<Reclamation *>(listdeque(a->reclaimingRecords))) {
        bool any = false;
        for (HostAcct *c : copiesOf(rec)) any = any || c->slots.numTransfer > 0;
        // A record with nothing left to announce is not sent but still waits
        // for its recalled slots.
        if (any && notifyEatenClient2(a, rec) != 0) {
            listprepend(a->reclaimingRecords, rec);
            rc = -1;
            break;
        }
        // Records with nothing left to announce are moved to the announced list unsent; listed
        // there, they still count toward the recalls.
        listpush(a->reclaimedRecords, rec);
    }
    // This runs after a failure too, so records already sent in this call are not announced again.
    updateNumTransfer(a);
    return rc;
}

void notifyReclaimTab(hashtab_t *table) {
    if (!table) return;
    std::vector<Allocation *> all;
    while (auto *a = static_cast<Allocation *>(hashpop(table))) all.push_back(a);
    if (!all.empty()) stateTouched();
    std::vector<Allocation *> again;
    for (Allocation *a : all) {
        if (notifyEatenClient(a) != 0) {
            // A failed notice restarts the deadline from now.
            a->deadline = reclaimDeadline(a->consumer);
            again.push_back(a);
        } else if (reclaimed && a->reclaimedRecords->num > 0 && hashlookup(reclaimed, a->id) != a) {
            hashinstall(reclaimed, a->id, a);
        }
    }
    for (Allocation *a : again)
        if (hashlookup(table, a->id) != a) hashinstall(table, a->id, a);
}

void dropUnannouncedHost(Allocation *a, const char *host) {
    journalMarkAllocation(a ? a->id : nullptr);
    // A host that leaves before its recall is announced is removed from every queued record.
    // Records left empty are freed, and with none left the allocation leaves the pending-notice
    // table.
    if (!a || !host || !a->reclaimingRecords) return;
    for (Reclamation *rec : listItems<Reclamation>(a->reclaimingRecords)) {
        if (auto *c = static_cast<HostAcct *>(hashremove(rec->hosts, host))) putHAcct(c);
        if (rec->hosts->nentries == 0) {
            listremove(a->reclaimingRecords, rec);
            freeReclamation(rec);
        }
    }
    if (a->reclaimingRecords->num == 0 && forest.reclaimtab &&
        hashlookup(forest.reclaimtab, a->id) == a)
        hashremove(forest.reclaimtab, a->id);
}

int getBackRecalled(Allocation *a, HostAcct *h, int n) {
    journalMarkAllocation(a ? a->id : nullptr);
    if (!a || !h || n <= 0) return 0;
    const char *name = hacctName(h);
    // If this host had nothing recalled, the returned slots instead settle recalls of the same
    // policy node on other hosts.
    if (h->slots.numRecalled <= 0) {
        feedAllocReclamation(h->policyNode, a, n);
        return 0;
    }
    const int settled = std::min(n, h->slots.numRecalled);
    h->slots.numRecalled -= settled;
    int left = n;
    // Announced records are settled first, in list order, taking from each record's copy for this
    // host. Copies that reach 0 are dropped and empty records are freed.
    for (Reclamation *rec : listItems<Reclamation>(a->reclaimedRecords)) {
        if (left <= 0) break;
        auto *c = static_cast<HostAcct *>(hashlookup(rec->hosts, name));
        if (!c) continue;
        const int t = std::min(c->slots.numRecalled, left);
        c->slots.numRecalled -= t;
        left -= t;
        if (c->slots.numRecalled <= 0) dropCopy(rec, c);
        if (rec->hosts->nentries == 0) {
            listremove(a->reclaimedRecords, rec);
            freeReclamation(rec);
        }
    }
    // Slots given back before their recall was announced settle it too: the
    // notice then asks only for what is still held.
    for (Reclamation *rec : listItems<Reclamation>(a->reclaimingRecords)) {
        if (left <= 0) break;
        auto *c = static_cast<HostAcct *>(hashlookup(rec->hosts, name));
        if (!c) continue;
        const int t = std::min(c->slots.numRecalled, left);
        c->slots.numRecalled -= t;
        // The unannounced part comes off both the copy's and the host's pending transfer. For
        // example, returning 3 against a copy recalling 4 with 4 to transfer leaves 1 and 1.
        const int tt = std::min(c->slots.numTransfer, t);
        c->slots.numTransfer -= tt;
        h->slots.numTransfer = std::max(0, h->slots.numTransfer - tt);
        left -= t;
        if (c->slots.numRecalled <= 0) dropCopy(rec, c);
        if (rec->hosts->nentries == 0) {
            listremove(a->reclaimingRecords, rec);
            freeReclamation(rec);
        }
    }
    // Keeps the rule that reclaimcheck tests: a host never has more to transfer than it has
    // recalled.
    h->slots.numTransfer = std::min(h->slots.numTransfer, h->slots.numRecalled);
    // Slots beyond this host's recalls settle recalls elsewhere on its policy node.
    if (left > 0) feedAllocReclamation(h->policyNode, a, left);
    leaveReclaimedWhenSettled(a);
    // With no queued records left, no notice is pending, so the allocation leaves the
    // pending-notice table.
    if (a->reclaimingRecords->num == 0 && forest.reclaimtab &&
        hashlookup(forest.reclaimtab, a->id) == a)
        hashremove(forest.reclaimtab, a->id);
    return 0;
}

int reclaimRemain4Exclusive(Allocation *a, const char *host) {
    journalMarkAllocation(a ? a->id : nullptr);
    HostAcct *h = a && host ? allocHostAcct(a, host) : nullptr;
    // Acts only on a held host with flag 0x4 that still has free slots; in every case the result
    // is 0.
    if (!h || !(h->flags & 0x4) || h->slots.numFree <= 0) return 0;
    zor_syslog(LOG_DEBUG,
               "%s:host (%s) in exclusive resource group (%s) is partly released, reclaim the "
               "remaining",
               "reclaimRemain4Exclusive", host, h->group && h->group->name ? h->group->name : "");
    reclaimAllocHostAcct(a, host, 0);
    return 0;
}

void discipline() {
    static const char fname[] = "discipline";
    if (!reclaimed || reclaimed->nentries == 0) return;
    std::vector<Allocation *> all;
    hashwalk_t walk;
    hashwalkinit(reclaimed, &walk);
    while (auto *a = static_cast<Allocation *>(hashwalk(&walk))) all.push_back(a);
    hashwalkend(&walk);
    const time_t now = zor_time();
    bool enforced = false;
    for (Allocation *a : all) {
        // An earlier enforcement in this walk may have ended it.
        if (hashlookup(reclaimed, a->id) != a) continue;
        // ttl is the deadline minus now. A deadline 100 seconds past gives -100 and enforcement,
        // while a ttl of 5 is skipped until a later call.
        const long ttl = static_cast<long>(a->deadline - now);
        zor_syslog(LOG_DEBUG, "%s: allocation %s recalled time to live %dsec", fname, a->id,
                   static_cast<int>(ttl));
        if (ttl > 0) continue;
        enforced = true;
        ConsumerNode *f = a->consumer ? getforestleaf(a->consumer) : nullptr;
        // A fully used allocation that is linked in its leaf's ralloc list is moved to walloc
        // before its slots are taken back.
        if (a->use == a->max && f && f->w && findLink(nodeweight(f)->ralloc, a)) {
            removeLink(nodeweight(f)->ralloc, a);
            enqueueLink(nodeweight(f)->walloc, a);
        }
        struct Work {
            std::string host;
            int n;
        };
        // One entry per host, even when two records recall on it.
        std::vector<Work> work;
        for (Reclamation *rec : listItems<Reclamation>(a->reclaimedRecords))
            for (HostAcct *c : copiesOf(rec)) {
                auto same = std::find_if(work.begin(), work.end(),
                                         [c](const Work &w) { return w.host == hacctName(c); });
                if (same != work.end())
                    same->n += c->slots.numRecalled;
                else
                    work.push_back({hacctName(c), c->slots.numRecalled});
            }
        // Each host with a positive summed recall gets one getBackSomeAlloc call for that total
        // and one warning.
        for (const Work &w : work) {
            if (w.n <= 0) continue;
            zor_syslog(LOG_WARNING,
                       "%s: the client for allocation ID %s failed to acknowledge the reclaim "
                       "notification before the timeout of %d seconds. Reclaim enforced. (%d) "
                       "slots reclaimed: host(%s) consumer(%s)",
                       fname, a->id, disciplineTimeout(), w.n, w.host.c_str(),
                       a->consumer ? a->consumer : "");
            getBackSomeAlloc(a, w.host.c_str(), w.n, 0);
        }
        // If enforcement settled every announced record, the allocation leaves the reclaimed table
        // here.
        if (a->reclaimedRecords->num == 0 && hashlookup(reclaimed, a->id) == a)
            hashremove(reclaimed, a->id);
        addAllocToStream(a->id);
        // Host names still recalled are collected before any call, so reclaimRemain4Exclusive
        // never runs while the records are being walked.
        std::vector<std::string> left;
        for (Reclamation *rec : listItems<Reclamation>(a->reclaimedRecords))
            for (HostAcct *c : copiesOf(rec)) left.emplace_back(hacctName(c));
        for (const std::string &host : left) reclaimRemain4Exclusive(a, host.c_str());
    }
    // Only when something was enforced are allocations marked as touched and every tree
    // snapshotted.
    if (enforced) {
        allocationsTouchedByPass();
        for (ConsumerTree *t = forest.pcb; t; t = t->next) consumertree_snapshot(t);
    }
}

namespace {

// A lending record never has more being recalled than lent, and a leaf's
// lent count is the sum of its records'.
std::string lendingRule(ConsumerNode *n) {
    const weight *w = nodeweight(n);
    // Only leaves with lending records are checked; inner nodes and non-lenders pass.
    if (n->child || !w->lendTo) return {};
    long long sum = 0;
    link_t *cursor;
    initLinkWalk(w->lendTo, &cursor);
    while (auto *r = static_cast<basket *>(walkLink(&cursor))) {
        if (r->lent < r->reserve)
            return std::string("lending record ") + (r->name ? r->name : "?") + " lent " +
                   std::to_string(r->lent) + " below its reserve " + std::to_string(r->reserve) +
                   " at " + n->path;
        sum += r->lent;
    }
    // The leaf's lent count must equal the records' total: records lending 2 and 3 require
    // lendBasket.lent to be 5.
    if (sum != w->lendBasket.lent)
        return std::string("lent ") + std::to_string(w->lendBasket.lent) +
               " is not the sum of the lending records " + std::to_string(sum) + " at " + n->path;
    return {};
}

}  // namespace

std::string reclaimcheck() {
    // Walks every tree depth-first with an explicit stack and returns the first broken lending
    // rule found before looking at any allocation.
    for (ConsumerTree *t = forest.pcb; t; t = t->next) {
        std::vector<ConsumerNode *> stack{t->root};
        while (!stack.empty()) {
            ConsumerNode *n = stack.back();
            stack.pop_back();
            if (!n || !n->w) continue;
            if (std::string b = lendingRule(n); !b.empty()) return b;
            for (ConsumerNode *c = n->child; c; c = c->right) stack.push_back(c);
        }
    }
    if (!acbTab) return {};
    std::string broken;
    hashwalk_t walk;
    hashwalkinit(acbTab, &walk);
    while (auto *a = static_cast<Allocation *>(hashwalk(&walk))) {
        if (!a->hosts || !a->reclaimedRecords) continue;
        const std::string at = std::string(" of allocation ") + (a->id ? a->id : "?");
        // Within one allocation, a later broken host overwrites the message, so the last one found
        // is reported. The walk stops after the first allocation with any fault.
        for (auto *h : listItems<HostAcct>(a->hosts))
            if (h->slots.numTransfer > h->slots.numRecalled || h->slots.numRecalled < 0 ||
                h->slots.numTransfer < 0)
                broken = std::string("host ") + hacctName(h) + " numTransfer " +
                         std::to_string(h->slots.numTransfer) + " numRecalled " +
                         std::to_string(h->slots.numRecalled) + at;
        // Every host copy in announced or queued records must name a host the allocation still
        // holds.
        for (list_ *l : {a->reclaimedRecords, a->reclaimingRecords})
            for (Reclamation *rec : listItems<Reclamation>(l))
                for (HostAcct *c : copiesOf(rec))
                    if (!allocHostAcct(a, hacctName(c)))
                        broken = std::string("recalled host ") + hacctName(c) + " is not held" + at;
        if (!broken.empty()) break;
    }
    // The walk is ended on both the normal exit and the early break.
    hashwalkend(&walk);
    return broken;
}
