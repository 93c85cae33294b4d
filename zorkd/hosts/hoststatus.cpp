// Host status: the state rule, the bits a load report and a scavenging code
// give, the single entry for one bit, and the reactions to a change.
#include <syslog.h>

#include "shared/libxdr/zor_names.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/containers.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/hostevents.h"
#include "zorkd/hosts/hosttable.h"

namespace {

// Any of these bits, with no rxm bit set, makes updHostState report HOST_CLOSED.
constexpr unsigned CLOSING_BITS =
    0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x800 | 0x1000 | 0x8000;
// Either rxm bit makes the host HOST_UNAVAIL; when the pair goes from none set to some set, or
// back, createHostEvent marks every container of the host unavailable or available again.
constexpr unsigned RXM_DOWN = HOST_STAT_RXM_UNAVAIL | HOST_STAT_RXM_HANG;
constexpr unsigned RECLAIMED = HOST_STAT_CLOSED_RECLAIM_ADMIN | HOST_STAT_CLOSED_RECLAIM_SCAV;

void setBit(HostRecord *h, unsigned bit, bool on) {
    if (on)
        h->status |= bit;
    else
        h->status &= ~bit;
}

bool chanAuthFailed() {
    return zkd && zkd->chanAuthState == 0;
}

// Local scavenging from the "scode" load index or the code the rxm pushed.
void scavenging(HostRecord *h) {
    static const char fname[] = "updateZORHostLDMStatus";
    double v = -1;
    bool works = false;
    // An index of 0 means the load reply named no "scode" index, so scavenging counts as not
    // working. A code the rxm pushed (0 to 20) wins over the load index value.
    if (hostTable.scavengingCodeIndex > 0) {
        if (h->scavengingCode >= 0 && h->scavengingCode <= 20)
            v = h->scavengingCode;
        else if (h->load && h->info && hostTable.scavengingCodeIndex < h->info->numIndx)
            v = h->load->li[hostTable.scavengingCodeIndex];
        // Only a value read from the load index gets this shift: for example 119 becomes 19, while
        // a pushed code is never shifted.
        if (h->scavengingCode < 0 && v >= 100 && v <= 120) v -= 100;
        works = v >= 0 && v <= 20;
    }
    // When scavenging stops working, the scavenging close and the priority are dropped once, on
    // the 1 to 0 change of localScavenging.
    if (!works) {
        if (h->localScavenging == 1) {
            zor_syslog(LOG_DEBUG, "%s: Local scavenging is disabled or doesn't work on host %s",
                       fname, h->hostName);
            h->status &= ~HOST_STAT_CLOSED_RECLAIM_SCAV;
            h->priority = 0;
            h->localScavenging = 0;
        }
        return;
    }
    // On the first working value any earlier priority is reset and the reset is logged as a host
    // event, so a replay of the event file also sees the zero.
    if (h->localScavenging == 0) {
        h->localScavenging = 1;
        zor_syslog(LOG_DEBUG, "%s: Local scavenging is enabled and works on host %s", fname,
                   h->hostName);
        if (h->priority != 0) {
            h->priority = 0;
            loghcbevent(h, HOST_EVENT_PRIORITY, 0, nullptr);
        }
    }
    // 20 closes the host for scavenging; 0 and 19 reopen it and become the priority; 1 to 18 are
    // logged and change nothing.
    if (v == 20) {
        h->status |= HOST_STAT_CLOSED_RECLAIM_SCAV;
    } else if (v == 0 || v == 19) {
        h->status &= ~HOST_STAT_CLOSED_RECLAIM_SCAV;
        h->priority = static_cast<int>(v);
    } else {
        zor_syslog(LOG_WARNING, "%s: Unknown value of resource mode: %lf. Ignore it", fname, v);
    }
}

// These adapters feed forEachHostContainer, and they return 0 so that the walk visits every
// container.
int containerUnavail(ContainerControlBlock *ccb, int count, void *when) {
    cm_hostunavail(ccb, count, static_cast<time_t *>(when));
    return 0;
}

int containerAvail(ContainerControlBlock *ccb, int count, void *when) {
    cm_hostavail(ccb, count, static_cast<time_t *>(when));
    return 0;
}

// Gives each allocation on each account of the host to the reclaim hook with 0 (manageZombie
// passes 1 for a removed host). It then marks a host snapshot as owed, which afterRecovery
// consumes.
void reclaimHost(HostRecord *h) {
    if (zorkdHooks.reclaimAllocHostAcct) {
        link_t *accts;
        initLinkWalk(h->hostAccts, &accts);
        while (auto *acct = static_cast<HostAcct *>(walkLink(&accts))) {
            link_t *allocs;
            initLinkWalk(acct->allocs, &allocs);
            while (auto *alloc = static_cast<Allocation *>(walkLink(&allocs)))
                zorkdHooks.reclaimAllocHostAcct(alloc, h->hostName, 0);
        }
    }
    hostTable.hostSnapshotPending = 1;
}

// Moves one host between the four state counters. A counter never goes below zero, and a state
// outside 0 to 3 is counted on neither side.
void moveSummary(int from, int to) {
    if (from == to) return;
    if (from >= 0 && from < 4 && hostTable.statusSummary[from] > 0) hostTable.statusSummary[from]--;
    if (to >= 0 && to < 4) hostTable.statusSummary[to]++;
}

}  // namespace

