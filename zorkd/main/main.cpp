/*
 * Parses the command-line options into the process settings, opens the daemon log or syslog by
 * debug level, and fills the hook tables through installModules before zorkd_init runs the
 * start-up chain. A configuration check (-C) ends after that chain with 0 or -1. Otherwise control
 * passes to the main loop and does not return.
 */
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/core/misc.h"
#include "base/core/options.h"
#include "base/core/qm_conf.h"
#include "shared/misc/events.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/runtime.h"
#include "zorkd/frame/checks.h"
#include "zorkd/frame/loop.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/main/startup.h"
#include "zorkd/main/turn.h"

namespace {

const char usage[] = "Usage: zorkd [-h] [-V] [-C] [-d conf_dir] [-2]\n";

void printVersion() {
    fprintf(stderr, "zorkd 1.0, built %s, platform linux-x86_64, fix level 0\n", __DATE__);
}

}  // namespace

int main(int argc, char **argv) {
    const char *confDir = nullptr;
    // Marks the process as dumpable so it can leave a core file.
    prctl(PR_SET_DUMPABLE, 1);
    // Options p and m take an argument. Only m acts, and it ignores its value. linux_getopt clears
    // opterr, so an unknown option prints nothing from getopt and comes back as '?', which prints
    // the usage here.
    for (int c; (c = linux_getopt(argc, argv, "hV2Cd:p:m:")) != -1;) {
        switch (c) {
            case '2':
                zkdProcess.debug = 2;
                break;
            // A check runs at debug level 2: logs go to the daemon log, and zorkd_init returns
            // right after reading the configuration, without daemonizing.
            case 'C':
                zkdProcess.debug = 2;
                zkdProcess.checkConfiguration = 1;
                break;
            case 'd':
                confDir = linux_optarg;
                break;
            case 'm':
                vCluster = 1;
                break;
            case 'V':
                printVersion();
                return 0;
            case 'h':
                fputs(usage, stderr);
                return 0;
            case '?':
                fputs(usage, stderr);
                return -1;
            default:
                break;
        }
    }

    // The daemon reads its own configuration files only, and needs TAV's folders, not qmt.conf.
    setGetConfFromLdm_(0);
    setTavDaemon_();

    // Level 2 or above keeps logging in the daemon's own log. Below that, messages go to syslog.
    if (zkdProcess.debug >= 2) {
        zor_openlog_daemon("zorkd", nullptr, 1, "LOG_INFO");
        if (zkdProcess.checkConfiguration) {
            confCheckLog("%s: Validating zorkd configuration", "zorkd");
        } else {
            zor_syslog(LOG_WARNING, "starting...");
        }
    } else {
        zor_openlog_syslog("zorkd", "LOG_INFO");
    }
    threadSafeLibrary = 0;
    installModules();
    setEnvVar_("QMT_LDM_API_NTRIES", "1");

    // zkd can still be null here when its calloc failed, hence the test before the event is logged
    // through its plugin.
    if (zorkd_init(confDir) < 0) {
        if (zkdProcess.checkConfiguration) {
            zor_syslog(LOG_ERR, "%s: Configuration error detected", "zorkd");
        } else {
            zor_syslog(LOG_ERR, "Error initializing ZORKD.");
            if (zkd && zkd->eventPlugin)
                zor_logevent("tav_zorkd", 12,
                             "System daemon ZORKD exited due to a fatal configuration error.");
        }
        return -1;
    }
    if (zkdProcess.checkConfiguration) {
        confCheckLog("%s: Configuration validation is successful", "zorkd");
        return 0;
    }
    // The arguments are stored only once zkd exists, that is after a successful init.
    zkd->argc = argc;
    zkd->argv = argv;
    zor_logevent("tav_zorkd", 11, "System daemon ZORKD is up on host <%s> in cluster <%s>",
                 zkd->masterName ? zkd->masterName : "", zkd->clusterName ? zkd->clusterName : "");
    // zorkdMainLoop is declared noreturn, so main needs no return after it.
    zorkdMainLoop();
}
