/*
 * Maps cluster user names to operating-system accounts through a table of five entry pointers,
 * which is bound on the first id call. initIdLib either takes the plug-in libtavid.so from
 * QMT_SERVERDIR, once its file passes the checks and the replaceable loader yields a handle, or
 * falls back to the built-in def* entries. The call* wrappers bind the table once, then turn an
 * entry's nonzero code into -1 with qmerrno. The passwd lookups map a cluster name to an OS name
 * through callGetOSUserName_ and then ask getpwnam. getpwqmtuserEnh keeps its answers in
 * userCache, which initUserTable can rebuild from the whole passwd database.
 */
#include "base/auth/identity.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <thread>

#include "base/core/clock.h"
#include "base/core/mbstring.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"

// getpwqmtuserEnh counts here and then calls getpwqmtuser_ on a miss, which counts again, so a
// cache miss adds 2 and a hit adds 1.
uint32_t nPERF_Getpwqmtuser = 0;

namespace {

// Bits tested against logclass: LC_EXEC gates the retry messages, LC_TRACE the loader and cache
// tracing, and either one gates the lstat failure message.
constexpr int LC_EXEC = 0x2;
constexpr int LC_TRACE = 0x4;
constexpr int LOG_DEBUG1 = 8;
constexpr int LOG_DEBUG3 = 10;

// Room for an OS user name, with its NUL.
constexpr int kOsNameSize = 40;
// Lifetimes in seconds, compared with differences of clockNow_(): a found account is reused for a
// day, a missing one for a minute.
constexpr int kPositiveTtl = 86400;
constexpr int kNegativeTtl = 60;
constexpr int kCacheBuckets = 10000;

// The one table behind every call* wrapper. Being zero-initialised, initialised and failed start
// at 0, so the first call binds it.
idEntries idTable{};
// Read by defGetQMTUser; setExecuteDomainMode keeps it at 0 or 1.
int executeDomainMode = 0;

// Replaced at most once, on the first my_getpwnamRetry call, which also clears retryToRead so the
// parameter is not read again.
int retryCount = 3;
bool retryToRead = true;

// Created by makeUserCache from either getpwqmtuserEnh or initUserTable; userCacheMade tells
// initUserTable to free the old table before rebuilding.
hTab userCache{};
bool userCacheMade = false;

// Shared empty text for the unused fields of cached passwd copies; it is never freed, because
// freeUserCacheEntry frees only pw_name and the struct.
const char kEmpty[] = "";

// The starting loader: open gives handle 0, which bindIdLibrary treats as "nothing loaded" and
// binds the defaults. Without setIdLibLoader_ the plug-in entries are therefore never used, even
// when its file passes the checks.
int loadNothing(const char *) {
    return 0;
}
void *noSymbol(int, const char *) {
    return nullptr;
}
void closeNothing(int) {}

idLibLoader loader{loadNothing, noSymbol, closeNothing};

// A decimal integer from -2147483646 to 2147483647, leading blanks allowed, nothing after it.
bool isIntText(const char *text) {
    if (!text || !*text) return false;
    char *end = nullptr;
    errno = 0;
    // The end pointer rejects text with no digits (end == text) and text with anything after the
    // number: "12x" stops at 'x', and "5 " fails on its trailing blank.
    long long v = strtoll(text, &end, 10);
    if (end == text || *end || errno == ERANGE) return false;
    return v >= -2147483646LL && v <= INT_MAX;
}

// The value of the configuration parameter at index in genParams_, null when it is unset; callers
// take null to mean "not configured".
const char *param(int index) {
    return genParams_[index].value;
}

// Copies text whole into buf, or empties it and gives 3 when it does not fit with its NUL.
int copyName(const char *text, char *buf, int len) {
    size_t n = strlen(text);
    // n + 1 counts the NUL: with len 8 a 7-character name fits exactly, while an 8-character one
    // fails and leaves buf empty, so no cut-off name is ever returned.
    if (n + 1 > static_cast<size_t>(len)) {
        buf[0] = '\0';
        return QME_BAD_ARGS;
    }
    memcpy(buf, text, n + 1);
    return 0;
}

// Used when QMT_SERVERDIR is unset or the loader yields no handle.
void setIdDefaults_(idEntries *t) {
    t->getQMTUser_ = defGetQMTUserOfCaller;
    t->getQMTUserByName_ = defGetQMTUserByName;
    t->getQMTUserByUid_ = defGetQMTUser;
    t->getOSUserName_ = defGetOSUserName;
    t->getOSUid_ = defGetOSUid;
}

// Runs initIdLib once; -1 with qmerrno 83 once it has failed.
int idLibReady_() {
    // initIdLib sets initialised before anything else, so a failed binding is never retried:
    // failed stays set and every later call returns -1.
    if (!idTable.initialised) initIdLib(&idTable);
    if (idTable.failed) {
        qmerrno = QME_INTERNAL;
        return -1;
    }
    return 0;
}

// Adapts an entry's code to the wrapper convention: 0 stays 0, and any other code goes to qmerrno
// with -1 returned.
int entryResult(int code) {
    if (code == 0) return 0;
    qmerrno = code;
    return -1;
}

// Checks the plug-in file without following a link: true when it may be loaded or is absent.
bool libraryFileSafe(const char *fn, const char *path) {
    struct stat st;
    // A failed lstat, such as a missing file, lets the caller go on to the loader; only a file
    // that exists is held to the link, owner and mode rules.
    if (lstat(path, &st) < 0) {
        if (logclass & (LC_EXEC | LC_TRACE)) qm_log(LOG_DEBUG, "%s: %s() failed, %m.", fn, "stat");
        return true;
    }
    // lstat describes the link itself rather than its target, so a symbolic link is refused before
    // anything follows it.
    if (S_ISLNK(st.st_mode)) {
        qm_log(LOG_WARNING, "%s: Library %s must not be a symbolic link", fn, path);
        return false;
    }
    if (st.st_uid != 0) {
        qm_log(LOG_WARNING, "%s: Library %s must be owned by root", fn, path);
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        qm_log(LOG_WARNING, "%s: Library %s must not be writable by group or other", fn, path);
        return false;
    }
    return true;
}

// Checks, loads and binds dir/libName: 0 with the plug-in's entries or the defaults, -1 when
// the file or the plug-in is unfit.
int bindIdLibrary(const char *fn, idEntries *table, const char *dir, const char *libName) {
    // Room for dir, the '/', libName and the NUL: an 8-character dir with the 11-character name
    // gives 21 bytes.
    size_t size = strlen(dir) + strlen(libName) + 2;
    // The deleter frees the path on every return below.
    std::unique_ptr<char, decltype(&free)> path(static_cast<char *>(malloc(size)), free);
    if (!path) {
        qm_log(LOG_ERR, "%s: %s() failed, %m.", fn, "malloc");
        return -1;
    }
    snprintf(path.get(), size, "%s/%s", dir, libName);
    if (!libraryFileSafe(fn, path.get())) return -1;

    if (logclass & LC_TRACE) qm_log(LOG_DEBUG, "%s: Loading library from path %s", fn, path.get());
    // A zero handle is not an error: the defaults are bound and 0 returned, unlike a missing
    // symbol, which fails the table.
    table->handle = idLibOpen_(path.get());
    if (!table->handle) {
        // "%m" gives the system error text, as "%k" would, and passes the format check.
        if (logclass & LC_TRACE)
            qm_log(LOG_DEBUG, "%s: No id library loaded (%m), using defaults", fn);
        setIdDefaults_(table);
        return 0;
    }
    // found[i] is cast below in this same order, so the names and the assignments must stay
    // aligned. Any missing symbol closes the handle and fails the whole binding, so the table
    // never mixes plug-in and default entries.
    static const char *const symbols[] = {"getQMTUser_", "getQMTUserByName_", "getQMTUserByUid_",
                                          "getOSUserName_", "getOSUid_"};
    void *found[5] = {};
    for (int i = 0; i < 5; i++) {
        found[i] = idLibSym_(table->handle, symbols[i]);
        if (!found[i]) {
            qm_log(LOG_ERR, "%s: Error loading symbol %s from library %s: %m", fn, symbols[i],
                   path.get());
            idLibClose_(table->handle);
            table->handle = 0;
            return -1;
        }
    }
    table->getQMTUser_ = reinterpret_cast<getQMTUser_t>(found[0]);
    table->getQMTUserByName_ = reinterpret_cast<getQMTUserByName_t>(found[1]);
    table->getQMTUserByUid_ = reinterpret_cast<getQMTUserByUid_t>(found[2]);
    table->getOSUserName_ = reinterpret_cast<getOSUserName_t>(found[3]);
    table->getOSUid_ = reinterpret_cast<getOSUid_t>(found[4]);
    return 0;
}

// Gives freeUserCacheEntry the void * signature h_freeTab_ expects.
void freeCacheValue(void *value) {
    freeUserCacheEntry(static_cast<userCacheEntry *>(value));
}

// Creates the table with kCacheBuckets buckets and marks it made.
void makeUserCache(const char *fn) {
    if (logclass & LC_TRACE) qm_log(LOG_DEBUG3, "%s: initFlag, h_initTab", fn);
    h_initTab(&userCache, kCacheBuckets);
    userCacheMade = true;
}

// A zeroed entry, with pw null and stamp 0; a failure is logged and null returned.
userCacheEntry *newCacheEntry(const char *fn) {
    auto *entry = static_cast<userCacheEntry *>(calloc(1, sizeof(userCacheEntry)));
    if (!entry) qm_log(LOG_ERR, "%s: %s() failed, %m.", fn, "calloc");
    return entry;
}

}  // namespace

