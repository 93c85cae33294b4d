/*
 * Reads a cluster configuration file into the global cConf, whose clinfo points at theCluster.
 * qm_readcluster_ empties both, builds a copy of the resource table with dynamic rows first, then
 * walks each "Begin" line and hands the section to do_Manager, do_Hosts or doResourceMap; any
 * other known section is skipped. Administrator names go through getAdmins into the shared list
 * found and are merged by setAdmins, with lastMerged choosing the order. Host rows become
 * clusterHost entries, and their non-boolean resources become resource-map rows. validWindow
 * checks run windows, and getmyclustername searches several cluster files for the one that lists
 * the local host.
 */
#include "base/conf/cluster_conf.h"

#include <grp.h>
#include <pwd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <memory>
#include <string>
#include <vector>

#include "base/auth/identity.h"
#include "base/conf/conf_internal.h"
#include "base/conf/resource_map.h"
#include "base/conf/section_grammar.h"
#include "base/conf/shared_conf.h"
#include "base/core/misc.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/core/scanners.h"
#include "base/names/hostcache.h"

// Allocated on the first read and reused by later ones, whose hosts and resource maps are freed
// first.
clusterConf *cConf = nullptr;

namespace {

// Threshold values meaning "no threshold": the up value for loads that grow, the down value for
// loads that shrink.
constexpr float kNoThresholdUp = 2147483648.0f;
constexpr float kNoThresholdDown = -2147483648.0f;
// The index of the ut threshold, which is read as a fraction.
constexpr int kUtIndex = 3;
// Room for any official name the resolver gives; a name must still fit hostName.
constexpr int kResolveBuf = 1025;

// Global storage for the cluster information; cConf->clinfo points here after each read.
clusterInfo theCluster;
// Besides keeping its value across reads, it decides the merge order when both a ClusterManager
// and a ClusterAdmins section appear.
std::string lastMerged;  // the administrator section merged last, across reads
adminList found{};       // getAdmins' list
int foundCapacity = 0;

// ---- Administrators --------------------------------------------------------------------------

void freeClusterAdmins() {
    for (int i = 0; i < theCluster.nAdmins; i++) free(theCluster.admins[i]);
    free(theCluster.admins);
    free(theCluster.adminIds);
    theCluster.admins = nullptr;
    theCluster.adminIds = nullptr;
    theCluster.nAdmins = 0;
}

// Frees the administrators and the three lists, then resets every field to its empty value.
void emptyClusterInfo() {
    freeClusterAdmins();
    for (char **list : {theCluster.resources, theCluster.hostTypes, theCluster.hostModels})
        free(list);
    theCluster = clusterInfo{};
}

// Counts the words on a throwaway copy because nextWord_ writes into its buffer, then sizes the
// three arrays by that count. With lookup on, a word that is not a known user but names a group is
// replaced by the group's members.
void getAdmins(const char *value, int lookup) {
    static const char fn[] = "getAdmins";
    freeAdminList(&found);
    foundCapacity = 0;
    std::string text = value;
    int words = 0;
    {
        std::string copy = text;
        char *cursor = copy.data();
        while (nextWord_(&cursor)) words++;
    }
    // An empty value leaves found emptied, and getClusAdmins then reports no valid user.
    if (words == 0) return;
    found.adminIds = static_cast<int *>(calloc(words, sizeof(int)));
    found.adminGIds = static_cast<int *>(calloc(words, sizeof(int)));
    found.adminNames = static_cast<char **>(calloc(words, sizeof(char *)));
    if (!found.adminIds || !found.adminGIds || !found.adminNames) {
        qm_log(CONF_LOG_ERR, "%s: %s() failed, %m.", fn, "malloc");
        freeAdminList(&found);
        qmerrno = QME_NO_MEM;
        return;
    }
    foundCapacity = words;
    const char *note = "for QMT administrator";
    char *cursor = text.data();
    while (char *w = nextWord_(&cursor)) {
        std::string word = w;
        if (lookup && !getpwqmtuser_(word.c_str())) {
            if (struct group *gr = getgrnam(word.c_str())) {
                std::vector<std::string> members;
                // The members are copied out first, because getgrnam's result lives in static
                // storage that a later lookup can overwrite.
                for (char **m = gr->gr_mem; m && *m; m++) members.emplace_back(*m);
                for (const std::string &m : members)
                    if (putInLists(m.c_str(), &found, &foundCapacity, note) < 0) return;
                continue;
            }
        }
        if (putInLists(word.c_str(), &found, &foundCapacity, note) < 0) return;
    }
}

enum class Merge { Replace, PresentFirst, NewFirst };

// Builds new arrays sized for the present and new names together, skipping repeats by name. With
// present {a,b} and new {b,c}, PresentFirst gives a,b,c, NewFirst gives b,c,a, and Replace gives
// b,c. On failure the present list is left as it was.
int setAdmins(const adminList &list, Merge mode) {
    static const char fn[] = "setAdmins";
    const int total = theCluster.nAdmins + list.nAdmins;
    // At least one slot is allocated, so a zero total still gives non-null arrays.
    auto *ids = static_cast<int *>(calloc(total > 0 ? total : 1, sizeof(int)));
    auto *names = static_cast<char **>(calloc(total > 0 ? total : 1, sizeof(char *)));
    if (!ids || !names) {
        qm_log(CONF_LOG_ERR, "%s: %s() failed, %m.", fn, "malloc");
        free(ids);
        free(names);
        return -1;
    }
    int n = 0;
    auto has = [&](const char *name) {
        for (int i = 0; i < n; i++)
            if (strcmp(names[i], name) == 0) return true;
        return false;
    };
    auto copy = [&](const char *name, int id) {
        if (has(name)) return true;
        names[n] = strdup(name);
        if (!names[n]) return false;
        ids[n++] = id;
        return true;
    };
    bool ok = true;
    auto present = [&] {
        for (int i = 0; ok && i < theCluster.nAdmins; i++)
            ok = copy(theCluster.admins[i], theCluster.adminIds[i]);
    };
    auto fresh = [&] {
        for (int i = 0; ok && i < list.nAdmins; i++)
            ok = copy(list.adminNames[i], list.adminIds[i]);
    };
    if (mode == Merge::PresentFirst)
        present(), fresh();
    else if (mode == Merge::NewFirst)
        fresh(), present();
    else
        fresh();
    if (!ok) {
        for (int i = 0; i < n; i++) free(names[i]);
        free(names);
        free(ids);
        return -1;
    }
    // The old list is freed only after the new one is complete.
    freeClusterAdmins();
    theCluster.admins = names;
    theCluster.adminIds = ids;
    theCluster.nAdmins = n;
    return 0;
}

// A manager section that follows an admins section puts its names first. An admins section that
// follows a manager section keeps the present names first. In both orders the manager names lead
// the list.
int getClusAdmins(const char *value, const char *path, int line, const char *section, int lookup) {
    getAdmins(value, lookup);
    if (found.nAdmins == 0) {
        qm_log(CONF_LOG_ERR, "%s: %s(%d): No valid user for section %s: %s", "getClusAdmins", path,
               line, section, value);
        return -1;
    }
    const bool manager = strcasecmp(section, "ClusterManager") == 0;
    Merge mode = Merge::Replace;
    if (manager && strcasecmp(lastMerged.c_str(), "ClusterAdmins") == 0) mode = Merge::NewFirst;
    if (!manager && strcasecmp(lastMerged.c_str(), "ClusterManager") == 0)
        mode = Merge::PresentFirst;
    if (setAdmins(found, mode) < 0) return -1;
    lastMerged = manager ? "ClusterManager" : "ClusterAdmins";
    return 0;
}

// Reads the section's single key, MANAGER or ADMINISTRATORS, from either the horizontal form or
// one row below the key line, and returns true when the names were stored.
bool do_Manager(FILE *fp, const char *path, unsigned int *lineNum, const char *section,
                int lookup) {
    static const char fn[] = "do_Manager";
    const bool manager = strcasecmp(section, "ClusterManager") == 0;
    keyEntry keys[] = {{manager ? "MANAGER" : "ADMINISTRATORS", nullptr, -1},
                       {nullptr, nullptr, -1}};
    char *first;
    int line = 0;
    switch (startVertical_(fp, path, lineNum, keys, 1, section, fn, section, &first)) {
        case SectionStart::Eof:
        case SectionStart::Empty:
            return false;
        case SectionStart::Horizontal:
            if (readHvalues(keys, first, fp, path, lineNum, 1, section) < 0) return false;
            line = static_cast<int>(*lineNum);
            break;
        case SectionStart::BadKeys:
            qm_log(CONF_LOG_ERR,
                   "%s: %s(%d): keyword line format error for section %s, ignoring section", fn,
                   path, static_cast<int>(*lineNum), section);
            doSkipSection(fp, lineNum, path, section);
            return false;
        case SectionStart::Rows: {
            char *row = confNextLine_(fp, lineNum);
            if (!row) return true;
            if (checkSectionEnd(row, path, lineNum, section)) return false;
            if (splitColumnValues(keys, row) < 0) {
                qm_log(CONF_LOG_ERR,
                       "%s: %s(%d): values do not match keys for section %s, ignoring section", fn,
                       path, static_cast<int>(*lineNum), section);
                doSkipSection(fp, lineNum, path, section);
                return false;
            }
            line = static_cast<int>(*lineNum);
            break;
        }
    }
    // The value is copied before freeKeyValues releases the buffer it points into.
    std::string value = keys[0].val ? keys[0].val : "";
    freeKeyValues(keys);
    return getClusAdmins(value.c_str(), path, line, section, lookup) == 0;
}

// ---- Hosts -----------------------------------------------------------------------------------

// The threshold columns (the first numIndx rows of a dynamic-first copy) and the fixed ones.
std::vector<keyEntry> hostKeyTable(const qmInfo &copy) {
    std::vector<keyEntry> keys;
    for (int i = 0; i < copy.numIndx && i < copy.nRes; i++)
        keys.push_back({copy.resTable[i].name, nullptr, -1});
    for (const char *k : {"HOSTNAME", "MODEL", "TYPE", "ND", "RESOURCES", "RUNWINDOW", "REXPRI",
                          "SERVER", "R", "S"})
        keys.push_back({k, nullptr, -1});
    keys.push_back({nullptr, nullptr, -1});
    return keys;
}

// Returns null for a name that is not in the table; the callers ask only for names that
// hostKeyTable adds.
keyEntry *key(std::vector<keyEntry> &keys, const char *name) {
    for (keyEntry &k : keys)
        if (k.key && strcmp(k.key, name) == 0) return &k;
    return nullptr;
}

// A copy of the shared tables whose resource rows hold the dynamic ones first.
std::unique_ptr<qmInfo> dynamicFirst(const qmInfo *info) {
    std::unique_ptr<qmInfo> copy(new (std::nothrow) qmInfo(*info));
    if (!copy) return nullptr;
    copy->resTable =
        static_cast<resItem *>(calloc(info->nRes > 0 ? info->nRes : 1, sizeof(resItem)));
    if (!copy->resTable) return nullptr;
    int n = 0;
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < info->nRes; i++)
            if (((info->resTable[i].flags & RESF_DYNAMIC) != 0) == (pass == 0))
                copy->resTable[n++] = info->resTable[i];
    return copy;
}

