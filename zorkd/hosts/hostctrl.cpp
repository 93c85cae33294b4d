/*
 * Applies administrators' changes to one host. controlHost and activateHost change close bits
 * through setHostStatus, set the priority, or call the ldm through hostLdmControl with a temporary
 * root effective user. Both capture the status bits and priority on entry. Afterwards recordChange
 * compares them with the results: it logs an event and stores the message only when the bits or
 * the message differ, and it refreshes hctrlTab membership. Removal refuses an open, static-server
 * or busy host, then shuts the host down and removes it through the ldm and forces a host table
 * refresh.
 */
#include "zorkd/hosts/hostctrl.h"

#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/ldm/ldm_admin.h"
#include "shared/libxdr/zor_records_alloc.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/hostevents.h"
#include "zorkd/hosts/hosttable.h"

int (*hostLdmControl)(const char *host, int operation) = qm_ldmcontrol;

// The table's host states are the ones the wire carries.
static_assert(int{HOST_OK} == ZOR_HOST_OK && int{HOST_UNAVAIL} == ZOR_HOST_UNAVAIL &&
              int{HOST_CLOSED} == ZOR_HOST_CLOSED && int{HOST_REMOVED} == ZOR_HOST_REMOVED);

namespace {

bool hasText(const char *s) {
    return s && *s;
}

// Null and empty count as the same, so this is true when exactly one side has text, or when both
// have text and strcmp finds them different.
bool messageDiffers(const char *a, const char *b) {
    if (hasText(a) != hasText(b)) return true;
    return hasText(a) && strcmp(a, b) != 0;
}

const char *ldmError() {
    return hostLdm.errtext ? hostLdm.errtext() : "";
}

// The ldm takes administration only from root: the effective user is root
// for the call alone. A daemon that was not started as root calls as itself.
class AsRoot {
  public:
    // Switches only when the effective user is not root but the real user is. Otherwise switched_
    // stays false and the destructor restores nothing.
    AsRoot() : saved_(geteuid()) {
        if (saved_ != 0 && getuid() == 0 && seteuid(0) == 0) switched_ = true;
    }
    ~AsRoot() {
        if (switched_ && seteuid(saved_) != 0)
            zor_syslog(LOG_ERR, "%s: seteuid(%d) failed (%m)", "zorctrlhost",
                       static_cast<int>(saved_));
        // Switching users clears the dumpable flag; core files are wanted.
        prctl(PR_SET_DUMPABLE, 1);
    }
    AsRoot(const AsRoot &) = delete;
    AsRoot &operator=(const AsRoot &) = delete;

  private:
    uid_t saved_;
    bool switched_ = false;
};

// Busy means the host has any container, or any of its accounts has fewer free slots than slots.
bool holdsWorkload(HostRecord *h) {
    if (h->containers && h->containers->num > 0) return true;
    link_t *cur;
    initLinkWalk(h->hostAccts, &cur);
    while (auto *acct = static_cast<HostAcct *>(walkLink(&cur)))
        if (acct->slots.numFree < acct->slots.numSlots) return true;
    return false;
}

// The checks run in this order, and reached becomes true only after all of them pass, so a refused
// removal records nothing.
int removeHost(HostRecord *h, bool *reached) {
    static const char fname[] = "zorctrlhost";
    if (h->state == HOST_OK) return ZORE_HOST_OPEN;
    if (h->info && h->info->isServer == 1) return ZORE_NOT_DYNAMIC_HOST;
    // The workload check is skipped when the rxm is marked unavailable or hung.
    if (!(h->status & (HOST_STAT_RXM_UNAVAIL | HOST_STAT_RXM_HANG)) && holdsWorkload(h))
        return ZORE_HOST_BUSY;
    *reached = true;
    AsRoot root;
    // Shutdown is skipped only when both the ldm and the rxm are marked unavailable. Its failure
    // only warns, while a failed remove returns ZORE_LDM_FAILED.
    if (!((h->status & HOST_STAT_LDM_UNAVAIL) && (h->status & HOST_STAT_RXM_UNAVAIL)) &&
        hostLdmControl(h->hostName, LDM_OP_SHUTDOWN) != 0)
        zor_syslog(LOG_WARNING, "%s: shutdown host %s failed <%s>", fname, h->hostName, ldmError());
    if (hostLdmControl(h->hostName, LDM_OP_REMOVE) != 0) {
        zor_syslog(LOG_ERR, "%s: remove host %s failed <%s>", fname, h->hostName, ldmError());
        return ZORE_LDM_FAILED;
    }
    hostTable.forceHostRefresh = 1;
    return 0;
}

// After a request changed the host: the event when bits or message changed,
// the new message, and hctrlTab membership (also after a priority change
// alone, which would otherwise be lost at the next snapshot).
void recordChange(HostRecord *h, int type, int op, unsigned bits0, int priority0,
                  const char *message) {
    // A message that only moves between null and empty is no change.
    bool changed = bits0 != h->status || messageDiffers(message, h->message);
    if (changed) {
        loghcbevent(h, type, op, message);
        free(h->message);
        h->message = hasText(message) ? strdup(message) : nullptr;
    }
    if (changed || priority0 != h->priority) hctrlMembership(h);
}

bool chanAuthFailed() {
    return zkd && zkd->chanAuthState == 0;
}

// A host without local scavenging takes the priority it is given.
void setPriority(HostRecord *h, int priority) {
    // A host with local scavenging keeps its priority. An unchanged priority logs no event.
    if (h->localScavenging != 0 || h->priority == priority) return;
    h->priority = priority;
    loghcbevent(h, HOST_EVENT_PRIORITY, 0, nullptr);
}

}  // namespace

