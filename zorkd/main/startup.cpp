/*
 * Wires the layers' functions into the frame's hook tables and runs the daemon's start-up. main
 * must call installModules before zorkd_init, so the hooks are in place when the modules start.
 * zorkd_init allocates the zkd record, resolves the environment directory, closes inherited
 * descriptors, sets the effective uid and reads the configuration through confinit. Unless only
 * checking, it then daemonizes, installs the signals and starts the modules. confinit reads the
 * parameters first because every later path is built from zkd->confDir. In check mode it stops
 * once the files are read, before any cache, group or forest is built.
 */
#include "zorkd/main/startup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/names/hostcache.h"
#include "shared/libxdr/zor_names.h"
#include "shared/misc/audit.h"
#include "shared/misc/zor_log.h"
#include "shared/tree2/consumertrees_xml.h"
#include "zorkd/sched/alloc_store.h"
#include "zorkd/clients/clients.h"
#include "zorkd/clients/info_queries.h"
#include "zorkd/frame/checks.h"
#include "zorkd/frame/debug.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/frame/intake.h"
#include "zorkd/frame/launcher.h"
#include "zorkd/frame/loop.h"
#include "zorkd/frame/params.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/containers.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/hosts/hostevents.h"
#include "zorkd/hosts/hosttable.h"
#include "zorkd/hosts/resgroups.h"
#include "zorkd/hosts/resreq.h"
#include "zorkd/main/recovery.h"
#include "zorkd/main/turn.h"
#include "zorkd/sched/allocrec.h"
#include "zorkd/sched/execuser.h"
#include "zorkd/store/journal.h"
#include "zorkd/sched/sched.h"
#include "zorkd/store/store.h"

namespace {

// The resource group an allocation's account is reported under. The policy
// trees are not bound to groups yet, so it is the account's own group.
const char *streamAcctGroup(const HostAcct *acct) {
    // Null when the account has no group.
    return acct->group ? acct->group->name : nullptr;
}

// The state of a host of the table, found by its name or the same host's;
// -1 when there is none.
int debugHostState(const char *name) {
    // An exact name lookup comes first. Failing that, the whole table is walked and the first host
    // zor_samehost calls the same gives the state; later matches are ignored, and the walk still
    // runs to its end so hashwalkend closes it.
    if (!hostTable.hcb || !name) return -1;
    if (auto *h = static_cast<HostRecord *>(hashlookup(hostTable.hcb, name))) return h->state;
    int state = -1;
    hashwalk_t w;
    hashwalkinit(hostTable.hcb, &w);
    while (auto *h = static_cast<HostRecord *>(hashwalk(&w)))
        if (state < 0 && zor_samehost(name, h->hostName)) state = h->state;
    hashwalkend(&w);
    return state;
}

void installStreamHooks() {
    // Null while the allocation table is not yet made.
    streamHooks.findAlloc = [](const char *id) {
        return acbTab ? static_cast<Allocation *>(hashlookup(acbTab, id)) : nullptr;
    };
    streamHooks.acctGroupName = streamAcctGroup;
    streamHooks.acctHostName = hacctName;
    streamHooks.groupName = [](const HostGroup *g) -> const char * { return g->name; };
}

}  // namespace

void installModules() {
    // The policy reader learns the preference levels and borrow-only switch
    // from the parameters, which are read before the policy file.
    static const treeReaderHooks readerHooks = {
        [] { return zkd ? zkd->maxPreferenceLevel : 0; },
        [] { return zkd ? zkd->borrowOnlyConsumer : 0; },
    };
    // Both reader hooks read zkd when called and give 0 before it exists. The table is static, so
    // it lives as long as the process.
    xml_setreaderhooks(&readerHooks);
    ZorkdHooks &h = zorkdHooks;
    installStreamHooks();
    debugHooks.hostState = debugHostState;

    // onDaemonExit is exitSequence, which closes the journal and the lock when the daemon ends.
    h.requestTaken = markRequestChanges;
    h.onDaemonExit = exitSequence;

    h.checkAccess = checkAccess;
    h.makehostacct = makehostacct;
    h.notifyHostStateChange = notifyHostStateChange;
    h.notifyAllocHostStateChange = notifyAllocHostStateChange;
    h.reclaimAllocHostAcct = reclaimAllocHostAcct;
    h.forgetReclaimedHost = forgetReclaimedHost;
    h.decodeUserPassword = decodeUserPassword;
    h.userPassword = getUserPassword;
    // The client, info-query and container layers then fill their own handler slots.
    clientHandlers();
    infoQueryHandlers();
    installContainerHooks();
}

