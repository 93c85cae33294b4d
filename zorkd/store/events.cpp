/*
 * Writes, reads, retires and replays the per-kind event files. layoutOf maps each event type to
 * one of eight field layouts, and writeFields, readFields and freeEventRecord all switch on it, so
 * a type's fields are written, read and freed in the same order. writeEventRecord builds a whole
 * line in memory and hands it to appendCheckedRecord, and readEventRecord strips that check before
 * parsing. createEventFile writes the header and then an open mark. retireEventFile removes the
 * mark before moving or deleting the file, and replayEventFile uses the mark to tell a lost file
 * from a retired one and its scan to stop before damage.
 */
#include "zorkd/store/events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/zor_error.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/store/checkframe.h"
#include "zorkd/store/ownfile.h"
#include "zorkd/store/records.h"
#include "zorkd/store/statfile.h"

using recordio::Cursor;
using recordio::freeStrs;
using recordio::putStr;

// Indexed by type number; slot 0 is empty because valid types start at 1.
const char *const eventTypeNames[EVENT_LOG_NTYPES] = {
    "",
    "EVENT_LOG_CONTAINER_START",
    "EVENT_LOG_CONTAINER_ACCEPT",
    "EVENT_LOG_CONTAINER_RUN",
    "EVENT_LOG_CONTAINER_FINISH",
    "EVENT_LOG_CONTAINER_SUSPEND",
    "EVENT_LOG_CONTAINER_CLEAN",
    "EVENT_LOG_CONTAINER_ZOMBIE",
    "EVENT_LOG_CONTAINER_RESUME",
    "EVENT_LOG_CONTAINER_SIGNAL",
    "EVENT_LOG_CONTAINER_SIGACK",
    "EVENT_LOG_CONTAINER_SIGCLEAN",
    "EVENT_LOG_RXM_STATUS_UPDATE",
    "EVENT_LOG_RXM_STATUS_ACK",
    "EVENT_LOG_HOST_CONTROL",
    "EVENT_LOG_HOST_ACTIVATE",
    "EVENT_LOG_HOST_PRIORITY",
};