struct InfoCopy {
    std::unique_ptr<qmInfo> info;
    // The destructor body runs before the member is destroyed, so info is still valid when its
    // resTable is freed.
    ~InfoCopy() {
        if (info) free(info->resTable);
    }
};

// Resetting to an empty host means a second call frees nothing.
void freeHost(clusterHost &h) {
    free(h.hostType);
    free(h.hostModel);
    for (int i = 0; i < h.nRes; i++) free(h.resources[i]);
    free(h.resources);
    free(h.windows);
    free(h.busyThreshold);
    h = clusterHost{};
}

void freeHosts() {
    if (!cConf) return;
    for (int i = 0; i < cConf->numHosts; i++) freeHost(cConf->hosts[i]);
    free(cConf->hosts);
    cConf->hosts = nullptr;
    cConf->numHosts = 0;
}

// 1 when added, 0 when dropped as a repeat, -1 without memory.
int addHost(clusterHost &host, const char *path, int line) {
    for (int i = 0; i < cConf->numHosts; i++) {
        if (isSameHostName(cConf->hosts[i].hostName, host.hostName)) {
            qm_log(CONF_LOG_WARNING, "%s: %s(%d): host <%s> redefined, using previous definition",
                   "addHost", path, line, host.hostName);
            return 0;
        }
    }
    const size_t size = sizeof(clusterHost) * (cConf->numHosts + 1);
    auto *grown = static_cast<clusterHost *>(myrealloc(cConf->hosts, size));
    if (!grown) {
        qm_log(CONF_LOG_ERR, "%s: %s(%d) failed, %m.", "addHost", "malloc", static_cast<int>(size));
        qmerrno = QME_NO_MEM;
        return -1;
    }
    cConf->hosts = grown;
    cConf->hosts[cConf->numHosts++] = host;
    host = clusterHost{};
    return 1;
}

