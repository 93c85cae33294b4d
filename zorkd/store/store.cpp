// The allocation, consumer-tree, client and metadata status files. The
// records of the first three are written by the layers above, whose writers
// come down with each call; the metadata table is this layer's own.
#include "zorkd/store/store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "shared/misc/zor_log.h"
#include "shared/tree2/tree.h"
#include "zorkd/frame/loop.h"
#include "zorkd/frame/pools.h"
#include "zorkd/store/journal.h"
#include "zorkd/store/records.h"

// The metadata table, keyed by metadataKey(client, allocation id). It is made on first use by
// setMetadata, metadata_recover or recoveryMetadata. Each value is one block from newMetadataEntry
// that a single free() releases.
hashtab_t *metadataTab = nullptr;

namespace {

// What the allocation file holds now, header aside. A pass that changed
// nothing would otherwise rewrite and sync every allocation each turn.
std::string writtenAllocations;
// While false, writtenAllocations says nothing about the file, so the next snapshot writes even if
// its records match. Recovery and a failed write set it false.
bool allocationsWritten = false;
// The records of the latest pass. It keeps its memory from pass to pass: a
// buffer grown afresh each time cost more than the records themselves.
std::string renderedAllocations;

// Renders the line `extra` and the records into `out`; 0 or the writer's
// error.
int renderAllocations(const std::string &extra, int (*write)(lexer_t *), std::string *out) {
    // The header line goes into the rendered text too, so a change of the id counter alone also
    // counts as a change. For example, lastId 42 gives "42\n" followed by the records.
    out->assign(extra);
    out->push_back('\n');
    return renderRecords(out, "allocation snapshot",
                         [write](lexer_t *lx) { return write ? write(lx) : 0; });
}

}  // namespace

