// The host status and event files. Between two snapshots every change of a
// saved field (the administrator's close bits, the message, the priority) is
// appended to the event file; a snapshot folds them into a new status file
// and retires the event file, so recovery reads one status file and at most
// one event file.
#include "zorkd/hosts/hostevents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/libxdr/zor_names.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/zor_error.h"
#include "zorkd/frame/loop.h"
#include "zorkd/frame/perf.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hostctrl.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/store/events.h"
#include "zorkd/store/records.h"
#include "zorkd/store/statfile.h"

namespace {

constexpr unsigned SAVED_BITS = HOST_STAT_CLOSED_ADMIN | HOST_STAT_CLOSED_RECLAIM_ADMIN;

bool hasText(const char *s) {
    return s && *s;
}

// Host names match by zor_samehost, which only pairs names with the same
// first label: recovery looks names up through that label instead of walking
// the whole table for every saved host the ldm no longer reports.
std::string hostKey(const char *name) {
    std::string key;
    for (const char *p = name ? name : ""; *p && *p != '.'; p++)
        key += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return key;
}

class RecoveryIndex {
  public:
    RecoveryIndex() {
        if (!hostTable.hcb) return;
        hashwalk_t w;
        hashwalkinit(hostTable.hcb, &w);
        while (auto *h = static_cast<HostRecord *>(hashwalk(&w)))
            byKey_[hostKey(h->hostName)].push_back(h);
        hashwalkend(&w);
    }
    // As findHostByName, without its walk on a miss.
    HostRecord *find(const char *name) const {
        if (!name || !hostTable.hcb) return nullptr;
        if (auto *h = static_cast<HostRecord *>(hashlookup(hostTable.hcb, name))) return h;
        auto it = byKey_.find(hostKey(name));
        if (it == byKey_.end()) return nullptr;
        for (HostRecord *h : it->second)
            if (zor_samehost(h->hostName, name)) return h;
        return nullptr;
    }