namespace {

// The fewest characters one string field takes in the remaining text; readStart uses it to bound
// numEnv before allocating: with 30 characters left, at most 10 entries are accepted.
constexpr long kMinStringText = 3;

// The field layouts; several types share one.
enum Layout { START, ID_INTS, RUN, ID_ONLY, ID_INT, RXM, HOST_OP, HOST_PRIORITY };

Layout layoutOf(int type) {
    switch (type) {
        case EVENT_LOG_CONTAINER_START:
            return START;
        case EVENT_LOG_CONTAINER_RUN:
            return RUN;
        case EVENT_LOG_CONTAINER_SUSPEND:
        case EVENT_LOG_CONTAINER_CLEAN:
        case EVENT_LOG_CONTAINER_ZOMBIE:
        case EVENT_LOG_CONTAINER_RESUME:
            return ID_ONLY;
        case EVENT_LOG_CONTAINER_SIGACK:
        case EVENT_LOG_RXM_STATUS_ACK:
            return ID_INT;
        case EVENT_LOG_RXM_STATUS_UPDATE:
            return RXM;
        case EVENT_LOG_HOST_CONTROL:
        case EVENT_LOG_HOST_ACTIVATE:
            return HOST_OP;
        case EVENT_LOG_HOST_PRIORITY:
            return HOST_PRIORITY;
        // Any other value lands here too; writeEventRecord and readEventRecord reject unknown
        // types with knownType before a layout is used.
        default:  // accept, finish, signal, sigclean
            return ID_INTS;
    }
}

// 1 to 16; 0 is the empty name slot, never a record type.
bool knownType(int type) {
    return type >= 1 && type < EVENT_LOG_NTYPES;
}

int putInt(lexer_t *lx, int v) {
    return recordio::putInt(lx, v);
}

int writeFields(lexer_t *lx, const EventRecord *ev) {
    int rc = 0;
    // Once a put fails, every later put is skipped, so the first error is what the caller gets.
    auto s = [&](const char *t) {
        if (rc == 0) rc = putStr(lx, t);
    };
    auto i = [&](int v) {
        if (rc == 0) rc = putInt(lx, v);
    };
    switch (layoutOf(ev->type)) {
        case START: {
            const EventContainerStart &e = ev->start;
            for (const char *t : {e.id, e.name, e.allocId, e.client, e.host, e.execUser, e.command,
                                  e.execCwd, e.jobcontroller})
                s(t);
            i(e.controlWaitPeriod);
            i(e.umask);
            // The count goes before the strings so the reader knows how many follow.
            i(e.numEnv);
            for (int k = 0; k < e.numEnv; k++) s(e.env[k]);
            i(e.options);
            break;
        }
        case ID_INTS:
            s(ev->ids.id);
            i(ev->ids.first);
            i(ev->ids.second);
            break;
        case ID_ONLY:
            s(ev->ids.id);
            break;
        case ID_INT:
            s(ev->ids.id);
            i(ev->ids.first);
            break;
        case RUN: {
            const EventContainerRun &e = ev->run;
            s(e.id);
            s(e.execCwd);
            s(e.execHome);
            for (int v : {e.execUid, e.execGid, e.pid, e.pgid}) i(v);
            break;
        }
        case RXM: {
            const EventRxmStatus &e = ev->rxm;
            s(e.text1);
            i(e.int1);
            i(e.int2);
            s(e.text2);
            s(e.text3);
            s(e.text4);
            for (int v : e.ints) i(v);
            // Fractions keep six decimals and amounts are written as whole numbers, so amounts
            // lose any fraction on a round trip.
            for (double d : e.fractions)
                if (rc == 0) rc = recordio::putReal(lx, "%1.6f", d);
            for (double d : e.amounts)
                if (rc == 0) rc = recordio::putReal(lx, "%1.0f", d);
            break;
        }
        case HOST_OP:
            s(ev->host.host);
            i(ev->host.op);
            s(ev->host.text);
            break;
        case HOST_PRIORITY:
            s(ev->host.host);
            s(ev->host.text);
            i(ev->host.priority);
            break;
    }
    return rc;
}

int readStart(Cursor &c, EventContainerStart &e) {
    static const char fname[] = "readEventRecord";
    for (char **p : {&e.id, &e.name, &e.allocId, &e.client, &e.host, &e.execUser, &e.command,
                     &e.execCwd, &e.jobcontroller})
        if (int rc = c.str(p)) return rc;
    // Older files stop after this field or after the environment; both are accepted with an info
    // log.
    if (int rc = c.num(&e.controlWaitPeriod)) return rc;
    int numEnv = 0;
    // A missing or unreadable umask or count is treated as an old file: umask becomes 0, numEnv
    // stays 0 and env stays null, and the read succeeds.
    if (c.atEnd() || c.num(&e.umask) != 0 || c.num(&numEnv) != 0) {
        zor_syslog(LOG_INFO, "%s: old event file, cannot recovery umask and env", fname);
        e.umask = 0;
        return 0;
    }
    // A count too large for the remaining text is rejected before calloc, so a corrupt number
    // cannot cause a huge allocation.
    if (numEnv < 0 || numEnv > c.left() / kMinStringText) return STORE_EBADFORMAT;
    if (numEnv > 0) {
        e.env = static_cast<char **>(calloc(static_cast<size_t>(numEnv), sizeof(char *)));
        if (!e.env) return STORE_ENOMEM;
    }
    for (int k = 0; k < numEnv; k++) {
        if (int rc = c.str(&e.env[k])) return rc;
        // numEnv grows only after each string is read, so on a partial failure freeEventRecord
        // frees just the strings that were read.
        e.numEnv = k + 1;
    }
    if (c.atEnd()) {
        zor_syslog(LOG_INFO, "%s: old event file, cannot recover container options", fname);
        return 0;
    }
    return c.num(&e.options);
}

// Reads fields in exactly the order writeFields wrote them for the same layout.
int readFields(Cursor &c, EventRecord *ev) {
    switch (layoutOf(ev->type)) {
        case START:
            return readStart(c, ev->start);
        case ID_INTS:
            if (int rc = c.str(&ev->ids.id)) return rc;
            if (int rc = c.num(&ev->ids.first)) return rc;
            return c.num(&ev->ids.second);
        case ID_ONLY:
            return c.str(&ev->ids.id);
        case ID_INT:
            if (int rc = c.str(&ev->ids.id)) return rc;
            return c.num(&ev->ids.first);
        case RUN: {
            EventContainerRun &e = ev->run;
            for (char **p : {&e.id, &e.execCwd, &e.execHome})
                if (int rc = c.str(p)) return rc;
            for (int *p : {&e.execUid, &e.execGid, &e.pid, &e.pgid})
                if (int rc = c.num(p)) return rc;
            return 0;
        }
        case RXM: {
            EventRxmStatus &e = ev->rxm;
            if (int rc = c.str(&e.text1)) return rc;
            if (int rc = c.num(&e.int1)) return rc;
            if (int rc = c.num(&e.int2)) return rc;
            for (char **p : {&e.text2, &e.text3, &e.text4})
                if (int rc = c.str(p)) return rc;
            for (int &v : e.ints)
                if (int rc = c.num(&v)) return rc;
            for (double &d : e.fractions)
                if (int rc = c.real(&d)) return rc;
            for (double &d : e.amounts)
                if (int rc = c.real(&d)) return rc;
            return 0;
        }
        case HOST_OP:
            if (int rc = c.str(&ev->host.host)) return rc;
            if (int rc = c.num(&ev->host.op)) return rc;
            return c.str(&ev->host.text);
        case HOST_PRIORITY:
            if (int rc = c.str(&ev->host.host)) return rc;
            if (int rc = c.str(&ev->host.text)) return rc;
            return c.num(&ev->host.priority);
    }
    // Reached only if a layout has no case above.
    return STORE_EUNKNOWNEVENT;
}

// The history name: "<dir>/<base>.<time>", or with ".<n>" after it when an
// earlier retirement of the same second already took that name.
int moveWithoutReplacing(const char *from, const std::string &target) {
    for (int n = 0;; n++) {
        std::string name = n == 0 ? target : target + "." + std::to_string(n);
        if (renameat2(AT_FDCWD, from, AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno == EEXIST) continue;
        if (errno != EINVAL) return -1;
        // A file system without the flag: look first (one thread writes here).
        struct stat st;
        if (lstat(name.c_str(), &st) == 0) continue;
        return rename(from, name.c_str());
    }
}

}  // namespace

// Names of types outside 0..16 are not looked up.
const char *eventTypeName(int type) {
    if (type < 0 || type >= EVENT_LOG_NTYPES) return "UNKNOWN EVENT";
    return eventTypeNames[type];
}

// SIGCHLD stays blocked while the file is opened, written and marked.
int createEventFile(const char *path, lexer_t **handle, const char *extra) {
    if (!path || !handle) return zor_errno = STORE_EBADARGS;
    SigchldBlock blocked;
    lexer_t *lx = openStoreLexer(path, O_RDWR | O_APPEND | O_CREAT, kStoreFileMode, "a+");
    if (!lx) return zor_errno;
    struct stat st;
    bool ok = fstat(lx->fd, &st) == 0;
    // Only an empty file gets the header, stamped with the current time and the extra text.
    if (ok && st.st_size == 0) {
        const std::string header = eventHeaderText(static_cast<int>(zor_time()), extra) + "\n";
        ok = fputs(header.c_str(), lx->file) != EOF;
    } else if (ok) {
        // A daemon killed in the middle of a line left it unfinished: the
        // next event starts a line of its own instead of running on.
        char last = '\n';
        // Reads the file's last byte; size is at least 1 here because the empty case was handled
        // above.
        if (pread(lx->fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
            ok = fputc('\n', lx->file) != EOF;
    }
    // The header or newline is flushed before the mark is made, so a mark never exists ahead of
    // them.
    ok = ok && fflush(lx->file) == 0;
    // Made after the header and before the first record: from then on a
    // missing event file was lost, not retired.
    if (ok) {
        const int mark = openStoreFile(eventOpenMark(path).c_str(), O_WRONLY | O_CREAT,
                                       kStoreFileMode);
        ok = mark >= 0;
        if (ok) close(mark);
    }
    if (!ok) {
        // errno is saved around lexer_close so the caller still sees the failing call's error.
        int saved = errno;
        lexer_close(lx);
        errno = saved;
        return zor_errno = STORE_ESYSTEM;
    }
    *handle = lx;
    return 0;
}

int writeEventRecord(lexer_t *lx, const EventRecord *ev, int sync) {
    if (!lx || !ev) return zor_errno = STORE_EBADARGS;
    if (!knownType(ev->type)) return zor_errno = STORE_EUNKNOWNEVENT;
    SigchldBlock blocked;
    // The line is made in memory first: its check covers it whole.
    char *text = nullptr;
    size_t size = 0;
    FILE *mem = open_memstream(&text, &size);
    if (!mem) return zor_errno = STORE_ENOMEM;
    // A copy of the handle whose output is the memory stream, so the put helpers write into memory
    // and not the file.
    lexer_t line = *lx;
    line.file = mem;
    int rc = fprintf(mem, "%d %d %d", ev->type, ev->version, static_cast<int>(ev->time)) < 0
                 ? STORE_ESYSTEM
                 : writeFields(&line, ev);
    // The token buffer may have grown while the line was made.
    lx->linebuf = line.linebuf;
    lx->linesize = line.linesize;
    const bool closed = fclose(mem) == 0;
    if (rc == 0 && !closed) rc = STORE_ESYSTEM;
    // The record stays empty on failure; text may be null when nothing was written.
    const std::string record = rc == 0 && text ? std::string(text, size) : std::string();
    free(text);
    if (rc != 0) return zor_errno = rc;
    if (appendCheckedRecord(lx, lx->name, record) != 0) return zor_errno = STORE_ESYSTEM;
    // The sync happens only when asked, and its result does not change the return value.
    if (sync) fsync(lx->fd);
    return 0;
}

int readEventRecord(lexer_t *lx, EventRecord *ev) {
    if (!lx || !ev) return zor_errno = STORE_EBADARGS;
    *ev = EventRecord{};
    Cursor c;
    int rc = c.next(lx);
    if (rc != 0) return zor_errno = rc;
    bool checked = false;
    // The record check is removed in place before the fields are parsed.
    if (!stripRecordCheck(c.pos(), &checked)) return zor_errno = STORE_EBADFORMAT;
    c.trim();
    int when = 0;
    // Time is read as an int and widened into time_t.
    if (c.num(&ev->type) != 0 || c.num(&ev->version) != 0 || c.num(&when) != 0)
        return zor_errno = STORE_EBADFORMAT;
    ev->time = when;
    if (!knownType(ev->type)) return zor_errno = STORE_EUNKNOWNEVENT;
    rc = readFields(c, ev);
    // Strings read before the failure are freed here, so the caller must not free them again.
    if (rc != 0) freeEventRecord(ev);
    return zor_errno = rc;
}

void freeEventRecord(EventRecord *ev) {
    if (!ev) return;
    switch (layoutOf(ev->type)) {
        case START: {
            EventContainerStart &e = ev->start;
            freeStrs({&e.id, &e.name, &e.allocId, &e.client, &e.host, &e.execUser, &e.command,
                      &e.execCwd, &e.jobcontroller});
            // Only numEnv entries are freed, matching how far readStart got.
            for (int k = 0; k < e.numEnv; k++) free(e.env[k]);
            free(e.env);
            e.env = nullptr;
            e.numEnv = 0;
            break;
        }
        case ID_INTS:
        case ID_ONLY:
        case ID_INT:
            freeStrs({&ev->ids.id});
            break;
        case RUN:
            freeStrs({&ev->run.id, &ev->run.execCwd, &ev->run.execHome});
            break;
        case RXM:
            freeStrs({&ev->rxm.text1, &ev->rxm.text2, &ev->rxm.text3, &ev->rxm.text4});
            break;
        case HOST_OP:
        case HOST_PRIORITY:
            freeStrs({&ev->host.host, &ev->host.text});
            break;
    }
}

// The history directory is made when missing; an EEXIST from a concurrent mkdir counts as success.
int mkhistevent(const char *histDir, const char *eventPath) {
    static const char fname[] = "mkhistevent";
    if (!histDir || !eventPath) return zor_errno = STORE_EBADARGS;
    SigchldBlock blocked;
    struct stat st;
    if (stat(histDir, &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            zor_syslog(LOG_ERR, "%s: %s exists, but it is not a directory", fname, histDir);
            return zor_errno = STORE_ENOTDIR;
        }
    } else if (mkdir(histDir, kStoreDirMode) != 0 && errno != EEXIST) {
        zor_syslog(LOG_ERR, "%s: failed to create event history directory %s", fname, histDir);
        return zor_errno = STORE_ESYSTEM;
    }
    const char *slash = strrchr(eventPath, '/');
    // The base name of the event file plus the current time: "/w/status/event" into "/w/hist" at
    // time 100 gives "/w/hist/event.100".
    std::string target = std::string(histDir) + "/" + (slash ? slash + 1 : eventPath) + "." +
                         std::to_string(static_cast<long long>(zor_time()));
    // A missing event file (ENOENT) counts as success, as there is nothing to move.
    if (moveWithoutReplacing(eventPath, target) != 0 && errno != ENOENT)
        return zor_errno = STORE_ESYSTEM;
    return 0;
}

// The handle is closed and cleared before the file is moved, so no later write goes to the retired
// file.
void retireEventFile(StatusKind &kind) {
    forgetEventFile(kind.eventFile);
    if (kind.eventFile) lexer_close(kind.eventFile);
    kind.eventFile = nullptr;
    if (!kind.eventPath) return;
    // The mark goes first: a crash before the event file goes leaves it
    // there (older than the status file), not missing with its mark.
    unlink(eventOpenMark(kind.eventPath).c_str());
    if (zkd && zkd->keepEventFile) {
        int rc = mkhistevent(kind.histPath, kind.eventPath);
        if (rc == 0) return;
        zor_syslog_errno(LOG_ERR, rc,
                         "%s: failed to switch current event %s to history directory %s",
                         "retireEventFile", kind.eventPath, kind.histPath);
    }
    // Reached when keeping is off or the move failed: the file is then removed.
    unlink(kind.eventPath);
}

// Checks the file first, then opens it, retires it unread when it is older than the status file,
// and otherwise applies each event up to the first damaged one. Malformed lines and failed applies
// are logged and skipped; only a read error, a lost file or damage before the end makes the result
// -1.
int replayEventFile(StatusKind &kind, time_t *statusTime, const EventReplay &r) {
    if (!kind.eventPath) return 0;
    // What its checks say, before a record is applied.
    const EventScan scan = scanEventFile(kind.eventPath);
    // Damage only in the header, with no lines and no good records, means nothing can be replayed:
    // the file is kept aside and -1 returned.
    if (!scan.missing && !scan.damage.empty() && scan.lines == 0 && scan.good == 0 &&
        scan.damage.find("header") != std::string::npos) {
        keepFileAside(r.fname, kind.eventPath, "(event file) " + scan.damage);
        unlink(eventOpenMark(kind.eventPath).c_str());  // the loss is told once
        return -1;
    }
    lexer_t *lx = nullptr;
    time_t created = 0;
    int rc = openeventfile(kind.eventPath, &lx, &created, nullptr);
    // A missing file is normal after retirement; only when its open mark still exists was it lost.
    if (rc == STORE_ESYSTEM && errno == ENOENT) {
        const std::string mark = eventOpenMark(kind.eventPath);
        if (access(mark.c_str(), F_OK) == 0) {
            zor_syslog(LOG_ERR,
                       "%s: event file %s is missing although it was not retired: the events "
                       "written since the last snapshot are lost",
                       r.fname, kind.eventPath);
            unlink(mark.c_str());  // the loss is told once
            return -1;
        }
        zor_syslog(LOG_DEBUG, r.missing, r.fname, kind.eventPath);
        return 0;
    }
    if (rc != 0) {
        zor_syslog_errno(LOG_ERR, rc, r.openFailed, r.fname, kind.eventPath);
        return -1;
    }
    // An event file older than the status file holds events already in the snapshot, so it is
    // retired without being read.
    if (created < *statusTime) {
        lexer_close(lx);
        bool keep = zkd && zkd->keepEventFile;
        zor_syslog(LOG_WARNING, keep ? r.staleKeep : r.staleRemove, r.fname, kind.eventPath,
                   static_cast<int>(created), kind.statusPath, static_cast<int>(*statusTime),
                   kind.histPath);
        unlink(eventOpenMark(kind.eventPath).c_str());
        // When keeping is on but the move fails, the file is removed anyway.
        if (!keep || mkhistevent(kind.histPath, kind.eventPath) != 0) unlink(kind.eventPath);
        return 0;
    }
    // Without a status file, the event file's creation time becomes the restored time.
    if (*statusTime == 0) *statusTime = created;
    int result = 0;
    const bool damaged = !scan.damage.empty();
    // read counts every line taken, skipped ones included, so it stays in step with the scan's
    // good count.
    for (long read = 0;; read++) {
        // The records after the first bad one are not taken: the file is kept aside.
        if (damaged && read >= scan.good) break;
        EventRecord ev;
        rc = readEventRecord(lx, &ev);
        if (rc == STORE_EEOF) break;
        // A malformed line or unknown type is skipped and replay goes on with the next line.
        if (rc == STORE_EBADFORMAT || rc == STORE_EUNKNOWNEVENT) {
            zor_syslog(LOG_WARNING, "%s: failed to read event at line %d of file %s, %s, ignore it",
                       r.fname, lx->line, kind.eventPath, zor_strerror(rc));
            continue;
        }
        if (rc != 0) {
            zor_syslog_errno(LOG_ERR, rc, "%s: failed to read event at line %d of file %s", r.fname,
                             lx->line, kind.eventPath);
            result = -1;
            break;
        }
        // A failed apply is logged and the event freed; the replay still continues.
        if (r.apply(&ev) != 0)
            zor_syslog(LOG_WARNING, "%s: failed to replay event %s at line %d of file %s", r.fname,
                       eventTypeName(ev.type), lx->line, kind.eventPath);
        freeEventRecord(&ev);
    }
    lexer_close(lx);
    // When only the last record is damaged, the file is cut back to the end of the good records
    // and kept in place, and the result stays 0.
    if (damaged && scan.lastOnly) {
        // A record cut by the crash that wrote it: nobody heard of it yet.
        zor_syslog(LOG_WARNING, "%s: the last record of event file %s was not finished, dropped",
                   r.fname, kind.eventPath);
        if (truncate(kind.eventPath, scan.goodBytes) != 0)
            zor_syslog(LOG_ERR, "%s: failed to drop the unfinished record of %s (%m)", r.fname,
                       kind.eventPath);
    } else if (damaged) {
        // Damage before the last record: the file is kept aside with a note of how many records
        // were replayed, its mark is removed so the loss is reported once, and the result is -1.
        keepFileAside(r.fname, kind.eventPath,
                      "(event file) " + scan.damage + "; the " + std::to_string(scan.good) +
                          " records before it were replayed");
        unlink(eventOpenMark(kind.eventPath).c_str());
        result = -1;
    }
    return result;
}
