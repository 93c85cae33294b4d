// User identity: maps cluster user names, which may carry a "DOMAIN\" prefix, to operating-system
// accounts through five replaceable entries (an id plug-in's, or the built-in defaults), and the
// passwd lookups built on them, one of them cached.
//
// The lookups hand back root's record like any other: the log writer and the administrator
// checks need it. Whoever runs a program as a mapped user must refuse uid 0 itself.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "base/core/htab.h"

// Each entry returns 0 or a qmerrno code: 3 when the buffer is too small, 29 for an unknown user.
using getQMTUser_t = int (*)(char *buf, int len);
using getQMTUserByName_t = int (*)(const char *osName, char *buf, int len);
using getQMTUserByUid_t = int (*)(uid_t uid, char *buf, int len);
using getOSUserName_t = int (*)(const char *clusterName, char *buf, int len);
using getOSUid_t = int (*)(const char *clusterName, int *uid);

struct idEntries {
    int initialised;  // set when initIdLib begins
    int failed;       // set when initIdLib fails: every later id call fails with qmerrno 83
    int handle;       // of the id plug-in, 0 for none
    getQMTUser_t getQMTUser_;
    getQMTUserByName_t getQMTUserByName_;
    getQMTUserByUid_t getQMTUserByUid_;
    getOSUserName_t getOSUserName_;
    getOSUid_t getOSUid_;
};

// Binds the entries: the id plug-in libtavid.so in QMT_SERVERDIR when it exists, passes the file
// checks and loads, the defaults otherwise. A plug-in file that is a symbolic link, not owned by
// root or writable by group or others, or that lacks an entry, fails the table for good: -1.
int initIdLib(idEntries *table);

// The id calls: 0, or -1 with qmerrno set to the entry's code (83 once the table has failed).
int callGetQMTUser_(char *buf, int len);
int callGetQMTUserByName_(const char *osName, char *buf, int len);
int callGetQMTUserByUid_(uid_t uid, char *buf, int len);
int callGetOSUserName_(const char *clusterName, char *buf, int len);
int callGetOSUid_(const char *clusterName, int *uid);

// The built-in entries.
int defGetQMTUserOfCaller(char *buf, int len);
int defGetQMTUserByName(const char *osName, char *buf, int len);
int defGetQMTUser(uid_t uid, char *buf, int len);
int defGetOSUserName(const char *clusterName, char *buf, int len);
int defGetOSUid(const char *clusterName, int *uid);

// With the mode on (off at start), defGetQMTUser prefixes names with QMT_EXECUTE_DOMAIN when that
// is a configured user domain. Returns the previous mode; a value other than 0 and 1 returns 3.
int setExecuteDomainMode(int mode);

// 1 when domain is one of QMT_USER_DOMAIN's words (separated by colons or blanks, any case).
int isUserDomain(const char *domain);
// isUserDomain of the name's first piece between backslashes (leading backslashes skipped).
int isDomainOfName(const char *name);
// The part after the first backslash when the part before it is a user domain, else name.
char *stripDomainName_(char *name);
const char *stripDomainName_(const char *name);

// Lookups of getpwqmtuser_ and getpwqmtuserEnh.
extern uint32_t nPERF_Getpwqmtuser;

// The system's passwd record of the mapped account (valid until the next passwd call), or null
// with qmerrno 83 (the name cannot be mapped) or 29 (no such account).
struct passwd *getpwqmtuser_(const char *clusterName);
// The same without counting and without clearing errno first.
struct passwd *getpwqmtuserPlain_(const char *clusterName);
// getpwqmtuser_ retried QMT_GETPWNAM_RETRY times (3 when unset or negative), a second apart.
struct passwd *my_getpwnamRetry(const char *clusterName, const char *caller);

// One account of the user cache, keyed by OS name. With a copy (name, uid and gid filled) it
// is a positive answer kept a day; without, a negative one kept a minute.
struct userCacheEntry {
    time_t stamp;
    struct passwd *pw;
};

// The cached lookup: the cached copy, the system's record, or null.
struct passwd *getpwqmtuserEnh(const char *clusterName);
// Writes pw (null for a negative answer) into entry and stamps it: 0, 3 or 98.
int updateUserCacheEntry(userCacheEntry *entry, const struct passwd *pw);
void freeUserCacheEntry(userCacheEntry *entry);
// Fills the cache from the whole passwd database: 0 or -1.
int initUserTable();

// The loader of the id plug-in. It never yields a handle unless a loader is installed; the
// checks of the file still apply.
int idLibOpen_(const char *path);
void *idLibSym_(int handle, const char *symbol);
void idLibClose_(int handle);

struct idLibLoader {
    int (*open)(const char *path);
    void *(*sym)(int handle, const char *symbol);
    void (*close)(int handle);
};
// Installs a loader (null puts back the one that loads nothing); returns the one it replaces.
idLibLoader setIdLibLoader_(const idLibLoader *loader);
