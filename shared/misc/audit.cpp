/*
 * Appends one text line per administrative action to a file whose path audit_init builds.
 * audit_init must succeed first: it fills the file-scope state (path, on flags, inherit setting)
 * that audit_log_dump reads. Each record opens the file afresh, through CreatesecureFile or, when
 * that yields nothing, an O_CREAT open. It then writes, flushes and closes, so no stream is held
 * between calls. Numeric type, object and action codes are turned into text through the tables,
 * and caller-supplied strings are escaped before they reach the line.
 */
#include "shared/misc/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "base/core/escape.h"
#include "shared/rt/clock.h"
#include "shared/misc/zor_log.h"

// Indexed by the AUDIT_TYPE_* values; kTypes follows its length.
const char *const audit_type_str[] = {"CONFIG", "CONTROL", "SECURITY", "CONTROL"};

// Indexed by the AUDIT_OBJ_* values; kKinds follows its length.
const char *const audit_obj_str[] = {"HOST", "USER", "CONSUMER", "CPUPLAN", "SERVICE", "ROLE"};

// The size is fixed by AUDIT_NACTIONS, so an extra entry fails to compile and an index of 51 or
// more prints as a number.
const char *const audit_action_str[AUDIT_NACTIONS] = {
    /*  0 */ "opened",
    /*  1 */ "open_failed",
    /*  2 */ "closed",
    /*  3 */ "close_failed",
    /*  4 */ "created",
    /*  5 */ "create_failed",
    /*  6 */ "modified",
    /*  7 */ "modify_failed",
    /*  8 */ "deleted",
    /*  9 */ "delete_failed",
    /* 10 */ "assigned",
    /* 11 */ "assign_failed",
    /* 12 */ "un-assigned",
    /* 13 */ "un-assign_failed",
    /* 14 */ "logon",
    /* 15 */ "logoff",
    /* 16 */ "logon_fail",
    /* 17 */ "added",
    /* 18 */ "add_failed",
    /* 19 */ "modified",
    /* 20 */ "modify_failed",
    /* 21 */ "deleted",
    /* 22 */ "delete_failed",
    /* 23 */ "modified",
    /* 24 */ "modify_failed",
    /* 25 */ "started",
    /* 26 */ "start_failed",
    /* 27 */ "stopped",
    /* 28 */ "stop_failed",
    /* 29 */ "activated",
    /* 30 */ "activate_failed",
    /* 31 */ "closed and reclaimed",
    /* 32 */ "close and reclaim failed",
    /* 33 */ "configured",
    /* 34 */ "configure_failed",
    /* 35 */ "created",
    /* 36 */ "create_failed",
    /* 37 */ "modified",
    /* 38 */ "modify_failed",
    /* 39 */ "deleted",
    /* 40 */ "delete_failed",
    /* 41 */ "assigned",
    /* 42 */ "assign_failed",
    /* 43 */ "un-assigned",
    /* 44 */ "un-assign_failed",
    /* 45 */ "removed",
    /* 46 */ "remove_failed",
    /* 47 */ "freezed",
    /* 48 */ "freeze_failed",
    /* 49 */ "un-freezed",
    /* 50 */ "un-freeze_failed",
};

namespace {

// Built by audit_init; stays empty until the first successful call.
std::string auditpath;
// audit_log_dump writes only while both flags are true. audit_init clears them first, so a failed
// re-initialisation turns logging off.
bool auditOn = false;
bool auditInitialised = false;
// Keeps a run of failing flushes to a single syslog message; the next successful flush clears it.
int flusherror = 0;
// Stored for CreatesecureFile, which ignores it.
int inheritperm = 0;

// Taking the counts from the tables keeps tableText's bounds right when a table changes.
constexpr int kTypes = sizeof audit_type_str / sizeof audit_type_str[0];
constexpr int kKinds = sizeof audit_obj_str / sizeof audit_obj_str[0];

// Opens the audit file for appending and reading without following a link at
// its name; the file must be a regular file with a single link, and ours: one
// that another user made is refused, not adopted. With `create`, a missing
// file is made with mode 0600.
int openAuditFile(const char *path, bool create) {
    // O_APPEND puts every record at the end even if the file grew meanwhile. O_NONBLOCK keeps the
    // open from stalling on a FIFO before fstat gets to refuse it.
    int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open(path, create ? flags | O_CREAT : flags, 0600);
    if (fd < 0) return -1;
    struct stat st;
    // A link count other than 1 refuses a hard link to some other file, and the owner check
    // refuses a file planted by another user.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
        close(fd);
        // errno is set after close so that CreatesecureFile's ENOENT test sees a refusal as an
        // error, not as a missing file.
        errno = EPERM;
        return -1;
    }
    return fd;
}

// On an fdopen failure the descriptor is closed here, so callers never have to close it
// themselves.
FILE *streamOf(int fd) {
    FILE *fp = fd >= 0 ? fdopen(fd, "a+") : nullptr;
    if (!fp && fd >= 0) close(fd);
    return fp;
}

