/*
 * Frames the daemon's status and event files with CRC-32 checks so a reader can tell a whole file
 * from one cut short or corrupted. Status files get a closing line holding their record count and
 * a CRC of everything before it, appended after the body is written and verified by
 * checkStatusFile. statusFileToRead then picks what recovery reads: the file, a finished ".tmp",
 * or the ".old" copy, setting damaged files aside. Event files carry a CRC on each record plus a
 * count in a fixed-width header field. appendCheckedRecord rewrites that count in place, keeping
 * per-lexer state in the tallies map until forgetEventFile, and scanEventFile checks both.
 */
#include "zorkd/store/checkframe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "shared/misc/zor_log.h"
#include "shared/rt/clock.h"
#include "zorkd/store/ownfile.h"
#include "zorkd/store/statfile.h"

namespace {

// Eight tables: the CRC takes eight bytes a step (a status file is read
// back whole at each write).
using Tables = std::array<std::array<uint32_t, 256>, 8>;
// Builds the slicing-by-8 tables: t[0] is the byte-at-a-time table for the reflected CRC-32
// polynomial, and each t[k] carries t[k-1] through one more zero byte. frameCrc32 can then fold
// eight input bytes with eight independent lookups.
Tables makeTables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++)
        for (int k = 1; k < 8; k++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    return t;
}

// The whole file, or false (errno set; ENOENT for a missing one).
bool readWhole(const char *path, std::string *out) {
    // O_NOFOLLOW makes a symlink at the final path component fail the open instead of being read.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried, so only real I/O errors end the loop early.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may overwrite errno, so the read error is kept and restored for the caller.
            int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool exists(const std::string &path) {
    struct stat st;
    // lstat counts a dangling symlink as present, so keepFileAside never picks a name that is
    // already taken by a link.
    return lstat(path.c_str(), &st) == 0;
}

// The closing line "#end <records> <crc>" at `line` (without its newline).
bool parseTrailer(const std::string &line, long *records, uint32_t *crc) {
    long n = 0;
    unsigned c = 0;
    char tail = 0;
    // The trailing %c turns any text after the hex digits into a third match. The result is then
    // 3, so "#end 3 1a2b3c4d" is accepted and "#end 3 1a2b3c4dX" is refused.
    if (sscanf(line.c_str(), "#end %ld %8x%c", &n, &c, &tail) != 2 || n < 0) return false;
    *records = n;
    *crc = c;
    return true;
}

// The reserved space after the header text of an event file.
constexpr int kReserved = 50;

// What a writer keeps for an open event file: the descriptor the count is
// rewritten through (the file's own is in append mode), where the count goes
// and the count so far.
struct Tally {
    // Checked against the lexer's current descriptor, so a stale entry from an earlier file at the
    // same address is dropped rather than used.
    dev_t dev = 0;  // the file it was made for: a closed lexer's address may come again
    ino_t ino = 0;
    int fd = -1;
    off_t at = 0;
    std::string prefix;  // "n=" and so on are rebuilt from the header text
    long count = 0;
};
// Keyed by the writer's lexer. An entry lives from the first checked record until forgetEventFile.
std::map<const lexer_t *, Tally> tallies;

// Always exactly kReserved bytes: "n=" plus a non-negative long and " h=" plus eight hex digits
// stays well under 50, and the rest is space-padded. Every rewrite of the count therefore
// overwrites the same span without shifting the records after it.
std::string reservedText(long count, uint32_t headerCrc) {
    char buf[kReserved + 1];
    snprintf(buf, sizeof buf, "n=%ld h=%08" PRIx32, count, headerCrc);
    std::string text = buf;
    text.resize(kReserved, ' ');
    return text;
}

// Parses an event file's first line: the header text before the reserved
// space, and the count and check in it. False for a file of an older version
// or without them.
bool parseEventHeader(const std::string &line, std::string *text, long *count, uint32_t *crc) {
    // rfind takes the last " n=", so text from the caller's extra that contains " n=" does not
    // confuse the split.
    const size_t at = line.rfind(" n=");
    if (at == std::string::npos) return false;
    long n = 0;
    unsigned c = 0;
    if (sscanf(line.c_str() + at, " n=%ld h=%8x", &n, &c) != 2 || n < 0) return false;
    *text = line.substr(0, at + 1);
    *count = n;
    *crc = c;
    return true;
}

}  // namespace