// Indexes 0 to 6 take the up value, the rest of the built-in indexes take the down value, and user
// indexes follow their resource's order type.
float noThreshold(const qmInfo &copy, int index) {
    if (index < 7) return kNoThresholdUp;
    if (index < QM_NUM_BUILTIN_INDEX) return kNoThresholdDown;
    if (index >= copy.nRes) return kNoThresholdUp;
    return copy.resTable[index].orderType == QM_DECR ? kNoThresholdDown : kNoThresholdUp;
}

enum class RowResult { Next, Stop, NoMemoryInMap };

// Turns one data row into a host. Next lets the section go on (the row may have been skipped),
// Stop ends it after a memory failure, and NoMemoryInMap marks a failed resource-map row.
RowResult hostRow(std::vector<keyEntry> &keys, const qmInfo &copy, const char *path,
                  unsigned int *lineNum, bool ignoreR) {
    static const char fn[] = "do_Hosts";
    const int line = static_cast<int>(*lineNum);
    const char *hostname = key(keys, "HOSTNAME")->val;
    // Checked before any copy, so the name fits hostName.
    if (strlen(hostname) >= QM_MAXHOSTNAME) {
        qm_log(CONF_LOG_ERR, "%s: %s(%d): too long host name, ignored.", fn, path, line);
        return RowResult::Next;
    }
    const char *resText = key(keys, "RESOURCES")->val ? key(keys, "RESOURCES")->val : "";
    std::vector<std::string> words;
    {
        std::string copyText = resText;
        char *cursor = copyText.data();
        while (char *w = nextWord_(&cursor)) words.emplace_back(w);
    }
    bool vnode = false;
    for (const std::string &w : words) vnode = vnode || w == "vnode";
    clusterHost host{};
    // A host whose resources include "vnode" keeps its name as written and is not resolved.
    if (vnode) {
        strcpy(host.hostName, hostname);
    } else {
        char official[kResolveBuf];
        if (!ns_getHostNameByName_(hostname, official, sizeof official)) {
            qm_log(CONF_LOG_ERR, "%s: %s(%d): Invalid hostname %s in section host. Ignoring host",
                   fn, path, line, hostname);
            return RowResult::Next;
        }
        if (strlen(official) >= QM_MAXHOSTNAME) {
            qm_log(CONF_LOG_ERR, "%s: %s(%d): too long host name, ignored.", fn, path, line);
            return RowResult::Next;
        }
        strcpy(host.hostName, official);
    }
    auto fail = [&](const char *call) {
        qm_log(CONF_LOG_ERR, "%s: %s() failed, %m.", fn, call);
        qmerrno = QME_NO_MEM;
        freeHost(host);
        return RowResult::Stop;
    };
    host.hostType = putstr_(key(keys, "TYPE")->val);
    host.hostModel = putstr_(key(keys, "MODEL")->val);
    if (!host.hostType || !host.hostModel) return fail("malloc");
    keyEntry *nd = key(keys, "ND");
    // Without an ND column the disk count is INFINIT_INT.
    host.nDisks = nd->position >= 0 ? atoi(nd->val) : INFINIT_INT;
    host.numIndx = copy.numIndx;
    host.busyThreshold =
        static_cast<float *>(calloc(copy.numIndx > 0 ? copy.numIndx : 1, sizeof(float)));
    if (!host.busyThreshold) return fail("calloc");
    for (int i = 0; i < copy.numIndx; i++) {
        const char *v = i < copy.nRes ? keys[i].val : nullptr;
        // Indexes past the built-in and user indexes get the up value even when the column holds a
        // number.
        const bool beyond = i >= QM_NUM_BUILTIN_INDEX + copy.numUsrIndx;
        if (beyond || !v || !*v || !isFloatStr_(v)) {
            host.busyThreshold[i] = beyond ? kNoThresholdUp : noThreshold(copy, i);
            continue;
        }
        float t = strtof(v, nullptr);
        // A ut value above 1 is taken as a percentage: 80 becomes 0.8.
        if (i == kUtIndex && t > 1.0f) {
            qm_log(
                CONF_LOG_INFO,
                "%s: %s(%d): value for threshold ut <%2.2f> is greater than 1, assumming <%5.1f%%>",
                fn, path, line, t, t);
            t /= 100.0f;
        }
        host.busyThreshold[i] = t;
    }
    std::vector<std::string> unique;
    // Keeps the first occurrence of each resource word, in order, and logs every repeat.
    for (const std::string &w : words) {
        bool seen = false;
        for (const std::string &u : unique) seen = seen || u == w;
        if (seen)
            qm_log(CONF_LOG_ERR,
                   "%s: %s(%d): Resource <%s> multiply specified for host %s in section host. "
                   "Ignored.",
                   fn, path, line, w.c_str(), host.hostName);
        else
            unique.push_back(w);
    }
    keyEntry *rex = key(keys, "REXPRI");
    host.rexPriority = rex->position >= 0 && rex->val ? atoi(rex->val) : 0;
    // The host is a server by default. R applies unless the key line also has SERVER, and SERVER
    // always overrides.
    host.isServer = 1;
    keyEntry *r = key(keys, "R");
    if (r->position >= 0 && !ignoreR) host.isServer = static_cast<char>(atoi(r->val));
    keyEntry *server = key(keys, "SERVER");
    if (server->position >= 0) host.isServer = static_cast<char>(atoi(server->val));
    keyEntry *window = key(keys, "RUNWINDOW");
    if (window->position >= 0 && window->val && *window->val) {
        // When validWindow returns null, whether no window was valid or memory ran out, the whole
        // section stops here.
        host.windows = validWindow(window->val, path, lineNum, "Host");
        if (!host.windows) {
            if (qmerrno == QME_NO_MEM)
                qm_log(CONF_LOG_ERR, "%s: %s() failed, %m.", fn, "malloc");
            else
                qm_log(CONF_LOG_ERR, "%s: %s() failed. %s.", fn, "validWindow", qm_errtext());
            qmerrno = QME_NO_MEM;
            freeHost(host);
            return RowResult::Stop;
        }
    }
    // The name is copied now, because addHost empties host when it takes the entry.
    const std::string name = host.hostName;
    int added = addHost(host, path, line);
    if (added < 0) {
        freeHost(host);
        return RowResult::Stop;
    }
    if (added == 0) {
        freeHost(host);
        return RowResult::Next;
    }
    // A reference into cConf->hosts; it stays valid only until the next addHost grows the array.
    clusterHost &stored = cConf->hosts[cConf->numHosts - 1];
    for (const std::string &word : unique) {
        std::string resName = word;
        std::string value;
        bool hasValue = false;
        size_t eq = word.find('=');
        if (eq != std::string::npos) {
            resName = word.substr(0, eq);
            value = word.substr(eq + 1);
            hasValue = true;
            if (value.find_first_of("@[]") != std::string::npos) {
                qm_log(CONF_LOG_ERR,
                       "%s: %s(%d): character \"@\", \"[\", and \"]\" are not allowed in <%s> of "
                       "resource <%s>; "
                       "ignoring the resource",
                       fn, path, line, value.c_str(), resName.c_str());
                continue;
            }
        }
        // A leading "!" is dropped for the lookup but kept in the stored name; if several rows
        // share the name, the last one wins.
        const char *bare = resName.c_str() + (resName[0] == '!' ? 1 : 0);
        int idx = -1;
        for (int i = 0; i < copy.nRes; i++)
            if (strcmp(copy.resTable[i].name, bare) == 0) idx = i;
        if (idx >= 0 && copy.resTable[idx].valueType == QM_BOOLEAN) {
            if (hasValue)
                qm_log(
                    CONF_LOG_ERR,
                    "%s: %s(%d): boolean resource <%s> cannot have value <%s>; ignoring the value",
                    fn, path, line, resName.c_str(), value.c_str());
            // The array is grown before the copy is made. If strdup then fails, the grown array is
            // still kept, with nRes unchanged.
            auto *grown = static_cast<char **>(
                myrealloc(stored.resources, sizeof(char *) * (stored.nRes + 1)));
            char *dup = grown ? strdup(resName.c_str()) : nullptr;
            if (grown) stored.resources = grown;
            if (!dup) {
                qm_log(CONF_LOG_ERR, "%s: %s() failed, %m.", fn, "malloc");
                qmerrno = QME_NO_MEM;
                return RowResult::Stop;
            }
            stored.resources[stored.nRes++] = dup;
            continue;
        }
        // A value and a host name "h1" give "4@[h1]"; without a value the location is "[h1]".
        std::string location = hasValue ? value + "@[" + name + "]" : "[" + name + "]";
        keyEntry row[] = {{"RESOURCENAME", strdup(resName.c_str()), 0},
                          {"LOCATION", strdup(location.c_str()), 1},
                          {nullptr, nullptr, -1}};
        if (!row[0].val || !row[1].val) {
            freeKeyValues(row);
            return RowResult::NoMemoryInMap;
        }
        if (checkAndAddResourceMap(row, path, lineNum) < 0) return RowResult::NoMemoryInMap;
    }
    return RowResult::Next;
}

