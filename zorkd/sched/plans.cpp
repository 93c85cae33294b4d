// Switching nodes between the plans of their time windows.
#include "zorkd/sched/plans.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "zorkd/sched/forest.h"

namespace {

// The window of `policy` is open; logged as the window is tried.
bool openWindow(const weight *policy) {
    static const char fname[] = "timeaftertime";
    const bool open = inwindoz(policy->when) != 0;
    zor_syslog(LOG_DEBUG, open ? "%s: window is open" : "%s: window is closed", fname);
    printwindoz(fname, policy->when);
    return open;
}

// The lenders of `borrower` under any of its plans (the live record holds
// them all): their limits towards it follow its plan, so they are set again
// when it switches alone.
void refreshLenders(ConsumerNode *borrower) {
    link_t *cursor;
    initLinkWalk(nodeweight(borrower)->borrowFrom, &cursor);
    while (auto *lender = static_cast<ConsumerNode *>(walkLink(&cursor))) {
        if (weight *lenderPolicy = getBorrowTW(lender)) cpbaskets(lender, lenderPolicy);
    }
}

}  // namespace

weight *getBorrowTW(ConsumerNode *node) {
    if (!node) return nullptr;
    link_t *cursor;
    initLinkWalk(node->policies, &cursor);
    while (auto *policy = static_cast<weight *>(walkLink(&cursor)))
        if (inwindoz(policy->when)) return policy;
    return nullptr;
}

void applyPolicyValues(weight *w, const weight *policy) {
    w->priority = policy->priority;
    w->ownBasket.own = policy->ownBasket.own;
    w->shareBasket.share = policy->shareBasket.share;
    w->shareBasket.borrowOnly = policy->shareBasket.borrowOnly;
    w->shareBasket.shareLimit = policy->shareBasket.shareLimit;
    w->borrowBasket.borrowLimit = policy->borrowBasket.borrowLimit;
    w->lendBasket.lendLimit = policy->lendBasket.lendLimit;
}

int cpbaskets(ConsumerNode *node, weight *policy) {
    weight *w = nodeweight(node);
    if (!w || !policy) return 0;
    link_t *cursor;
    initLinkWalk(w->lendTo, &cursor);
    while (auto *live = static_cast<basket *>(walkLink(&cursor))) live->lend = 0;
    initLinkWalk(policy->lendTo, &cursor);
    while (auto *rec = static_cast<basket *>(walkLink(&cursor))) {
        // Inner borrowers lose their live record when the forest is bound.
        auto *live = static_cast<basket *>(hashlookup(w->lentTab, rec->name));
        if (!live || !live->node) continue;
        // A borrower with every window closed has no plan that names us.
        weight *borrowerPolicy = getBorrowTW(live->node);
        if (borrowerPolicy && findLink(borrowerPolicy->borrowFrom, node)) live->lend = rec->lend;
    }
    return 0;
}

int timeaftertime(ConsumerNode *node, ConsumerTree *) {
    if (!node || !node->policies || node->policies->num == 0) return 0;
    weight *w = nodeweight(node);
    weight *chosen = nullptr;
    link_t *cursor;
    initLinkWalk(node->policies, &cursor);
    while (auto *policy = static_cast<weight *>(walkLink(&cursor))) {
        if (openWindow(policy)) {
            chosen = policy;
            break;
        }
    }
    if (!chosen) return 0;
    if (!chosen->when && w->when) return 0;  // closed-window values stay in force
    // A node without live window has never had a plan applied: an
    // always-open window equals the zero window, so it is applied regardless.
    const bool fresh = !w->when;
    if (fresh) w->when = static_cast<TimeWindow *>(calloc(1, sizeof(TimeWindow)));
    if (!w->when) return 0;
    if (!fresh && chosen->when && cmpwindoz(chosen->when, w->when) == 0) return 0;
    applyPolicyValues(w, chosen);
    cpbaskets(node, chosen);
    if (chosen->when)
        cpwindoz(w->when, chosen->when);
    else
        *w->when = TimeWindow{};
    forest.updPTree = 1;
    refreshLenders(node);
    return 0;
}

int policyTreeWindows(const char *treeName, std::string *out) {
    out->clear();
    ConsumerTree *tree = nullptr;
    for (ConsumerTree *t = forest.pcb; t && !tree; t = t->next)
        if (treeName && t->name && strcmp(t->name, treeName) == 0) tree = t;
    if (!tree || !tree->root) return ZORE_NO_POLICY_TREE;
    for (ConsumerNode *c = tree->root->child; c; c = c->right) {
        if (!c->policies || c->policies->num == 0) continue;
        link_t *cursor;
        initLinkWalk(c->policies, &cursor);
        while (auto *policy = static_cast<weight *>(walkLink(&cursor))) {
            if (!policy->when) continue;
            char pair[32];
            snprintf(pair, sizeof pair, " %02d-%02d", policy->when->fromHour, policy->when->toHour);
            *out += pair;
        }
        break;
    }
    return 0;
}

void setPolicyParams(int count, char **names, char **values) {
    for (int i = 0; i < count; i++) {
        if (!names[i] || !values[i] || !*values[i]) continue;
        setpolicyparam(policyparams, names[i], values[i]);
    }
    checkPolicyParams();
    refreshXmlPolicyParams();
}

void clearLiveWindow(ConsumerNode *node) {
    weight *w = node ? nodeweight(node) : nullptr;
    if (!w || !w->when) return;
    free(w->when);
    w->when = nullptr;
}