  private:
    std::unordered_map<std::string, std::vector<HostRecord *>> byKey_;
};

void replaceMessage(HostRecord *h, char *message) {
    free(h->message);
    h->message = message;
}

// Applies one saved record (recoverhcb); 0, or -1 when it is refused.
int recoverhcb(const RecoveryIndex &index, HostStatusRecord *rec) {
    static const char fname[] = "recoverhcb";
    HostRecord *h = index.find(rec->hostName);
    if (!h) {
        zor_syslog(LOG_WARNING, "%s: zor host %s doesn't exist, no need to recover", fname,
                   rec->hostName);
        return -1;
    }
    auto bits = static_cast<unsigned>(rec->status);
    if (bits & ~SAVED_BITS) {
        zor_syslog(LOG_WARNING, "%s: unknown persistent host status 0x%x for host %s", fname, bits,
                   h->hostName);
        return -1;
    }
    // Set directly: no client or allocation exists yet to react.
    h->status |= bits;
    updHostState(h);
    h->priority = rec->priority < 0 || rec->priority > 19 ? 0 : rec->priority;
    replaceMessage(h, hasText(rec->message) ? rec->message : nullptr);
    if (h->message == rec->message) rec->message = nullptr;
    if (!hashlookup(hostTable.hctrlTab, h->hostName))
        hashinstall(hostTable.hctrlTab, h->hostName, h);
    return 0;
}

// Replays one event (replayhcbevent) through the single bit entry, so the
// reactions run as for a live change.
int replayhcbevent(const RecoveryIndex &index, EventRecord *ev) {
    static const char fname[] = "replayhcbevent";
    EventHost &e = ev->host;
    HostRecord *h = index.find(e.host);
    if (!h) {
        zor_syslog(LOG_WARNING, "%s: host %s doesn't exist", fname, e.host ? e.host : "");
        return -1;
    }
    switch (ev->type) {
        case EVENT_LOG_HOST_CONTROL:
            if (e.op == HOST_CTRL_OPEN) {
                setHostStatus(h, HOST_STAT_CLOSED_ADMIN, 1);
                setHostStatus(h, HOST_STAT_CLOSED_RECLAIM_ADMIN, 1);
            } else if (e.op == HOST_CTRL_CLOSE) {
                if (!(h->status & HOST_STAT_CLOSED_RECLAIM_ADMIN))
                    setHostStatus(h, HOST_STAT_CLOSED_ADMIN, 0);
            } else {
                zor_syslog(LOG_WARNING,
                           "%s: unknown host control operation %d for host %s, ignore it", fname,
                           e.op, h->hostName);
                return -1;
            }
            break;
        case EVENT_LOG_HOST_ACTIVATE:
            if (e.op == HOST_ACTIVATE) {
                setHostStatus(h, HOST_STAT_CLOSED_RECLAIM_ADMIN, 1);
            } else if (e.op == HOST_DEACTIVATE) {
                setHostStatus(h, HOST_STAT_CLOSED_RECLAIM_ADMIN, 0);
                setHostStatus(h, HOST_STAT_CLOSED_ADMIN, 1);
            } else {
                zor_syslog(LOG_WARNING,
                           "%s: unknown host activate operation %d for host %s, ignore it", fname,
                           e.op, h->hostName);
                return -1;
            }
            break;
        case EVENT_LOG_HOST_PRIORITY:
            h->priority = e.priority < 0 || e.priority > 19 ? 0 : e.priority;
            // A priority alone must reach the next snapshot too.
            hctrlMembership(h);
            return 0;
        default:
            zor_syslog(LOG_WARNING, "%s: unrecognized host control event %d", fname, ev->type);
            return -1;
    }
    replaceMessage(h, hasText(e.text) ? e.text : nullptr);
    if (h->message == e.text) e.text = nullptr;
    hctrlMembership(h);
    return 0;
}

// A status file that was refused whole or read only in part still holds
// closes that recovery could not apply: the next snapshot must not replace it
// unseen, so it is renamed aside for the administrator.
void keepAside(const char *fname, const char *path) {
    std::string base = std::string(path) + ".damaged." + std::to_string(zor_time());
    std::string target = base;
    struct stat st;
    for (int n = 1; lstat(target.c_str(), &st) == 0 && n < 1000; n++)
        target = base + "." + std::to_string(n);
    if (rename(path, target.c_str()) == 0)
        zor_syslog(LOG_WARNING, "%s: host status file %s could not be read whole, kept as %s",
                   fname, path, target.c_str());
    else
        zor_syslog(LOG_ERR, "%s: failed to keep damaged host status file %s as %s (%m)", fname,
                   path, target.c_str());
}

bool readableFile(const char *path) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace

void hctrlMembership(HostRecord *h) {
    if (!h || !hostTable.hctrlTab) return;
    bool belongs = (h->status & SAVED_BITS) || hasText(h->message) ||
                   (h->localScavenging == 0 && h->priority != 0);
    bool in = hashlookup(hostTable.hctrlTab, h->hostName) != nullptr;
    if (belongs && !in) hashinstall(hostTable.hctrlTab, h->hostName, h);
    if (!belongs)
        while (hashremove(hostTable.hctrlTab, h->hostName)) {
        }
}

int loghcbevent(HostRecord *host, int type, int op, const char *message) {
    static const char fname[] = "loghcbevent";
    if (!host) return -1;
    if (type < HOST_EVENT_CTRL || type > HOST_EVENT_PRIORITY) {
        zor_syslog(LOG_ERR, "%s: unknown host event:%d", fname, type);
        return -1;
    }
    if (!hostStore.eventPath) return 0;
    // Every failure below ends the daemon, so the timing needs no unwinding.
    const bool timed = zkd && zkd->perfLogInterval > 0;
    if (timed) perfIoBegin();
    if (!hostStore.eventFile) {
        if (createEventFile(hostStore.eventPath, &hostStore.eventFile, nullptr) != 0) {
            const int err = errno;
            zor_syslog(LOG_ERR, "%s: failed to open host event file %s", fname,
                       hostStore.eventPath);
            zorkdexit(writeFailureCause(err));
        }
    }
    EventRecord ev{};
    ev.type = type;
    ev.version = 2;
    ev.time = zor_time();
    ev.host.host = host->hostName;
    if (type == HOST_EVENT_PRIORITY) {
        ev.host.priority = host->priority;
    } else {
        ev.host.op = op;
        ev.host.text = const_cast<char *>(message);
    }
    if (writeEventRecord(hostStore.eventFile, &ev, zkd ? zkd->enableFsync : 0) != 0) {
        const int err = errno;
        zor_syslog(LOG_ERR, "%s: failed to write host event (host %s ctrlop %d) to %s", fname,
                   host->hostName, op, hostStore.eventPath);
        zorkdexit(writeFailureCause(err));
    }
    if (timed) perfIoEnd();
    return 0;
}

int hcb_snapshot() {
    static const char fname[] = "hcb_snapshot";
    if (!hostStore.statusPath) return 0;
    zor_syslog(LOG_DEBUG, "%s: entering ...", fname);
    return writeSnapshot(hostStore, hostStore.statusPath, nullptr, nullptr, [](lexer_t *lx) {
        if (!hostTable.hctrlTab) return 0;
        hashwalk_t w;
        hashwalkinit(hostTable.hctrlTab, &w);
        int rc = 0;
        while (auto *h = static_cast<HostRecord *>(hashwalk(&w))) {
            HostStatusRecord rec{};
            rec.hostName = h->hostName;
            rec.status = static_cast<int>(h->status & SAVED_BITS);
            rec.message = h->message;
            rec.priority = h->localScavenging == 1 ? 0 : h->priority;
            if ((rc = writeHostRecord(lx, &rec)) != 0) break;
        }
        hashwalkend(&w);
        return rc;
    });
}

void hcbTimedSnapshot() {
    if (!zkd || zkd->snapshotInterval <= 0 || !hostStore.statusPath) return;
    time_t now = zor_time();
    if (hostTable.lastSnapshot == 0) {
        hostTable.lastSnapshot = now;
        return;
    }
    if (now - hostTable.lastSnapshot <= zkd->snapshotInterval) return;
    // A status file made in its event file's second would not read as newer
    // than it: a crash before the retirement would replay the events twice.
    if (snapshotSharesSecond(hostStore)) return;
    static int result;
    timeStep("hcb_snapshot()", [] { result = hcb_snapshot(); });
    if (result == 0) hostTable.lastSnapshot = zor_time();
}

int hcb_recover() {
    static const char fname[] = "hcb_recover";
    if (!hostStore.statusPath) return 0;
    RecoveryIndex index;
    time_t statusTime = 0;
    bool opened = false;
    HostStatusRecord rec{};
    StatusReader reader{
        fname,
        "host",
        nullptr,
        "%s: host status file %s doesn't exist, replaying event",
        [&](time_t created, const char *) {
            opened = true;
            statusTime = created;
        },
        [&](lexer_t *lx) { return readHostRecord(lx, &rec); },
        [&](lexer_t *) {
            int rc = recoverhcb(index, &rec);
            if (rc == 0) freeHostRecord(&rec);
            return rc;
        },
        [&] { freeHostRecord(&rec); },
    };
    int result = 0;
    int rc = readStatusFile(hostStore.statusPath, reader);
    if (rc < 0) {
        result = -1;
        // Opened but stopped early, or refused at its header.
        if (opened || readableFile(hostStore.statusPath)) keepAside(fname, hostStore.statusPath);
    }
    EventReplay replay{
        fname,
        "%s: host event file %s doesn't exist, no need to replay events",
        "%s: failed to open host event file %s",
        "%s: create time of host event file %s (%d) is earlier than create time of host status "
        "file %s (%d), ignore event file and move it to history directory %s",
        "%s: create time of host event file %s (%d) is earlier than create time of host status "
        "file %s (%d), ignore event file and remove it",
        [&](EventRecord *ev) { return replayhcbevent(index, ev); },
    };
    if (replayEventFile(hostStore, &statusTime, replay) != 0) result = -1;
    hostTable.lastSnapshot = statusTime;
    return result;
}