// 1 read, 0 failed, -1 ended by exhausted memory in a resource map.
int do_Hosts(FILE *fp, const char *path, unsigned int *lineNum, const qmInfo &copy) {
    static const char fn[] = "do_Hosts";
    std::vector<keyEntry> keys = hostKeyTable(copy);
    char *first;
    switch (startVertical_(fp, path, lineNum, keys.data(), 0, "host", fn, "host", &first)) {
        case SectionStart::Eof:
            return 0;
        case SectionStart::Empty:
            qm_log(CONF_LOG_ERR, "%s: %s(%d): empty host section", fn, path,
                   static_cast<int>(*lineNum));
            return 0;
        case SectionStart::Horizontal:
            logHorizontal_(fn, path, *lineNum, "host");
            doSkipSection(fp, lineNum, path, "host");
            return 0;
        case SectionStart::BadKeys:
            qm_log(CONF_LOG_ERR,
                   "%s: %s(%d): keyword line format error for section host, ignoring section", fn,
                   path, static_cast<int>(*lineNum));
            doSkipSection(fp, lineNum, path, "host");
            return 0;
        case SectionStart::Rows:
            break;
    }
    // A key line missing any of these four columns skips the whole section.
    for (const char *required : {"HOSTNAME", "MODEL", "TYPE", "RESOURCES"}) {
        if (key(keys, required)->position < 0) {
            qm_log(CONF_LOG_ERR,
                   "%s: %s(%d): keyword line: key %s is missing in section host, ignoring section",
                   fn, path, static_cast<int>(*lineNum), required);
            doSkipSection(fp, lineNum, path, "host");
            return 0;
        }
    }
    bool ignoreR = false;
    if (key(keys, "R")->position >= 0 && key(keys, "SERVER")->position >= 0) {
        qm_log(
            CONF_LOG_WARNING,
            "%s: %s(%d): keyword line: conflicting keyword definition: you cannot define both 'R' "
            "and 'SERVER'. 'R' ignored",
            fn, path, static_cast<int>(*lineNum));
        ignoreR = true;
    }
    RowResult last = RowResult::Next;
    // The callback runs once per matching row and ends the reading when it returns false; last
    // keeps the row's result so the reason can be told apart afterwards.
    int end = readRows_(fp, path, lineNum, keys.data(), "host", fn,
                        "%s: %s(%d): values do not match keys for section host, ignoring line", fn,
                        "host", [&] {
                            last = hostRow(keys, copy, path, lineNum, ignoreR);
                            return last == RowResult::Next;
                        });
    if (end >= 0) return 1;
    if (last == RowResult::NoMemoryInMap) return -1;
    doSkipSection(fp, lineNum, path, "host");
    return 0;
}

