// Stand-in data-stream library: appends each record as one text line to the
// stream file, keeping the file under its limit with one rotated file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The daemon's interface records, laid out as it passes them.
struct OpenParams {
    const char *file;
    int maxSize;
    int trace;
    int (*traceFn)(const char *text);
    const char *version;
};
struct Record {
    // Unlike the other strings this is an array inside the record; field() reads it up to its
    // first NUL, so the caller must terminate it within the twelve bytes.
    char version[12];
    int type;
    int64_t time;
    const char *allocId;
    const char *name;
    const char *client;
    const char *consumer;
    const char *group;
    const char *resreq;
    int min;
    int max;
    int flags;
    int tile;
    const char *hostList;
    const char *blockList;
    const char *consumerList;
    int64_t reserved;
};
// The sizes are checked at build time, so that a change of field or padding that would shift the
// layout the caller passes fails the build instead of misreading records.
static_assert(sizeof(OpenParams) == 32 && sizeof(Record) == 120);

std::string file;
long long maxSize = 0;
// Set only by a successful tav_openstream and cleared by tav_closestream; tav_writestream refuses
// records while it is false.
bool open_ = false;
// The stream file stays open between records; it is opened again when it
// was rotated, or removed or replaced by someone else.
int fd = -1;
// Device and inode of the file fd refers to; tav_writestream compares them with a fresh stat of
// the path to tell whether the path still names the open file.
dev_t fileDev = 0;
ino_t fileIno = 0;

void closeFile() {
    if (fd >= 0) close(fd);
    fd = -1;
}

bool openFile() {
    // O_APPEND puts each line at the current end even if another writer appended, and O_CREAT
    // makes a new file after a rotation or removal.
    fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    struct stat st;
    // On either failure closeFile leaves fd at -1, so the next record tries to open the file
    // again.
    if (fd < 0 || fstat(fd, &st) != 0) {
        closeFile();
        return false;
    }
    fileDev = st.st_dev;
    fileIno = st.st_ino;
    return true;
}
int lastErrno = 0;
std::string lastError;

// The failure the control file asks for `what` ("open" or "write"): true
// with the error set.
bool controlled(const char *what) {
    const char *path = getenv("TAV_STREAM_CONTROL");
    if (!path) return false;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string op;
        int e = 0;
        // A line reads as an operation word, an integer and an optional message, such as "write 14
        // disk full"; lines that do not parse or name another operation are skipped, and the first
        // match wins. The file is read again at every call, so the failure repeats until the file
        // changes.
        if (!(words >> op >> e) || op != what) continue;
        std::string text;
        std::getline(words, text);
        // Drops the one blank left between the number and the message.
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        lastErrno = e;
        lastError = text;
        return true;
    }
    return false;
}

std::string field(const char *s) {
    // Null pointers are written as "(null)" and newlines as a backslash and n, so that each record
    // stays on one line of the file.
    if (!s) return "(null)";
    std::string out;
    for (const char *p = s; *p; p++) {
        if (*p == '\n')
            out += "\\n";
        else
            out += *p;
    }
    return out;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int tav_openstream(OpenParams *params) {
    if (!params || !params->file || !*params->file) {
        lastErrno = 1;
        lastError = "no stream file";
        return -1;
    }
    if (controlled("open")) return -1;
    // The descriptor of an earlier open is dropped, so the first record after this opens the new
    // path.
    closeFile();
    file = params->file;
    // A limit of zero or below means 10485760 bytes.
    maxSize = params->maxSize > 0 ? params->maxSize : 10485760;
    open_ = true;
    if (params->trace && params->traceFn) params->traceFn(file.c_str());
    return 0;
}

__attribute__((visibility("default"))) int tav_writestream(Record *r) {
    if (!open_ || !r) {
        lastErrno = 2;
        lastError = "stream not open";
        return -1;
    }
    if (controlled("write")) return -1;
    std::ostringstream line;
    line << "type=" << r->type << " time=" << r->time << " version=" << field(r->version)
         << " id=" << field(r->allocId) << " name=" << field(r->name)
         << " client=" << field(r->client) << " consumer=" << field(r->consumer)
         << " group=" << field(r->group) << " resreq=" << field(r->resreq) << " min=" << r->min
         << " max=" << r->max << " flags=" << r->flags << " tile=" << r->tile
         << " hosts=" << field(r->hostList) << " blocked=" << field(r->blockList)
         << " consumers=" << field(r->consumerList) << '\n';
    std::string text = line.str();
    struct stat st;
    const bool exists = stat(file.c_str(), &st) == 0;
    // Rotates when this line would take the file over its limit: a file of 10485700 bytes and a
    // line of 100 give 10485800, over 10485760, so the file becomes file.1, replacing any earlier
    // one, and the line starts a new file.
    if (exists && st.st_size + static_cast<long long>(text.size()) > maxSize) {
        std::string rotated = file + ".1";
        if (rename(file.c_str(), rotated.c_str()) != 0) {
            lastErrno = 13;
            lastError = std::string("cannot rotate the stream file: ") + strerror(errno);
            return -1;
        }
        closeFile();
    } else if (!exists || st.st_dev != fileDev || st.st_ino != fileIno) {
        closeFile();
    }
    if (fd < 0 && !openFile()) {
        lastErrno = 12;
        lastError = std::string("cannot open the stream file: ") + strerror(errno);
        return -1;
    }
    // A short write counts as a failure like an error.
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        lastErrno = 14;
        lastError = "cannot write the stream file";
        return -1;
    }
    return 0;
}

__attribute__((visibility("default"))) int tav_closestream(void *) {
    open_ = false;
    closeFile();
    return 0;
}

// The text stays valid until the next failure replaces lastError.
__attribute__((visibility("default"))) const char *tav_streamerror() {
    return lastError.c_str();
}

__attribute__((visibility("default"))) int tav_streamerrno() {
    return lastErrno;
}

#ifndef TAVSTREAM_NO_VERSION
__attribute__((visibility("default"))) const char *tav_streamversion() {
    return "1.2";
}
#endif
}