// ---- The id table -----------------------------------------------------------------------------

int initIdLib(idEntries *table) {
    static const char fn[] = "initIdLib";
    static const char libName[] = "libtavid.so";
    // Set before any return, so even a failed binding stops the wrappers from calling initIdLib
    // again.
    table->initialised = 1;

    const char *dir = param(QMT_SERVERDIR);
    // Without QMT_SERVERDIR there is nowhere to look for the plug-in, so the defaults are bound.
    if (!dir) {
        if (logclass & LC_TRACE) qm_log(LOG_DEBUG, "%s: No id library found, using defaults", fn);
        setIdDefaults_(table);
        return 0;
    }
    if (bindIdLibrary(fn, table, dir, libName) == 0) return 0;
    // On failure every entry is nulled and failed is set; the wrappers test failed before calling,
    // so they never call through these null pointers.
    table->failed = 1;
    table->getQMTUser_ = nullptr;
    table->getQMTUserByName_ = nullptr;
    table->getQMTUserByUid_ = nullptr;
    table->getOSUserName_ = nullptr;
    table->getOSUid_ = nullptr;
    return -1;
}

// Each wrapper binds the table if needed, fails with QME_INTERNAL once it has failed, and
// otherwise passes the entry's code through entryResult.
int callGetQMTUser_(char *buf, int len) {
    if (idLibReady_() < 0) return -1;
    return entryResult(idTable.getQMTUser_(buf, len));
}

