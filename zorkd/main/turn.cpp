#include "zorkd/main/turn.h"

#include <unistd.h>

#include "shared/channel/channel.h"
#include "shared/misc/zor_log.h"
#include "zorkd/clients/clients.h"
#include "zorkd/frame/launcher.h"
#include "zorkd/frame/loop.h"
#include "zorkd/frame/perf.h"
#include "zorkd/frame/records.h"
#include "zorkd/hosts/containers.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/main/recovery.h"
#include "zorkd/sched/sched.h"
#include "zorkd/store/datastream.h"
#include "zorkd/store/journal.h"
#include "zorkd/store/lock.h"

void distribute() {
    bool repeat = false;
    if (!passDue(&repeat)) return;
    measured(PERF_DISTRIBUTE, [repeat] {
        zor_syslog(LOG_DEBUG, "%s: distribution timer ran...", "distribute");
        // The pass marks the allocations it books; the turn's commit writes
        // them before the grant notices queued here leave. The pass's
        // reclaim notices follow its grant notices, as they always have.
        if (!repeat)
            timeStep("scheduleAllPreference()", [] {
                const PassResult pass = scheduleAllPreference();
                sendGrantNotices(pass.grants);
                finishPass(pass);
            });
        timeStep("allocation_datastream()", allocation_datastream);
    });
    passRan(repeat);
}

void passNow() {
    passAtOnce();
    timeStep("distribute()", distribute);
}

void housekeeping() {
    if (!housekeepingDue()) return;
    measured(PERF_CHECKPARENT, checkParent);
    measured(PERF_CM_HOUSEKEEPING, cm_housekeeping);
    measured(PERF_RXM_HOUSEKEEPING, rxm_housekeeping);
    measured(PERF_MONITORSERVICE, monitorService);
    measured(PERF_HCB_HOUSEKEEPING, hcb_housekeeping);
    measured(PERF_CLIENT_HOUSEKEEPING, client_housekeeping);
    measured(PERF_DISCIPLINE, [] { timeStep("discipline()", discipline); });
    int lockFailed = 0;
    measured(PERF_REFRESHLOCK, [&] { lockFailed = refreshlock(); });
    if (lockFailed) zorkdexit(ZORKD_EXIT_LOCKLOST);
    housekeepingDone();
}

void zorkdTurn() {
    turnOpen();
    measured(PERF_UPDHOSTCONTROLBLOCK, updHostControlBlock);
    timeStep("distribute()", distribute);

    const int left = turnDeferredWork();
    // The poll writes what waits in the send queues: what the pass and the
    // deferred work queued leaves only once their changes are synced.
    journalCommit(statusRecords());
    const int intake = turnPollAndIntake(left);
    if (intake < 0) return;
    housekeeping();
    // Requests and frees of this turn are granted in it, after the whole
    // intake: the reply and its grant notice leave together.
    if (intake > 0) passNow();
    // Replies leave in the turn that queued them, but only after this turn's
    // changes are synced: no client hears of what a restart could lose.
    journalCommit(statusRecords());
    _chanFlush_();
}

void zorkdMainLoop() {
    runLoop(zorkdTurn);
}

void exitSequence(int cause) {
    closeStream();
    // A clean exit leaves whole snapshots and an empty journal; after a fatal
    // error what the journal holds is replayed at the next start, and a lost
    // lock means the files are another daemon's now.
    const bool broken = cause == ZORKD_EXIT_FATAL || cause == ZORKD_EXIT_NOMEM ||
                        cause == ZORKD_EXIT_LOCKLOST || cause == ZORKD_EXIT_NOSPACE;
    if (!broken) journalClose(statusRecords());
    unlinkLockFile();
    stopFrame();
    RBAC_finalize();
}
