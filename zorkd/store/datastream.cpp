/*
 * Streams allocation data through a shared library loaded at run time. streamInit loads
 * libtavstream.so, resolves its six entry points into streamLib and opens the stream, then creates
 * the table of allocation ids waiting to be written. addAllocToStream queues ids without
 * duplicates; allocation_datastream pops them, looks each one up through streamHooks and writes a
 * state record with writeDataStream. A non-null streamLib means the stream is live. closeStream,
 * called directly or after certain write errors, frees the table and unloads the library, after
 * which every write is a no-op returning 0.
 */
#include "zorkd/store/datastream.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "shared/rt/hash.h"
#include "shared/tree2/tree.h"
#include "zorkd/frame/checks.h"
#include "zorkd/frame/perf.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/store/encoders.h"
#include "zorkd/store/ownfile.h"

// Optional callbacks. Each is checked for null before use, with a fallback value when unset.
StreamHooks streamHooks;

namespace {

constexpr const char kVersion[] = "1.2";
constexpr int kMaxSizeMb = INT_MAX / 1048576;  // the largest size the 4-byte field holds

using OpenFn = int (*)(StreamOpenParams *params);
using CloseFn = int (*)(void *arg);
using VersionFn = const char *(*)();
using WriteFn = int (*)(StreamRecord *record);
using ErrorFn = const char *(*)();
using ErrnoFn = int (*)();

struct StreamLib {
    // A heap copy from strdup, used in log messages and freed by releaseLib.
    char *path;
    void *handle;
    OpenFn open;
    CloseFn close;
    VersionFn version;
    WriteFn write;
    ErrorFn error;
    ErrnoFn errnum;
};

// Non-null only between a fully successful streamInit and closeStream.
StreamLib *streamLib = nullptr;
hashtab_t *allocidTab = nullptr;

void releaseLib() {
    // Also called on a partly built entry. calloc zeroed it, so a null handle or path is skipped
    // or freed harmlessly.
    if (!streamLib) return;
    if (streamLib->handle) dlclose(streamLib->handle);
    free(streamLib->path);
    free(streamLib);
    streamLib = nullptr;
}

const char *errorText() {
    // Never returns null, so the result can go straight into a %s format.
    const char *t = streamLib && streamLib->error ? streamLib->error() : nullptr;
    return t ? t : "";
}

// The host list of an allocation: one entry per host account.
std::string hostListText(const Allocation *alloc) {
    std::string s;
    if (!alloc->hosts) return s;
    char entry[64];
    // Walks a circular list whose head is alloc->hosts itself, stopping when the walk returns to
    // the head.
    for (auto *a = reinterpret_cast<HostAcct *>(alloc->hosts->forw);
         a != reinterpret_cast<HostAcct *>(alloc->hosts); a = a->forw) {
        // Each host adds "free recalled transfer host group consumer " with a trailing space.
        // Unset names become empty fields.
        snprintf(entry, sizeof entry, "%d %d %d ", a->slots.numFree, a->slots.numRecalled,
                 a->slots.numTransfer);
        const char *group = streamHooks.acctGroupName ? streamHooks.acctGroupName(a) : nullptr;
        const char *consumer =
            a->policyNode && a->policyNode->path ? a->policyNode->path : "LOST_AND_FOUND";
        s += entry;
        const char *host = streamHooks.acctHostName ? streamHooks.acctHostName(a) : a->name;
        s += host ? host : "";
        s += ' ';
        s += group ? group : "";
        s += ' ';
        s += consumer;
        s += ' ';
    }
    return s;
}

}  // namespace

int streamTrace(const char *text) {
    zor_syslog(LOG_DEBUG, "%s: fname %s", "streamTrace", text ? text : "");
    return 0;
}

const char *streamdir() {
    static std::string dir;
    // The returned pointer is the static string's buffer. It stays valid until the next call
    // reassigns it.
    if (!zkd->workDir) return nullptr;
    dir = std::string(zkd->workDir) + "/data";
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return dir.c_str();
    // Only a missing directory is created. Any other stat failure gives up.
    if (errno != ENOENT) {
        zor_syslog(LOG_ERR, "%s: stat() failed %m", "streamdir");
        return nullptr;
    }
    if (mkdir(dir.c_str(), kStoreDirMode) < 0) {
        zor_syslog(LOG_ERR, "%s: cannot create stream directory %s (%m)", "streamdir", dir.c_str());
        return nullptr;
    }
    return dir.c_str();
}

