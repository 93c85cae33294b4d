// The daemon record `zkd`, in which every part of the kernel daemon finds its
// settings, and the process-wide switches of the start-up and the main loop.
// One thread reads and writes them all.
#pragma once

#include <sys/types.h>

#include <csignal>

struct ZorkdRecord {
    char *masterList;  // TAV_MASTER_LIST as read, blank-separated
    char *masterName;
    char *clusterName;
    pid_t pid;
    char **argv;  // the command line, for the reboot request
    int argc;
    int numHosts;
    int listenSock;  // socket of the kernel port, -1 before it is open
    int port;
    int debug;
    int systemTimer;           // milliseconds
    int distributionInterval;  // system-timer periods
    char *workDir;
    int snapshotInterval;     // seconds
    int containerEventMaxKb;  // the container event file is compacted past this size
    int keepEventFile;
    int containerCleanPeriod;
    int maxContainerId;
    char *logDir;
    char *logMask;
    char *logClass;
    int timingLevel;
    int rxmPort;
    char *libDir;
    char *secPlugin;
    char *secConf;
    int resourceUpdateInterval;  // seconds
    char *envDir;
    const char *eventPlugin;  // not owned
    const char *eventMask;    // not owned
    int dupSelf;
    int memProfile;
    int startTavsc;
    int shareExtraSlots;
    const char *preferredIpMask;  // not owned
    int dataEnable;
    char *dataFile;
    int dataMaxSize;  // MB
    int ipv6;
    int ignoreHostState;
    int transportSecurity;  // 1 for "SSL"
    char *tsParams;
    int tsPort;
    int tsListenSock;  // -1 before it is open
    int auditLog;
    const char *auditDir;  // not owned
    char *confDir;
    int disciplineTimeout;  // seconds
    int enableFsync;
    int journalMaxKb;   // TAV_JOURNAL_MAX_SIZE
    int journalMaxAge;  // TAV_JOURNAL_MAX_AGE, seconds
    int parentQuota;
    int simplifiedWem;
    char *clusterAdminAccount;
    int dynamicShares;
    int passwordCipher;  // 1 AES128, 0 DES56
    int reclaimFromSiblings;
    int dynamicPlan;
    int baseQuota;
    int auditInheritPermission;
    int perfLogInterval;  // seconds, 0 off
    int chanKeepAlive;
    int rxmConnTimeout;  // milliseconds
    // Milliseconds an accepted peer may stay without a complete message, and
    // a partial message without growing (TAV_KD_CONN_TIMEOUT, TAV_KD_READ_TIMEOUT).
    int connIdleTimeout;
    int readStallTimeout;
    int minimalReclaimLent;
    int minimumSlotsAlert;
    int rusageDynamicMetrics;
    int maxChunkSize;
    int rgPreference;
    int borrowOnlyConsumer;
    int maxPreferenceLevel;
    char *authPlugin;
    char *zorkdPrincipal;
    char *rxmPrincipal;
    char *authConf;
    void *authHandle;
    int chanAuthState;  // 1 usable, 0 the authentication plug-in failed to load
};

extern ZorkdRecord *zkd;

// The process's switches of the command line and the main loop, in one record.
// vCluster (-m) lives with the daemon log: shared/misc/zor_log.h.
struct ZorkdProcess {
    int debug = 0;               // 2 in the foreground (-2 or -C)
    int checkConfiguration = 0;  // -C: validate and exit
    int startedByLdm = 0;
    volatile sig_atomic_t exitCause = 0;  // set by the termination handler, tested each turn
};
extern ZorkdProcess zkdProcess;