// The order of the tests gives rxm bits priority over closing bits. A status above
// HOST_STAT_LDM_UNAVAIL that has neither kind of bit set leaves the state as it was.
void updHostState(HostRecord *h) {
    unsigned b = h->status;
    if (b <= HOST_STAT_LDM_UNAVAIL)
        h->state = HOST_OK;
    else if (b & RXM_DOWN)
        h->state = HOST_UNAVAIL;
    else if (b & CLOSING_BITS)
        h->state = HOST_CLOSED;
}

// Recomputes status and state from the load record, channel authentication and scavenging, then
// runs the reactions to any change. It does not touch the state summary; callers either recount
// (countHost) or move the count (moveSummary).
void updateZORHostLDMStatus(HostRecord *h) {
    static const char fname[] = "updateZORHostLDMStatus";
    if (!h) return;
    int state0 = h->state;
    unsigned status0 = h->status;
    if (h->load && h->load->status) {
        auto word = static_cast<unsigned>(h->load->status[0]);
        setBit(h, HOST_STAT_LDM_UNAVAIL, word & LOAD_LDM_UNAVAIL);
        setBit(h, HOST_STAT_BUSY, word & LOAD_BUSY);
        setBit(h, HOST_STAT_RXM_HANG, word & LOAD_RXM_HANG);
    }
    // This only ever sets the bit; nothing in this function clears HOST_STAT_AUTH_FAILED.
    if (chanAuthFailed()) h->status |= HOST_STAT_AUTH_FAILED;
    scavenging(h);
    updHostState(h);
    if (h->flags & HOST_FLAG_UNLOGGED) {
        zor_syslog(LOG_DEBUG, "%s: host %s state %s", fname, h->hostName,
                   zor_hoststate_name(h->state));
        h->flags &= ~HOST_FLAG_UNLOGGED;
    }
    createHostEvent(h, state0, status0);
}

// A call that would not change the bit returns 0 at once, with no log line, no state touch and no
// events. A real change moves the summary count before the reactions run.
int setHostStatus(HostRecord *h, unsigned bit, int clear) {
    static const char fname[] = "setHostStatus";
    if (!h || bit == 0) return 0;
    bool on = h->status & bit;
    if (clear ? !on : on) return 0;
    stateTouched();
    zor_syslog(LOG_DEBUG, "%s: %s host %s status %s", fname, clear ? "unset" : "set", h->hostName,
               zor_hoststatus_str(bit));
    int state0 = h->state;
    unsigned status0 = h->status;
    setBit(h, bit, !clear);
    updHostState(h);
    moveSummary(state0, h->state);
    createHostEvent(h, state0, status0);
    return 0;
}

// Logging and the state-change hook run only on a real change. The group, container, rxm and
// reclaim reactions below compare the old and new bits themselves, so each fires only on its own
// transition.
void createHostEvent(HostRecord *h, int s0, unsigned b0) {
    static const char fname[] = "createHostEvent";
    unsigned b = h->status;
    if (s0 != h->state || b0 != b) {
        zor_syslog(LOG_DEBUG, "%s: host %s state transition (%s[0x%x] -> %s[0x%x])", fname,
                   h->hostName, zor_hoststate_name(s0), b0, zor_hoststate_name(h->state), b);
        if (s0 != h->state && zorkdHooks.notifyHostStateChange)
            zorkdHooks.notifyHostStateChange(h, h->state);
    }
    // A host that becomes usable (its rxm came up after the groups were
    // made) or stops being so changes the slots of every group it is in:
    // the groups' totals are what the distribution shares out.
    const bool usable0 = s0 == HOST_OK && !(b0 & 0x1);
    const bool usable = h->state == HOST_OK && !(b & 0x1);
    if (usable0 != usable && h->hostAccts) {
        link_t *cur;
        initLinkWalk(h->hostAccts, &cur);
        while (auto *a = static_cast<HostAcct *>(walkLink(&cur)))
            if (a->group) updHostGroupSlots(a->group, nullptr);
    }
    // Every container of the host shares the same timestamp.
    time_t now = zor_time();
    if (!(b0 & RXM_DOWN) && (b & RXM_DOWN)) forEachHostContainer(h, containerUnavail, &now);
    if ((b0 & RXM_DOWN) && !(b & RXM_DOWN)) forEachHostContainer(h, containerAvail, &now);
    // A lost ldm closes the rxm link only while the rxm is not already counted as down. A new hang
    // closes it in any case.
    bool ldmLost = !(b & RXM_DOWN) && !(b0 & HOST_STAT_LDM_UNAVAIL) && (b & HOST_STAT_LDM_UNAVAIL);
    bool rxmHangs = !(b0 & HOST_STAT_RXM_HANG) && (b & HOST_STAT_RXM_HANG);
    if (ldmLost || rxmHangs) rxm_closeHost(h);
    // Reclaim runs on the first rise of either reclaim close, not on a switch from one to the
    // other.
    if (!(b0 & RECLAIMED) && (b & RECLAIMED)) reclaimHost(h);
}

// Stores the code the rxm pushed, with -1 meaning none, then recomputes status. It needs the
// "scode" index: without it the code is neither stored nor applied.
int updatehostscvg(HostRecord *h, int code) {
    if (hostTable.scavengingCodeIndex <= 0) {
        zor_syslog(LOG_ERR, "%s: no load index <%s> in cluster", "updatehostscvg()", "scode");
        return -1;
    }
    if (!h) return -1;
    int before = h->state;
    h->scavengingCode = code;
    updateZORHostLDMStatus(h);
    moveSummary(before, h->state);
    return 0;
}
