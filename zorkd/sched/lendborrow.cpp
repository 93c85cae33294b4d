// Resolution of the lending and borrowing relations of the policy trees: the
// BorrowFrom and LendTo names become node links, and relations that are
// one-sided or involve an inner consumer are completed or dropped.
#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shared/misc/zor_log.h"
#include "zorkd/frame/pools.h"
#include "zorkd/sched/forest.h"

namespace {

basket *newLendingRecord(const char *name, ConsumerNode *borrower) {
    auto *rec = static_cast<basket *>(gcalloc(1, sizeof(basket)));
    // The record owns its copied name, which freeLendingRecord frees. The borrower node is only
    // pointed at.
    rec->name = gstrdup(name);
    rec->node = borrower;
    return rec;
}

void freeLendingRecord(basket *rec) {
    free(rec->name);
    free(rec);
}

// Takes the record out of both the queue and the table and frees it.
void dropLendingRecord(weight *w, basket *rec) {
    removeLink(w->lendTo, rec);
    // The table entry goes only when it is this record, so another record installed under the same
    // name stays.
    if (hashlookup(w->lentTab, rec->name) == rec) hashremove(w->lentTab, rec->name);
    freeLendingRecord(rec);
}

// The records of `w` that lend to `borrower`, freed.
void dropRecordsFor(weight *w, const ConsumerNode *borrower) {
    // Records are gathered first and dropped after the walk, so the queue is not changed while it
    // is walked.
    std::vector<basket *> gone;
    link_t *cursor;
    initLinkWalk(w->lendTo, &cursor);
    while (auto *rec = static_cast<basket *>(walkLink(&cursor)))
        if (rec->node == borrower) gone.push_back(rec);
    for (basket *rec : gone) dropLendingRecord(w, rec);
}

template <class Fn>
void eachPolicy(ConsumerNode *n, Fn fn) {
    link_t *cursor;
    initLinkWalk(n->policies, &cursor);
    while (auto *w = static_cast<weight *>(walkLink(&cursor))) fn(w);
}

}  // namespace

void syncBorrowLend() {
    // Every node is resolved before any is checked, because the check reads other nodes' resolved
    // lists and tables.
    for (ConsumerTree *t = forest.pcb; t; t = t->next) treewalk(t, borrowerslenders2, nullptr);
    for (ConsumerTree *t = forest.pcb; t; t = t->next) treewalk(t, borrowerslendersCheck, nullptr);
}

int borrowerslenders2(ConsumerNode *node, ConsumerTree *, void *) {
    if (!node) return 0;
    eachPolicy(node, [node](weight *policy) {
        borrowerslenders3(policy, node);
        doeslend(policy, node);
    });
    return 0;
}

int borrowerslenders3(weight *policy, ConsumerNode *node) {
    static const char fname[] = "borrowerslenders3()";
    // On entry the policy's borrowFrom holds names. It is drained and refilled with the lender
    // nodes, and unknown names are logged and freed.
    if (!policy || !node || !node->tree || policy->borrowFrom->num == 0) return 0;
    std::vector<ConsumerNode *> lenders;
    while (auto *name = static_cast<char *>(popLink(policy->borrowFrom))) {
        auto *lender = static_cast<ConsumerNode *>(hashlookup(node->tree->nodebypath, name));
        if (!lender) {
            zor_syslog(LOG_ERR, "%s: consumer %s %s cannot borrow from non existent consumer %s",
                       fname, node->name, node->path, name);
        } else {
            lenders.push_back(lender);
        }
        free(name);
    }
    weight *w = nodeweight(node);
    // `fresh` keeps one entry per lender not yet in the node's own list. For example, lenders A,
    // B, A with A already listed give fresh = B only.
    std::vector<ConsumerNode *> fresh;
    for (ConsumerNode *lender : lenders) {
        enqueueLink(policy->borrowFrom, lender);
        if (!findLink(w->borrowFrom, lender) &&
            std::find(fresh.begin(), fresh.end(), lender) == fresh.end())
            fresh.push_back(lender);
    }
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) pushLink(w->borrowFrom, *it);
    return 0;
}

