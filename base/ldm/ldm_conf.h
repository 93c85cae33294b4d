// The configuration kept by the master ldm: a host whose configuration asks for it completes
// its tables from the master's file, after its own files and before the environment.
#pragma once

#include "base/core/qm_conf.h"

// The ldm port of virtual-cluster mode, set by the daemon that runs in it.
extern int ldm_conf_port;

// Whether the fetch is wanted: TAV_GET_CONF (brought into step with QMT_GET_CONF) is "LDM" in
// any case, and the process has not switched the fetch off.
int getConfFromLdmWanted_();

// Opens the base log under the name "ldm" before the fetch, with the ldm debug classes, timing
// level and log directory of the configuration.
void openLdmConfLog_();

// What the fetch sleeps with between tries (seconds); null puts back sleep(). Returns the one
// it replaces.
using ldmConfSleep_t = void (*)(int seconds);
ldmConfSleep_t setLdmConfSleep_(ldmConfSleep_t sleeper);

// Fetches the master's file and stores its values into the unset slots of table and appTable.
// 0, or -1 with qmerrno: 116 (a TAV daemon) or 109 when there is no master or server host to
// ask, or none answered; 83 for a reply without text; a bad line's error (the good lines are
// stored); -1 with a logged message when TAV is switched differently on the master.
int readldmconfenv(confParam *table, confParam *appTable, const char *confDir);