// ---- Run windows -----------------------------------------------------------------------------

bool wholeNumber(const std::string &s, int *out) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    *out = atoi(s.c_str());
    return true;
}

// Hour with minutes as a fraction, and the day (0 when none); false when it does not parse.
bool parseTimeOfDay(const std::string &text, float *hour, int *day) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        parts.push_back(
            text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() > 3) return false;
    int values[3] = {0, 0, 0};
    for (size_t i = 0; i < parts.size(); i++)
        if (!wholeNumber(parts[i], &values[i])) return false;
    int d = 0, h = values[0], m = 0;
    if (parts.size() == 2) m = values[1];
    if (parts.size() == 3) d = values[0], h = values[1], m = values[2];
    if (h > 23 || m > 59) return false;
    if (parts.size() == 3) {
        if (d > 7) return false;
        if (d == 0) d = 7;
    }
    *hour = static_cast<float>(h) + static_cast<float>(m) / 60.0f;
    *day = d;
    return true;
}

// Splits at the first "-". Both ends must either carry a day or lack one: "1:8:00-5:17:00" passes,
// but "8:00-5:17:00" is ambiguous.
bool checkTimeWindow(const std::string &window, const char *section) {
    size_t dash = window.find('-');
    float h1, h2;
    int d1, d2;
    if (dash == std::string::npos || !parseTimeOfDay(window.substr(0, dash), &h1, &d1) ||
        !parseTimeOfDay(window.substr(dash + 1), &h2, &d2)) {
        qm_log(CONF_LOG_ERR, "Bad time expression in %s", section);
        return false;
    }
    if ((d1 == 0) != (d2 == 0)) {
        qm_log(CONF_LOG_ERR, "Ambiguous time in %s", section);
        return false;
    }
    return true;
}

}  // namespace

