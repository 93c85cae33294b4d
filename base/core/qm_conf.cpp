#include "base/core/qm_conf.h"

#include <cstdlib>
#include <cstring>

#include "base/core/qm_error.h"

int tavEnabled = 1;
int ldm_conf_port = 0;

confParam genParams_[GEN_PARAM_COUNT + 1] = {
    {"QMT_CONFDIR", nullptr},
    {"QMT_SERVERDIR", nullptr},
    {"QMT_LDM_DEBUG", nullptr},
    {"QMT_WEX_DEBUG", nullptr},
    {"QMT_STRIP_DOMAIN", nullptr},
    {"QMT_LDM_PORT", nullptr},
    {"QMT_WEX_PORT", nullptr},
    {"QMT_LOG_MASK", nullptr},
    {"QMT_SERVER_HOSTS", nullptr},
    {"QMT_AFS_CELLNAME", nullptr},
    {"QMT_KRB_SERVICE", nullptr},
    {"QMT_KRB_SRVTAB_FILE", nullptr},
    {"QMT_AUTH", nullptr},
    {"QMT_USE_HOSTEQUIV", nullptr},
    {"QMT_ID_PORT", nullptr},
    {"QMT_DCE_KEYFILE", nullptr},
    {"QMT_DCE_PRINCIPAL", nullptr},
    {"QMT_WEX_TIMEOUT", nullptr},
    {"QMT_API_CONNTIMEOUT", nullptr},
    {"QMT_API_RECVTIMEOUT", nullptr},
    {"QMT_AM_OPTIONS", nullptr},
    {"QMT_TMPDIR", nullptr},
    {"QMT_LOGDIR", nullptr},
    {"QMT_CLUSTER_ID", nullptr},
    {"QMT_DB_HOST", nullptr},
    {"QMT_EVENT_RECEIVER", nullptr},
    {"QMT_EVENT_PROGRAM", nullptr},
    {"QMT_SECUREDIR", nullptr},
    {"QMT_DHCP_ENV", nullptr},
    {"QMT_SYMBOLIC_LINK", nullptr},
    {"QMT_MASTER_LIST", nullptr},
    {"QMT_MLS_LOG", nullptr},
    {"QMT_ULDB_DOMAIN", nullptr},
    {"QMT_ENABLE_CSA", nullptr},
    {"QMT_INTERACTIVE_STDERR", nullptr},
    {"QMT_USER_DOMAIN", nullptr},
    {"QMT_LOG_MASK_WIN", nullptr},
    {"QMT_USE_PWM", nullptr},
    {"QMT_XC_NON_PRIVILEGED_PORTS", nullptr},
    {"QMT_GET_CONF", nullptr},
    {"QMT_GETCONF_MAX", nullptr},
    {"QMT_SECURE_COMM", nullptr},
    {"QMT_DEBUG_LDM", nullptr},
    {"QMT_TIME_LDM", nullptr},
    {"QMT_RSH", nullptr},
    {"QMT_STRICT_CHECKING", nullptr},
    {"QMT_XC_ALLOW_ADDRESS_MAPPING", nullptr},
    {"QMT_HOST_NET_FILTER", nullptr},
    {"QMT_DT_CLUSTER_WINDOW", nullptr},
    {"QMT_DT_CLUSTER_EVALUATE_INTERVAL", nullptr},
    {"QMT_NON_PRIVILEGED_PORTS", nullptr},
    {"QMT_USE_PWD_WIN", nullptr},
    {"QMT_LOGDIR_USE_WIN_REG", nullptr},
    {"QMT_SLURM_TMPDIR", nullptr},
    {"QMT_HOST_CACHE_DISABLE", nullptr},
    {"QMT_SHIFT_JIS_INPUT", nullptr},
    {"TAV_CONFDIR", nullptr},
    {"TAV_SERVERDIR", nullptr},
    {"TAV_LDM_DEBUG", nullptr},
    {"TAV_STRIP_DOMAIN", nullptr},
    {"TAV_LDM_PORT", nullptr},
    {"TAV_LOG_MASK", nullptr},
    {"TAV_MASTER_LIST", nullptr},
    {"TAV_LDM_CONNTIMEOUT", nullptr},
    {"TAV_LDM_RECVTIMEOUT", nullptr},
    {"TAV_TMPDIR", nullptr},
    {"TAV_LOGDIR", nullptr},
    {"TAV_CLUSTER_ID", nullptr},
    {"TAV_GET_CONF", nullptr},
    {"TAV_GETCONF_MAX", nullptr},
    {"TAV_DEBUG_LDM", nullptr},
    {"TAV_TIME_LDM", nullptr},
    {"TAV_PREFERRED_IP_MASK", nullptr},
    {"TAV_QMT_CONFDIR", nullptr},
    {"TAV_QMT_ENVDIR", nullptr},
    {"TAV_HOST_CACHE_DISABLE", nullptr},
    {"TAV_RSH", nullptr},
    {"QMT_DUALSTACK_PREFER_IPV6", nullptr},
    {"QMT_HOST_CACHE_PTTL", nullptr},
    {"QMT_HOST_CACHE_NTTL", nullptr},
    {"TAV_DUALSTACK_PREFER_IPV6", nullptr},
    {"TAV_HOST_CACHE_PTTL", nullptr},
    {"TAV_HOST_CACHE_NTTL", nullptr},
    {"QMT_LINUX_LEGACY_ACCT", nullptr},
    {"TAV_DHCP_ENV", nullptr},
    {"TAV_ENABLE_SUPPORT_IPV6", nullptr},
    {"QMT_ENABLE_SUPPORT_IPV6", nullptr},
    {"QMT_DT_CLUSTER_DISPATCH_WINDOW_ENH", nullptr},
    {"QMT_TAV_ENVDIR", nullptr},
    {"QMT_UNIT_FOR_LIMITS", nullptr},
    {"SIMU_LARGE_MEMINFO_FILE", nullptr},
    {"SIMU_LARGE_KXMINFO_MULTIPLIED_BY", nullptr},
    {"QMT_GETPASSWD_RETRY_COUNT", nullptr},
    {"TAV_LOGDIR_USE_WIN_REG", nullptr},
    {"QMT_LOAD_USER_PROFILE", nullptr},
    {"QMT_IO_TIMEOUT", nullptr},
    {"QMT_LDM_API_NTRIES", nullptr},
    {"TAV_SIMPLIFIED_WEM", nullptr},
    {"QMT_TAMB_PORT_RANGE", nullptr},
    {"TAV_PREDEFINED_RESOURCES", nullptr},
    {"QMT_ENABLE_TAV", nullptr},
    {"QMT_STRICT_RESREQ", nullptr},
    {"TAV_EXEC_PASSWORD_CIPHER", nullptr},
    {"QMT_EXEC_PASSWORD_CIPHER", nullptr},
    {"TAV_ENABLE_AUTO_DAEMON_SHUTDOWN", nullptr},
    {"DAEMON_SHUTDOWN_DELAY", nullptr},
    {"QMT_CRAY_PS_CLIENT", nullptr},
    {"TAV_LOGFILE_OWNER", nullptr},
    {"QMT_LOGFILE_OWNER", nullptr},
    {"TAV_TMPDIR_USE_WIN_REG", nullptr},
    {"QMT_TMPDIR_USE_WIN_REG", nullptr},
    {"QMT_SIMULATION", nullptr},
    {"QMT_JOB_PROC_CHKINTERVAL", nullptr},
    {"QMT_SIMU_DISABLE_AUTODNS", nullptr},
    {"QMB_UPPERCASE_DOMAIN_NAME", nullptr},
    {"QMT_SAVE_OLD_FORMAT_PASSWD", nullptr},
    {"QMT_PASSWD_DIR", nullptr},
    {"QMT_REMOTE_COPY_CMD", nullptr},
    {"QMT_KXM_LINUX_ENHANCE", nullptr},
    {"QMT_WINDOWS_HOST_TYPES", nullptr},
    {"QMT_KXM_REDHAT_LINUX_ENHANCE", nullptr},
    {"QMT_FORWARD_USER_TGT", nullptr},
    {"QMT_GETPWNAM_RETRY", nullptr},
    {nullptr, nullptr},
};

namespace {
bool initialised = false;

// Every slot whose name is set in the environment (even empty) takes a copy of that value.
int applyEnvOverrides(confParam *table) {
    for (confParam *p = table; p->name; p++) {
        const char *env = getenv(p->name);
        if (!env) continue;
        char *copy = strdup(env);
        if (!copy) {
            qmerrno = QME_NO_MEM;
            return -1;
        }
        free(p->value);
        p->value = copy;
    }
    return 0;
}
}  // namespace

// Until the configuration files are read, the environment alone sets the parameters.
int initenv_(confParam *appTable, const char *) {
    if (!initialised) {
        if (applyEnvOverrides(genParams_) < 0) return -1;
        initialised = true;
    }
    if (appTable && applyEnvOverrides(appTable) < 0) return -1;
    return 0;
}
