// The execution users' passwords: passwd.tav, 128-byte records (a 64-byte
// name field, a 64-byte scrambled password), mirrored in a table. Only the
// scrambled forms are ever kept; the file is rewritten whole after a change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/auth/scramble.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_client.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/runtime.h"
#include "zorkd/clients/clients.h"
#include "zorkd/clients/reply.h"
#include "zorkd/frame/params.h"
#include "zorkd/frame/zkd.h"

namespace {

// Each record is a name field in bytes 0 to 63, followed by the password field in bytes 64 to 127.
constexpr int kRecord = 128;
constexpr int kField = 64;
// 63 leaves room in the 64-byte name field for a terminating NUL.
constexpr size_t kMaxName = kField - 1;

// Set by pass_load; while it is empty, pass_save refuses to write.
std::string storePath;
// Keyed by name, with 128-byte records as values. It is created on the first load or the first
// set.
hashtab_t *passTab = nullptr;
// Set when the file exists but could not be read whole: saving then would
// replace every record the file holds with the few set since.
bool loadFailed = false;

// The lower-cased name, or empty when there is none or it does not fit.
std::string keyOf(const char *name) {
    // Only ASCII A to Z are folded: "Alice" gives "alice", and a name of 64 characters gives an
    // empty key.
    if (!name || !*name || strlen(name) > kMaxName) return {};
    std::string key(name);
    for (char &ch : key)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return key;
}

// A password field read as text: up to its first NUL or its 64th byte.
std::string fieldText(const char *field) {
    return std::string(field, strnlen(field, kField));
}

void putField(char *field, const std::string &text) {
    // Zero-filling first keeps the tail of a longer earlier form from surviving. A 64-byte text
    // leaves no NUL, which fieldText allows for. The caller must keep text within 64 bytes.
    memset(field, 0, kField);
    memcpy(field, text.data(), text.size());
}

// Converts a field with `unscramble` then `scramble` when `convert` says its
// form needs it; 0, -1 when it does not convert or -2 when the new form does
// not fit, leaving the field as it was.
int convertField(char *field, bool convert, char *(*unscramble)(const char *),
                 char *(*scramble)(const char *)) {
    if (!field) return -1;
    // Already in the target form: success, with the field untouched.
    if (!convert) return 0;
    std::string text = fieldText(field);
    char *plain = unscramble(text.c_str());
    if (!plain) return -1;
    char *form = scramble(plain);
    // The plain password is wiped before it is freed, so only scrambled forms stay in memory.
    explicit_bzero(plain, strlen(plain));
    free(plain);
    if (!form) return -1;
    size_t n = strlen(form);
    int rc = -2;
    // Up to 64 bytes fit, because the field needs no terminator.
    if (n <= static_cast<size_t>(kField)) {
        putField(field, std::string(form, n));
        rc = 0;
    }
    free(form);
    return rc;
}

}  // namespace

// The form is judged by the first byte alone, which must lie from 0x31 to 0x40; a null or empty
// text is never taken as AES form.
bool isAesForm(const char *text) {
    return text && *text >= 0x31 && *text <= 0x40;
}

