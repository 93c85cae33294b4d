// Reclaims that name one host: giving a host back and forgetting a host that
// left the cluster.
#include <syslog.h>

#include <cstdlib>

#include "shared/misc/zor_log.h"
#include "zorkd/frame/pools.h"
#include "zorkd/sched/sched.h"

// Least body: no slots are recalled yet.
int reclaimAllocHostAcct(Allocation *alloc, const char *host, int mode) {
    if (!alloc || !host || !alloc->hostTab || !hashlookup(alloc->hostTab, host)) return -1;
    if (mode != 0 && mode != 1) {
        zor_syslog(LOG_ERR, "%s: unsupported reclaim flag %d", "reclaimAllocHostAcct", mode);
        return 0;
    }
    return 0;
}

void freeReclamation(Reclamation *rec) {
    if (!rec) return;
    rec->alloc = nullptr;
    rec->node = nullptr;
    if (rec->hosts) {
        while (auto *a = static_cast<HostAcct *>(hashpop(rec->hosts))) putHAcct(a);
        hashdestroy(rec->hosts);
    }
    if (rec->candidates) hashdestroy(rec->candidates);
    free(rec);
}

void forgetReclaimedHost(Allocation *alloc, const char *host) {
    if (!alloc || !host) return;
    for (list_ *l : {alloc->reclaimedRecords, alloc->reclaimingRecords}) {
        if (!l) continue;
        auto *r = reinterpret_cast<Reclamation *>(l->forw);
        while (r != reinterpret_cast<Reclamation *>(l)) {
            Reclamation *next = r->forw;
            if (r->hosts)
                while (auto *a = static_cast<HostAcct *>(hashremove(r->hosts, host))) putHAcct(a);
            if (!r->hosts || r->hosts->nentries == 0) {
                listremove(l, r);
                freeReclamation(r);
            }
            r = next;
        }
    }
}
