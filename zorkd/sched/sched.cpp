// The allocation table and the client form of an allocation (mkzoralloc,
// freezoralloc).
#include "zorkd/sched/sched.h"

#include <cstdlib>
#include <cstring>

#include "shared/libxdr/zor_release.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/resgroups.h"

// Declared extern in sched.h; null until assigned.
hashtab_t *acbTab = nullptr;

namespace {

// A null source becomes an empty copy, so the result is null only when strdup fails.
char *copy(const char *s) {
    return strdup(s ? s : "");
}

}  // namespace

// What a client recovers of its allocation at registration: the request as
// it stands and the slots it holds on each host.
int mkzoralloc(Allocation *alloc, zor_allocation_t *out) {
    *out = zor_allocation_t{};
    // out is zeroed first, so freezoralloc can release whatever was built on any early failure.
    // The four top-level copies are checked together.
    out->allocId = copy(alloc->id);
    out->request = static_cast<zor_allocreq_t *>(calloc(1, sizeof(zor_allocreq_t)));
    out->client = copy(alloc->client ? alloc->client->name : "");
    out->user = copy(alloc->client ? alloc->client->user : "");
    if (!out->allocId || !out->request || !out->client || !out->user) {
        freezoralloc(out);
        return -1;
    }
    zor_allocreq_t &r = *out->request;
    r.name = copy(alloc->name);
    r.consumer = copy(alloc->consumer);
    r.resourceGroup = copy(alloc->group ? alloc->group->name : "");
    r.resreq = copy(alloc->resreq);
    r.min = alloc->min;
    r.max = alloc->max;
    r.flags = alloc->flags;
    r.multiple = alloc->tile;
    const int hosts = alloc->hosts ? alloc->hosts->num : 0;
    // Arrays are sized for every host account, but only hosts with free slots fill an entry. count
    // can therefore end below the number of accounts.
    if (hosts > 0) {
        out->host =
            static_cast<zor_host_t *>(calloc(static_cast<size_t>(hosts), sizeof(zor_host_t)));
        out->hostattr = static_cast<zor_hostattr_t *>(
            calloc(static_cast<size_t>(hosts), sizeof(zor_hostattr_t)));
        if (!out->host || !out->hostattr) {
            freezoralloc(out);
            return -1;
        }
        for (auto *h = reinterpret_cast<HostAcct *>(alloc->hosts->forw);
             h != reinterpret_cast<HostAcct *>(alloc->hosts); h = h->forw) {
            if (h->slots.numFree <= 0) continue;
            zor_host_t &e = out->host[out->count++];
            e.host = copy(hacctName(h));
            e.slots = h->slots.numFree;
        }
    }
    if (alloc->blocked && alloc->blocked->nentries > 0) {
        out->blocked = static_cast<char **>(
            calloc(static_cast<size_t>(alloc->blocked->nentries), sizeof(char *)));
        hashwalk_t walk;
        hashwalkinit(alloc->blocked, &walk);
        char key[1024];
        // If calloc fails the walk still runs but adds nothing, leaving blocked null and
        // blockedCount 0.
        while (out->blocked && hashwalkkey(&walk, key, sizeof key))
            out->blocked[out->blockedCount++] = copy(key);
        hashwalkend(&walk);
    }
    // The request strings are checked only after hosts and the blocked list are filled, so a
    // failure here also frees those.
    if (!r.name || !r.consumer || !r.resourceGroup || !r.resreq) {
        freezoralloc(out);
        return -1;
    }
    return 0;
}

void freezoralloc(zor_allocation_t *alloc) {
    zor_clear_allocation(alloc);
}
