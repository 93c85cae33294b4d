/*
 * Start-up checks that log what they find through zor_syslog and tell the caller yes or no. They
 * cover where the environment directory comes from, whether a path exists, port ranges and free
 * disk space. confCheckLog prints only while zkdProcess.checkConfiguration is set, so its lines
 * appear only under the configuration check.
 */
#include "zorkd/frame/checks.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "shared/misc/zor_log.h"
#include "zorkd/frame/zkd.h"

const char *getEnvDir(const char *name, const char *value) {
    const char *dir = value;
    const char *from = "command-line";
    // Each later source is tried only while dir is still null, and `from` records which one
    // supplied the value for the log line.
    if (!dir && (dir = getenv("TAV_ENVDIR"))) from = "TAV_ENVDIR";
    if (!dir && (dir = getenv("TAV_CONFDIR"))) from = "TAV_CONFDIR";
    // The comma operator sets both the default directory and its source in one statement.
    if (!dir) dir = "/etc", from = "default";
    zor_syslog(LOG_INFO, "%s: TAV env directory: %s (%s)", name, dir, from);
    return dir;
}

int checkPath(const char *name, const char *path, int isDir, int complain) {
    struct stat st;
    // A missing path is logged only when `complain` is set, while any other stat failure is always
    // logged; both return 0.
    if (stat(path, &st) < 0) {
        if (errno != ENOENT) {
            zor_syslog(LOG_ERR, "%s: Error accessing path %s <%m>", name, path);
        } else if (complain) {
            zor_syslog(LOG_ERR, "%s: Error: %s %s does not exist", name,
                       isDir ? "directory" : "file", path);
        }
        return 0;
    }
    // A path that exists passes whatever its type unless `isDir` asks for a directory.
    if (isDir && !S_ISDIR(st.st_mode)) {
        zor_syslog(LOG_ERR, "%s: Error: Path %s is not a directory", name, path);
        return 0;
    }
    return 1;
}

int validPort(const char *name, int port, const char *key) {
    // Example: 0 and 70000 are rejected, 1 and 65535 pass.
    if (port >= 1 && port <= 65535) return 1;
    zor_syslog(LOG_ERR,
               "%s: invalid port number <%d> specified for %s. Fatal error. Change the %s setting "
               "in the tav.conf file. The port must be between 1 and 65535.",
               name, port, key, key);
    return 0;
}

int checkFreeDiskSpace(const char *path, int megabytes) {
    static const char fname[] = "checkFreeDiskSpace";
    struct statvfs fs;
    // When the space cannot be read, 1 is returned so start-up is not blocked by an unknown
    // answer.
    if (statvfs(path, &fs) < 0) {
        zor_syslog(LOG_ERR, "%s: Unable to get free space for file system %s (%m)", fname, path);
        return 1;
    }
    // Blocks available to unprivileged users times the block size gives the free bytes, computed
    // in 64 bits.
    unsigned long long avail = static_cast<unsigned long long>(fs.f_bsize) * fs.f_bavail;
    // Megabytes are shifted to bytes, e.g. 100 becomes 104857600; the widening cast comes first so
    // the shift cannot overflow an int.
    if (avail < static_cast<unsigned long long>(megabytes) << 20) {
        zor_syslog(LOG_WARNING,
                   "%s: WARNING: File system %s has less than %luMB of free disk space", fname,
                   path, static_cast<unsigned long>(megabytes));
        return 0;
    }
    return 1;
}

void reportNoMemory(const char *name, const char *what) {
    zor_syslog(LOG_ERR, "%s: Error: Out of memory: %s (%m)", name, what);
}

void checkSettingMsg(const char *name, const char *key) {
    zor_syslog(LOG_ERR, "%s: Check %s setting in tav.conf", name, key);
}

void confCheckLog(const char *fmt, ...) {
    if (!zkdProcess.checkConfiguration) return;
    va_list ap;
    va_start(ap, fmt);
    // The va_list is handed to the v-variant so the caller's arguments reach the formatter
    // unchanged.
    zor_vsyslog(LOG_INFO, fmt, ap);
    va_end(ap);
}
