/*
 * Fetches the cluster configuration from the master ldm and stores it into the slots of a host's
 * configuration tables that are still unset. getConfFromLdmWanted_ decides whether the fetch runs,
 * openLdmConfLog_ opens the "ldm" log from the configured debug classes and log directory, and
 * readldmconfenv asks the ldm for the conf text, retrying through a replaceable sleep hook, then
 * hands the text to storeMasterText line by line. Each QMT_/TAV_ pair is synced before its TAV_
 * slot is read. The master's QMT_ENABLE_TAV is checked against this host's only after the whole
 * text is stored.
 */
#include "base/ldm/ldm_conf.h"

#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/core/scanners.h"
#include "base/ldm/ldm_call.h"
#include "base/names/hostcache.h"

int ldm_conf_port = 0;

namespace {

void syncPair(int qmt, int tav) {
    syncLdmParamPair_(qmt, tav);
}

}  // namespace

int getConfFromLdmWanted_() {
    syncPair(QMT_GET_CONF, TAV_GET_CONF);
    const char *get = genParams_[TAV_GET_CONF].value;
    // The short-circuit means getConfFromLdm_ is called only when the synced value is non-null and
    // equals "LDM" in any case.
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
    ns_setLogClass_(getLogClass_());
    // The environment variable named after the chosen slot overrides the configured directory
    // before the log is opened with it.
    if (envDir) setGenParam_(genParams_[dirKey].name, envDir, nullptr);
    const char *debug = genParams_[TAV_LDM_DEBUG].value;
    // Only the exact text "2" sends the log to stderr; any other value, or none, does not.
    const int toStderr = debug && strcmp(debug, "2") == 0;
    qm_logopen("ldm", genParams_[dirKey].value, toStderr,
               genParams_[tavDaemon ? TAV_LOG_MASK : QMT_LOG_MASK].value);
}

namespace {

void sleepSeconds(int seconds) {
    sleep(static_cast<unsigned>(seconds));
}
// Hook the fetch sleeps through between tries; it starts as sleepSeconds and is replaced only
// through setLdmConfSleep_.
ldmConfSleep_t confSleep = sleepSeconds;

// Stores the values of the master's text into the slots still unset; the first bad line's
// error, or 0.
int storeMasterText(confParam *table, confParam *appTable, char *text) {
    char *cursor = text;
    int count = 0, badErr = 0;
    // Reset so that only the first bad line of this text is recorded.
    errLineNum_ = 0;
    for (;;) {
        // Taken before the read advances count, so it is the line number where this read starts.
        const int firstLine = count + 1;
        char *line = readNonBlankStrLine_(&cursor, &count, 1);
        if (!line) {
            // A null line ends the text; only an out-of-memory qmerrno makes it a failure.
            if (qmerrno == QME_NO_MEM) return QME_NO_MEM;
            break;
        }
        char *key, *value;
        if (parseConfLine_(line, &key, &value) < 0) {
            // Later bad lines are skipped without overwriting the first error, and good lines
            // after them are still stored.
            if (!errLineNum_) {
                errLineNum_ = firstLine;
                badErr = qmerrno;
            }
            continue;
        }
        // A value of "N" in any case clears masterTavEnabled; other values leave it as it was.
        if (strcmp(key, "QMT_ENABLE_TAV") == 0 && strcasecmp(value, "N") == 0) masterTavEnabled = 0;
        if (storeConfValue_(table, appTable, key, value, 1) < 0) return QME_NO_MEM;
    }
    return badErr;
}

}  // namespace

ldmConfSleep_t setLdmConfSleep_(ldmConfSleep_t sleeper) {
    ldmConfSleep_t old = confSleep;
    // A null sleeper restores sleepSeconds, so confSleep is never null.
    confSleep = sleeper ? sleeper : sleepSeconds;
    return old;
}

int readldmconfenv(confParam *table, confParam *appTable, const char *) {
    static const char *fn = "readldmconfenv";
    const int failure = isTavDaemon_() ? QME_MASTER_LIST : QME_SERVER_HOSTS;
    auto set = [](int key) {
        const char *v = genParams_[key].value;
        return v && *v;
    };
    // At least one of the three host lists must be non-empty, checked before anything is
    // allocated.
    if (!set(QMT_MASTER_LIST) && !set(TAV_MASTER_LIST) && !set(QMT_SERVER_HOSTS)) {
        qmerrno = failure;
        return -1;
    }
    // The same buffer serves as request and reply of each call.
    auto *conf = static_cast<qmtConfFile *>(calloc(1, sizeof(qmtConfFile)));
    if (!conf) {
        qmerrno = QME_NO_MEM;
        return -1;
    }
    auto send = [&] {
        *conf = qmtConfFile{};
        strcpy(conf->confName, tavEnabled ? "tav.conf" : "qmt.conf");
        return callLdm_(LDM_GET_CONF, conf, xdr_qmtConfFile, conf, xdr_qmtConfFile, nullptr, 0,
                        nullptr);
    };
    int rc = send();
    syncPair(QMT_GETCONF_MAX, TAV_GETCONF_MAX);
    const char *tries = genParams_[TAV_GETCONF_MAX].value;
    // Only a positive number overrides the retry count: "3" gives one first call plus up to three
    // retries, each after a 10-second sleep; "0" or "abc" leaves getldmconfTries unchanged.
    if (tries && atoi(tries) > 0) getldmconfTries = atoi(tries);
    for (int n = 0; rc < 0 && n < getldmconfTries; ++n) {
        if (logclass & 0xc)
            qm_log(LOG_DEBUG, "%s: fails to get conf from master: retry in 10 seconds", fn);
        confSleep(10);
        rc = send();
    }
    if (rc < 0) {
        free(conf);
        qmerrno = failure;
        return -1;
    }
    if (conf->extras) {
        // The list of strings after the text is not used here.
        for (int i = 0; i < conf->count; ++i) free(conf->extras[i]);
        free(conf->extras);
    }
    // The text is taken out before conf is freed and is freed after parsing.
    char *text = conf->text;
    free(conf);
    if (!text) {
        qmerrno = QME_INTERNAL;
        return -1;
    }
    // Good lines are already stored even when a bad line's error comes back.
    int bad = storeMasterText(table, appTable, text);
    free(text);
    if (bad) {
        qmerrno = bad;
        return -1;
    }
    // Compared only after parsing, because storeMasterText may clear masterTavEnabled; this
    // failure leaves qmerrno unchanged.
    if (tavEnabled != masterTavEnabled) {
        qm_log(LOG_ERR,
               "readldmconfenv(): The administrator has %s TAV for this cluster. You cannot %s "
               "TAV on a compute host only. Modify QMT_ENABLE_TAV in qmt.conf on this host to "
               "match what is set on the master host for this cluster (QMT_ENABLE_TAV=%s).",
               masterTavEnabled ? "enabled" : "disabled", tavEnabled ? "enable" : "disable",
               masterTavEnabled ? "Y" : "N");
        return -1;
    }
    return 0;
}
