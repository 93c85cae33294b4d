/*
 * Writes and reads the status files' one-line text records for hosts, containers, clients,
 * allocations, consumers and metadata. Writers emit fields in a fixed order: strings through
 * lexer_putstr and numbers with a leading space, ending with a newline. Each reader pulls a line
 * through a recordio::Cursor and parses the same fields in the same order. Readers
 * value-initialise the record first and accept lines that lack the trailing fields, keeping their
 * defaults. When parsing fails, they free whatever they filled, so the caller owns a record's
 * strings only after success. Every reader leaves its result, 0 included, in zor_errno.
 */
#include "zorkd/store/records.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "shared/libxdr/zor_names.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"

// Set to 1 when any allocation record lacks the four trailing fields, and never cleared here.
int extSnapshotFlag = 0;

namespace {

// The shortest text a counted item can take: " 0 0" for a pending signal,
// ` ""` for a string.
constexpr long kMinPairText = 4;
// These minima bound how many items a count read from the file can claim before anything is
// allocated.
constexpr long kMinStringText = 3;

// Writes each string; the first error.
int putStrs(lexer_t *lx, std::initializer_list<const char *> texts) {
    // Stops at the first failing string, so a record may be left partly written.
    for (const char *t : texts)
        if (int rc = recordio::putStr(lx, t)) return rc;
    return 0;
}

int putInts(lexer_t *lx, std::initializer_list<int> values) {
    for (int v : values)
        if (int rc = recordio::putInt(lx, v)) return rc;
    return 0;
}

int readStrs(recordio::Cursor &c, std::initializer_list<char **> out) {
    for (char **p : out)
        if (int rc = c.str(p)) return rc;
    return 0;
}

int readInts(recordio::Cursor &c, std::initializer_list<int *> out) {
    for (int *p : out)
        if (int rc = c.num(p)) return rc;
    return 0;
}

// A count that the rest of the line can hold, each item taking at least
// `minText` bytes.
bool countFits(const recordio::Cursor &c, int count, long minText) {
    // Caps a count by the bytes left on the line: with 100 bytes left, at most 25 signal pairs (4
    // bytes each) or 33 strings (3 bytes each) pass. Negative counts are refused.
    return count >= 0 && count <= c.left() / minText;
}

}  // namespace