int doeslend(weight *policy, ConsumerNode *node) {
    static const char fname[] = "doeslend()";
    if (!policy || !node || !node->tree) return 0;
    weight *w = nodeweight(node);
    // Refused records are removed only after the walk, since removing them during it would change
    // the queue being walked.
    std::vector<basket *> refused;
    link_t *cursor;
    initLinkWalk(policy->lendTo, &cursor);
    while (auto *rec = static_cast<basket *>(walkLink(&cursor))) {
        // A bare name would be looked up by name alone and then never match
        // the borrower's path: it is refused like a name that names no one.
        ConsumerNode *borrower =
            strchr(rec->name, '/') ? nodelookup(node->tree, rec->name) : nullptr;
        if (!borrower) {
            zor_syslog(LOG_ERR,
                       "%s: %s attempted to lend to a non-existent consumer <%s>; request ignored.",
                       fname, node->path, rec->name);
            refused.push_back(rec);
            continue;
        }
        // The record is named by the borrower's full path whichever form
        // the file used, so /a/b and /T/a/b meet in one record.
        if (strcmp(rec->name, borrower->path) != 0) {
            free(rec->name);
            rec->name = gstrdup(borrower->path);
        }
        rec->node = borrower;
        // The policy's table catches a borrower named twice in one policy. The node's own table
        // keeps one shared record per borrower across all its policies.
        if (hashlookup(policy->lentTab, rec->name)) {
            refused.push_back(rec);  // the same borrower named twice: the first one holds
            continue;
        }
        hashinstall(policy->lentTab, rec->name, rec);
        if (!hashlookup(w->lentTab, rec->name)) {
            basket *mine = newLendingRecord(rec->name, borrower);
            enqueueLink(w->lendTo, mine);
            hashinstall(w->lentTab, mine->name, mine);
        }
    }
    for (basket *rec : refused) {
        removeLink(policy->lendTo, rec);
        freeLendingRecord(rec);
    }
    return 0;
}

int borrowerslendersCheck(ConsumerNode *node, ConsumerTree *, void *) {
    static const char fname[] = "borrowerslendersCheck()";
    if (!node) return 0;
    weight *w = nodeweight(node);
    link_t *cursor;
    initLinkWalk(w->borrowFrom, &cursor);
    while (auto *lender = static_cast<ConsumerNode *>(walkLink(&cursor))) {
        weight *lw = nodeweight(lender);
        // An inner lender ends the relation on both sides: this node's lists and the lender's
        // records for this node, in every policy of each.
        if (!isleafnode(lender)) {
            zor_syslog(LOG_WARNING,
                       "%s: Consumer %s unable to borrow slots from consumer %s. Consumer %s must "
                       "be a leaf consumer for borrowing to occur. Check your resource plan.",
                       fname, node->path, lender->path, lender->path);
            removeLink(w->borrowFrom, lender);
            eachPolicy(node, [lender](weight *p) { removeLink(p->borrowFrom, lender); });
            dropRecordsFor(lw, node);
            eachPolicy(lender, [node](weight *p) { dropRecordsFor(p, node); });
            continue;
        }
        // A borrow with no matching lend is completed by giving the lender a record keyed by this
        // node's path.
        if (!hashlookup(lw->lentTab, node->path)) {
            zor_syslog(LOG_INFO,
                       "%s: You have configured consumer %s to borrow resources from %s. If you "
                       "have not done so already, you must also enable consumer %s to lend to %s "
                       "to complete the relationship.",
                       fname, node->path, lender->path, lender->path, node->path);
            basket *rec = newLendingRecord(node->path, node);
            enqueueLink(lw->lendTo, rec);
            hashinstall(lw->lentTab, rec->name, rec);
        }
    }
    initLinkWalk(w->lendTo, &cursor);
    while (auto *rec = static_cast<basket *>(walkLink(&cursor))) {
        ConsumerNode *borrower = rec->node;
        if (!borrower) continue;
        weight *bw = nodeweight(borrower);
        // A lend to a leaf with no matching borrow is completed by adding this node to the
        // borrower's list, and the record's lend field is set to 0.
        if (isleafnode(borrower)) {
            if (!findLink(bw->borrowFrom, node)) {
                zor_syslog(LOG_INFO,
                           "%s: You have configured consumer %s to lend resources to %s. If you "
                           "have not done so already, you must also enable consumer %s to borrow "
                           "from %s to complete the relationship.",
                           fname, node->path, borrower->path, borrower->path, node->path);
                rec->lend = 0;
                enqueueLink(bw->borrowFrom, node);
            }
            continue;
        }
        // A lend to an inner consumer is undone on both sides, in every policy of each node.
        zor_syslog(LOG_WARNING,
                   "%s: Consumer %s unable to lend slots to consumer %s. Consumer %s must be a "
                   "leaf consumer for lending to occur. Check your resource plan.",
                   fname, node->path, borrower->path, borrower->path);
        // Out of the table as well as the queue: the table owns nothing, and
        // a record left there would outlive the inner consumer it names.
        dropLendingRecord(w, rec);
        eachPolicy(node, [borrower](weight *p) { dropRecordsFor(p, borrower); });
        removeLink(bw->borrowFrom, node);
        eachPolicy(borrower, [node](weight *p) { removeLink(p->borrowFrom, node); });
    }
    return 0;
}