namespace {

// The write callback for fopencookie, appending to the std::string given as cookie. Returning -1
// when memory runs out makes the stream report a write error, which renderRecords sees at fclose.
ssize_t appendToString(void *cookie, const char *data, size_t size) {
    try {
        static_cast<std::string *>(cookie)->append(data, size);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return static_cast<ssize_t>(size);
}

}  // namespace

// The lexer writes into an in-memory stream rather than a file. The lexer's file is detached
// before lexer_release, so the lexer no longer refers to the stream when fclose closes it.
int renderRecords(std::string *out, const char *name, const std::function<int(lexer_t *)> &write) {
    FILE *mem = fopencookie(out, "w", {nullptr, appendToString, nullptr, nullptr});
    if (!mem) return STORE_ENOMEM;
    lexer_t *lx = lexer_alloc(name, 0);
    int rc = lx ? 0 : STORE_ENOMEM;
    if (lx) {
        lx->file = mem;
        rc = write(lx);
        lx->file = nullptr;
        lexer_release(lx);
    }
    // fclose flushes the stream's buffer, so an append that fails only at the flush shows up here.
    // An error from the writer still takes precedence over this one.
    if (fclose(mem) != 0 && rc == 0) rc = STORE_ENOMEM;
    return rc;
}

void allocationSnapshotWritten(bool written) {
    allocationsWritten = written;
    if (!written) writtenAllocations.clear();
}

// The records are rendered into memory first and compared with what the last successful write put
// in the file. Only a difference, or an unknown file state, leads to a rewrite and sync.
void writeAllocationSnapshot(int lastId, int (*write)(lexer_t *lx)) {
    zor_syslog(LOG_DEBUG, "%s: entering ...", "allocation_snapshot");
    if (!allocationStore.statusPath) return;
    const std::string extra = std::to_string(lastId);
    std::string &now = renderedAllocations;
    if (int rc = renderAllocations(extra, write, &now)) {
        // The write path reports the failure and ends the daemon.
        writeSnapshot(allocationStore, allocationStore.statusPath, extra.c_str(), nullptr,
                      [rc](lexer_t *) { return rc; });
        return;
    }
    // The header is part of both strings, so equal strings mean both the records and the id
    // counter are unchanged.
    if (allocationsWritten && now == writtenAllocations) return;
    stateTouched();
    // writeSnapshot writes the header from extra itself, so only the part after the header line is
    // copied. For example, extra "42" gives body 3; for now "42\nA\nB\n" (8 bytes), n is 5.
    const size_t body = extra.size() + 1;
    const int rc = writeSnapshot(
        allocationStore, allocationStore.statusPath, extra.c_str(), nullptr, [&](lexer_t *lx) {
            const size_t n = now.size() - body;
            // A short fwrite becomes STORE_ESYSTEM. With no records (n 0), nothing is written.
            return n == 0 || fwrite(now.data() + body, 1, n, lx->file) == n ? 0 : STORE_ESYSTEM;
        });
    if (rc == 0) {
        // The swap keeps the old buffer in renderedAllocations, so the next render reuses its
        // capacity instead of growing a new buffer.
        writtenAllocations.swap(now);
        allocationsWritten = true;
    } else {
        // After a failed write the file's content is unknown. Forgetting it makes the next pass
        // write again, even with the same records.
        allocationSnapshotWritten(false);
    }
}

void writeConsumerSnapshot(ConsumerTree *tree, int (*write)(lexer_t *lx, ConsumerTree *tree)) {
    static const char fname[] = "consumertree_snapshot";
    // Trees without a name are skipped, since the file path is built as "<dir>/<name>.status".
    if (!consumerStore.dir || !tree || !tree->name) return;
    const std::string path = std::string(consumerStore.dir) + "/" + tree->name + ".status";
    if (path.size() > 4096) {
        zor_syslog(LOG_ERR, "%s: path of consumer status file for policy tree %s is too long",
                   fname, tree->name);
        return;
    }
    writeSnapshot(consumerStore, path.c_str(), nullptr, tree->name,
                  [tree, write](lexer_t *lx) { return write ? write(lx, tree) : 0; });
}

namespace {

// eachName takes a plain function pointer, so the capture-free lambda below cannot reach a local
// vector. This pointer carries it, and is set only for the duration of that call.
std::vector<std::string> *clientNames = nullptr;

}  // namespace

void writeClientStatusSnapshot(int (*writeOne)(lexer_t *lx, const char *name),
                               void (*eachName)(void (*fn)(const char *name))) {
    if (!clientStore.statusPath || !writeOne || !eachName) return;
    std::vector<std::string> names;
    clientNames = &names;
    // The names are gathered first, so the writer below works from a fixed list. A null name
    // becomes an empty string.
    eachName([](const char *name) { clientNames->emplace_back(name ? name : ""); });
    clientNames = nullptr;
    writeSnapshot(clientStore, clientStore.statusPath, nullptr, nullptr,
                  [&names, writeOne](lexer_t *lx) {
                      for (const std::string &name : names) {
                          const int rc = writeOne(lx, name.c_str());
                          // Results follow StatusRecords: 0 means written and -1 means no such
                          // client, and both go on to the next name. A positive error number stops
                          // the file.
                          if (rc > 0) return rc;
                      }
                      return 0;
                  });
}

// Without the journal there is no work directory: nothing is kept.
void allocationsTouched() {
    if (journalOn()) journalMarkAllAllocations();
}

void allocationTouched(const char *id) {
    if (journalOn()) journalMarkAllocation(id);
}

// Without the journal, the metadata file is rewritten at once; write_metadata itself returns when
// there is no work directory.
void metadataTouched(const char *client, const char *allocId) {
    if (journalOn())
        journalMarkMetadata(client, allocId);
    else
        write_metadata();
}

void consumertree_snapshot(ConsumerTree *tree) {
    if (journalOn()) journalMarkTree(tree);
}

// strrchr splits at the last '#', so a client name that contains '#' stays whole. For example,
// "a#b#7" gives "a#b" and "7", and "c#" gives "c" and null. A null key or a key without '#'
// returns -1 and leaves both outputs untouched.
int splitMetadata(const char *key, char **first, char **second) {
    const char *mark = key ? strrchr(key, '#') : nullptr;
    if (!mark) return -1;
    *first = strndup(key, static_cast<size_t>(mark - key));
    *second = mark[1] ? strdup(mark + 1) : nullptr;
    return 0;
}

std::string metadataKey(const char *client, const char *allocId) {
    // Null parts become empty, so (client "c", allocation id null) gives "c#".
    return std::string(client ? client : "") + "#" + (allocId ? allocId : "");
}

namespace {

// One block, so that a single free() releases an entry.
MetadataEntry *newMetadataEntry(const char *client, const char *allocId, const char *text) {
    client = client ? client : "";
    allocId = allocId ? allocId : "";
    text = text ? text : "";
    const size_t clientLen = strlen(client) + 1;
    const size_t idLen = strlen(allocId) + 1;
    const size_t textLen = strlen(text) + 1;
    auto *e = static_cast<MetadataEntry *>(
        gcalloc(1, sizeof(MetadataEntry) + clientLen + idLen + textLen));
    e->client = reinterpret_cast<char *>(e + 1);
    e->allocId = e->client + clientLen;
    e->text = e->allocId + idLen;
    memcpy(e->client, client, clientLen);
    memcpy(e->allocId, allocId, idLen);
    memcpy(e->text, text, textLen);
    return e;
}

}  // namespace

void setMetadata(const char *client, const char *allocId, const char *text) {
    if (!metadataTab) metadataTab = hashmake(111);
    const std::string key = metadataKey(client, allocId);
    // Any old entry under the key is taken out and released before the new one goes in, so a key
    // holds one entry.
    free(hashremove(metadataTab, key.c_str()));
    hashinstall(metadataTab, key.c_str(), newMetadataEntry(client, allocId, text));
}

void write_metadata() {
    static const char fname[] = "write_metadata";
    // Without a work directory nothing is persisted; with one, a metadata
    // directory that cannot be made would lose what clients were told is kept.
    if (!zorkdDir.path) return;
    if (!metadataStore.statusPath && objdirinit(metadataStore) != 0) {
        zor_syslog(LOG_ERR, "%s: failed to set up the metadata directory", fname);
        // The return matters only if zorkdexit comes back.
        zorkdexit(ZORKD_EXIT_FATAL);
        return;
    }
    writeSnapshot(metadataStore, metadataStore.statusPath, nullptr, nullptr, [](lexer_t *lx) {
        if (!metadataTab) return 0;
        hashwalk_t walk;
        hashwalkinit(metadataTab, &walk);
        int rc = 0;
        while (auto *e = static_cast<MetadataEntry *>(hashwalk(&walk))) {
            // After an error, the remaining entries are skipped but the walk still runs to its
            // end, so hashwalkend follows a complete walk. Entries with an empty client are never
            // written.
            if (rc != 0 || !*e->client) continue;
            MetadataStatusRecord rec{e->allocId, e->text};
            rc = writeMetadataRecord(lx, e->client, &rec);
        }
        hashwalkend(&walk);
        return rc;
    });
}

int allocation_recover(void (*setLastId)(int last),
                       const std::function<int(AllocStatusRecord *rec, int version)> &rebuild) {
    static const char fname[] = "allocation_recover";
    zor_syslog(LOG_DEBUG, "%s: entering... ", fname);
    AllocStatusRecord rec{};
    int version = STATUS_FORMAT_VERSION;
    StatusReader reader{
        fname,
        "allocation",
        nullptr,
        "%s: allocation status file %s does not exist (%m)",
        [setLastId](time_t, const char *rest) {
            int last = 0;
            // Only a header that begins with a non-negative integer sets the counter; anything
            // else leaves it as it was.
            if (rest && sscanf(rest, "%d", &last) == 1 && last >= 0 && setLastId)
                setLastId(last);
        },
        [&](lexer_t *lx) {
            version = lx->version;
            return readAllocRecord(lx, &rec);
        },
        [&](lexer_t *) {
            int rc = rebuild ? rebuild(&rec, version) : -1;
            // The record is freed here only when rebuild accepted it (0); the reader's cleanup
            // callback and the free after the read also release it.
            if (rc == 0) freeAllocRecord(&rec);
            return rc;
        },
        [&] { freeAllocRecord(&rec); },
        true,
    };
    // Without a status path there is nothing to read: rc 1, which maps to 0 below.
    const int rc =
        allocationStore.statusPath ? readStatusFile(allocationStore.statusPath, reader) : 1;
    // This frees a record left behind by a read that stopped partway.
    freeAllocRecord(&rec);
    // Whatever the file held, the first snapshot after recovery writes.
    allocationSnapshotWritten(false);
    zor_syslog(LOG_DEBUG, "%s: Exiting ...", fname);
    // Only a negative result from the reader is a failure; 0 and positive values give 0.
    return rc < 0 ? -1 : 0;
}

int metadata_recover() {
    static const char fname[] = "metadata_recover";
    MetadataStatusRecord rec{};
    char *client = nullptr;
    StatusReader reader{
        fname,
        "metadata",
        "meta data",
        "%s: metadata status file %s doesn't exist",
        nullptr,
        [&](lexer_t *lx) { return readMetadataRecord(lx, &client, &rec); },
        [&](lexer_t *) {
            // recoveryMetadata copies the strings into its own block, so the client and the record
            // are freed after each record, whether it was accepted or not.
            int rc = recoveryMetadata(client, &rec);
            free(client);
            client = nullptr;
            freeMetadataRecord(&rec);
            return rc;
        },
        nullptr,
        true,
    };
    if (!metadataTab) metadataTab = hashmake(111);
    const int rc = metadataStore.statusPath ? readStatusFile(metadataStore.statusPath, reader) : 1;
    // This frees what a record read but never applied still holds.
    free(client);
    freeMetadataRecord(&rec);
    return rc < 0 ? -1 : 0;
}

int recoveryMetadata(const char *client, MetadataStatusRecord *rec) {
    if (!metadataTab) metadataTab = hashmake(111);
    const std::string key = metadataKey(client, rec->allocId);
    // With duplicate keys in the file, the first record read is kept and any later one is refused.
    if (hashlookup(metadataTab, key.c_str())) return -1;
    hashinstall(metadataTab, key.c_str(), newMetadataEntry(client, rec->allocId, rec->metadata));
    return 0;
}