// Writes the bytes to tmp, syncs them, renames tmp over path and then syncs the directory. O_EXCL
// and O_NOFOLLOW make creation fail instead of writing through anything that still exists at tmp
// after the unlink.
int secureReplace(const char *path, const char *tmp, const std::string &bytes, mode_t mode) {
    static const char fname[] = "secureFile";
    unlink(tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        zor_syslog(LOG_ERR, "%s:CreateFile %s failed, %m", fname, tmp);
        return -1;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write also ends the loop, and the shortfall then fails the check below.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == bytes.size() && fsync(fd) == 0;
    // The descriptor is closed even after a failed write; ok needs the write, the sync and the
    // close to succeed.
    ok = close(fd) == 0 && ok;
    if (!ok || zor_rename(tmp, path) != 0) {
        // errno is kept across the unlink so the caller's %m reports the real cause.
        int saved = errno;
        unlink(tmp);
        errno = saved;
        return -1;
    }
    std::string dir(path);
    size_t slash = dir.find_last_of('/');
    // Examples: "a/b" gives "a", "/x" gives "/", and "x" gives ".".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failed directory open or sync is ignored; the replacement has already happened, so the
    // result is still 0.
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

int pass_aes2des(char *field) {
    // Returns 0 when the field is already in DES form; a null field, a failed conversion and a
    // form too long all become -1.
    return convertField(field, field && isAesForm(field), aesUnscramble, desScramble) ? -1 : 0;
}

int pass_des2aes(char *field) {
    return convertField(field, field && !isAesForm(field), desUnscramble, aesScramble) ? -1 : 0;
}

// Returns a 65-byte zeroed copy of the password field, which the caller frees. It stays
// NUL-terminated even when the field is full, and it is null for an unknown or unusable name.
char *pass_get(const char *name) {
    std::string key = keyOf(name);
    auto *rec =
        key.empty() || !passTab ? nullptr : static_cast<char *>(hashlookup(passTab, key.c_str()));
    if (!rec) return nullptr;
    auto *copy = static_cast<char *>(calloc(kField + 1, 1));
    if (copy) memcpy(copy, rec + kField, kField);
    return copy;
}

int pass_set(const char *name, const char *form) {
    std::string key = keyOf(name);
    // 1 marks a bad argument and -1 a failed allocation; zorsetpass maps them to different errors.
    if (key.empty() || !form || strlen(form) > static_cast<size_t>(kField)) return 1;
    if (!passTab) passTab = hashmake(19);
    auto *rec = static_cast<char *>(hashlookup(passTab, key.c_str()));
    // A new record takes the lowered key as its name and is otherwise zero. An existing record
    // keeps its name bytes, and only its password field is replaced.
    if (!rec) {
        rec = static_cast<char *>(calloc(kRecord, 1));
        if (!rec) return -1;
        memcpy(rec, key.data(), key.size());
        hashinstall(passTab, key.c_str(), rec);
    }
    putField(rec + kField, form);
    return 0;
}

int pass_load(const char *path) {
    static const char fname[] = "pass_load";
    if (!path) return -1;
    storePath = path;
    loadFailed = false;
    // Every load replaces the whole table, including records set before it.
    if (passTab) hashfree(passTab, nullptr);
    passTab = hashmake(19);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES) {
            zor_syslog(LOG_ERR,
                       "%s: ZORKD cannot open the Windows Execution User password file.  Reason: "
                       "<%s>.  TAV will not be able to start any activity on Windows.  Make sure "
                       "the password file <%s> has read permission for the cluster administrator.",
                       fname, strerror(errno), path);
        }
        // A missing file is just an empty store. Any other open failure sets loadFailed, so the
        // file is never overwritten with a partial table.
        if (errno != ENOENT) {
            loadFailed = true;
            zor_syslog(LOG_ERR, "%s: password file <%s> not loaded; it will not be rewritten",
                       fname, path);
        }
        return 0;
    }
    bool first = true;
    for (;;) {
        char buf[kRecord];
        size_t got = 0;
        while (got < sizeof buf) {
            ssize_t n = read(fd, buf + got, sizeof buf - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                loadFailed = true;
                zor_syslog(LOG_ERR, "%s: reading <%s> failed, %m; it will not be rewritten", fname,
                           path);
            }
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        // A trailing partial record is dropped; a read error ends the loop the same way.
        if (got < sizeof buf) break;
        auto *rec = static_cast<char *>(malloc(kRecord));
        if (!rec) {
            close(fd);
            return -1;
        }
        memcpy(rec, buf, kRecord);
        rec[kMaxName] = '\0';  // a name field without terminator reads as 63 characters
        zor_syslog(LOG_DEBUG, "Loaded user %s from pass file.", rec);
        // The record's own name bytes serve as both key and value, and the table keeps the
        // malloc'd record.
        hashinstall(passTab, rec, rec);
        // Only the first record decides the cipher: a non-AES first record switches to DES (0),
        // otherwise the setting stays as it was.
        if (first && zkd && !isAesForm(fieldText(rec + kField).c_str())) zkd->passwordCipher = 0;
        first = false;
    }
    close(fd);
    if (zorlogclass & ZOR_LC_CIPHER)
        zor_syslog(LOG_DEBUG, "%s: use cipher %s", fname,
                   zkd && zkd->passwordCipher == 0 ? "DES56" : "AES128");
    return 0;
}

// Refuses with -1 before any load and after a load that failed.
int pass_save() {
    if (storePath.empty() || loadFailed) return -1;
    std::vector<char *> recs;
    if (passTab) {
        hashwalk_t w;
        hashwalkinit(passTab, &w);
        while (auto *rec = static_cast<char *>(hashwalk(&w))) recs.push_back(rec);
        hashwalkend(&w);
    }
    // By name, with a record of the store's own cipher first: the first
    // record decides the cipher at the next load.
    std::sort(recs.begin(), recs.end(), [](char *a, char *b) { return strcmp(a, b) < 0; });
    // AES is the default when there is no zkd or its cipher is nonzero.
    bool aes = !zkd || zkd->passwordCipher != 0;
    auto own = std::find_if(recs.begin(), recs.end(),
                            [aes](char *r) { return isAesForm(r + kField) == aes; });
    // Moves the first record in the store's own form to the front and keeps the rest in order. For
    // example, with AES, [a DES, b AES, c DES] becomes [b, a, c].
    if (own != recs.end()) std::rotate(recs.begin(), own, own + 1);

    std::string bytes;
    for (char *rec : recs) bytes.append(rec, kRecord);
    std::string tmp = storePath + ".new";
    return secureReplace(storePath.c_str(), tmp.c_str(), bytes,
                         paramCopies.disablepasswdsecurity ? 0666 : 0600);
}

int zorsetpass(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorsetpass";
    // A caller that is not cluster admin is refused before the request is decoded.
    if (int code = checkAccess(chan, ROLE_CLUSTER_ADMIN, nullptr))
        return Replier(chan, header, ZOR_SETPASS, fname).status(code);
    zor_setpassreq_t req{};
    if (!xdr_zor_setpassreq(xdrs, &req, header)) {
        zor_syslog(LOG_ERR, "%s: xdr client setpass request failed", fname);
        free(req.user);
        free(req.password);
        // A decode failure gets no reply; the handler returns -1 after freeing what was decoded.
        return -1;
    }
    int opcode = ZOR_SETPASS;
    int code = 0;
    // A length over 64 is refused without storing anything.
    if (req.length > kField) {
        code = ZORE_PASSWORD_TOO_LONG;
    } else {
        req.password[req.length] = '\0';
        // The reply's opcode follows the submitted form: AES-form input is acknowledged with
        // ZOR_AESSETPASS.
        if (isAesForm(req.password)) opcode = ZOR_AESSETPASS;
        char field[kField + 1] = {};
        putField(field, req.password);
        bool aes = !zkd || zkd->passwordCipher != 0;
        // The password is converted to the store's cipher. A form already in that cipher passes
        // through unchanged, and -2 (too long after conversion) is reported apart from other
        // failures.
        int rc = aes ? convertField(field, !isAesForm(field), desUnscramble, aesScramble)
                     : convertField(field, isAesForm(field), aesUnscramble, desScramble);
        if (rc != 0) {
            code = rc == -2 ? ZORE_PASSWORD_TOO_LONG : ZORE_BAD_ARG;
        } else if (int rc = pass_set(req.user, fieldText(field).c_str())) {
            code = rc < 0 ? ZORE_NO_MEM : ZORE_BAD_ARG;
        } else if (pass_save() != 0) {
            zor_syslog(LOG_ERR, "%s: save password to file failed. %m", fname);
            code = ZORE_FILE_OP;
        }
        explicit_bzero(field, sizeof field);
    }
    // The request's password is wiped before it is freed, on both the success and the error path.
    explicit_bzero(req.password, static_cast<size_t>(req.length));
    free(req.user);
    free(req.password);
    return Replier(chan, header, opcode, fname).status(code);
}