int streamInit() {
    static const char fname[] = "streamInit";
    // Streaming switched off is success, not an error.
    if (!zkd->dataEnable) return 0;
    zor_syslog(LOG_INFO, "%s: streaming of tav data is enabled", fname);
    const char *dir = streamdir();
    // Without the directory the stream can still run when an explicit data file is configured.
    if (!dir && !zkd->dataFile) {
        zor_syslog(LOG_ERR, "%s: failed creating stream directory", fname);
        return -1;
    }
    std::string path = std::string(zkd->libDir ? zkd->libDir : ".") + "/libtavstream.so";
    // RTLD_NOW resolves all of the library's symbols at load time, so a broken library fails here
    // rather than on first use.
    void *handle = dlopen(path.c_str(), RTLD_NOW);
    if (!handle) {
        const char *why = dlerror();
        zor_syslog(LOG_WARNING, "%s: dlopen(%s) failed %s", fname, path.c_str(), why ? why : "");
        return -1;
    }
    streamLib = static_cast<StreamLib *>(calloc(1, sizeof(StreamLib)));
    if (!streamLib) {
        dlclose(handle);
        char what[64];
        snprintf(what, sizeof what, "calloc() failed allocating %d bytes",
                 static_cast<int>(sizeof(StreamLib)));
        reportNoMemory(fname, what);
        return -1;
    }
    streamLib->handle = handle;
    streamLib->path = strdup(path.c_str());
    if (!streamLib->path) {
        reportNoMemory(fname, "strdup() failed");
        releaseLib();
        return -1;
    }
    struct Symbol {
        const char *name;
        void **slot;
        const char *missing;
    };
    const Symbol symbols[] = {
        {"tav_openstream", reinterpret_cast<void **>(&streamLib->open),
         "%s: symbol tav_openstream not found in %s, stream disabled"},
        {"tav_closestream", reinterpret_cast<void **>(&streamLib->close),
         "%s: symbol tav_closestream not found in %s, stream disabled"},
        {"tav_writestream", reinterpret_cast<void **>(&streamLib->write),
         "%s: symbol tav_writestream not found in %s, stream disabled"},
        {"tav_streamversion", reinterpret_cast<void **>(&streamLib->version),
         "%s: symbol tav_streamversion not found in %s, stream disabled"},
        {"tav_streamerror", reinterpret_cast<void **>(&streamLib->error),
         "%s: symbol tav_streamerror not found in %s, stream disabled"},
        {"tav_streamerrno", reinterpret_cast<void **>(&streamLib->errnum),
         "%s: symbol tav_streamerrno not found in %s, stream disabled"},
    };
    for (const Symbol &s : symbols) {
        *s.slot = dlsym(handle, s.name);
        // A single missing entry point unloads the library and disables streaming.
        if (!*s.slot) {
            zor_syslog(LOG_ERR, s.missing, fname, streamLib->path);
            releaseLib();
            return -1;
        }
    }
    StreamOpenParams params{};
    params.file = zkd->dataFile;
    int mb = zkd->dataMaxSize;
    // Example: a size of 0 becomes 10 MB, 10485760 bytes. Anything above kMaxSizeMb is clamped to
    // INT_MAX bytes.
    if (mb <= 0) mb = 10;
    if (mb > kMaxSizeMb) {
        zor_syslog(LOG_WARNING, "%s: TAV_DATA_MAXSIZE %d MB is too large; using %d bytes", fname,
                   mb, INT_MAX);
        params.maxSize = INT_MAX;
    } else {
        params.maxSize = mb * 1048576;
    }
    // Library tracing follows whether the daemon's log mask contains "LOG_DEBUG".
    params.trace = zkd->logMask && strstr(zkd->logMask, "LOG_DEBUG") ? 1 : 0;
    params.traceFn = params.trace ? streamTrace : nullptr;
    params.version = kVersion;
    zor_syslog(LOG_DEBUG, "%s: %s %d", fname, params.file ? params.file : "", params.maxSize);
    if (streamLib->open(&params) < 0) {
        zor_syslog(LOG_ERR, "%s: failed in tav_openstream() (%s)", fname, errorText());
        releaseLib();
        return -1;
    }
    allocidTab = hashmake(111);
    if (!allocidTab) {
        reportNoMemory(fname, "hashmake() failed");
        // The stream was opened above, so it is closed before unloading to undo the whole
        // start-up.
        streamLib->close(nullptr);
        releaseLib();
        return -1;
    }
    return 0;
}