void installContainerHooks() {
    ContainerHooks &c = cmHooks;
    c.notifyContainerStateChg = notifyContainerStateChg;
    c.clientbychan = clientbychan;
    c.clientbyname = clientbyname;
    c.clientallocbyid = clientallocbyid;
    c.allochacctbyhost = allochacctbyhost;
    c.consumerExecUser = consumerExecUser;
    c.pass_get = pass_get;
    c.pass_aes2des = pass_aes2des;
    c.getforestleaf = getforestleaf;
    c.consumerPath = forestleafconsumer;
    c.channelUser = channelUser;
    debugHooks.rxm_debug = rxm_debug;
    containerHandlers();
}

int rbacinit() {
    static const char fname[] = "rbacinit";
    char path[4096];
    // The plug-in path is libDir joined with the plug-in's file name, or the bare file name when
    // no libDir is set. path is 4096 bytes and snprintf truncates anything longer.
    if (zkd->libDir) {
        snprintf(path, sizeof path, "%s/%s.so", zkd->libDir, "rbac_tav_default");
    } else {
        snprintf(path, sizeof path, "%s.so", "rbac_tav_default");
    }
    // The allocator, logger and consumer and user checks the plug-in calls back into. The table is
    // static, so it outlives this call.
    static const rbacHostOps hostOps = {
        calloc,        malloc,          free,
        realloc,       strdup,          zor_syslog,
        isSubConsumer, isUserAvailable, isConsumerAvailable,
    };
    int rc = RBAC_initialize(path, zkd->confDir, &hostOps);
    // Return code 1 means the plug-in was not found: authorization is turned off and the start
    // goes on. Any other nonzero code ends the start with -1.
    if (rc == 0) return 0;
    if (rc == 1) {
        zor_syslog(LOG_WARNING, "%s: Cannot find authorization plugin, this feature will turn off.",
                   fname);
        return 0;
    }
    zor_syslog(LOG_ERR, "%s: failed to initialize rbac module.", fname);
    return -1;
}

namespace {

// One file, ConsumerTrees.xml under confDir, is read by four readers in turn: policies,
// distribution parameters, cluster administrator and hierarchy. The first failure is logged under
// cname and returns -1.
int readConsumerTrees(const char *cname) {
    char path[4096];
    snprintf(path, sizeof path, "%s/ConsumerTrees.xml", zkd->confDir);
    if (!checkPath(cname, path, 0, 1)) return -1;
    if (xmlpolicyinit(path) < 0) {
        zor_syslog(LOG_ERR, "%s: cannot read consumer tree configuration from file %s", cname,
                   path);
        return -1;
    }
    if (policyparaminit(path) < 0) {
        zor_syslog(LOG_ERR, "%s: cannot read distribution policy parameters from file %s", cname,
                   path);
        return -1;
    }
    if (clusadmininit(path) < 0) {
        zor_syslog(LOG_ERR, "%s: cannot read cluster administrator", cname);
        return -1;
    }
    if (hierarchyinit(path) < 0) {
        zor_syslog(LOG_ERR,
                   "%s: failed to initialize consumer hierarchy configuration from file %s", cname,
                   path);
        return -1;
    }
    // The execution-user check runs only in simplified mode, and its result is not looked at.
    if (zkd->simplifiedWem) xmlcheckexecutionuser(path);
    return 0;
}

int readResourceGroups(const char *cname) {
    char path[4096];
    snprintf(path, sizeof path, "%s/ResourceGroups.xml", zkd->confDir);
    if (!checkPath(cname, path, 0, 1)) return -1;
    if (xmlresgroupinit(path) < 0) {
        zor_syslog(LOG_ERR, "%s: no resource groups or configuration error", cname);
        return -1;
    }
    return 0;
}

}  // namespace