int callGetQMTUserByName_(const char *osName, char *buf, int len) {
    if (idLibReady_() < 0) return -1;
    return entryResult(idTable.getQMTUserByName_(osName, buf, len));
}

int callGetQMTUserByUid_(uid_t uid, char *buf, int len) {
    if (idLibReady_() < 0) return -1;
    return entryResult(idTable.getQMTUserByUid_(uid, buf, len));
}

int callGetOSUserName_(const char *clusterName, char *buf, int len) {
    if (idLibReady_() < 0) return -1;
    return entryResult(idTable.getOSUserName_(clusterName, buf, len));
}

int callGetOSUid_(const char *clusterName, int *uid) {
    if (idLibReady_() < 0) return -1;
    return entryResult(idTable.getOSUid_(clusterName, uid));
}

// ---- Default entries --------------------------------------------------------------------------

int defGetQMTUserOfCaller(char *buf, int len) {
    // Uses the real uid, not the effective one.
    if (!buf || len <= 0) return QME_BAD_ARGS;
    // Each default entry empties buf first, so a failing return never leaves earlier text behind.
    buf[0] = '\0';
    return defGetQMTUser(getuid(), buf, len);
}

int defGetQMTUserByName(const char *osName, char *buf, int len) {
    if (!osName || !buf || len <= 0) return QME_BAD_ARGS;
    buf[0] = '\0';
    return copyName(osName, buf, len);
}