int writeDataStream(int type, Allocation *alloc) {
    static const char fname[] = "writeDataStream";
    // Without a live stream nothing is written and the caller sees success.
    if (!streamLib) return 0;
    StreamRecord rec{};
    // Declared outside the switch so the c_str() pointers stored in rec stay valid through the
    // write call below.
    std::string hosts, blocked, consumers;
    switch (type) {
        case DS_ALLOC_CREATED:
        case DS_ALLOC_STATE: {
            if (!alloc) return -1;
            rec.allocId = alloc->id;
            rec.name = alloc->name;
            rec.client = alloc->client ? alloc->client->name : nullptr;
            rec.consumer = alloc->consumer;
            const char *group = alloc->group && streamHooks.groupName
                                    ? streamHooks.groupName(alloc->group)
                                    : nullptr;
            rec.group = group ? group : "";
            rec.resreq = alloc->resreq;
            rec.min = alloc->min;
            rec.max = alloc->max;
            rec.flags = alloc->flags;
            rec.tile = alloc->tile;
            if (alloc->hosts && alloc->hosts->num > 0) hosts = hostListText(alloc);
            const char *b = alloc->blocked ? encodeBlocklistHosts_(alloc->blocked, 0) : "";
            const char *c = alloc->acctRecs ? encodeConsumerList(alloc->acctRecs, 0) : "";
            // The encoders' results are checked before either is copied. A null result fails the
            // whole record.
            if (!b || !c) {
                zor_syslog(LOG_ERR, "%s: failed to fill allocation record", fname);
                return -1;
            }
            blocked = b;
            consumers = c;
            // Empty lists leave the record field null, as zero-initialised by rec{}.
            if (!hosts.empty()) rec.hostList = hosts.c_str();
            if (!blocked.empty()) rec.blockList = blocked.c_str();
            if (!consumers.empty()) rec.consumerList = consumers.c_str();
            break;
        }
        case DS_ALLOC_FREED:
            // A freed allocation's record carries only its id.
            if (!alloc) return -1;
            rec.allocId = alloc->id;
            break;
        default:
            zor_syslog(LOG_ERR, "%s: bad data stream event type %d", fname, type);
            return -1;
    }
    rec.type = type;
    rec.time = static_cast<int64_t>(zor_time());
    // rec was zeroed and at most size-1 bytes are copied, so version stays terminated.
    strncpy(rec.version, kVersion, sizeof rec.version - 1);
    bool perf = zkd->perfLogInterval > 0;
    if (perf) perfIoBegin();
    int rc = streamLib->write(&rec);
    if (perf) perfIoEnd();
    if (rc < 0) {
        zor_syslog(LOG_ERR, "%s: %s. Stream file is %s.", fname, errorText(),
                   zkd->dataFile ? zkd->dataFile : "");
        int e = streamLib->errnum();
        // These library error numbers are taken as fatal. The stream is closed and later writes
        // return 0.
        if (e == 3 || (e >= 12 && e <= 14)) {
            closeStream();
            zor_syslog(LOG_ERR, "%s: stream is disabled for above reason", fname);
        }
    }
    return rc;
}

void addAllocToStream(const char *allocId) {
    if (!streamLib || !allocidTab || !allocId) return;
    // An id already queued is not added again, so an allocation is written once per flush however
    // often it changed.
    if (hashlookup(allocidTab, allocId)) return;
    hashinstall(allocidTab, allocId, strdup(allocId));
}

void allocation_datastream() {
    zor_syslog(LOG_DEBUG, "%s: entering ...", "allocation_datastream");
    // A fatal write error closes the stream and releases the table: the
    // walk stops there.
    while (streamLib && allocidTab) {
        auto *id = static_cast<char *>(hashpop(allocidTab));
        if (!id) break;
        Allocation *alloc = streamHooks.findAlloc ? streamHooks.findAlloc(id) : nullptr;
        // The id is only needed for the lookup. An allocation no longer found is skipped.
        free(id);
        if (alloc) writeDataStream(DS_ALLOC_STATE, alloc);
    }
}

void closeStream() {
    if (!streamLib) return;
    // Queued ids are freed with the table and are not written.
    if (allocidTab) hashfree(allocidTab, free);
    allocidTab = nullptr;
    // Closed before releaseLib unloads the code the close function lives in.
    streamLib->close(nullptr);
    releaseLib();
}
