/*
 * Resolves the configured master-candidate list into canonical host names once per process and
 * answers lookups on it. initMasterList_ must run first: until then masterCount is 0, so index and
 * entry lookups find nothing. A freed entry turns null but keeps its slot, so the indices of the
 * others stay the same.
 */
#include "base/ldm/master_list.h"

#include <netdb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/scanners.h"
#include "base/names/hostcache.h"

namespace {

std::vector<char *> masters;  // canonical names; an entry may have been freed (null)
int16_t masterCount = 0;
bool built = false;
bool localCandidate = false;

char *configuredList() {
    return genParams_[tavEnabled ? TAV_MASTER_LIST : QMT_MASTER_LIST].value;
}

bool listed(const char *name) {
    for (char *m : masters)
        if (m && isSameHostName(m, name)) return true;
    return false;
}

}  // namespace

int initMasterList_() {
    if (built) return 0;
    char *list = configuredList();
    if (!list) {
        localCandidate = true;
        return 0;
    }
    // Quotes are blanked in the configured value itself, so quoted names split into plain words
    // for the scanner.
    for (char *p = list; *p; p++)
        if (*p == '"') *p = ' ';
    std::string words(list);
    char *cursor = words.data();
    int count = 0;
    while (nextWord_(&cursor)) count++;
    if (count == 0) {
        qmerrno = QME_NO_HOSTS;
        return -1;
    }
    // The second pass restarts from the copy's start after the counting pass has consumed it.
    cursor = words.data();
    while (const char *next = nextWord_(&cursor)) {
        const std::string word(next);  // the lookup may use the scanner itself
        addrinfo *info = isSameHostName(word.c_str(), "localhost")
                             ? nullptr
                             : ns_getAddrinfoByName_(word.c_str());
        const char *canonical = info ? info->ai_canonname : nullptr;
        // A rejected name sets qmerrno but does not stop the loop, so later names are still tried.
        if (!canonical || listed(canonical) || masters.size() >= INT16_MAX) {
            qmerrno = QME_LDM_IGNORE;
        } else if (char *copy = strdup(canonical)) {
            masters.push_back(copy);
        }
        if (info) freeDupAddrinfo(info);
    }
    masterCount = static_cast<int16_t>(masters.size());
    const char *me = qm_getmyhostname2();
    if (masters.empty() || !me) {
        qmerrno = QME_NO_HOSTS;
        return -1;
    }
    // Only here does a configured list make the local host a candidate, and only when it matches
    // an entry.
    localCandidate = listed(me);
    built = true;
    return 0;
}

int masterListIndex_(const char *name) {
    for (int i = 0; name && i < masterCount; i++)
        if (masters[i] && isSameHostName(masters[i], name)) return i;
    return -1;
}

const char *masterListEntry_(int i) {
    return i >= 0 && i < masterCount ? masters[i] : nullptr;
}

int masterListCount_() {
    return masterCount;
}

int isLocalMasterCandidate_() {
    return localCandidate;
}

void freeMasterListEntry_(int i) {
    if (i < 0 || i >= masterCount) return;
    free(masters[i]);
    masters[i] = nullptr;
}

int isFirstMaster_(const char *name) {
    const char *list = configuredList();
    // This reads the raw configured words, not the resolved canonical names, so aliases compare as
    // written.
    if (!list || !name) return 0;
    std::string words(list);
    char *cursor = words.data();
    const char *first = nextWord_(&cursor);
    return first && isSameHostName(first, name);
}