// Keeps the valid windows, joined by single spaces, in a new string for the caller to free.
// Invalid windows are logged and dropped, and they set qmerrno to a syntax error even when other
// windows are kept. Null means no window was valid.
char *validWindow(const char *text, const char *path, unsigned int *lineNum, const char *section) {
    std::string copy = text ? text : "";
    std::string kept;
    char *cursor = copy.data();
    while (char *w = nextWord_(&cursor)) {
        std::string window = w;
        if (!checkTimeWindow(window, section)) {
            qm_log(CONF_LOG_ERR,
                   "File %s section %s at line %d: Bad time expression <%s>; ignored.", path,
                   section, static_cast<int>(*lineNum), window.c_str());
            qmerrno = QME_CONF_SYNTAX;
            continue;
        }
        if (!kept.empty()) kept += ' ';
        kept += window;
    }
    if (kept.empty()) {
        qmerrno = QME_CONF_SYNTAX;
        return nullptr;
    }
    char *out = strdup(kept.c_str());
    if (!out) qmerrno = QME_NO_MEM;
    return out;
}

clusterConf *qm_readcluster(const char *path, qmInfo *info) {
    // The public entry always asks for user and group lookups on administrator names.
    return qm_readcluster_(path, info, 1);
}

clusterConf *qm_readcluster_(const char *path, qmInfo *info, int lookup) {
    static const char fn[] = "qm_readcluster";
    qmerrno = QME_NO_ERR;
    if (!path) {
        qm_log(CONF_LOG_ERR, "%s: filename is NULL", fn);
        qmerrno = QME_NO_FILE;
        return nullptr;
    }
    if (!info) {
        qm_log(CONF_LOG_ERR, "%s: QMT information is NULL", fn);
        qmerrno = QME_NO_FILE;
        return nullptr;
    }
    // A later read reuses the same cConf after freeing its hosts and resource maps.
    if (cConf) {
        freeHosts();
        freeResourceMaps_();
    } else {
        cConf = static_cast<clusterConf *>(calloc(1, sizeof(clusterConf)));
        if (!cConf) {
            qm_log(CONF_LOG_ERR, "%s: %s() failed, %m.", fn, "malloc");
            qmerrno = QME_NO_MEM;
            return nullptr;
        }
    }
    // The admin lists are freed here, but lastMerged keeps its value.
    emptyClusterInfo();
    cConf->clinfo = &theCluster;
    InfoCopy copy;
    copy.info = dynamicFirst(info);
    if (!copy.info) {
        qm_log(CONF_LOG_ERR, "%s: %s() failed, %m.", fn, "malloc");
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    // The "e" mode flag opens the file close-on-exec under glibc.
    FILE *fp = fopen(path, "re");
    if (!fp) {
        if (logclass & CONF_LC_EXEC)
            qm_log(CONF_LOG_DEBUG, "%s: %s(%s) failed.", fn, "fopen", path);
        qmerrno = QME_NO_FILE;
        return nullptr;
    }
    // The resource-map code gets the caller's table for the length of the read and is reset on
    // every return below that point.
    setMapResourceTable_(info);
    bool failed = false;
    // A failed administrator section fails the read only if no earlier administrator section
    // succeeded.
    bool managerSeen = false, adminsSeen = false, adminOk = false;
    unsigned int lineNum = 0;
    while (char *rest = nextBeginLine(fp, &lineNum)) {
        char *word = nextWord_(&rest);
        if (!word) {
            qm_log(CONF_LOG_ERR, "%s: %s(%d): Keyword expected after Begin. Ignoring section",
                   "qm_readclusterfname", path, static_cast<int>(lineNum));
            doSkipSection(fp, &lineNum, path, "unknown");
            continue;
        }
        const std::string name = word;
        const char *n = name.c_str();
        if (strcasecmp(n, "clustermanager") == 0 || strcasecmp(n, "clusteradmins") == 0) {
            // Only the first section of each kind is read; a repeat is logged and skipped.
            bool &seen = strcasecmp(n, "clustermanager") == 0 ? managerSeen : adminsSeen;
            if (seen) {
                qm_log(CONF_LOG_ERR, "%s: %s(%d): More than one %s section defined; ignored.", fn,
                       path, static_cast<int>(lineNum), n);
                doSkipSection(fp, &lineNum, path, n);
                continue;
            }
            seen = true;
            const char *section =
                strcasecmp(n, "clustermanager") == 0 ? "ClusterManager" : "ClusterAdmins";
            if (do_Manager(fp, path, &lineNum, section, lookup))
                adminOk = true;
            else if (!adminOk)
                failed = true;
        } else if (strcasecmp(n, "parameters") == 0 || strcasecmp(n, "remoteclusters") == 0) {
            doSkipSection(fp, &lineNum, path, n);
        } else if (strcasecmp(n, "host") == 0) {
            // Only a 0 result fails the read; -1, a resource-map memory failure, does not set
            // failed.
            if (do_Hosts(fp, path, &lineNum, *copy.info) == 0) failed = true;
        } else if (strcasecmp(n, "resourcemap") == 0) {
            if (doResourceMap(fp, path, &lineNum) < 0) failed = true;
        } else {
            qm_log(CONF_LOG_ERR, "%s %s(%d): Invalid section name %s, ignoring section", fn, path,
                   static_cast<int>(lineNum), n);
            doSkipSection(fp, &lineNum, path, n);
        }
    }
    fclose(fp);
    // With no hosts, cConf is returned even if some section failed.
    if (cConf->numHosts == 0) {
        qm_log(CONF_LOG_ERR, "%s: %s(%d): No hosts configured.", fn, path,
               static_cast<int>(lineNum));
        setMapResourceTable_(nullptr);
        return cConf;
    }
    if (failed) {
        setMapResourceTable_(nullptr);
        return nullptr;
    }
    // The built-in external resource map is added only to a read that succeeded.
    qm_addBuiltInExtResourceMap();
    setMapResourceTable_(nullptr);
    return cConf;
}

// Returns one of the caller's own name pointers: the first cluster whose file lists the local
// host, matched by resolved name without regard to case. Errors in a file are logged only until
// the local host has been found in it.
char *getmyclustername(char **names, int count, qmInfo *info) {
    static const char fn[] = "getmyclustername";
    if (!names || !info) return nullptr;
    InfoCopy copy;
    copy.info = dynamicFirst(info);
    if (!copy.info) return nullptr;
    std::vector<keyEntry> keys = hostKeyTable(*copy.info);

    confParam table[] = {{"TAV_CONFDIR", nullptr}, {nullptr, nullptr}};
    std::string dir;
    int rc;
    // With tavEnabled set, the directory comes from TAV_ENVDIR, then TAV_CONFDIR, then "/etc".
    if (tavEnabled) {
        const char *envDir = getenv("TAV_ENVDIR");
        if (!envDir) envDir = getenv("TAV_CONFDIR");
        rc = initenv_(table, envDir ? envDir : "/etc");
    } else {
        rc = initenv_(table, nullptr);
    }
    if (rc < 0) {
        free(table[0].value);
        return nullptr;
    }
    // Without tavEnabled, the general TAV_ENVDIR parameter takes precedence over the value
    // initenv_ read.
    if (!tavEnabled && genParams_[QMT_TAV_ENVDIR].value)
        dir = genParams_[QMT_TAV_ENVDIR].value;
    else if (table[0].value)
        dir = table[0].value;
    free(table[0].value);
    const char *me = qm_getmyhostname2();
    if (!me) return nullptr;
    const std::string local = me;

    for (int c = 0; c < count; c++) {
        if (logclass & CONF_LC_EXEC)
            qm_log(CONF_LOG_DEBUG, "getmyclustername: searching cluster files ...");
        // The file "tav.cluster.<name>" in that directory is tried first, then
        // "qmt.cluster.<name>" under the QMT configuration directory.
        std::string path = dir + "/tav.cluster." + names[c];
        FILE *fp = fopen(path.c_str(), "re");
        if (!fp && genParams_[QMT_CONFDIR].value) {
            path = std::string(genParams_[QMT_CONFDIR].value) + "/qmt.cluster." + names[c];
            fp = fopen(path.c_str(), "re");
        }
        if (!fp) {
            qm_log(CONF_LOG_ERR, "%s: Can't open file <%s>, ignored.", fn, path.c_str());
            qmerrno = QME_NO_FILE;
            continue;
        }
        bool mine = false;
        unsigned int lineNum = 0;
        const char *p = path.c_str();
        while (char *rest = nextBeginLine(fp, &lineNum)) {
            char *word = nextWord_(&rest);
            if (!word) {
                if (!mine)
                    qm_log(CONF_LOG_ERR,
                           "%s: %s(%d): Section name expected after Begin; section ignored.", fn, p,
                           static_cast<int>(lineNum));
                continue;
            }
            // Only host sections are read; the rest of a skipped section is passed over line by
            // line until the next "Begin" line.
            if (strcasecmp(word, "host") != 0) continue;
            char *line = confNextLine_(fp, &lineNum);
            if (!line || checkSectionEnd(line, p, &lineNum, "host")) continue;
            if (!matchKeyLine(keys.data(), line, 0)) {
                if (!mine)
                    qm_log(
                        CONF_LOG_ERR,
                        "%s: %s(%d): keyword line format error for section Host, section ignored",
                        fn, p, static_cast<int>(lineNum));
                continue;
            }
            keyEntry *hostKey = key(keys, "HOSTNAME");
            if (hostKey->position < 0) {
                if (!mine)
                    qm_log(CONF_LOG_ERR,
                           "%s: %s(%d): key HOSTNAME is missing in section host, section ignored",
                           fn, p, static_cast<int>(lineNum));
                continue;
            }
            while ((line = confNextLine_(fp, &lineNum)) &&
                   !checkSectionEnd(line, p, &lineNum, "host")) {
                if (splitColumnValues(keys.data(), line) < 0) {
                    if (!mine)
                        qm_log(CONF_LOG_ERR,
                               "%s: %s(%d): values do not match keys for section Host, section "
                               "ignored",
                               fn, p, static_cast<int>(lineNum));
                    break;
                }
                char official[kResolveBuf];
                if (!ns_getHostNameByName_(hostKey->val, official, sizeof official)) {
                    if (!mine)
                        qm_log(CONF_LOG_ERR,
                               "%s: %s(%d): Invalid hostname %s in section host, host ignored", fn,
                               p, static_cast<int>(lineNum), hostKey->val);
                } else if (strcasecmp(official, local.c_str()) == 0) {
                    if (mine) {
                        qm_log(CONF_LOG_ERR,
                               "%s: %s(%d): local host %s defined in more than one cluster file. "
                               "Previous "
                               "definition was in qmt.cluster.%s, ignoring current definition",
                               fn, p, static_cast<int>(lineNum), local.c_str(), names[c]);
                    } else {
                        mine = true;
                        if (logclass & CONF_LC_EXEC)
                            qm_log(CONF_LOG_DEBUG, "%s: local host %s belongs to cluster %s", fn,
                                   local.c_str(), names[c]);
                    }
                }
                // The values are freed after every row so that the next split starts from an empty
                // table.
                freeKeyValues(keys.data());
            }
            freeKeyValues(keys.data());
        }
        fclose(fp);
        // The first file in the caller's order that lists the local host wins, and later names are
        // not opened.
        if (mine) return names[c];
        if (logclass & CONF_LC_EXEC)
            qm_log(CONF_LOG_DEBUG, "getmyclustername: Local host %s not defined in cluster file %s",
                   local.c_str(), p);
    }
    qm_log(CONF_LOG_ERR, "%s: unable to find the cluster file containing local host %s", fn,
           local.c_str());
    return nullptr;
}