int defGetQMTUser(uid_t uid, char *buf, int len) {
    static const char fn[] = "defGetQMTUser";
    if (!buf || len <= 0) return QME_BAD_ARGS;
    buf[0] = '\0';
    struct passwd *pw = getpwuid(uid);
    if (!pw) return QME_BAD_USER;

    const char *domain = nullptr;
    // The prefix applies only with the mode on and QMT_EXECUTE_DOMAIN naming a domain listed in
    // QMT_USER_DOMAIN; otherwise the plain account name is given.
    if (executeDomainMode) {
        const char *env = getenv("QMT_EXECUTE_DOMAIN");
        if (env && isUserDomain(env)) domain = env;
    }
    if (domain) {
        size_t d = strlen(domain), n = strlen(pw->pw_name);
        // Counts the domain, the backslash, the name and the NUL: a 4-character domain with a
        // 5-character name needs 11 bytes, so with len 10 this returns QME_BAD_ARGS and buf stays
        // empty.
        if (d + 1 + n + 1 > static_cast<size_t>(len)) return QME_BAD_ARGS;
        // Copied by hand: the size is checked above, but an snprintf here draws a
        // false -Wformat-truncation from the optimised g++ build.
        memcpy(buf, domain, d);
        buf[d] = '\\';
        memcpy(buf + d + 1, pw->pw_name, n + 1);
    } else if (int rc = copyName(pw->pw_name, buf, len)) {
        return rc;
    }
    if (logclass & LC_TRACE) {
        qm_log(LOG_DEBUG, "%s QMT_EXECUTE_DOMAIN=%s", fn, domain ? domain : "not defined");
        qm_log(LOG_DEBUG, "%s (unix) qmtUserName is %s", fn, buf);
    }
    return 0;
}

int defGetOSUserName(const char *clusterName, char *buf, int len) {
    if (!clusterName || !buf || len <= 0) return QME_BAD_ARGS;
    buf[0] = '\0';
    const char *slash = mbschr(clusterName, '\\');
    if (!slash) return copyName(clusterName, buf, len);
    if (!param(QMT_USER_DOMAIN)) return QME_BAD_USER;
    return copyName(isDomainOfName(clusterName) ? slash + 1 : clusterName, buf, len);
}

int defGetOSUid(const char *clusterName, int *uid) {
    if (!clusterName || !uid) return QME_BAD_ARGS;
    *uid = -1;
    // When QMT_USER_DOMAIN is unset, stripDomainName_ keeps the whole name, backslash included,
    // for getpwnam.
    struct passwd *pw = getpwnam(stripDomainName_(clusterName));
    if (!pw) return QME_BAD_USER;
    *uid = static_cast<int>(pw->pw_uid);
    return 0;
}

int setExecuteDomainMode(int mode) {
    // The previous mode is always 0 or 1, so a QME_BAD_ARGS return can be told apart from it.
    if (mode != 0 && mode != 1) return QME_BAD_ARGS;
    int previous = executeDomainMode;
    executeDomainMode = mode;
    return previous;
}

// ---- Domains ----------------------------------------------------------------------------------

int isUserDomain(const char *domain) {
    const char *list = param(QMT_USER_DOMAIN);
    if (!domain || !list) return 0;
    // strtok_r writes into its string, so it works on a copy. The list "D1: d2\tD3" splits into
    // D1, d2 and D3, and strcasecmp lets "D2" match d2. A failed copy counts as no match.
    char *copy = strdup(list);
    if (!copy) {
        qm_log(LOG_ERR, "No enough memory.\n");
        return 0;
    }
    int found = 0;
    char *save = nullptr;
    for (char *piece = strtok_r(copy, ": \t", &save); piece && !found;
         piece = strtok_r(nullptr, ": \t", &save))
        found = strcasecmp(piece, domain) == 0;
    free(copy);
    return found;
}

int isDomainOfName(const char *name) {
    if (!name) return 0;
    char copy[80] = {};
    strncpy(copy, name, sizeof copy - 1);
    char *save = nullptr;
    const char *piece = strtok_r(copy, "\\", &save);
    return piece ? isUserDomain(piece) : 0;
}

const char *stripDomainName_(const char *name) {
    if (!name) return name;
    const char *slash = mbschr(name, '\\');
    // Both conditions must hold; otherwise the name comes back unchanged.
    if (slash && isDomainOfName(name)) return slash + 1;
    return name;
}

