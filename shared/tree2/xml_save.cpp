/*
 * Writes files so that the target always holds either its old content or the complete new content.
 * Data goes to a fresh "<path>.tmp", is synced and closed, renamed over the target, and then the
 * directory is synced so the rename itself persists. writeAll supplies the looping write.
 * replaceFile runs the open, fill, chmod, sync, close and rename steps for copyFileSafely, while
 * saveXmlDocument repeats those steps inline with its own log lines and the return codes 2 and 31.
 */
#include "shared/tree2/xml_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <libxml/xmlstring.h>

#include "shared/misc/zor_log.h"

namespace {

// Short writes continue from where they stopped and EINTR is retried; a write of 0 bytes counts as
// failure, so the loop cannot spin forever.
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

void syncDirOf(const std::string &path) {
    size_t slash = path.rfind('/');
    // "/a/b.xml" gives "/a", "/b.xml" gives "/", and a bare "b.xml" gives ".".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    // Failures here are ignored because the rename has already taken effect.
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Writes "<path>.tmp" from `fill` and renames it over `path`: 0, or the
// errno of the failed step, with no ".tmp" left behind.
template <class Fill>
int replaceFile(const std::string &path, mode_t mode, Fill fill) {
    std::string tmp = path + ".tmp";
    unlink(tmp.c_str());  // a stale one, or a link planted in its place
    // O_EXCL with O_NOFOLLOW makes the open fail, rather than write through, if something has
    // reappeared under that name since the unlink.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    // A fill that fails without setting errno still reports EIO, so a failure is never returned as
    // 0.
    int err = fill(fd) ? 0 : (errno ? errno : EIO);
    // The mode given to open is reduced by the umask, so fchmod sets the exact bits.
    if (err == 0 && fchmod(fd, mode) != 0) err = errno;
    if (err == 0 && fsync(fd) != 0) err = errno;
    // A failing close is still reported, because it can be the first sign of a failed write.
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        unlink(tmp.c_str());
        return err;
    }
    syncDirOf(path);
    return 0;
}

}  // namespace

int copyFileSafely(const char *from, const char *to) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A source that is not a regular file gives EINVAL.
        int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        close(in);
        return err;
    }
    // Only the permission bits are kept, including setuid, setgid and sticky; the copy reads until
    // end of file.
    int rc = replaceFile(to, st.st_mode & 07777, [in](int out) {
        char buf[65536];
        for (;;) {
            ssize_t n = read(in, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return true;
            if (!writeAll(out, buf, static_cast<size_t>(n))) return false;
        }
    });
    close(in);
    return rc;
}

bool xmlCanCarry(const char *text) {
    if (!text) return true;
    if (!xmlCheckUTF8(reinterpret_cast<const xmlChar *>(text))) return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
        if (*p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r') return false;
    return true;
}

int saveXmlDocument(xmlDocPtr doc, const char *path, const char *fn) {
    xmlChar *text = nullptr;
    int len = 0;
    // Format flag 1 asks libxml2 for indented output.
    xmlDocDumpFormatMemoryEnc(doc, &text, &len, "UTF-8", 1);
    if (!text || len < 0) {
        xmlFree(text);
        return 2;
    }
    std::string tmp = std::string(path) + ".tmp";
    unlink(tmp.c_str());  // a stale one, or a link planted in its place
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 &&
              writeAll(fd, reinterpret_cast<const char *>(text), static_cast<size_t>(len)) &&
              fsync(fd) == 0;
    xmlFree(text);
    // A failed chmod is only warned about; the file is still saved.
    if (fd >= 0 && fchmod(fd, 0644) != 0)
        zor_syslog(LOG_WARNING, "%s: failed to set permissions (0644) on file %s", fn, tmp.c_str());
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) {
        zor_syslog(LOG_ERR, "%s: failed to dump consumer information to file %s", fn, tmp.c_str());
        // Only a descriptor we opened proves the ".tmp" is ours to remove; after a failed open the
        // name is left alone.
        if (fd >= 0) unlink(tmp.c_str());
        return 31;
    }
    // If the rename fails, the target keeps its old content.
    if (rename(tmp.c_str(), path) != 0) {
        int e = errno;
        zor_syslog(LOG_ERR, "%s: failed to rename ConsumerTree tmp file %s to %s, %s", fn,
                   tmp.c_str(), path, strerror(e));
        unlink(tmp.c_str());
        return 31;
    }
    syncDirOf(path);
    return 0;
}