namespace recordio {

int putStr(lexer_t *lx, const char *text) {
    // Returns whatever zor_errno holds when lexer_putstr reports failure.
    return lexer_putstr(lx, text) == 0 ? 0 : zor_errno;
}

// Each pointer is nulled after free, so a second free of the same record releases nothing.
void freeStrs(std::initializer_list<char **> strs) {
    for (char **p : strs) {
        free(*p);
        *p = nullptr;
    }
}

int putInt(lexer_t *lx, int value) {
    // The leading space is the field separator; the line's first field is always a string.
    return fprintf(lx->file, " %d", value) < 0 ? (zor_errno = STORE_ESYSTEM) : 0;
}

int putReal(lexer_t *lx, const char *format, double value) {
    if (fputc(' ', lx->file) == EOF || fprintf(lx->file, format, value) < 0)
        return zor_errno = STORE_ESYSTEM;
    return 0;
}

int endRecord(lexer_t *lx) {
    return fputc('\n', lx->file) == EOF ? (zor_errno = STORE_ESYSTEM) : 0;
}

Cursor::~Cursor() {
    free(scratch_);
}

// Lines starting with '#' are skipped. A null line from lexer_getline returns zor_errno as the
// lexer left it.
int Cursor::next(lexer_t *lx) {
    for (;;) {
        char *line = lexer_getline(lx);
        if (!line) return zor_errno;
        if (line[0] == '#') continue;
        cur_ = line;
        end_ = line + strlen(line);
        return 0;
    }
}

int Cursor::str(char **out) {
    // The rest of the line plus one byte is enough room for one string parsed from it. The buffer
    // only grows and is reused by later calls.
    size_t need = static_cast<size_t>(end_ - cur_) + 1;
    if (need > scratchSize_) {
        auto *grown = static_cast<char *>(realloc(scratch_, need));
        if (!grown) return zor_errno = STORE_ENOMEM;
        scratch_ = grown;
        scratchSize_ = need;
    }
    // lexer_getstr parses the next string from cur_ and moves cur_ past it.
    char *copy = lexer_getstr(&cur_, scratch_);
    if (!copy) return zor_errno;
    *out = copy;
    return 0;
}

int Cursor::num(int *out) {
    char *after = nullptr;
    // errno is cleared so ERANGE reflects this call. The INT bounds reject values that fit a long
    // but not an int, such as 3000000000.
    errno = 0;
    long v = strtol(cur_, &after, 10);
    if (after == cur_ || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return zor_errno = STORE_EBADFORMAT;
    cur_ = after;
    *out = static_cast<int>(v);
    return 0;
}

// There is no range check: whatever strtod returns is stored.
int Cursor::real(double *out) {
    char *after = nullptr;
    double v = strtod(cur_, &after);
    if (after == cur_) return zor_errno = STORE_EBADFORMAT;
    cur_ = after;
    *out = v;
    return 0;
}

// True when only blanks, tabs or line ends remain; readers use it to spot lines that lack trailing
// fields.
bool Cursor::atEnd() const {
    for (const char *p = cur_; p < end_; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
    return true;
}

long Cursor::left() const {
    return static_cast<long>(end_ - cur_);
}

}  // namespace recordio

using recordio::Cursor;
using recordio::freeStrs;
using recordio::putStr;

// Host record: name, saved status bits, message, priority.

int writeHostRecord(lexer_t *lx, const HostStatusRecord *rec) {
    if (!lx || !rec) return zor_errno = STORE_EBADARGS;
    if (int rc = putStr(lx, rec->hostName)) return rc;
    if (int rc = recordio::putInt(lx, rec->status)) return rc;
    if (int rc = putStr(lx, rec->message)) return rc;
    if (int rc = recordio::putInt(lx, rec->priority)) return rc;
    return recordio::endRecord(lx);
}

int readHostRecord(lexer_t *lx, HostStatusRecord *rec) {
    if (!lx || !rec) return zor_errno = STORE_EBADARGS;
    *rec = HostStatusRecord{};
    Cursor c;
    int rc = c.next(lx);
    if (rc == 0) rc = c.str(&rec->hostName);
    if (rc == 0) rc = c.num(&rec->status);
    if (rc == 0) rc = c.str(&rec->message);
    // A line that ends after the message leaves priority at 0 from the value-initialisation.
    if (rc == 0 && c.atEnd()) {
        zor_syslog(LOG_INFO, "%s: old status file, cannot recovery priority", "readHostRecord");
    } else if (rc == 0) {
        rc = c.num(&rec->priority);
    }
    if (rc != 0) freeHostRecord(rec);
    return zor_errno = rc;
}

void freeHostRecord(HostStatusRecord *rec) {
    if (!rec) return;
    freeStrs({&rec->hostName, &rec->message});
}

// Container record.

int writeContainerRecord(lexer_t *lx, const ContainerStatusRecord *r) {
    if (!lx || !r) return zor_errno = STORE_EBADARGS;
    if (int rc = putStr(lx, r->id)) return rc;
    if (int rc = putInts(lx, {r->state, r->substate})) return rc;
    if (int rc = putStrs(lx, {r->name, r->allocId, r->host, r->client, r->command, r->jobcontroller,
                              r->execUser, r->execCwd, r->execHome}))
        return rc;
    if (int rc = putInts(lx, {r->startTime, r->endTime, r->rxmpid, r->rxmpgid, r->execUid,
                              r->execGid, r->pid, r->pgid, r->exitStatus, r->exitReason,
                              r->numPendingSignals, r->controlWaitPeriod}))
        return rc;
    // Signal pairs follow numPendingSignals in the same order that readContainerFields reads them
    // back.
    for (int i = 0; i < r->numPendingSignals; i++)
        if (int rc = putInts(lx, {r->pendingSignals[i].index, r->pendingSignals[i].option}))
            return rc;
    if (int rc = putInts(lx, {r->umask, r->numEnv})) return rc;
    for (int i = 0; i < r->numEnv; i++)
        if (int rc = putStr(lx, r->env[i])) return rc;
    if (int rc = recordio::putInt(lx, r->options)) return rc;
    return recordio::endRecord(lx);
}

namespace {

int readContainerFields(Cursor &c, ContainerStatusRecord *r) {
    static const char fname[] = "readContainerRecord";
    if (int rc = c.str(&r->id)) return rc;
    if (int rc = readInts(c, {&r->state, &r->substate})) return rc;
    if (int rc = readStrs(c, {&r->name, &r->allocId, &r->host, &r->client, &r->command,
                              &r->jobcontroller, &r->execUser, &r->execCwd, &r->execHome}))
        return rc;
    // The count goes to a local variable, and numPendingSignals rises with each parsed pair, so
    // freeContainerRecord never counts entries that were not filled.
    int numSignals = 0;
    if (int rc = readInts(c, {&r->startTime, &r->endTime, &r->rxmpid, &r->rxmpgid, &r->execUid,
                              &r->execGid, &r->pid, &r->pgid, &r->exitStatus, &r->exitReason,
                              &numSignals, &r->controlWaitPeriod}))
        return rc;
    if (!countFits(c, numSignals, kMinPairText)) return STORE_EBADFORMAT;
    if (numSignals > 0) {
        r->pendingSignals = static_cast<StatusPendingSignal *>(
            calloc(static_cast<size_t>(numSignals), sizeof(StatusPendingSignal)));
        if (!r->pendingSignals) return STORE_ENOMEM;
    }
    for (int i = 0; i < numSignals; i++) {
        StatusPendingSignal &p = r->pendingSignals[i];
        if (int rc = readInts(c, {&p.index, &p.option})) return rc;
        p.sig = zor_indextosig(p.index);
        r->numPendingSignals = i + 1;
        // Bit 0x1 marks any pending signal, and bit 0x2 is added when the mapped signal is 9.
        r->pendingFlags |= 0x1;
        if (p.sig == 9) r->pendingFlags |= 0x2;
    }
    int numEnv = 0;
    // A missing or unparsable umask or environment count is treated as a shorter line: umask goes
    // back to 0 and the record is still accepted.
    if (c.atEnd() || c.num(&r->umask) != 0 || c.num(&numEnv) != 0) {
        zor_syslog(LOG_INFO, "%s: old status file, cannot recovery umask and env", fname);
        r->umask = 0;
        return 0;
    }
    if (!countFits(c, numEnv, kMinStringText)) return STORE_EBADFORMAT;
    if (numEnv > 0) {
        r->env = static_cast<char **>(calloc(static_cast<size_t>(numEnv), sizeof(char *)));
        if (!r->env) return STORE_ENOMEM;
    }
    // numEnv tracks each parsed string, so a failure part-way frees only the strings read so far.
    for (int i = 0; i < numEnv; i++) {
        if (int rc = c.str(&r->env[i])) return rc;
        r->numEnv = i + 1;
    }
    // A line without options keeps options at 0.
    if (c.atEnd()) {
        zor_syslog(LOG_INFO, "%s: old status file, cannot recover container options", fname);
        return 0;
    }
    return c.num(&r->options);
}

}  // namespace

int readContainerRecord(lexer_t *lx, ContainerStatusRecord *rec) {
    if (!lx || !rec) return zor_errno = STORE_EBADARGS;
    *rec = ContainerStatusRecord{};
    Cursor c;
    int rc = c.next(lx);
    if (rc == 0) rc = readContainerFields(c, rec);
    if (rc != 0) freeContainerRecord(rec);
    return zor_errno = rc;
}

void freeContainerRecord(ContainerStatusRecord *r) {
    if (!r) return;
    freeStrs({&r->id, &r->name, &r->allocId, &r->host, &r->client, &r->command, &r->jobcontroller,
              &r->execUser, &r->execCwd, &r->execHome});
    // numEnv and numPendingSignals are zeroed after the arrays are freed, so calling this again is
    // harmless.
    for (int i = 0; i < r->numEnv; i++) free(r->env[i]);
    free(r->env);
    free(r->pendingSignals);
    r->env = nullptr;
    r->pendingSignals = nullptr;
    r->numEnv = 0;
    r->numPendingSignals = 0;
}

// Client record.

int writeClientRecord(lexer_t *lx, const ClientStatusRecord *r) {
    if (!lx || !r) return zor_errno = STORE_EBADARGS;
    if (int rc = putStr(lx, r->name)) return rc;
    if (int rc = putInts(lx, {r->state, r->flags, r->keepAlive, r->ztime})) return rc;
    if (int rc = putStrs(lx, {r->description, r->user})) return rc;
    return recordio::endRecord(lx);
}

int readClientRecord(lexer_t *lx, ClientStatusRecord *r) {
    if (!lx || !r) return zor_errno = STORE_EBADARGS;
    *r = ClientStatusRecord{};
    Cursor c;
    int rc = c.next(lx);
    if (rc == 0) rc = c.str(&r->name);
    if (rc == 0) rc = readInts(c, {&r->state, &r->flags, &r->keepAlive, &r->ztime});
    if (rc == 0) rc = readStrs(c, {&r->description, &r->user});
    if (rc != 0) freeClientRecord(r);
    return zor_errno = rc;
}

void freeClientRecord(ClientStatusRecord *r) {
    if (!r) return;
    freeStrs({&r->name, &r->description, &r->user});
}

// Allocation record.

int writeAllocRecord(lexer_t *lx, const AllocStatusRecord *r) {
    if (!lx || !r) return zor_errno = STORE_EBADARGS;
    if (int rc = putStrs(lx, {r->id, r->name, r->client, r->consumer, r->resourceGroup, r->resreq}))
        return rc;
    if (int rc = putInts(lx, {r->min, r->max, r->flags, r->tile})) return rc;
    if (int rc = putStrs(lx, {r->hostList, r->blockList, r->consumerList, r->hostCounters,
                              r->reclaiming, r->reclaimed, r->subDemands}))
        return rc;
    return recordio::endRecord(lx);
}

int readAllocRecord(lexer_t *lx, AllocStatusRecord *r) {
    if (!lx || !r) return zor_errno = STORE_EBADARGS;
    *r = AllocStatusRecord{};
    Cursor c;
    int rc = c.next(lx);
    if (rc == 0)
        rc = readStrs(c,
                      {&r->id, &r->name, &r->client, &r->consumer, &r->resourceGroup, &r->resreq});
    if (rc == 0) rc = readInts(c, {&r->min, &r->max, &r->flags, &r->tile});
    if (rc == 0) rc = readStrs(c, {&r->hostList, &r->blockList, &r->consumerList});
    // A line ending after consumerList gets empty strings for the four trailing fields, so later
    // code always sees non-null strings; a failed strdup frees the whole record.
    if (rc == 0 && c.atEnd()) {
        extSnapshotFlag = 1;
        for (char **p : {&r->hostCounters, &r->reclaiming, &r->reclaimed, &r->subDemands})
            if (!(*p = strdup(""))) rc = STORE_ENOMEM;
    } else if (rc == 0) {
        rc = readStrs(c, {&r->hostCounters, &r->reclaiming, &r->reclaimed, &r->subDemands});
    }
    if (rc != 0) freeAllocRecord(r);
    return zor_errno = rc;
}

void freeAllocRecord(AllocStatusRecord *r) {
    if (!r) return;
    freeStrs({&r->id, &r->name, &r->client, &r->consumer, &r->resourceGroup, &r->resreq,
              &r->hostList, &r->blockList, &r->consumerList, &r->hostCounters, &r->reclaiming,
              &r->reclaimed, &r->subDemands});
}

// Consumer record.

int writeConsumerRecord(lexer_t *lx, const ConsumerStatusRecord *r) {
    if (!lx || !r) return zor_errno = STORE_EBADARGS;
    if (int rc = putStr(lx, r->path)) return rc;
    // Usage at or below 0.00001, negatives included, is written as 0.0000; "%2.4f" keeps four
    // decimals, so 1.23456 is written as 1.2346.
    if (int rc = recordio::putReal(lx, "%2.4f", r->usage <= 0.00001 ? 0.0 : r->usage)) return rc;
    if (int rc = putInts(
            lx, {r->ownReclaimed, r->shareReclaimed, r->shareBeReclaimed, r->borrowReclaimed}))
        return rc;
    if (int rc = putStr(lx, r->lendRecords)) return rc;
    return recordio::endRecord(lx);
}

int readConsumerRecord(lexer_t *lx, ConsumerStatusRecord *r) {
    if (!lx || !r) return zor_errno = STORE_EBADARGS;
    *r = ConsumerStatusRecord{};
    Cursor c;
    int rc = c.next(lx);
    if (rc == 0) rc = c.str(&r->path);
    if (rc == 0) rc = c.real(&r->usage);
    if (rc == 0)
        rc = readInts(
            c, {&r->ownReclaimed, &r->shareReclaimed, &r->shareBeReclaimed, &r->borrowReclaimed});
    if (rc == 0) rc = c.str(&r->lendRecords);
    if (rc != 0) freeConsumerRecord(r);
    return zor_errno = rc;
}

void freeConsumerRecord(ConsumerStatusRecord *r) {
    if (!r) return;
    freeStrs({&r->path, &r->lendRecords});
}

// Metadata record: client, allocation id, text.

int writeMetadataRecord(lexer_t *lx, const char *client, const MetadataStatusRecord *r) {
    if (!lx || !r) return zor_errno = STORE_EBADARGS;
    // The client is not a field of the record; it is passed in and written first.
    if (int rc = putStrs(lx, {client, r->allocId, r->metadata})) return rc;
    return recordio::endRecord(lx);
}

int readMetadataRecord(lexer_t *lx, char **client, MetadataStatusRecord *r) {
    if (!lx || !client || !r) return zor_errno = STORE_EBADARGS;
    *r = MetadataStatusRecord{};
    *client = nullptr;
    Cursor c;
    int rc = c.next(lx);
    if (rc == 0) rc = readStrs(c, {client, &r->allocId, &r->metadata});
    // The client string is freed and nulled along with the record, so the caller owns it only
    // after a successful read.
    if (rc != 0) {
        freeStrs({client});
        freeMetadataRecord(r);
    }
    return zor_errno = rc;
}

void freeMetadataRecord(MetadataStatusRecord *r) {
    if (!r) return;
    freeStrs({&r->allocId, &r->metadata});
}
