#include "base/ldm/ldm_conf.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/ldm/ldm_call.h"

int ldm_conf_port = 0;

namespace {

void syncPair(int qmt, int tav) {
    syncLdmParamPair_(qmt, tav);
}

}  // namespace

int getConfFromLdmWanted_() {
    syncPair(QMT_GET_CONF, TAV_GET_CONF);
    const char *get = genParams_[TAV_GET_CONF].value;
    return get && strcasecmp(get, "LDM") == 0 && getConfFromLdm_();
}

void openLdmConfLog_() {
    const bool tavDaemon = isTavDaemon_();
    const int dirKey = tavDaemon ? TAV_LOGDIR : QMT_LOGDIR;
    const char *envDir = getenv(tavDaemon ? "TAV_LOGDIR" : "QMT_LOGDIR");
    syncPair(QMT_DEBUG_LDM, TAV_DEBUG_LDM);
    syncPair(QMT_TIME_LDM, TAV_TIME_LDM);
    syncPair(QMT_LDM_DEBUG, TAV_LDM_DEBUG);
    setLogClass_(genParams_[TAV_DEBUG_LDM].value, genParams_[TAV_TIME_LDM].value);
    if (envDir) setGenParam_(genParams_[dirKey].name, envDir, nullptr);
    const char *debug = genParams_[TAV_LDM_DEBUG].value;
    const int toStderr = debug && strcmp(debug, "2") == 0;
    qm_logopen("ldm", genParams_[dirKey].value, toStderr,
               genParams_[tavDaemon ? TAV_LOG_MASK : QMT_LOG_MASK].value);
}

// Until the ldm call layer exists no request can be sent: the master never answers.
int readldmconfenv(confParam *, confParam *, const char *) {
    syncPair(QMT_GETCONF_MAX, TAV_GETCONF_MAX);
    const char *tries = genParams_[TAV_GETCONF_MAX].value;
    if (tries && atoi(tries) > 0) getldmconfTries = atoi(tries);
    qmerrno = isTavDaemon_() ? QME_MASTER_LIST : QME_SERVER_HOSTS;
    return -1;
}