char *stripDomainName_(char *name) {
    // The result points into name, so handing it back as non-const is consistent with the caller's
    // own pointer.
    return const_cast<char *>(stripDomainName_(static_cast<const char *>(name)));
}

// ---- Passwd lookups ---------------------------------------------------------------------------

struct passwd *getpwqmtuserPlain_(const char *clusterName) {
    char osName[kOsNameSize];
    // Any mapping failure, including an OS name longer than kOsNameSize allows, ends as
    // QME_INTERNAL, replacing the entry's own code.
    if (callGetOSUserName_(clusterName, osName, sizeof osName) < 0) {
        qmerrno = QME_INTERNAL;
        return nullptr;
    }
    struct passwd *pw = getpwnam(osName);
    if (!pw) qmerrno = QME_BAD_USER;
    return pw;
}

struct passwd *getpwqmtuser_(const char *clusterName) {
    nPERF_Getpwqmtuser++;
    char osName[kOsNameSize];
    if (callGetOSUserName_(clusterName, osName, sizeof osName) < 0) {
        qmerrno = QME_INTERNAL;
        return nullptr;
    }
    // getpwnam leaves errno alone when the account simply does not exist, so clearing it lets a
    // caller tell that case from a lookup error; my_getpwnamRetry's %m shows the result.
    errno = 0;
    struct passwd *pw = getpwnam(osName);
    if (!pw) qmerrno = QME_BAD_USER;
    return pw;
}

struct passwd *my_getpwnamRetry(const char *clusterName, const char *caller) {
    // The parameter must be a whole integer for isIntText; a negative value falls back to 3, and 0
    // means no retries.
    if (retryToRead) {
        retryToRead = false;
        const char *value = param(QMT_GETPWNAM_RETRY);
        if (isIntText(value)) retryCount = atoi(value);
        if (retryCount < 0) retryCount = 3;
    }
    struct passwd *pw = getpwqmtuser_(clusterName);
    // With retryCount 3 and an unknown user there are 4 lookups and 3 one-second sleeps, so this
    // can block the caller for about 3 seconds.
    for (int retries = 0; !pw && retries < retryCount; retries++) {
        if (logclass & LC_EXEC)
            qm_log(LOG_DEBUG1, "%s: getpwqmtuser_(%s) failed %d times:%m", caller, clusterName,
                   retries + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        pw = getpwqmtuser_(clusterName);
    }
    return pw;
}

struct passwd *getpwqmtuserEnh(const char *clusterName) {
    static const char fn[] = "getpwqmtuserEnh";
    nPERF_Getpwqmtuser++;
    char osName[kOsNameSize];
    if (callGetOSUserName_(clusterName, osName, sizeof osName) < 0) {
        qmerrno = QME_INTERNAL;
        return nullptr;
    }
    if (!userCacheMade) makeUserCache(fn);

    int isNew = 0;
    // ent is the table slot for the OS name, and its value, when not null, is the cached record
    // for it.
    hEnt *ent = h_addEnt_(&userCache, osName, &isNew);
    auto *entry = ent ? static_cast<userCacheEntry *>(ent->value) : nullptr;
    if (entry) {
        // A copy younger than a day is returned, and a negative answer younger than a minute gives
        // null. An older record falls through to a fresh lookup and is overwritten. A hit returns
        // the cache's own copy, with only name, uid and gid; a miss returns the system's record.
        time_t age = clockNow_() - entry->stamp;
        if (entry->pw && age < kPositiveTtl) return entry->pw;
        if (!entry->pw && age < kNegativeTtl) return nullptr;
    }