// A field of the record as it may go on its line: what the caller passed may
// come from a peer, so its control characters are escaped.
std::string fieldText(const char *text, const char *absent) {
    if (!text) return absent;
    // The buffer leaves room for four output bytes per input byte plus the terminator. The resize
    // then trims it to the escaped text's real length.
    std::string out(strlen(text) * 4 + 1, '\0');
    escapeControls_(text, out.data(), out.size());
    out.resize(strlen(out.c_str()));
    return out;
}

// The text of a table index; an index outside the table prints as its number.
const char *tableText(const char *const *table, int size, int index, char *number) {
    // number must hold 16 bytes. For example, index 7 into the six-entry object table prints "7".
    if (index >= 0 && index < size) return table[index];
    snprintf(number, 16, "%d", index);
    return number;
}

}  // namespace

FILE *CreatesecureFile(const char *path, int inherit) {
    (void)inherit;  // owner-only whatever the inheritance setting says
    // A null path is treated like a file that cannot be opened.
    int fd = path ? openAuditFile(path, false) : -1;
    if (fd < 0) {
        // ENOENT stays silent, because audit_log_dump then creates the file itself.
        if (errno != ENOENT) zor_syslog(LOG_ERR, "%s:chmod error, %s", "CreatesecureFile", path);
        return nullptr;
    }
    // Forces mode 0600 on a file that may already exist with looser bits.
    if (fchmod(fd, 0600) != 0) {
        zor_syslog(LOG_ERR, "%s:chmod error, %s", "CreatesecureFile", path);
        close(fd);
        return nullptr;
    }
    return streamOf(fd);
}

int audit_init(const char *name, const char *directory, int inherit) {
    auditOn = false;
    auditInitialised = false;
    // With no usable directory the log stays off; nothing falls back to another directory here.
    if (!directory || !*directory) {
        zor_syslog(LOG_WARNING,
                   "%s: An audit log directory has not been specified or is invalid. Logging to "
                   "the default directory $TAV_CONFDIR\\audits instead ",
                   "audit_init");
        return -1;
    }
    struct stat st;
    if (stat(directory, &st) != 0) {
        if (errno != ENOENT) {
            zor_syslog(LOG_ERR, "%s: stat directory %s fail", "audit_init", directory);
            return -1;
        }
        // Only a missing path is created, with mode 0744; any other stat failure leaves the log
        // off.
        if (mkdir(directory, 0744) != 0) {
            zor_syslog(LOG_ERR, "%s: create directory %s fail", "audit_init", directory);
            return -1;
        }
    }
    // For example, name "adm" in "/var/audit" gives "/var/audit/adm.log", and a null name gives
    // "/var/audit/tav.audit.log".
    auditpath = std::string(directory) + "/" + (name ? name : "tav.audit") + ".log";
    auditOn = true;
    auditInitialised = true;
    flusherror = 0;
    inheritperm = inherit;
    return 0;
}

void audit_log_dump(int type, const char *user, int objkind, const char *objname, int action,
                    const char *comment) {
    if (!auditOn || !auditInitialised) return;

    char stamp[128];
    time_t now = zor_time();
    struct tm tm;
    // If the time cannot be converted or formatted, the line starts with an empty stamp. The
    // milliseconds always print as ".000".
    if (!localtime_r(&now, &tm) ||
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S.000 %Z", &tm) == 0) {
        stamp[0] = '\0';
    }

    const char *path = auditpath.c_str();
    FILE *fp = CreatesecureFile(path, inheritperm);
    if (!fp) {
        // A file that openAuditFile refused earlier is refused again here, since O_CREAT without
        // O_EXCL opens it and the same checks apply.
        int fd = openAuditFile(path, true);
        if (fd >= 0) fchmod(fd, 0600);  // owner-only whatever the creator's mask
        fp = streamOf(fd);
    }
    if (!fp) {
        zor_syslog(LOG_ERR, "%s: open file %s error", "audit_log_dump", path);
        return;
    }

    // Each field gets its own number buffer, so two out-of-range codes in one record do not
    // overwrite each other.
    char typeNumber[16], kindNumber[16], actionNumber[16];
    // The fieldText temporaries live until the end of the full expression, so their c_str pointers
    // stay valid through fprintf. A null user or object name prints "-", and a null comment leaves
    // the line ending in a space.
    fprintf(fp, "%s %s %s %s %s %s %s\n", stamp,
            tableText(audit_type_str, kTypes, type, typeNumber), fieldText(user, "-").c_str(),
            tableText(audit_obj_str, kKinds, objkind, kindNumber), fieldText(objname, "-").c_str(),
            tableText(audit_action_str, AUDIT_NACTIONS, action, actionNumber),
            fieldText(comment, "").c_str());
    // A successful flush re-arms the error message; only the first failure of a run is logged.
    if (fflush(fp) == 0) {
        flusherror = 0;
    } else if (!flusherror) {
        zor_syslog(LOG_ERR, "%s: flush file %s error, %s", "audit_log_dump", path, strerror(errno));
        flusherror = 1;
    }
    fclose(fp);
}