int confinit(const char *envDir) {
    static const char cname[] = "confinit";
    // Must come first, since every path below is built from zkd->confDir, which the parameters
    // set.
    if (paramsinit(envDir) < 0) return -1;
    char path[4096];
    snprintf(path, sizeof path, "%s/passwd.tav", zkd->confDir);
    if (pass_load(path) < 0) {
        zor_syslog(LOG_ERR, "%s: failed to initialize password file", cname);
        return -1;
    }
    // The ports are taken before the hosts are loaded: the start-up probes of
    // thousands of rxms take ports from the ephemeral range, and one of them
    // could otherwise be the kernel port.
    if (!zkdProcess.checkConfiguration && nioinit() < 0) {
        zor_syslog(LOG_ERR, "%s: failed to initialize network I/O module", cname);
        return -1;
    }
    // In check mode the network step above is skipped, so no ports are taken. Host control is
    // still read, because the checks below need the host table.
    if (qmtinit() < 0) {
        zor_syslog(LOG_ERR, "%s: failed to initialize host control module", cname);
        return -1;
    }
    // Needs the host table that qmtinit just filled.
    resreqinit(hostTable.qmtinfo, hostTable.hcb);
    if (readConsumerTrees(cname) < 0 || readResourceGroups(cname) < 0) return -1;
    // A configuration check ends here, with no caches, groups or policy forest built.
    if (zkdProcess.checkConfiguration) return 0;

    makeCaches();
    // Group memberships and the policy forest, once the pools are filled.
    zor_syslog(LOG_DEBUG, "%s: Entering ...", "syncmodules");
    populateHostGroups();
    syncpolicyforest();
    logSettings();
    return 0;
}

namespace {

void closeInheritedDescriptors() {
    long maxfd = sysconf(_SC_OPEN_MAX);
    // Closes every descriptor from 3 up to the process limit, keeping stdin, stdout and stderr.
    // Run only below debug level 2.
    for (long fd = 3; fd < maxfd; fd++) close(static_cast<int>(fd));
}

// The modules that need the daemon's own process, in their order.
int initModules() {
    // The first module that fails stops the chain in this order: clients, authorization,
    // allocations, containers, rxm.
    if (clientinit() < 0 || rbacinit() < 0 || allocinit() < 0 || cm_init() < 0 || rxm_init() < 0)
        return -1;
    // A store that cannot start ends the daemon as fatal. A data-stream failure is only logged,
    // and auditing starts only when configured.
    if (storeStart() != 0) zorkdexit(ZORKD_EXIT_FATAL);
    if (streamInit() < 0) zor_syslog(LOG_ERR, "%s: failed to initialize data module", "zorkd_init");
    if (zkd->auditLog) audit_init("tav.audit", zkd->auditDir, zkd->auditInheritPermission);
    initService();
    return 0;
}

}  // namespace

int zorkd_init(const char *confDir) {
    static const char fname[] = "zorkd_init";
    // calloc zeroes every field. The two listen sockets are then set to -1, meaning not open.
    zkd = static_cast<ZorkdRecord *>(calloc(1, sizeof(ZorkdRecord)));
    if (!zkd) {
        reportNoMemory(fname, "strdup() failed)");
        return -1;
    }
    zkd->debug = zkdProcess.debug;
    zkd->listenSock = -1;
    zkd->tsListenSock = -1;
    zkd->envDir = strdup(getEnvDir(fname, confDir));
    if (!zkd->envDir) {
        reportNoMemory(fname, "strdup() failed)");
        return -1;
    }
    if (zkdProcess.debug < 2) closeInheritedDescriptors();
    // When started by ldm, the parent pid is noted.
    if (getenv("STARTED_BY_LDM")) noteStartedByLdm(getppid());
    checkAndSetEuid();
    if (confinit(zkd->envDir) < 0) return -1;
    ns_logIPv6Options();
    if (zkdProcess.checkConfiguration) return 0;
    // Daemonizes only outside debug and when not started by ldm. The pid is read afterwards, so it
    // names the process that carries on.
    if (zkdProcess.debug < 2 && !zkdProcess.startedByLdm) daemonize_();
    zkd->pid = getpid();
    setSignals();
    return initModules();
}