    struct passwd *pw = getpwqmtuser_(clusterName);
    // Without a slot the answer is returned uncached.
    if (!ent) {
        qm_log(LOG_ERR, "%s: h_addEnt_() failed", fn);
        return pw;
    }
    // An entry whose record could not be made before gets one now.
    if (!entry) {
        entry = newCacheEntry(fn);
        if (!entry) {
            qmerrno = QME_CANNOT_ALLOC;
            return pw;
        }
        ent->value = entry;
    }
    updateUserCacheEntry(entry, pw);
    return pw;
}

int updateUserCacheEntry(userCacheEntry *entry, const struct passwd *pw) {
    static const char fn[] = "updateUserCacheEntry";
    if (!entry) return QME_BAD_ARGS;
    if (pw) {
        // The name is duplicated before anything else is touched, so a failure leaves the entry as
        // it was, old stamp included.
        char *name = strdup(pw->pw_name ? pw->pw_name : "");
        if (!name) {
            qm_log(LOG_ERR, "%s: %s() failed, %m.", fn, "strdup");
            return QME_CANNOT_ALLOC;
        }
        // An existing copy is reused, with only its name replaced.
        if (!entry->pw) {
            entry->pw = static_cast<struct passwd *>(calloc(1, sizeof(struct passwd)));
            if (!entry->pw) {
                free(name);
                qm_log(LOG_ERR, "%s: %s() failed, %m.", fn, "calloc");
                return QME_CANNOT_ALLOC;
            }
        }
        free(entry->pw->pw_name);
        entry->pw->pw_name = name;
        entry->pw->pw_uid = pw->pw_uid;
        entry->pw->pw_gid = pw->pw_gid;
        // The copy keeps no other field; a reader finds empty texts there, never null.
        entry->pw->pw_passwd = entry->pw->pw_gecos = entry->pw->pw_dir = entry->pw->pw_shell =
            const_cast<char *>(kEmpty);
    } else if (entry->pw) {
        free(entry->pw->pw_name);
        free(entry->pw);
        entry->pw = nullptr;
    }
    // The stamp is written only when the update succeeds; the failing returns above leave the old
    // one.
    entry->stamp = clockNow_();
    return 0;
}

void freeUserCacheEntry(userCacheEntry *entry) {
    if (!entry) return;
    // Only the name and the struct were allocated; the other fields point to kEmpty.
    if (entry->pw) free(entry->pw->pw_name);
    free(entry->pw);
    free(entry);
}

int initUserTable() {
    static const char fn[] = "initUserTable";
    if (userCacheMade) {
        if (logclass & LC_TRACE) qm_log(LOG_DEBUG3, "%s: rebuild userCache", fn);
        // Each old record is freed through freeCacheValue before the table is created again.
        h_freeTab_(&userCache, freeCacheValue);
        h_initTab(&userCache, kCacheBuckets);
    } else {
        makeUserCache(fn);
    }

    // setpwent rewinds the database. The loop leaves only by break or the end of the database, so
    // endpwent below always runs.
    setpwent();
    if (logclass & LC_TRACE) qm_log(LOG_DEBUG3, "%s: getpwent(), all table start", fn);
    int rc = 0;
    while (struct passwd *pw = getpwent()) {
        if (logclass & LC_TRACE) qm_log(LOG_DEBUG3, "%s: getpwent() ent=%s", fn, pw->pw_name);
        int isNew = 0;
        // Keyed by pw_name, the OS name, which is the same key getpwqmtuserEnh uses, so these
        // entries serve its lookups for a day from now.
        hEnt *ent = h_addEnt_(&userCache, pw->pw_name, &isNew);
        if (!ent) {
            qm_log(LOG_ERR, "%s: h_addEnt_() failed", fn);
            rc = -1;
            break;
        }
        if (!isNew) continue;  // a name met twice keeps its first record
        userCacheEntry *entry = newCacheEntry(fn);
        // On failure the slot added just above keeps no record; getpwqmtuserEnh later gives such a
        // slot one. Entries already inserted stay in the cache.
        if (!entry || updateUserCacheEntry(entry, pw) != 0) {
            freeUserCacheEntry(entry);
            rc = -1;
            break;
        }
        ent->value = entry;
    }
    if (rc == 0 && (logclass & LC_TRACE)) qm_log(LOG_DEBUG3, "%s: getpwent(), all table over", fn);
    endpwent();
    return rc;
}

// ---- Loader -----------------------------------------------------------------------------------

int idLibOpen_(const char *path) {
    return loader.open(path);
}

void *idLibSym_(int handle, const char *symbol) {
    return loader.sym(handle, symbol);
}

void idLibClose_(int handle) {
    loader.close(handle);
}

idLibLoader setIdLibLoader_(const idLibLoader *replacement) {
    idLibLoader previous = loader;
    // Null puts back the loader that loads nothing. The previous loader is returned, so a caller
    // can restore it.
    loader = replacement ? *replacement : idLibLoader{loadNothing, noSymbol, closeNothing};
    return previous;
}
