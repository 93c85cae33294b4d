/*
 * Builds the shared-resource map in cConf->shareRes from resourceMap sections, each row giving a
 * resource name and a location text such as "4@[hA hB] 2@[hC]". Names are looked up in the table
 * chosen by setMapResourceTable_, or in sConf's info when none was set. addResourceMap turns the
 * location into instances of a value plus a host list: the first stored instance creates the map
 * entry and later ones are appended to it. Rows using "[all ~host]" are first rewritten into
 * explicit host lists. Built-in rows follow the same path, and freeResourceMaps_ releases
 * everything.
 */
#include "base/conf/resource_map.h"

#include <sys/times.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/conf/cluster_conf.h"
#include "base/conf/conf_internal.h"
#include "base/conf/section_grammar.h"
#include "base/conf/shared_conf.h"
#include "base/core/misc.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/core/scanners.h"
#include "base/core/signals.h"
#include "base/names/hostcache.h"

namespace {

// Longest value of one instance; a longer one is refused.
constexpr size_t kMaxValue = 1023;

// The resource table set by setMapResourceTable_; while null, lookups fall back to sConf->info.
qmInfo *mapInfo = nullptr;

qmInfo *table() {
    return mapInfo ? mapInfo : (sConf ? sConf->info : nullptr);
}

// Linear, case-sensitive scan where the first equal name wins; null when there is no table, no
// resource array or no name.
resItem *findResource(const char *name) {
    qmInfo *info = table();
    if (!info || !info->resTable || !name) return nullptr;
    for (int i = 0; i < info->nRes; i++)
        if (strcmp(info->resTable[i].name, name) == 0) return &info->resTable[i];
    return nullptr;
}

// Resetting the instance after freeing means a second call only frees null pointers.
void freeInstance(mapInstance &in) {
    free(in.value);
    for (int i = 0; i < in.nHosts; i++) free(in.hostList[i]);
    free(in.hostList);
    in = mapInstance{};
}

// Splits a host list into new copies of its words; -1 when it has none or memory runs out.
int parseHostList(const std::string &text, std::vector<char *> &hosts) {
    // nextWord_ advances a char cursor, so it walks a writable copy and the caller's text is left
    // as it was.
    std::string copy = text;
    char *cursor = copy.data();
    while (char *word = nextWord_(&cursor)) {
        char *dup = strdup(word);
        if (!dup) {
            qm_log(CONF_LOG_ERR, "%s: %s() failed, %m.", "parseHostList", "malloc");
            for (char *h : hosts) free(h);
            hosts.clear();
            return -1;
        }
        hosts.push_back(dup);
    }
    // Returns the word count, e.g. "hA hB" gives 2; text with no words gives -1 with hosts empty.
    return hosts.empty() ? -1 : static_cast<int>(hosts.size());
}

// Appends an instance taking over the host copies; -1 (hosts freed) on failure.
int addHostInstance(resourceMap &entry, std::vector<char *> &hosts, const char *value) {
    static const char fn[] = "addHostInstance";
    if (hosts.empty()) return -1;
    // Grows the instance array by one slot, e.g. from 2 instances to room for 3.
    auto *grown = static_cast<mapInstance *>(
        myrealloc(entry.instances, sizeof(mapInstance) * (entry.nInstances + 1)));
    char *v = grown ? putstr_(value) : nullptr;
    auto *list = v ? static_cast<char **>(malloc(sizeof(char *) * hosts.size())) : nullptr;
    // The grown block is stored at once so it is not lost when a later step fails; nInstances is
    // unchanged, so the spare slot stays unused.
    if (grown) entry.instances = grown;
    if (!grown || !v || !list) {
        if (!grown)
            qm_log(CONF_LOG_ERR, "%s: %s() failed, %m.", fn, "myrealloc");
        else if (!v)
            qm_log(CONF_LOG_ERR, "%s: %s() failed, %m.", fn, "putstr_");
        else
            qm_log(CONF_LOG_ERR, "%s: %s(%d) failed, %m.", fn, "malloc",
                   static_cast<int>(sizeof(char *) * hosts.size()));
        // Every failure frees the value copy and all host strings and empties the vector, so the
        // caller must not free them again.
        free(v);
        for (char *h : hosts) free(h);
        hosts.clear();
        return -1;
    }
    // The host pointers move into the instance; clearing the vector afterwards hands ownership
    // over.
    memcpy(list, hosts.data(), sizeof(char *) * hosts.size());
    entry.instances[entry.nInstances++] = {v, static_cast<int>(hosts.size()), list};
    hosts.clear();
    return 0;
}

// A new map entry with its first instance; -1 on failure.
int addHostResource(const char *name, std::vector<char *> &hosts, const char *value) {
    static const char fn[] = "addHostResource";
    // The new entry goes in slot numShareRes, which is counted only at the end, once everything
    // has succeeded.
    auto *grown = static_cast<resourceMap *>(
        myrealloc(cConf->shareRes, sizeof(resourceMap) * (cConf->numShareRes + 1)));
    if (!grown) {
        qm_log(CONF_LOG_ERR, "%s: %s() failed, %m.", fn, "myrealloc");
        for (char *h : hosts) free(h);
        hosts.clear();
        return -1;
    }
    cConf->shareRes = grown;
    resourceMap &entry = cConf->shareRes[cConf->numShareRes];
    // Starts from an empty entry so the failure paths free only what was set.
    entry = resourceMap{};
    entry.resourceName = strdup(name);
    if (!entry.resourceName) {
        qm_log(CONF_LOG_ERR, "%s: %s() failed, %m.", fn, "malloc");
        for (char *h : hosts) free(h);
        hosts.clear();
        return -1;
    }
    // addHostInstance has already freed the hosts; the name is freed here, along with an instance
    // array that may have been grown before the failure.
    if (addHostInstance(entry, hosts, value) < 0) {
        free(entry.resourceName);
        free(entry.instances);
        entry = resourceMap{};
        return -1;
    }
    // A failed slot stays beyond numShareRes and is reused by the next call.
    cConf->numShareRes++;
    return 0;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

// Passing null goes back to looking names up in sConf->info.
void setMapResourceTable_(qmInfo *info) {
    mapInfo = info;
}

// Frees each entry's name and instances, then the array, and leaves an empty map; does nothing
// without cConf.
void freeResourceMaps_() {
    if (!cConf) return;
    for (int i = 0; i < cConf->numShareRes; i++) {
        resourceMap &m = cConf->shareRes[i];
        free(m.resourceName);
        for (int j = 0; j < m.nInstances; j++) freeInstance(m.instances[j]);
        free(m.instances);
    }
    free(cConf->shareRes);
    cConf->shareRes = nullptr;
    cConf->numShareRes = 0;
}

// Returns 0 once the whole location is consumed, even when every instance was skipped. Returns -1
// for null arguments, a missing cConf, an unknown name, unequal bracket counts, a last '[' with no
// ']', or a storage failure; instances stored before a -1 stay in the map.
int addResourceMap(const char *name, const char *location, const char *path, int lineNum) {
    static const char fn[] = "addResourceMap";
    if (!name || !location) {
        qm_log(CONF_LOG_ERR, "%s: %s(%d): Resource name <%s> location <%s>", fn, path, lineNum,
               name ? name : "NULL", location ? location : "NULL");
        return -1;
    }
    if (!cConf) return -1;
    // A location of exactly "!" is stored as one instance with the host "!" and no value, before
    // the name is checked against the table.
    if (strcmp(location, "!") == 0) {
        std::vector<char *> hosts;
        char *bang = strdup("!");
        if (bang) hosts.push_back(bang);
        if (!bang || addHostResource(name, hosts, nullptr) < 0) {
            qm_log(CONF_LOG_ERR, "%s: %s(%d): %s() failed; ignoring the instance <%s>", fn, path,
                   lineNum, "addResource", "!");
            return -1;
        }
        return 0;
    }
    const resItem *res = findResource(name);
    if (!res) {
        qm_log(CONF_LOG_ERR, "%s: %s(%d): Resource name <%s> is  not defined; ignoring line", fn,
               path, lineNum, name);
        return -1;
    }
    // A dynamic resource takes no value per instance, while a static one needs one.
    const bool dynamic = res->flags & RESF_DYNAMIC;
    const std::string loc = location;
    size_t opens = 0, closes = 0;
    // Only the totals are compared: "[a]]" has 1 against 2 and is refused, but "][" passes this
    // check.
    for (char c : loc) opens += c == '[', closes += c == ']';
    if (opens != closes) {
        qm_log(CONF_LOG_ERR,
               "%s: %s(%d): number of '[' is not match that of ']' in <%s> for resource <%s>; "
               "ignoring",
               fn, path, lineNum, location, name);
        return -1;
    }
    const size_t n = loc.size();
    size_t i = 0;
    // An index rather than a pointer is kept because addHostResource may move cConf->shareRes when
    // it reallocates.
    int entry = -1;  // the map entry the first stored instance created
    // Each pass reads one instance: an optional "value@" and then "[hosts]". For "4@[hA hB]
    // 2@[hC]", the first pass gives value "4" with hosts "hA hB", and the next starts after the
    // first ']'.
    for (;;) {
        while (i < n && isBlank(loc[i])) i++;
        if (i >= n) return 0;
        const size_t start = i;
        std::string value;
        bool malformed = false;
        // The value may be followed by a single blank before '@', so "4 @[h]" is accepted. A
        // missing '@', as in "4 [h]", marks the instance malformed, but parsing still goes on to
        // its bracket so the scan stays in step.
        if (loc[i] != '[') {
            // The value stops at "@", a blank or "[", so it never runs past the text.
            while (i < n && loc[i] != '@' && !isBlank(loc[i]) && loc[i] != '[') i++;
            value = loc.substr(start, i - start);
            if (i < n && isBlank(loc[i])) i++;
            if (i < n && loc[i] == '@')
                i++;
            else
                malformed = true;
        }
        while (i < n && isBlank(loc[i])) i++;
        // One stray character before '[' is logged and stepped over, e.g. the x in "4@x[h]".
        if (i < n && loc[i] != '[') {
            qm_log(CONF_LOG_ERR, "%s: %s(%d): Bad character <%c> in instance; ignoring", fn, path,
                   lineNum, loc[i]);
            i++;
            while (i < n && isBlank(loc[i])) i++;
        }
        // Without a '[', the scan skips past the next ']' and goes on; when there is none, it
        // stops with -1.
        if (i >= n || loc[i] != '[') {
            qm_log(CONF_LOG_ERR, "%s: %s(%d): No <[>  for instance in <%s>; ignoring", fn, path,
                   lineNum, location);
            size_t close = loc.find(']', i);
            if (close == std::string::npos) return -1;
            i = close + 1;
            continue;
        }
        const size_t open = i;
        const size_t close = loc.find(']', open);
        // The instance text runs from its start up to, but not including, the ']', which is why
        // the messages add "]".
        const std::string instance =
            loc.substr(start, (close == std::string::npos ? n : close) - start);
        if (close == std::string::npos) {
            qm_log(CONF_LOG_ERR, "%s: %s(%d): Bad format for instance <%s>; ignoring the instance",
                   fn, path, lineNum, instance.c_str());
            return -1;
        }
        i = close + 1;
        if (malformed || value.size() > kMaxValue) {
            qm_log(CONF_LOG_ERR, "%s: %s(%d): Bad format for instance <%s>; ignoringthe instance",
                   fn, path, lineNum, instance.c_str());
            continue;
        }
        if (!dynamic && value.empty()) {
            qm_log(CONF_LOG_ERR,
                   "%s: %s(%d): Value must be defined for static resource; ignoring resource <%s>, "
                   "instance <%s%s>",
                   fn, path, lineNum, name, instance.c_str(), "]");
            continue;
        }
        // For a dynamic resource the value is dropped but the instance is kept.
        if (dynamic && !value.empty()) {
            qm_log(CONF_LOG_ERR,
                   "%s: %s(%d): Value <%s> ignored for dynamic resource <%s>, instance <%s%s>", fn,
                   path, lineNum, value.c_str(), name, instance.c_str(), "]");
            value.clear();
        }
        // With settableResources on, a setnprocs or setncores value that strToIntInRange_ answers
        // with INFINIT_INT is skipped.
        if (settableResources &&
            (strcmp(name, "setnprocs") == 0 || strcmp(name, "setncores") == 0) &&
            strToIntInRange_(value.c_str(), 257, 0) == INFINIT_INT) {
            qm_log(
                CONF_LOG_ERR,
                "%s: %s(%d):The value of %s <%s> is outside the allowed range [1, 256], ignoring.",
                fn, path, lineNum, name, value.c_str());
            continue;
        }
        const std::string list = loc.substr(open + 1, close - open - 1);
        std::vector<char *> hosts;
        // A bracket holding no words, or a copy that fails, skips only this instance.
        if (parseHostList(list, hosts) < 0) {
            qm_log(CONF_LOG_ERR, "%s: %s(%d): %s(%s) failed; ignoring the instance <%s%s>", fn,
                   path, lineNum, "parseHostList", list.c_str(), instance.c_str(), "]");
            continue;
        }
        // The first instance to be stored creates the entry; a failure to store stops the whole
        // location.
        if (entry < 0) {
            if (addHostResource(name, hosts, value.c_str()) < 0) {
                qm_log(CONF_LOG_ERR, "%s: %s(%d): %s() failed; ignoring the instance <%s%s>", fn,
                       path, lineNum, "addResource", instance.c_str(), "]");
                return -1;
            }
            entry = cConf->numShareRes - 1;
        } else if (addHostInstance(cConf->shareRes[entry], hosts, value.c_str()) < 0) {
            qm_log(CONF_LOG_ERR, "%s: %s(%d): %s() failed; ignoring the instance <%s%s>", fn, path,
                   lineNum, "addHostInstance", instance.c_str(), "]");
            return -1;
        }
    }
}

// Rewrites "[all ~x ...]" into the hosts from the null-terminated hosts array that match none of
// the ~ names. On success it frees *text and replaces it, optionally returns copies of the
// excluded names, and returns the number of kept hosts. On -1, *text is unchanged.
int convertNegNotation_(char **text, char **hosts, char ***excluded, int *nExcluded) {
    static const char fn[] = "convertNegNotation_";
    if (!text || !*text) return -1;
    const std::string orig = *text;
    // Only the first "all " counts, and after any blanks it must follow '['. Example: "2@[ all
    // ~hB]" with hosts hA hB hC gives open 2 and close 11.
    const size_t all = orig.find("all ");
    if (all == std::string::npos) return -1;
    size_t open = all;
    while (open > 0 && isBlank(orig[open - 1])) open--;
    if (open == 0 || orig[open - 1] != '[') return -1;
    open--;
    const size_t close = orig.find(']', all);
    if (close == std::string::npos) return -1;
    if (logclass & CONF_LC_EXEC)
        qm_log(CONF_LOG_DEBUG, "convertNegNotation_: the original string is '%s'", *text);

    // inside holds "all ~hB"; its first word must be exactly "all".
    std::string inside = orig.substr(all, close - all);
    char *cursor = inside.data();
    char *first = nextWord_(&cursor);
    if (!first || strcmp(first, "all") != 0) return -1;
    std::vector<std::string> out;
    while (char *word = nextWord_(&cursor)) {
        // Words without '~' are ignored; "~" alone or "~-x" makes the whole rewrite fail.
        if (word[0] != '~') continue;
        if (!isalnum(static_cast<unsigned char>(word[1]))) return -1;
        out.emplace_back(word + 1);
    }
    std::string kept;
    int left = 0;
    for (char **h = hosts; h && *h; h++) {
        bool drop = false;
        for (const std::string &x : out) drop = drop || isSameHostName(*h, x.c_str());
        if (drop) continue;
        if (left++) kept += ' ';
        kept += *h;
    }
    // Only the bracket contents change, while the text before '[' and from ']' on is kept; the
    // example becomes "2@[hA hC]".
    const std::string rewritten = orig.substr(0, open) + "[" + kept + orig.substr(close);
    char *fresh = strdup(rewritten.c_str());
    char **list = nullptr;
    if (fresh && excluded) {
        // calloc leaves the last slot null, which terminates the list.
        list = static_cast<char **>(calloc(out.size() + 1, sizeof(char *)));
        for (size_t k = 0; list && k < out.size(); k++) {
            list[k] = strdup(out[k].c_str());
            if (!list[k]) {
                for (size_t j = 0; j < k; j++) free(list[j]);
                free(list);
                list = nullptr;
            }
        }
    }
    // On failure *text is left alone and qmerrno is set.
    if (!fresh || (excluded && !list)) {
        free(fresh);
        qmerrno = QME_NO_MEM;
        qm_log(CONF_LOG_ERR, "%s: %s() failed, %m.", fn, "malloc");
        return -1;
    }
    if (excluded) *excluded = list;
    if (nExcluded) *nExcluded = static_cast<int>(out.size());
    free(*text);
    *text = fresh;
    // This can be 0 when every host is excluded; the text then holds "[]", which addResourceMap
    // later skips as an empty host list.
    return left;
}

// keys[0] holds the name and keys[1] the location. The checks run in order: predefined external
// resource, unknown name, built-in that cannot be set, empty location. Returns 0 only when the map
// was stored and 1 otherwise, and the key values are freed on every path.
int checkAndAddResourceMap(keyEntry *keys, const char *path, unsigned int *lineNum) {
    static const char fn[] = "checkAndAddResourceMap()";
    const int num = static_cast<int>(*lineNum);
    char *name = keys[0].val;
    int rc = 1;
    resItem *res = findResource(name);
    if (isPredefinedExtRes(name)) {
        qm_log(
            CONF_LOG_WARNING,
            "%s: %s(%d): Resource <%s> is already specified as a predefined external resource in "
            "qmt.conf or tav.conf with the parameter TAV_PREDEFINED_RESOURCES; ignoring resource "
            "<%s> as a shared resource",
            fn, path, num, name, name);
    } else if (!res) {
        qm_log(CONF_LOG_ERR, "%s: %s(%d): Resource name <%s> is  not defined; ignoring line", fn,
               path, num, name ? name : "");
    } else if ((res->flags & RESF_BUILTIN) && !(res->flags & RESF_SETTABLE)) {
        qm_log(CONF_LOG_ERR,
               "%s: %s(%d): Built-in resource %s can't be redefined as shared resource here. "
               "Ignoring line",
               fn, path, num, name);
    } else if (!keys[1].val || !*keys[1].val) {
        qm_log(CONF_LOG_ERR,
               "%s: %s(%d): No LOCATION specified for resource <%s>; ignoring the line", fn, path,
               num, name);
    } else {
        rc = 0;
        // The rewrite runs only when the location has both "all " and '~'; the host names are
        // collected from cConf and null-terminated for convertNegNotation_.
        if (strstr(keys[1].val, "all ") && strchr(keys[1].val, '~')) {
            std::vector<char *> names;
            for (int h = 0; cConf && h < cConf->numHosts; h++)
                names.push_back(cConf->hosts[h].hostName);
            names.push_back(nullptr);
            // On success the rewritten string replaces keys[1].val; when the syntax is wrong, the
            // original text goes on to addResourceMap unchanged.
            int left = convertNegNotation_(&keys[1].val, names.data(), nullptr, nullptr);
            if (left == 0)
                qm_log(CONF_LOG_WARNING,
                       "%s: %s(%d): convertNegNotation_: all the hosts are to be excluded %s !", fn,
                       path, num, keys[1].val);
            else if (left < 0)
                qm_log(CONF_LOG_WARNING, "%s: %s(%d): convertNegNotation_: Wrong syntax '%s'", fn,
                       path, num, keys[1].val);
        }
        if (addResourceMap(name, keys[1].val, path, num) == 0) {
            // Once stored, the resource counts as shared instead of global.
            res->flags &= ~RESF_GLOBAL;
            res->flags |= RESF_SHARED;
        } else {
            qm_log(CONF_LOG_ERR,
                   "%s: %s(%d): addResourceMap() failed for resource <%s>; ignoring line", fn, path,
                   num, name);
            rc = 1;
        }
    }
    freeKeyValues(keys);
    return rc;
}

int doResourceMap(FILE *fp, const char *path, unsigned int *lineNum) {
    static const char fn[] = "doResourceMap";
    keyEntry keys[] = {
        {"RESOURCENAME", nullptr, -1}, {"LOCATION", nullptr, -1}, {nullptr, nullptr, -1}};
    char *first;
    // Only a section that starts with rows is read; horizontal sections and sections with bad key
    // lines are skipped so reading resumes after them.
    switch (startVertical_(fp, path, lineNum, keys, 1, "resourceMap", fn, "resourceMap", &first)) {
        case SectionStart::Eof:
            return -1;
        case SectionStart::Empty:
            qm_log(CONF_LOG_WARNING,
                   "%s: %s(%d): Empty resourceMap, no keywords or resources defined.", fn, path,
                   static_cast<int>(*lineNum));
            return -1;
        case SectionStart::Horizontal:
            logHorizontal_(fn, path, *lineNum, "resourceMap");
            doSkipSection(fp, lineNum, path, "resourceMap");
            return -1;
        case SectionStart::BadKeys:
            qm_log(
                CONF_LOG_ERR,
                "%s: %s(%d): keyword line format error for section resourceMap, ignoring section",
                fn, path, static_cast<int>(*lineNum));
            doSkipSection(fp, lineNum, path, "resourceMap");
            return -1;
        case SectionStart::Rows:
            break;
    }
    // Each row is handed to checkAndAddResourceMap, which returns only 0 or 1, so no row ends the
    // section.
    int end =
        readRows_(fp, path, lineNum, keys, "resourceMap", fn,
                  "%s: %s(%d): values do not match keys for resourceMap section, ignoring line", fn,
                  "resourceMap", [&] { return checkAndAddResourceMap(keys, path, lineNum) >= 0; });
    return end < 0 ? -1 : 0;
}

// Adds the enabled built-in rows that have a location. A row whose resource is not defined is
// skipped, but the first one that fails to store ends the loop and later rows are not added.
void qm_addBuiltInExtResourceMap() {
    static const char fn[] = "qm_addBuiltInExtResourceMap";
    for (int i = 0; i < builtInMapCount; i++) {
        const builtInMapRow &row = builtInMap[i];
        if (!row.enabled || !row.location) continue;
        resItem *res = findResource(row.resName);
        if (!res) {
            qm_log(CONF_LOG_WARNING, "%s: no built-in resource <%s> defined in resource list", fn,
                   row.resName);
            continue;
        }
        // With clockticks at 100, each tick counts as 10 ms in the timing line.
        const bool timing = timinglevel >= 2 && clockticks > 0;
        struct tms before {
        }, after{};
        clock_t start = timing ? times(&before) : 0;
        int rc = addResourceMap(row.resName, row.location, "built-in", 0);
        if (timing) {
            clock_t end = times(&after);
            const double ms = 1000.0 / clockticks;
            qm_log(CONF_LOG_INFO, "L%d %s rtime %.2f ms, utime %.2f ms, stime %.2f ms", 1,
                   "addResourceMap", (end - start) * ms, (after.tms_utime - before.tms_utime) * ms,
                   (after.tms_stime - before.tms_stime) * ms);
        }
        if (rc != 0) {
            qm_log(CONF_LOG_WARNING, "%s: addResourceMap() failed for built-in resource <%s>", fn,
                   row.resName);
            return;
        }
        res->flags &= ~RESF_GLOBAL;
        res->flags |= RESF_SHARED;
    }
}

// True when any predefined word is setnprocs or setncores, in any letter case.
bool settableResourcesNamed() {
    bool named = false;
    forEachPredefinedWord_([&](const char *word) {
        named = named || strcasecmp(word, "setnprocs") == 0 || strcasecmp(word, "setncores") == 0;
    });
    return named;
}
