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
#include "shared/tree2/tree.h"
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
    long size = 0;      // the end of the records, where the end mark stands
    long base = 0;      // bytes of the generation record that opens the file
    long extended = 0;  // bytes of the file
    // Checksums of a generation's records are seeded with its number, so
    // that a record an earlier generation left past the end never passes.
    unsigned generation = 0;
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
    // the write and before the sync ("sync:<file>"), or after a write whose
    // last byte was lost ("torn:<file>").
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
    return openStoreFile(path, O_RDWR | O_CREAT, kStoreFileMode);
}

// The file is grown ahead of its records by writing zeros, and each turn
// is written in place followed by a zero byte, the end mark the next turn
// overwrites: a commit's sync then writes data only, where an append also
// had the file system log the inode's new size on every sync. A compaction
// starts a new generation at the start of the file without cutting it.
constexpr long kExtendMax = 4L << 20;
constexpr long kExtendMin = 64L << 10;

long extendStep() {
    return std::clamp(j.maxBytes / 4, kExtendMin, kExtendMax);
}

std::string frameWith(unsigned seed, char kind, char op, const std::string &key,
                      const std::string &body);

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

bool writeAt(int fd, const char *p, size_t n, off_t at) {
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        at += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Grows the file with zeros to hold at least `need` bytes of records.
bool extendTo(long need) {
    if (need <= j.extended) return true;
    static const char zeros[64 * 1024] = {};
    const long step = extendStep();
    const long target = (need + step - 1) / step * step;
    // Zeros only past what the file holds: an earlier generation's records
    // beyond the end mark are never read.
    for (long at = j.extended; at < target;) {
        const size_t n =
            static_cast<size_t>(std::min(target - at, static_cast<long>(sizeof zeros)));
        if (!writeAt(j.fd, zeros, n, at)) return false;
        at += static_cast<long>(n);
        j.extended = at;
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

void stageAllocations(const StatusRecords &r) {
    stageMarked(j.allocs, JOURNAL_ALLOCATION, r.writeOneAllocation, r.eachAllocationId,
                j.allocsWritten);
}

void stageClients(const StatusRecords &r) {
    stageMarked(j.clients, JOURNAL_CLIENT, r.writeOneClient, r.eachClientName, j.clientsWritten);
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
void stageTrees(const StatusRecords &r) {
    if (!j.trees.any()) return;
    for (ConsumerTree *tree = r.trees; tree; tree = tree->next) {
        const char *name = tree->name;
        if (!name || (!j.trees.all && !j.trees.keys.count(name))) continue;
        int rc = render(&j.record, [&r, tree](lexer_t *lx) {
            return r.writeConsumerRecords ? r.writeConsumerRecords(lx, tree) : 0;
        });
        stage(JOURNAL_CONSUMER, name, rc, j.record, j.treesWritten);
    }
    j.trees.clear();
}

void stageLastId(const StatusRecords &r) {
    const int last = r.lastAllocationId;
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
    const long held = journalSize();
    if (held <= 0) return false;
    if (held >= j.maxBytes) return true;
    return j.maxAge > 0 && zor_time() - j.started >= j.maxAge;
}

// ---- Replay at start ----

struct ParsedRecord {
    char kind;
    char op;
    std::string key;
    std::string body;
};

// The turn ends of generation `seed` after `pos`, counted up to two.
int turnEndsAfter(const std::string &data, size_t pos, unsigned seed) {
    const std::string end = frameWith(seed, JOURNAL_TURN, '+', "", "");
    int n = 0;
    for (size_t at = data.find(end, pos + 1); at != std::string::npos && n < 2;
         at = data.find(end, at + end.size()))
        n++;
    return n;
}

// Reads the journal's records into `out` and its generation into `*generation`
// (0 for a journal without a generation record); false after a damaged
// middle record (the records before it are kept in `out`). After a record
// that fails, a commit a crash cut short may have left the rest of its own
// records, with at most one turn end: that is a torn end. More turns after
// it are damage in the middle.
bool parseJournal(const std::string &data, const char *path, std::vector<ParsedRecord> *out,
                  unsigned *generation) {
    static const char fname[] = "journalOpen";
    size_t pos = 0;
    unsigned seed = 0;
    *generation = 0;
    while (pos < data.size()) {
        const bool first = pos == 0;
        const int later = data[pos] == '\0' ? turnEndsAfter(data, pos, seed) : 0;
        if (data[pos] == '\0' && later == 0) return true;  // the end mark
        const size_t nl = data.find('\n', pos);
        const bool lastLine = nl == std::string::npos;
        auto torn = [&] {
            zor_syslog(LOG_WARNING,
                       "%s: journal %s ends in a torn record at byte %zu; the record is dropped",
                       fname, path, pos);
            return true;
        };
        auto tornUnlessMoreTurns = [&](const char *what) {
            if (turnEndsAfter(data, pos, seed) <= 1) return torn();
            zor_syslog(LOG_ERR, "%s: journal %s has %s at byte %zu", fname, path, what, pos);
            return false;
        };
        if (lastLine || later == 1) return torn();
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
            return tornUnlessMoreTurns("a damaged record header");
        }
        const unsigned long long need =
            static_cast<unsigned long long>(keyLen) + static_cast<unsigned long long>(bodyLen);
        if (need > data.size() - start) return torn();
        const size_t end = start + static_cast<size_t>(need);
        const bool opens = first && opText[0] == JOURNAL_GENERATION;
        unsigned sum = journalCrc32(opText, 2, opens ? 0 : seed);
        sum = journalCrc32(data.data() + start, static_cast<size_t>(need), sum);
        if (sum != crc) {
            if (end == data.size()) return torn();
            return tornUnlessMoreTurns("a record failing its checksum");
        }
        if (opens) {
            seed = static_cast<unsigned>(strtoul(data.c_str() + start + keyLen, nullptr, 10));
            *generation = seed;
            pos = end;
            continue;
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

// Empties the journal once what it held is in the snapshots: a new
// generation's record and the end mark at the start of the file. Whatever
// the last generation left after them is never read again.
bool startGeneration() {
    j.generation++;
    std::string head = frameWith(0, JOURNAL_GENERATION, '+', "", std::to_string(j.generation));
    j.base = static_cast<long>(head.size());
    j.size = j.base;
    j.started = zor_time();
    head.push_back('\0');
    return extendTo(static_cast<long>(head.size())) && writeAt(j.fd, head.data(), head.size(), 0) &&
           fdatasync(j.fd) == 0;
}

std::string frameWith(unsigned seed, char kind, char op, const std::string &key,
                      const std::string &body) {
    const char opText[2] = {kind, op};
    unsigned crc = journalCrc32(opText, 2, seed);
    crc = journalCrc32(key.data(), key.size(), crc);
    crc = journalCrc32(body.data(), body.size(), crc);
    char head[kMaxHeaderLine];
    snprintf(head, sizeof head, "%c%c %zu %zu %08x\n", kind, op, key.size(), body.size(), crc);
    std::string out(head);
    out += key;
    out += body;
    return out;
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
    return frameWith(j.generation, kind, op, key, body);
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
    const char *name = tree->name;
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
    return j.fd >= 0 ? j.size - j.base : 0;
}

int journalCommit(const StatusRecords &records) {
    if (j.fd < 0) return 0;
    j.turn.clear();
    stageAllocations(records);
    stageClients(records);
    stageMetadata();
    stageTrees(records);
    stageLastId(records);
    if (!j.turn.empty()) {
        // A turn is replayed whole or not at all.
        j.turn += journalFrame(JOURNAL_TURN, '+', "", "");
        SigchldBlock blocked;
        const bool fault = faultNow();
        const long end = j.size + static_cast<long>(j.turn.size());
        // The records and the end mark; the torn fault loses the records'
        // last byte, and a zero stands where it should be.
        if (fault && j.faultTorn)
            j.turn.back() = '\0';
        else
            j.turn.push_back('\0');
        if (!extendTo(end + 1) || !writeAt(j.fd, j.turn.data(), j.turn.size(), j.size))
            fatal("failed to append to journal");
        if (fault) raise(SIGKILL);
        if (fdatasync(j.fd) != 0) fatal("failed to sync journal");
        j.size = end;
    }
    if (overBounds()) journalCompact(records);
    return 0;
}

void journalCompact(const StatusRecords &records) {
    if (j.fd < 0) return;
    // Whatever is marked goes to the journal first: the snapshots then hold
    // all of it, and the marks of a later turn start from them.
    j.turn.clear();
    allocationSnapshotWritten(false);
    writeAllocationSnapshot(records.lastAllocationId, records.writeAllocations);
    for (ConsumerTree *tree = records.trees; tree; tree = tree->next)
        writeConsumerSnapshot(tree, records.writeConsumerRecords);
    writeClientStatusSnapshot(records.writeOneClient, records.eachClientName);
    write_metadata();
    j.allocs.clear();
    j.clients.clear();
    j.metadata.clear();
    j.trees.clear();
    forgetWritten();
    // Every key the snapshots hold is known, so that a change found by
    // comparing all (a mark of all) also finds what went away. Their hashes
    // are not: the first change of each object is appended whole.
    for (const std::string &id : allKeys(records.eachAllocationId)) j.allocsWritten[id] = 0;
    for (const std::string &n : allKeys(records.eachClientName)) j.clientsWritten[n] = 0;
    if (metadataTab) {
        hashwalk_t walk;
        hashwalkinit(metadataTab, &walk);
        while (auto *e = static_cast<MetadataEntry *>(hashwalk(&walk)))
            if (*e->client) j.metadataWritten[metadataKey(e->client, e->allocId)] = 0;
        hashwalkend(&walk);
    }
    if (!startGeneration()) fatal("failed to empty journal");
    j.lastIdKnown = true;
    j.lastId = records.lastAllocationId;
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
    unsigned generation = 0;
    if (!data.empty()) {
        std::vector<ParsedRecord> recs;
        const bool whole = parseJournal(data, j.path.c_str(), &recs, &generation);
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
    struct stat st {};
    j.extended = fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : 0;
    // A file grown under a larger size bound is cut back to nothing.
    if (j.extended > j.maxBytes + 2 * extendStep()) {
        if (ftruncate(fd, 0) != 0)
            j.extended = -1;
        else
            j.extended = 0;
    }
    j.generation = generation;
    if (j.extended < 0 || !startGeneration() || !syncParent(j.path)) {
        zor_syslog(LOG_ERR, "%s: failed to start journal %s (%m)", fname, j.path.c_str());
        journalForget();
        return -1;
    }
    return 0;
}

void journalClose(const StatusRecords &records) {
    if (j.fd < 0) return;
    journalCommit(records);
    journalCompact(records);
    journalForget();
}

void journalForget() {
    if (j.fd >= 0) close(j.fd);
    j.fd = -1;
    j.size = 0;
    j.base = 0;
    j.extended = 0;
    j.allocs.clear();
    j.clients.clear();
    j.metadata.clear();
    j.trees.clear();
    forgetWritten();
    j.faultFile.clear();
}
