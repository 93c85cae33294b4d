// The texts inside an allocation record's and a consumer record's quoted
// fields, as plain entries: the host list and its counter list, the reclaim
// groups, the sub-demands, the consumer accounting words and the lending
// words, and which files of the consumer status directory are trees. The
// scheduler turns its allocations into these entries and back
// (zorkd/sched/alloc_store.*); this side knows only the file's layout.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One host of an allocation or of a reclaim group:
// "<free> <recalled> <transfer> <host> <group> <consumer path> ".
struct HostEntryText {
    int numFree = 0;
    int numRecalled = 0;
    int numTransfer = 0;
    std::string host, group, path;
};

// The counters that go with a host-list entry, in the counter list:
// "4 <affinity> <recalled affinity> <euse> <flags> ".
struct HostCountersText {
    int numAffinity = 0;
    int numRecalledAffinity = 0;
    int euse = 0;
    int flags = 0;
};

// One reclamation: its host-account copies, then its candidate hosts.
struct ReclaimGroupText {
    std::vector<HostEntryText> hosts;
    std::vector<std::string> candidates;
};

// "<num>#<use>#<groups>#<resreq># "; an empty text is written as one blank.
struct SubDemandText {
    int num = 0;
    int use = 0;
    std::string groups, resreq;
};

// "<own>*<share>*<borrow>*<recalled>*<consumer path>".
struct ConsumerAcctText {
    int own = 0, share = 0, borrow = 0, recalled = 0;
    std::string path;
};

// "<lent>*<reserve>*<borrower path>".
struct LendText {
    int lent = 0, reserve = 0;
    std::string borrower;
};

// ---- Writing ----
// With `wrap` set a newline goes before an entry once its line would grow
// past 500 characters (the record writer makes it a backslash-newline).

// The host list and its counter list, entry by entry in the same order.
void encodeHostListText(const std::vector<HostEntryText> &hosts,
                        const std::vector<HostCountersText> &counters, bool wrap,
                        std::string &hostText, std::string &counterText);
// "<n> <entries> <m> <candidates> " per group; candidates keep 64 characters.
void encodeReclaimText(const std::vector<ReclaimGroupText> &groups, bool wrap, std::string &out);
// Nothing without sub-demands, else a newline, the count and the entries.
void encodeSubDemandText(const std::vector<SubDemandText> &subs, bool wrap, std::string &out);

// ---- Reading ----

// The blank-separated words of a field; none for null.
std::vector<std::string> recordWords(const char *text);
// An int word; false when it is not one whole number that fits.
bool recordInt(const std::string &w, int *out);
// The host-list entry at words[at] (six words); false when the words run out
// or a count is not a number.
bool readHostEntry(const std::vector<std::string> &words, size_t at, HostEntryText *out);
// The counters at words[at]; the words they take (their count and the
// values), or 0 when they are missing or damaged.
size_t readHostCounters(const std::vector<std::string> &words, size_t at, HostCountersText *out);
// One accounting word; false when it is not in the layout.
bool readConsumerAcct(const std::string &word, ConsumerAcctText *out);
// One lending word; false when it is not in the layout.
bool readLendRecord(const std::string &word, LendText *out);
// The sub-demands of the field, up to the first damaged entry.
std::vector<SubDemandText> readSubDemandText(const char *text);
// "/<tree>/<inside>": the tree name (the text after the first character up
// to the next "/") and whether an inside path follows.
std::string treeOfConsumerPath(const std::string &path, bool *inside);

// The names of the consumer status directory that are read, sorted: a tree
// whose file is gone but whose previous copy ("<tree>.status.old") is left
// is named by its file; the copies and the files kept aside are left out.
std::vector<std::string> consumerStatusNames(std::vector<std::string> names);
// The tree a consumer status file name stands for ("<tree>.status"); false
// when the name is no such file.
bool consumerTreeOfFile(const std::string &name, std::string *tree);
