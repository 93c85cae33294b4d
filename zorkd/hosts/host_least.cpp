// Least bodies of the host table's lookup and status entry, until the host
// table and its status rule are built: the lookup walks hcb, and a status
// change recomputes the state and runs the container and rxm reactions only.
#include "shared/libxdr/zor_names.h"
#include "shared/rt/clock.h"
#include "zorkd/hosts/containers.h"
#include "zorkd/hosts/hostlink.h"
#include "zorkd/hosts/rxm_link.h"

HostRecord *findHostByName(const char *name) {
    if (!name || !hcb) return nullptr;
    if (auto *host = static_cast<HostRecord *>(hashlookup(hcb, name))) return host;
    hashwalk_t walk;
    hashwalkinit(hcb, &walk);
    HostRecord *found = nullptr;
    while (auto *host = static_cast<HostRecord *>(hashwalk(&walk)))
        if (zor_samehost(host->hostName, name)) {
            found = host;
            break;
        }
    hashwalkend(&walk);
    return found;
}

int setHostStatus(HostRecord *host, unsigned bit, int clear) {
    if (!host || !bit || ((host->status & bit) != 0) == !clear) return 0;
    unsigned b0 = host->status;
    if (clear)
        host->status &= ~bit;
    else
        host->status |= bit;
    unsigned b = host->status;
    if (b <= 1)
        host->state = HOST_OK;
    else if (b & (0x2 | 0x4))
        host->state = HOST_UNAVAIL;
    else if (b & (0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x800 | 0x1000 | 0x8000))
        host->state = HOST_CLOSED;
    createHostEvent(host, 0, b0);
    return 0;
}

void createHostEvent(HostRecord *host, int, unsigned b0) {
    const unsigned rxmDown = CMH_RXM_UNAVAIL | CMH_RXM_HANGS;
    unsigned b = host->status;
    time_t now = zor_time();
    auto each = [&](int (*fn)(ContainerControlBlock *, int, time_t *)) {
        if (!host->containers) return;
        int n = host->containers->num;
        // The callbacks never unlink a container from its host.
        link_t *cursor;
        initLinkWalk(host->containers, &cursor);
        while (auto *ccb = static_cast<ContainerControlBlock *>(walkLink(&cursor)))
            if (fn(ccb, n, &now) != 0) break;
    };
    if (!(b0 & rxmDown) && (b & rxmDown)) each(cm_hostunavail);
    if ((b0 & rxmDown) && !(b & rxmDown)) each(cm_hostavail);
    if ((!(b & rxmDown) && !(b0 & CMH_LDM_UNAVAIL) && (b & CMH_LDM_UNAVAIL)) ||
        (!(b0 & CMH_RXM_HANGS) && (b & CMH_RXM_HANGS)))
        rxm_closeHost(host);
}

int updatehostscvg(HostRecord *host, int code) {
    if (!host) return -1;
    host->scavengingCode = code;
    return 0;
}