uint32_t frameCrc32(uint32_t crc, const void *data, size_t n) {
    // Built on first use. A function-local static is initialised once even with concurrent
    // callers.
    static const Tables t = makeTables();
    auto *p = static_cast<const unsigned char *>(data);
    // Inverting before and after lets calls chain: frameCrc32(frameCrc32(0, a, na), b, nb) equals
    // the CRC of a followed by b.
    crc = ~crc;
    for (; n >= 8; n -= 8, p += 8) {
        // The first four bytes are assembled little-endian by hand, so the result does not depend
        // on host byte order or alignment.
        const uint32_t lo =
            crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                   static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
        crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    // The last 0 to 7 bytes go through the plain one-table loop.
    for (; n > 0; n--, p++) crc = t[0][(crc ^ *p) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// ---- Status files ----

int appendStatusTrailer(lexer_t *lx, const char *path) {
    // The stdio buffer must reach the file before it is read back, or the CRC and line count would
    // miss the tail.
    if (fflush(lx->file) != 0) return -1;
    std::string body;
    if (!readWhole(path, &body)) return -1;
    // Counts the header line too, so the trailer records lines minus one. A header plus three
    // records gives four newlines and "#end 3 <crc>".
    long lines = 0;
    for (char c : body)
        if (c == '\n') lines++;
    const uint32_t crc = frameCrc32(0, body.data(), body.size());
    if (fprintf(lx->file, "#end %ld %08" PRIx32 "\n", lines > 0 ? lines - 1 : 0, crc) < 0)
        return -1;
    return 0;
}

FrameCheck checkStatusFile(const char *path, std::string *why) {
    std::string body;
    if (!readWhole(path, &body)) {
        if (errno == ENOENT) return FRAME_MISSING;
        *why = std::string("cannot be read (") + strerror(errno) + ")";
        return FRAME_DAMAGED;
    }
    if (body.empty()) {
        *why = "is empty";
        return FRAME_DAMAGED;
    }
    const size_t firstEnd = body.find('\n');
    char *end = nullptr;
    // `end` left at body+1 means no digits followed '#', which is refused like a negative version.
    const long version = body[0] == '#' ? strtol(body.c_str() + 1, &end, 10) : -1;
    if (version < 0 || end == body.c_str() + 1 || firstEnd == std::string::npos) {
        *why = "has no valid header";
        return FRAME_DAMAGED;
    }
    // The closing line, when there is one: a changed version digit does not
    // take the check away.
    size_t lastStart = std::string::npos;
    // Finds the start of the last complete line. A file not ending in '\n' has no trailer and is
    // treated as cut short.
    if (body.back() == '\n' && body.size() >= 2) {
        const size_t prev = body.rfind('\n', body.size() - 2);
        lastStart = prev == std::string::npos ? 0 : prev + 1;
    }
    const bool hasTrailer =
        lastStart != std::string::npos && lastStart > 0 && body.compare(lastStart, 5, "#end ") == 0;
    if (version < STATUS_CHECKED_VERSION && !hasTrailer) return FRAME_UNCHECKED;
    if (!hasTrailer) {
        *why = "has no closing line (cut short)";
        return FRAME_DAMAGED;
    }
    long records = 0;
    uint32_t crc = 0;
    // The trailer text excludes its own newline, which parseTrailer's trailing %c check depends
    // on.
    if (!parseTrailer(body.substr(lastStart, body.size() - 1 - lastStart), &records, &crc)) {
        *why = "has a damaged closing line";
        return FRAME_DAMAGED;
    }
    long lines = 0;
    for (size_t i = 0; i < lastStart; i++)
        if (body[i] == '\n') lines++;
    // As when writing, the header line is not a record. Four newlines before the trailer must
    // match "#end 3".
    if (lines - 1 != records) {
        *why = "holds " + std::to_string(lines - 1) + " records where it wrote " +
               std::to_string(records);
        return FRAME_DAMAGED;
    }
    // The CRC covers every byte before the closing line, header included, exactly what
    // appendStatusTrailer hashed.
    if (frameCrc32(0, body.data(), lastStart) != crc) {
        *why = "fails its checksum";
        return FRAME_DAMAGED;
    }
    return FRAME_OK;
}

std::string previousCopy(const char *path) {
    return std::string(path) + ".old";
}

int copyStatusFile(const char *path) {
    std::string body;
    if (!readWhole(path, &body)) return -1;
    const std::string old = previousCopy(path);
    const int fd = openStoreFile(old.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kStoreFileMode);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < body.size()) {
        const ssize_t n = write(fd, body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write or an error ends the loop. The short count then fails the check below.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const int saved = errno;
    const bool ok = done == body.size() && fsync(fd) == 0;
    close(fd);
    if (ok) return 0;
    // The partial copy is removed, so a half-written ".old" is never later read as a valid
    // previous copy.
    unlink(old.c_str());
    errno = saved;
    return -1;
}

std::string keepFileAside(const char *fname, const char *path, const std::string &why) {
    const std::string base = std::string(path) + ".bad." + std::to_string(zor_time());
    std::string target = base;
    // Appends ".1", ".2", and so on while the name is taken, for several files set aside within
    // the same second.
    for (int n = 1; exists(target) && n < 1000; n++) target = base + "." + std::to_string(n);
    if (rename(path, target.c_str()) == 0) {
        zor_syslog(LOG_ERR, "%s: %s %s, kept as %s", fname, path, why.c_str(), target.c_str());
        return target;
    }
    zor_syslog(LOG_ERR, "%s: %s %s, and could not be kept aside (%m)", fname, path, why.c_str());
    return "";
}

void noteEarlierRun(const char *path) {
    // Reset first, so a null path leaves the flag false.
    zorkdDir.ranBefore = false;
    if (!path) return;
    const std::string dir = path;
    if (exists(dir + "/#status.lock") || exists(dir + "/journal")) zorkdDir.ranBefore = true;
    // The consumer trees' files are "<tree>.status".
    auto isStatus = [](const std::string &n) {
        for (const std::string end : {"status", "status.old", "event"})
            if (n.size() >= end.size() && n.compare(n.size() - end.size(), end.size(), end) == 0)
                return true;
        return false;
    };
    for (const char *kind : {"allocation", "client", "consumer", "host", "container", "metadata"}) {
        std::error_code ec;
        // The error_code overload yields an empty range for a missing subdirectory instead of
        // throwing.
        for (const auto &e : std::filesystem::directory_iterator(dir + "/" + kind, ec))
            if (isStatus(e.path().filename().string())) zorkdDir.ranBefore = true;
    }
}

std::string statusFileToRead(const char *fname, const char *word, const char *path, bool expected,
                             bool *lost) {
    *lost = false;
    std::string why;
    const FrameCheck check = checkStatusFile(path, &why);
    // An older unchecked file is read as it stands.
    if (check == FRAME_OK || check == FRAME_UNCHECKED) return path;
    if (check == FRAME_MISSING) {
        // Killed between setting the current file aside and putting the new
        // one in its place: the new one is whole when it checks.
        const std::string tmp = std::string(path) + ".tmp";
        std::string ignored;
        // Only FRAME_OK is accepted here: an unchecked ".tmp" cannot prove it was written whole. A
        // failed rename falls through to the previous copy.
        if (checkStatusFile(tmp.c_str(), &ignored) == FRAME_OK && rename(tmp.c_str(), path) == 0) {
            zor_syslog(LOG_WARNING,
                       "%s: %s status file %s was being replaced, its new copy is read", fname,
                       word, path);
            return path;
        }
    } else {
        // The damaged file is moved away before the previous copy is tried, so the next write does
        // not meet it.
        keepFileAside(fname, path, std::string("(") + word + " status file) " + why);
    }
    const std::string old = previousCopy(path);
    std::string oldWhy;
    const FrameCheck previous = checkStatusFile(old.c_str(), &oldWhy);
    if (previous == FRAME_OK || previous == FRAME_UNCHECKED) {
        zor_syslog(LOG_ERR, "%s: %s status file %s is %s; its previous copy %s is read instead",
                   fname, word, path, check == FRAME_MISSING ? "missing" : "damaged", old.c_str());
        // The ".old" path itself is returned; it is not renamed into place.
        return old;
    }
    if (previous == FRAME_DAMAGED) {
        keepFileAside(fname, old.c_str(), std::string("(") + word + " previous copy) " + oldWhy);
    }
    // Only a damaged current file sets *lost. A missing one is reported without it.
    if (check == FRAME_DAMAGED) {
        *lost = true;
        zor_syslog(LOG_ERR, "%s: no good copy of %s status file %s is left: its %ss are lost",
                   fname, word, path, word);
    } else if (previous == FRAME_DAMAGED || (expected && zorkdDir.ranBefore)) {
        zor_syslog(LOG_ERR,
                   "%s: %s status file %s is missing although the daemon ran before in this "
                   "directory: its %ss are lost",
                   fname, word, path, word);
    }
    return "";
}

// ---- Event files ----

std::string eventOpenMark(const char *eventPath) {
    return std::string(eventPath) + ".open";
}

std::string eventHeaderText(int time, const char *extra) {
    char head[64];
    // The header starts "#<version> <time> ". With time 5 and no extra, the text is "#3 5 " before
    // the reserved space.
    snprintf(head, sizeof head, "#%d %d ", static_cast<int>(EVENT_CHECKED_VERSION), time);
    std::string text = head;
    if (extra) {
        text.append(extra);
        text.push_back(' ');
    }
    // The header check covers only the text before the reserved space, so rewriting the count
    // never invalidates it.
    text.append(reservedText(0, frameCrc32(0, text.data(), text.size())));
    return text;
}

int appendCheckedRecord(lexer_t *lx, const char *path, const std::string &line) {
    struct stat st;
    if (fstat(lx->fd, &st) != 0) return -1;
    auto it = tallies.find(lx);
    // The lexer's descriptor now names a different file than the tally was made for, so the old
    // entry and its descriptor are released.
    if (it != tallies.end() && (it->second.dev != st.st_dev || it->second.ino != st.st_ino)) {
        forgetEventFile(lx);
        it = tallies.end();
    }
    if (it == tallies.end()) {
        Tally t;
        t.dev = st.st_dev;
        t.ino = st.st_ino;
        std::string body;
        if (!readWhole(path, &body)) return -1;
        const size_t firstEnd = body.find('\n');
        std::string text;
        long count = 0;
        uint32_t crc = 0;
        // An older file gets records with checks but keeps its header.
        if (firstEnd != std::string::npos &&
            parseEventHeader(body.substr(0, firstEnd), &text, &count, &crc)) {
            t.fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            if (t.fd < 0) return -1;
            // Offset of the reserved space in the file, where every later count rewrite lands.
            t.at = static_cast<off_t>(text.size());
            t.prefix = text;
            for (size_t i = firstEnd + 1; i < body.size(); i++)
                if (body[i] == '\n' && body[i - 1] != '\\') t.count++;
        }
        it = tallies.emplace(lx, t).first;
    }
    Tally &t = it->second;
    const uint32_t crc = frameCrc32(0, line.data(), line.size());
    char check[16];
    // Eleven characters plus the terminator: " #" plus eight hex digits plus "\n". This is the
    // ten-byte ending stripRecordCheck looks for.
    snprintf(check, sizeof check, " #%08" PRIx32 "\n", crc);
    if (fputs(line.c_str(), lx->file) == EOF || fputs(check, lx->file) == EOF ||
        fflush(lx->file) != 0)
        return -1;
    // The record is flushed before the count is raised. After a crash the header can lag the
    // records by one but never run ahead of them.
    if (t.fd >= 0) {
        t.count++;
        const std::string reserved =
            reservedText(t.count, frameCrc32(0, t.prefix.data(), t.prefix.size()));
        // pwrite leaves the descriptor's offset alone. A short write counts as failure.
        if (pwrite(t.fd, reserved.data(), reserved.size(), t.at) !=
            static_cast<ssize_t>(reserved.size()))
            return -1;
    }
    return 0;
}

void forgetEventFile(lexer_t *lx) {
    auto it = tallies.find(lx);
    if (it == tallies.end()) return;
    if (it->second.fd >= 0) close(it->second.fd);
    tallies.erase(it);
}

bool stripRecordCheck(char *line, bool *checked) {
    *checked = false;
    const size_t n = strlen(line);
    // Ten characters are needed for " #" plus eight hex digits. A shorter line, or one without
    // that shape, is taken as unchecked and left whole.
    if (n < 10 || line[n - 10] != ' ' || line[n - 9] != '#') return true;
    unsigned crc = 0;
    char tail = 0;
    // Exactly one match means eight hex digits and nothing after them. Anything else is an
    // unchecked line, not a bad one.
    if (sscanf(line + n - 8, "%8x%c", &crc, &tail) != 1) return true;
    *checked = true;
    // A line with a wrong CRC keeps its ending and makes the caller reject it.
    if (frameCrc32(0, line, n - 10) != crc) return false;
    // Cutting at the space leaves the record as it was before appendCheckedRecord added the check.
    line[n - 10] = '\0';
    return true;
}

EventScan scanEventFile(const char *path) {
    EventScan s;
    std::string body;
    if (!readWhole(path, &body)) {
        s.missing = errno == ENOENT;
        if (!s.missing) s.damage = std::string("cannot be read (") + strerror(errno) + ")";
        return s;
    }
    const size_t firstEnd = body.find('\n');
    if (body.empty() || body[0] != '#' || firstEnd == std::string::npos) {
        s.damage = "has no valid header";
        return s;
    }
    const std::string header = body.substr(0, firstEnd);
    std::string text;
    uint32_t crc = 0;
    long counted = 0;
    // A non-numeric header gives 0, below the checked version, so it is read as an old file.
    const long version = strtol(header.c_str() + 1, nullptr, 10);
    if (parseEventHeader(header, &text, &counted, &crc)) {
        s.checked = true;
        s.counted = counted;
        // A header that parses but fails its own CRC is damaged even when every record is good.
        if (frameCrc32(0, text.data(), text.size()) != crc) {
            s.damage = "has a damaged header";
            return s;
        }
    } else if (version >= EVENT_CHECKED_VERSION) {
        s.damage = "has a damaged header";
        return s;
    }
    bool bad = false;
    long firstBad = -1;
    // Starts just past the header, so a file with no good records still has its header counted as
    // good bytes.
    s.goodBytes = static_cast<off_t>(firstEnd + 1);
    for (size_t at = firstEnd + 1; at < body.size();) {
        // A backslash before a newline continues the record, as the reader takes it.
        size_t end = body.find('\n', at);
        while (end != std::string::npos && end > at && body[end - 1] == '\\')
            end = body.find('\n', end + 1);
        const bool unfinished = end == std::string::npos;
        // A final line without a newline is a torn write. It is always bad, even if its check
        // would pass.
        if (unfinished) end = body.size();
        std::string line = body.substr(at, end - at);
        at = end + 1;
        // Blank lines and '#' lines are comments to readers: not records, not counted.
        if (line.empty() || line[0] == '#') continue;
        s.lines++;
        bool checked = false;
        const bool ok =
            !unfinished && stripRecordCheck(line.data(), &checked) && (checked || !s.checked);
        if (!ok && !bad) {
            bad = true;
            firstBad = s.lines;
        }
        if (!bad) {
            s.good++;
            // Good bytes stop at the end of the last record before the first bad one. Lines after
            // a bad one still add to s.lines.
            s.goodBytes = static_cast<off_t>(at);
        }
    }
    if (bad) {
        // Only the last line, past the count the header holds: the write of
        // a record no one was told of yet, cut by the crash.
        s.lastOnly = firstBad == s.lines && (s.counted < 0 || s.good >= s.counted);
        s.damage = "has a damaged record at record " + std::to_string(firstBad);
        return s;
    }
    // Fewer records than the header counted is damage, but only reported: it is not treated as a
    // bad record.
    if (s.checked && s.lines < s.counted) {
        s.damage = "holds " + std::to_string(s.lines) + " records where it wrote " +
                   std::to_string(s.counted) + " (cut short)";
    }
    return s;
}
