#include "zorkd/store/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/frame/loop.h"
#include "zorkd/store/ownfile.h"
#include "zorkd/store/records.h"
#include "zorkd/store/statfile.h"
#include "zorkd/store/store.h"

namespace {

std::array<unsigned, 256> makeCrcTable() {
    std::array<unsigned, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

// A record's header line is short; a longer one is damage, not a record.
constexpr size_t kMaxHeaderLine = 64;

struct Marks {
    std::unordered_set<std::string> keys;
    bool all = false;
    bool any() const { return all || !keys.empty(); }
    void clear() {
        keys.clear();
        all = false;
    }
};

// What the journal or the snapshot holds for each key, as a hash of its
// record: a marked object that renders the same is not appended again.
using Written = std::unordered_map<std::string, uint64_t>;

struct Journal {
    int fd = -1;
    std::string path;
    long size = 0;
    time_t started = 0;  // when the journal last started empty
    long maxBytes = static_cast<long>(JOURNAL_DEFAULT_MAX_KB) * 1024L;
    long maxAge = static_cast<long>(JOURNAL_DEFAULT_MAX_AGE);
    Marks allocs, clients, metadata, trees;
    Written allocsWritten, clientsWritten, metadataWritten, treesWritten;
    bool lastIdKnown = false;
    int lastId = 0;
    std::string turn;    // the records of the turn being committed
    std::string record;  // one rendered record
    // The fault seam of the crash tests (ZORKD_FAULT_JOURNAL): once the
    // named file exists, the next commit that writes kills the daemon after
    // the write and before the sync ("sync:<file>"), or after writing all
    // but the last byte ("torn:<file>").
    std::string faultFile;
    bool faultTorn = false;
};

Journal j;

uint64_t hashOf(const std::string &s) {
    return std::hash<std::string>{}(s);
}

// Runs a record writer into `out` (cleared first): the writer's result, or
// 2 without memory.
int render(std::string *out, const std::function<int(lexer_t *)> &write) {
    out->clear();
    return renderRecords(out, "journal record", write);
}

// The file the journal lives in: created 0600, never through a link.
int openJournalFile(const char *path) {
    return openStoreFile(path, O_RDWR | O_CREAT | O_APPEND, kStoreFileMode);
}

void readFault() {
    const char *f = getenv("ZORKD_FAULT_JOURNAL");
    if (!f) return;
    if (strncmp(f, "sync:", 5) == 0 || strncmp(f, "torn:", 5) == 0) {
        j.faultTorn = f[0] == 't';
        j.faultFile = f + 5;
    }
}

bool faultNow() {
    return !j.faultFile.empty() && access(j.faultFile.c_str(), F_OK) == 0;
}

[[noreturn]] void fatal(const char *what) {
    const int err = errno;
    zor_syslog(LOG_ERR, "%s: %s %s (%m)", "journalCommit", what, j.path.c_str());
    zorkdexit(writeFailureCause(err));
}

bool writeAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Adds the key's record to the turn when it differs from what was written.
void stage(char kind, const std::string &key, int rc, const std::string &body, Written &written) {
    if (rc > 0) {
        zor_syslog_errno(LOG_ERR, rc, "%s: failed to render record %s", "journalCommit",
                         key.c_str());
        zorkdexit(ZORKD_EXIT_FATAL);
    }
    const uint64_t h = hashOf(body);
    auto it = written.find(key);
    if (it != written.end() && it->second == h) return;
    written[key] = h;
    j.turn += journalFrame(kind, '+', key, body);
}

// A deletion is staged only for a key the journal or snapshot may hold.
void stageGone(char kind, const std::string &key, Written &written, bool mayHold) {
    if (written.erase(key) == 0 && !mayHold) return;
    j.turn += journalFrame(kind, '-', key, "");
}

std::vector<std::string> *collected = nullptr;
void collect(const char *key) {
    if (collected && key) collected->emplace_back(key);
}

std::vector<std::string> allKeys(void (*each)(void (*)(const char *))) {
    std::vector<std::string> keys;
    if (!each) return keys;
    collected = &keys;
    each(collect);
    collected = nullptr;
    return keys;
}

// Stages the marked keys of one kind, each rendered by `writeOne` (below 0:
// no longer held, so gone). With everything marked, every held key, and
// whatever was written but is no longer held.
void stageMarked(Marks &m, char kind, int (*writeOne)(lexer_t *, const char *),
                 void (*eachKey)(void (*)(const char *)), Written &written) {
    if (!m.any()) return;
    auto one = [&](const std::string &key) {
        int found = 0;
        int rc = render(&j.record, [&](lexer_t *lx) {
            int r = writeOne ? writeOne(lx, key.c_str()) : -1;
            found = r >= 0;
            return r < 0 ? 0 : r;
        });
        if (rc == 0 && !found) {
            stageGone(kind, key, written, true);
            return;
        }
        stage(kind, key, rc, j.record, written);
    };
    if (m.all) {
        std::vector<std::string> keys = allKeys(eachKey);
        std::unordered_set<std::string> live(keys.begin(), keys.end());
        for (const std::string &key : keys) one(key);
        std::vector<std::string> gone;
        for (const auto &[key, h] : written)
            if (!live.count(key)) gone.push_back(key);
        for (const std::string &key : gone) stageGone(kind, key, written, true);
        for (const std::string &key : m.keys)
            if (!live.count(key)) one(key);
    } else {
        for (const std::string &key : m.keys) one(key);
    }
    m.clear();
}

void stageAllocations() {
    stageMarked(j.allocs, JOURNAL_ALLOCATION, zorkdHooks.writeOneAllocation,
                zorkdHooks.eachAllocationId, j.allocsWritten);
}

void stageClients() {
    stageMarked(j.clients, JOURNAL_CLIENT, zorkdHooks.writeOneClient, zorkdHooks.eachClientName,
                j.clientsWritten);
}

void stageMetadata() {
    Marks &m = j.metadata;
    if (!m.any()) return;
    auto one = [](const std::string &key) {
        auto *e = metadataTab ? static_cast<MetadataEntry *>(hashlookup(metadataTab, key.c_str()))
                              : nullptr;
        if (!e || !*e->client) {
            stageGone(JOURNAL_METADATA, key, j.metadataWritten, true);
            return;
        }
        MetadataStatusRecord rec{e->allocId, e->text};
        int rc = render(&j.record,
                        [&](lexer_t *lx) { return writeMetadataRecord(lx, e->client, &rec); });
        stage(JOURNAL_METADATA, key, rc, j.record, j.metadataWritten);
    };
    if (m.all) {
        std::unordered_set<std::string> live;
        if (metadataTab) {
            hashwalk_t walk;
            hashwalkinit(metadataTab, &walk);
            while (auto *e = static_cast<MetadataEntry *>(hashwalk(&walk)))
                live.insert(metadataKey(e->client, e->allocId));
            hashwalkend(&walk);
        }
        for (const std::string &k : live) one(k);
        std::vector<std::string> gone;
        for (const auto &[k, h] : j.metadataWritten)
            if (!live.count(k)) gone.push_back(k);
        for (const std::string &k : gone) stageGone(JOURNAL_METADATA, k, j.metadataWritten, true);
        for (const std::string &k : m.keys)
            if (!live.count(k)) one(k);
    } else {
        for (const std::string &k : m.keys) one(k);
    }
    m.clear();
}

// The marked trees, found by name among the live ones.
std::unordered_set<std::string> *wantedTrees = nullptr;
void stageTree(ConsumerTree *tree) {
    const char *name = zorkdHooks.policyTreeName ? zorkdHooks.policyTreeName(tree) : nullptr;
    if (!name || (!j.trees.all && !wantedTrees->count(name))) return;
    int rc = render(&j.record, [tree](lexer_t *lx) {
        return zorkdHooks.writeConsumerRecords ? zorkdHooks.writeConsumerRecords(lx, tree) : 0;
    });
    stage(JOURNAL_CONSUMER, name, rc, j.record, j.treesWritten);
}

void stageTrees() {
    if (!j.trees.any()) return;
    wantedTrees = &j.trees.keys;
    if (zorkdHooks.forEachPolicyTree) zorkdHooks.forEachPolicyTree(stageTree);
    wantedTrees = nullptr;
    j.trees.clear();
}

void stageLastId() {
    if (!zorkdHooks.getLastAllocationId) return;
    const int last = zorkdHooks.getLastAllocationId();
    if (j.lastIdKnown && last == j.lastId) return;
    j.lastIdKnown = true;
    j.lastId = last;
    j.turn += journalFrame(JOURNAL_LASTID, '+', "", std::to_string(last));
}

void forgetWritten() {
    j.allocsWritten.clear();
    j.clientsWritten.clear();
    j.metadataWritten.clear();
    j.treesWritten.clear();
    j.lastIdKnown = false;
}

bool overBounds() {
    if (j.size <= 0) return false;
    if (j.size >= j.maxBytes) return true;
    return j.maxAge > 0 && zor_time() - j.started >= j.maxAge;
}

// ---- Replay at start ----

struct ParsedRecord {
    char kind;
    char op;
    std::string key;
    std::string body;
};

// Reads the journal's records; false after a damaged middle record (the
// records before it are kept in `out`).
bool parseJournal(const std::string &data, const char *path, std::vector<ParsedRecord> *out) {
    static const char fname[] = "journalOpen";
    size_t pos = 0;
    while (pos < data.size()) {
        const size_t nl = data.find('\n', pos);
        const bool lastLine = nl == std::string::npos;
        auto torn = [&] {
            zor_syslog(LOG_WARNING,
                       "%s: journal %s ends in a torn record at byte %zu; the record is dropped",
                       fname, path, pos);
            return true;
        };
        if (lastLine) return torn();
        char opText[3] = {0, 0, 0};
        long long keyLen = -1, bodyLen = -1;
        unsigned crc = 0;
        const std::string line = data.substr(pos, nl - pos);
        int used = 0;
        const bool parsed = line.size() <= kMaxHeaderLine &&
                            sscanf(line.c_str(), "%2s %lld %lld %x%n", opText, &keyLen, &bodyLen,
                                   &crc, &used) == 4 &&
                            static_cast<size_t>(used) == line.size() && strlen(opText) == 2 &&
                            keyLen >= 0 && bodyLen >= 0 && (opText[1] == '+' || opText[1] == '-');
        const size_t start = nl + 1;
        if (!parsed) {
            if (data.size() - start == 0) return torn();
            zor_syslog(LOG_ERR, "%s: journal %s has a damaged record header at byte %zu", fname,
                       path, pos);
            return false;
        }
        const unsigned long long need =
            static_cast<unsigned long long>(keyLen) + static_cast<unsigned long long>(bodyLen);
        if (need > data.size() - start) return torn();
        const size_t end = start + static_cast<size_t>(need);
        unsigned sum = journalCrc32(opText, 2);
        sum = journalCrc32(data.data() + start, static_cast<size_t>(need), sum);
        if (sum != crc) {
            if (end == data.size()) return torn();
            zor_syslog(LOG_ERR, "%s: journal %s has a record failing its checksum at byte %zu",
                       fname, path, pos);
            return false;
        }
        out->push_back(
            {opText[0], opText[1], data.substr(start, static_cast<size_t>(keyLen)),
             data.substr(start + static_cast<size_t>(keyLen), static_cast<size_t>(bodyLen))});
        pos = end;
    }
    return true;
}

// Only whole turns count: records after the last turn's end belong to a
// commit the crash cut short, and no reply reported them.
void dropUnfinishedTurn(std::vector<ParsedRecord> *recs, const char *path) {
    size_t keep = recs->size();
    while (keep > 0 && (*recs)[keep - 1].kind != JOURNAL_TURN) keep--;
    if (keep == recs->size()) return;
    zor_syslog(
        LOG_WARNING,
        "%s: journal %s ends in a torn record: %zu records of an unfinished turn are dropped",
        "journalOpen", path, recs->size() - keep);
    recs->resize(keep);
}

// A kind's records in file order, keyed; removed ones leave a hole.
struct Merged {
    std::vector<std::pair<std::string, std::string>> records;
    std::unordered_map<std::string, size_t> at;
    void put(const std::string &key, const std::string &body) {
        auto it = at.find(key);
        if (it != at.end()) {
            records[it->second].second = body;
            return;
        }
        at[key] = records.size();
        records.emplace_back(key, body);
    }
    void drop(const std::string &key) {
        auto it = at.find(key);
        if (it == at.end()) return;
        records[it->second].first.clear();
        records[it->second].second.clear();
        at.erase(it);
    }
    int writeTo(lexer_t *lx) const {
        for (const auto &[k, body] : records)
            if (!k.empty() && fwrite(body.data(), 1, body.size(), lx->file) != body.size())
                return STORE_ESYSTEM;
        return 0;
    }
};

// Loads a status file's records through the kind's reader, each rendered
// back in its own format and keyed. -1 when the file could not be read whole
// (it is then kept aside by the reader).
template <class Rec, class Read, class Write, class Key, class Free>
int loadStatus(const char *fname, const char *word, const char *path, Merged *m, Read read,
               Write write, Key key, Free release, std::string *extra) {
    Rec rec{};
    char *client = nullptr;
    StatusReader reader{
        fname,
        word,
        nullptr,
        "%s: status file %s does not exist",
        [extra](time_t, const char *rest) {
            if (extra && rest) {
                while (*rest == ' ') rest++;
                *extra = rest;
            }
        },
        [&](lexer_t *lx) { return read(lx, &rec, &client); },
        [&](lexer_t *) {
            std::string body;
            int rc = render(&body, [&](lexer_t *out) { return write(out, &rec, client); });
            if (rc == 0) m->put(key(&rec, client), body);
            release(&rec, &client);
            return 0;
        },
        nullptr,
        true,
    };
    const int rc = readStatusFile(path, reader);
    release(&rec, &client);
    return rc;
}

void writeMerged(StatusKind &kind, const Merged &m, const char *extra) {
    writeSnapshot(kind, kind.statusPath, extra, nullptr,
                  [&m](lexer_t *lx) { return m.writeTo(lx); });
}

// Applies the journal's records to the snapshots, each kind written whole.
void mergeIntoSnapshots(const std::vector<ParsedRecord> &recs) {
    bool allocs = false, clients = false, meta = false;
    int lastId = -1;
    std::unordered_map<std::string, std::string> trees;
    std::vector<std::string> treeOrder;
    for (const ParsedRecord &r : recs) {
        if (r.kind == JOURNAL_ALLOCATION) {
            allocs = true;
            // The counter never falls behind an id the journal holds.
            if (!r.key.empty() && r.key.find_first_not_of("0123456789") == std::string::npos &&
                r.key.size() < 10)
                lastId = std::max(lastId, atoi(r.key.c_str()));
        }
        if (r.kind == JOURNAL_CLIENT) clients = true;
        if (r.kind == JOURNAL_METADATA) meta = true;
        if (r.kind == JOURNAL_LASTID) {
            allocs = true;
            lastId = std::max(lastId, atoi(r.body.c_str()));
        }
        if (r.kind == JOURNAL_CONSUMER && r.op == '+') {
            if (!trees.count(r.key)) treeOrder.push_back(r.key);
            trees[r.key] = r.body;
        }
    }
    auto apply = [&recs](char kind, Merged *m) {
        for (const ParsedRecord &r : recs) {
            if (r.kind != kind) continue;
            if (r.op == '+')
                m->put(r.key, r.body);
            else
                m->drop(r.key);
        }
    };
    if (allocs && allocationStore.statusPath) {
        Merged m;
        std::string extra;
        loadStatus<AllocStatusRecord>(
            "journalOpen", "allocation", allocationStore.statusPath, &m,
            [](lexer_t *lx, AllocStatusRecord *r, char **) { return readAllocRecord(lx, r); },
            [](lexer_t *lx, AllocStatusRecord *r, char *) { return writeAllocRecord(lx, r); },
            [](AllocStatusRecord *r, char *) { return std::string(r->id ? r->id : ""); },
            [](AllocStatusRecord *r, char **) { freeAllocRecord(r); }, &extra);
        apply(JOURNAL_ALLOCATION, &m);
        int oldLast = atoi(extra.c_str());
        const std::string last = std::to_string(lastId > oldLast ? lastId : oldLast);
        writeMerged(allocationStore, m, last.c_str());
    }
    if (clients && clientStore.statusPath) {
        Merged m;
        loadStatus<ClientStatusRecord>(
            "journalOpen", "client", clientStore.statusPath, &m,
            [](lexer_t *lx, ClientStatusRecord *r, char **) { return readClientRecord(lx, r); },
            [](lexer_t *lx, ClientStatusRecord *r, char *) { return writeClientRecord(lx, r); },
            [](ClientStatusRecord *r, char *) { return std::string(r->name ? r->name : ""); },
            [](ClientStatusRecord *r, char **) { freeClientRecord(r); }, nullptr);
        apply(JOURNAL_CLIENT, &m);
        writeMerged(clientStore, m, nullptr);
    }
    if (meta && metadataStore.statusPath) {
        Merged m;
        loadStatus<MetadataStatusRecord>(
            "journalOpen", "metadata", metadataStore.statusPath, &m,
            [](lexer_t *lx, MetadataStatusRecord *r, char **client) {
                return readMetadataRecord(lx, client, r);
            },
            [](lexer_t *lx, MetadataStatusRecord *r, char *client) {
                return writeMetadataRecord(lx, client, r);
            },
            [](MetadataStatusRecord *r, char *client) { return metadataKey(client, r->allocId); },
            [](MetadataStatusRecord *r, char **client) {
                freeMetadataRecord(r);
                free(*client);
                *client = nullptr;
            },
            nullptr);
        apply(JOURNAL_METADATA, &m);
        writeMerged(metadataStore, m, nullptr);
    }
    if (consumerStore.dir) {
        for (const std::string &name : treeOrder) {
            // A tree's name is a file name in the consumer directory.
            if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
                continue;
            const std::string path = std::string(consumerStore.dir) + "/" + name + ".status";
            const std::string &body = trees[name];
            writeSnapshot(consumerStore, path.c_str(), nullptr, name.c_str(), [&body](lexer_t *lx) {
                return body.empty() || fwrite(body.data(), 1, body.size(), lx->file) == body.size()
                           ? 0
                           : STORE_ESYSTEM;
            });
        }
    }
}

bool readWhole(int fd, std::string *out) {
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(buf, static_cast<size_t>(n));
    }
}

bool syncParent(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Empties the journal once what it held is in the snapshots.
bool restartJournal() {
    if (ftruncate(j.fd, 0) != 0 || fdatasync(j.fd) != 0) return false;
    j.size = 0;
    j.started = zor_time();
    return true;
}

}  // namespace

unsigned journalCrc32(const void *data, size_t len, unsigned crc) {
    static const std::array<unsigned, 256> table = makeCrcTable();
    const auto *p = static_cast<const unsigned char *>(data);
    crc = ~crc;
    for (size_t i = 0; i < len; i++) crc = table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

std::string journalFrame(char kind, char op, const std::string &key, const std::string &body) {
    const char opText[2] = {kind, op};
    unsigned crc = journalCrc32(opText, 2);
    crc = journalCrc32(key.data(), key.size(), crc);
    crc = journalCrc32(body.data(), body.size(), crc);
    char head[kMaxHeaderLine];
    snprintf(head, sizeof head, "%c%c %zu %zu %08x\n", kind, op, key.size(), body.size(), crc);
    std::string out(head);
    out += key;
    out += body;
    return out;
}

bool journalOn() {
    return j.fd >= 0;
}

void journalMarkAllocation(const char *id) {
    if (j.fd >= 0 && id && !j.allocs.all) j.allocs.keys.emplace(id);
}

void journalMarkAllAllocations() {
    if (j.fd >= 0) j.allocs.all = true;
}

void journalMarkClient(const char *name) {
    if (j.fd >= 0 && name && !j.clients.all) j.clients.keys.emplace(name);
}

void journalMarkAllClients() {
    if (j.fd >= 0) j.clients.all = true;
}

void journalMarkMetadata(const char *client, const char *allocId) {
    if (j.fd >= 0 && !j.metadata.all) j.metadata.keys.insert(metadataKey(client, allocId));
}

void journalMarkAllMetadata() {
    if (j.fd >= 0) j.metadata.all = true;
}

void journalMarkTree(const ConsumerTree *tree) {
    if (j.fd < 0 || !tree || j.trees.all) return;
    const char *name = zorkdHooks.policyTreeName ? zorkdHooks.policyTreeName(tree) : nullptr;
    if (name)
        j.trees.keys.emplace(name);
    else
        j.trees.all = true;
}

void journalMarkAllTrees() {
    if (j.fd >= 0) j.trees.all = true;
}

void setJournalBounds(long maxBytes, long maxAgeSeconds) {
    j.maxBytes = maxBytes > 0 ? maxBytes : static_cast<long>(JOURNAL_DEFAULT_MAX_KB) * 1024L;
    j.maxAge = maxAgeSeconds > 0 ? maxAgeSeconds : static_cast<long>(JOURNAL_DEFAULT_MAX_AGE);
}

long journalSize() {
    return j.size;
}

int journalCommit() {
    if (j.fd < 0) return 0;
    j.turn.clear();
    stageAllocations();
    stageClients();
    stageMetadata();
    stageTrees();
    stageLastId();
    if (!j.turn.empty()) {
        // A turn is replayed whole or not at all.
        j.turn += journalFrame(JOURNAL_TURN, '+', "", "");
        SigchldBlock blocked;
        const bool fault = faultNow();
        const size_t n = fault && j.faultTorn ? j.turn.size() - 1 : j.turn.size();
        if (!writeAll(j.fd, j.turn.data(), n)) fatal("failed to append to journal");
        if (fault) raise(SIGKILL);
        if (fdatasync(j.fd) != 0) fatal("failed to sync journal");
        j.size += static_cast<long>(j.turn.size());
    }
    if (overBounds()) journalCompact();
    return 0;
}

void journalCompact() {
    if (j.fd < 0) return;
    // Whatever is marked goes to the journal first: the snapshots then hold
    // all of it, and the marks of a later turn start from them.
    j.turn.clear();
    allocationSnapshotWritten(false);
    allocation_snapshot();
    if (zorkdHooks.forEachPolicyTree && zorkdHooks.consumertree_snapshot)
        zorkdHooks.forEachPolicyTree(zorkdHooks.consumertree_snapshot);
    if (zorkdHooks.client_snapshot) zorkdHooks.client_snapshot();
    write_metadata();
    j.allocs.clear();
    j.clients.clear();
    j.metadata.clear();
    j.trees.clear();
    forgetWritten();
    // Every key the snapshots hold is known, so that a change found by
    // comparing all (a mark of all) also finds what went away. Their hashes
    // are not: the first change of each object is appended whole.
    for (const std::string &id : allKeys(zorkdHooks.eachAllocationId)) j.allocsWritten[id] = 0;
    for (const std::string &n : allKeys(zorkdHooks.eachClientName)) j.clientsWritten[n] = 0;
    if (metadataTab) {
        hashwalk_t walk;
        hashwalkinit(metadataTab, &walk);
        while (auto *e = static_cast<MetadataEntry *>(hashwalk(&walk)))
            if (*e->client) j.metadataWritten[metadataKey(e->client, e->allocId)] = 0;
        hashwalkend(&walk);
    }
    if (!restartJournal()) fatal("failed to empty journal");
    if (zorkdHooks.getLastAllocationId) {
        j.lastIdKnown = true;
        j.lastId = zorkdHooks.getLastAllocationId();
    }
}

int journalOpen() {
    static const char fname[] = "journalOpen";
    journalForget();
    if (!zorkdDir.path) return 0;
    readFault();
    j.path = std::string(zorkdDir.path) + "/journal";
    int fd = openJournalFile(j.path.c_str());
    if (fd < 0) {
        zor_syslog(LOG_ERR, "%s: failed to open journal %s (%m)", fname, j.path.c_str());
        return -1;
    }
    std::string data;
    if (!readWhole(fd, &data)) {
        zor_syslog(LOG_ERR, "%s: failed to read journal %s (%m)", fname, j.path.c_str());
        close(fd);
        return -1;
    }
    if (!data.empty()) {
        std::vector<ParsedRecord> recs;
        const bool whole = parseJournal(data, j.path.c_str(), &recs);
        if (whole) dropUnfinishedTurn(&recs, j.path.c_str());
        zor_syslog(LOG_INFO, "%s: replaying %zu journal records of %s", fname, recs.size(),
                   j.path.c_str());
        mergeIntoSnapshots(recs);
        if (!whole) {
            // What could not be read stays for inspection, as a bad status file does.
            const std::string aside = j.path + ".bad." + std::to_string(zor_time());
            close(fd);
            if (rename(j.path.c_str(), aside.c_str()) == 0)
                zor_syslog(LOG_ERR, "%s: journal %s could not be read whole, kept as %s", fname,
                           j.path.c_str(), aside.c_str());
            fd = openJournalFile(j.path.c_str());
            if (fd < 0) {
                zor_syslog(LOG_ERR, "%s: failed to open journal %s (%m)", fname, j.path.c_str());
                return -1;
            }
        }
    }
    fchmod(fd, 0600);
    j.fd = fd;
    if (!restartJournal() || !syncParent(j.path)) {
        zor_syslog(LOG_ERR, "%s: failed to start journal %s (%m)", fname, j.path.c_str());
        journalForget();
        return -1;
    }
    return 0;
}

void journalClose() {
    if (j.fd < 0) return;
    journalCommit();
    journalCompact();
    journalForget();
}

void journalForget() {
    if (j.fd >= 0) close(j.fd);
    j.fd = -1;
    j.size = 0;
    j.allocs.clear();
    j.clients.clear();
    j.metadata.clear();
    j.trees.clear();
    forgetWritten();
    j.faultFile.clear();
}
