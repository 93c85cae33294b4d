/*
 * Adapts the requirement compiler and matcher to the untyped hooks of hostReqHooks, each adapter
 * casting its void pointer back to ResReqQ or ResReq, and installHostReqHooks sets all ten hooks
 * in one call.
 */
#include "zorkd/sched/hostreq.h"

#include "shared/tree2/tree.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/sched/resreq.h"

namespace {

void *selectOf(const char *text) {
    return compileSelect(text);
}
int valueOf(void *expr, HostRecord *host) {
    return exprValue(static_cast<ResReqQ *>(expr), host);
}
void freeSelect(void *expr) {
    freeResReqQ(static_cast<ResReqQ *>(expr));
}
void *reqOf(const char *text) {
    return compileResReq(text);
}
int matches(void *req, HostRecord *host) {
    return hostMatchesSelect(static_cast<ResReq *>(req), host);
}
int dynamic(void *req) {
    return isDynamicResReq(static_cast<ResReq *>(req));
}
void freeReq(void *req) {
    auto *r = static_cast<ResReq *>(req);
    if (!r) return;
    // The rusage queue is freed and cleared before freeResReq, so freeResReq never meets the freed
    // pointer.
    freeRusageQ(r->rusage);
    r->rusage = nullptr;
    freeResReq(&r);
}
int rusageItem(void *req, int i, const char **name, int *amount) {
    auto *r = static_cast<ResReq *>(req);
    // This gives 0 past the end or with no rusage, so callers count i up from 0 until 0: two items
    // give 1 for 0 and 1, and 0 for 2.
    if (!r || !r->rusage || i < 0 || static_cast<size_t>(i) >= r->rusage->items.size()) return 0;
    *name = r->rusage->items[static_cast<size_t>(i)].name.c_str();
    *amount = r->rusage->items[static_cast<size_t>(i)].count;
    return 1;
}

// An exclusive tree hands out whole hosts, so shared-resource use neither
// limits nor books on its group's accounts.
int groupExclusive(HostGroup *group) {
    // Distribution policy 2 marks an exclusive tree, and a group without a tree is never
    // exclusive.
    return group && group->policy && group->policy->distributePolicy == 2;
}

}  // namespace

void installHostReqHooks() {
    hostReqHooks.compileSelect = selectOf;
    hostReqHooks.exprValue = valueOf;
    hostReqHooks.freeSelect = freeSelect;
    hostReqHooks.compileResReq = reqOf;
    hostReqHooks.hostMatchesSelect = matches;
    hostReqHooks.isDynamicResReq = dynamic;
    hostReqHooks.freeResReq = freeReq;
    hostReqHooks.hostLoadIndex = hostLoadIndex;
    hostReqHooks.rusageItem = rusageItem;
    hostReqHooks.groupExclusive = groupExclusive;
}