int controlHost(HostRecord *h, int op, const char *message) {
    static const char fname[] = "zorctrlhost";
    if (!h) return ZORE_UNKNOWN_HOST;
    unsigned bits0 = h->status;
    int priority0 = h->priority;
    int rc = 0;
    // Only removal can skip recording; every other operation records even when its ldm call
    // failed.
    bool reached = true;
    switch (op) {
        case HOST_CTRL_OPEN:
            // OPEN makes the same two calls as an activation with priority 0. The auth-failed bit
            // is touched only when channel authentication has not failed.
            setHostStatus(h, HOST_STAT_CLOSED_RECLAIM_ADMIN, 1);
            setPriority(h, 0);
            setHostStatus(h, HOST_STAT_CLOSED_ADMIN, 1);
            if (!chanAuthFailed()) setHostStatus(h, HOST_STAT_AUTH_FAILED, 1);
            break;
        case HOST_CTRL_CLOSE:
            // With the reclaim bit set, CLOSE changes nothing, so recordChange sees no change
            // unless the message differs.
            if (!(h->status & HOST_STAT_CLOSED_RECLAIM_ADMIN))
                setHostStatus(h, HOST_STAT_CLOSED_ADMIN, 0);
            break;
        case HOST_CTRL_RESTART_LDM:
        case HOST_CTRL_STOP_LDM: {
            AsRoot root;
            int ldmOp = op == HOST_CTRL_RESTART_LDM ? LDM_OP_RESTART : LDM_OP_SHUTDOWN;
            if (hostLdmControl(h->hostName, ldmOp) != 0) {
                zor_syslog(LOG_ERR, "%s: qm_ldmcontrol() failed <%s>", fname, ldmError());
                rc = ZORE_LDM_FAILED;
            }
            break;
        }
        case HOST_CTRL_REMOVE:
            reached = false;
            rc = removeHost(h, &reached);
            break;
        default:
            // An unknown operation returns before recording.
            return 1;
    }
    if (reached) recordChange(h, HOST_EVENT_CTRL, op, bits0, priority0, message);
    return rc;
}

int activateHost(HostRecord *h, int op, int priority, const char *message) {
    if (!h) return ZORE_UNKNOWN_HOST;
    unsigned bits0 = h->status;
    int priority0 = h->priority;
    switch (op) {
        case HOST_ACTIVATE:
            // The range is checked before any change, so a refused priority leaves the host
            // untouched and records nothing.
            if (priority < 0 || priority > 19) return ZORE_BAD_HOST_PRIORITY;
            setHostStatus(h, HOST_STAT_CLOSED_RECLAIM_ADMIN, 1);
            setPriority(h, priority);
            break;
        case HOST_DEACTIVATE:
            // Setting 0x800 takes the host's workload back.
            setHostStatus(h, HOST_STAT_CLOSED_RECLAIM_ADMIN, 0);
            setHostStatus(h, HOST_STAT_CLOSED_ADMIN, 1);
            break;
        default:
            return 1;
    }
    // Activation always reaches recordChange, which still logs only real changes.
    recordChange(h, HOST_EVENT_ACTIVATE, op, bits0, priority0, message);
    return 0;
}
