// Stand-in default security plug-in (see README.md for the parameter and the
// file formats).
//
// Exchange (each token is text, fields separated by newlines, binary fields
// in hex):
//   client  H <method> <user> <expiry> <origin> <span> <lifetime> <client nonce>
//   server  N <server nonce> <salt>                 or  R <failure kind>
//   client  A <client proof>
//   server  D <server proof> <expiry> <origin> <span> <masked mac>
//                                                   or  R <failure kind>
// Method P proves the password: the secret is SHA-256("salt:password"), as
// kept in the password file. Method C proves a credential: the secret is its
// MAC, HMAC-SHA256(key, "tav1\n" user "\n" expiry "\n" origin "\n" span),
// which only the key's holder can make; a client that holds the key (a
// daemon) mints one for its own principal. A credential's origin is the time
// of the password logon it descends from and its span the lifetime it was
// issued with; both bound its renewals. Neither secret travels: both sides
// prove it with an HMAC over the two nonces. The server hands out a new
// credential whose MAC is masked with a value only the secret's holder can
// compute, and both sides derive the session key that signs wrapped messages.
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sec_tav_default/seal_mac.h"
#include "shared/misc/xml_read.h"
#include "shared/channel/sec_plugin.h"

#define SEC_TAV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Statuses of this plug-in besides those the host's callers interpret.
constexpr int ST_OK = 0, ST_FAILED = 1, ST_NOT_OFFERED = 4;

// Failure kind for a refusal that is neither an expiry nor an unknown user.
constexpr int kFailGeneric = 1;

constexpr long kDefaultLifetime = 28800;  // seconds
constexpr long kMaxLifetime = 5270400;
constexpr long kDefaultRenewLimit = 7 * 86400;       // seconds from the password logon
constexpr long kMaxRenewLimit = 100L * 366 * 86400;  // keeps time sums far from overflow
constexpr size_t kNonceBytes = 16;
constexpr size_t kMacBytes = SealMac::kBytes;
constexpr size_t kSeqBytes = 8;
constexpr size_t kMaxUser = 255;
constexpr int kMaxToken = 4096;
constexpr off_t kMaxFile = 1 << 20;
constexpr size_t kMinKey = 16;
constexpr std::string_view kTag = "tav1";

secHostTable host;

struct Config {
    std::string usersDir;  // the kernel daemon's users.xml lies here
    std::string passwdFile;
    std::string keyFile;
    bool users = false;                    // offer the user list and user check
    bool errors = false;                   // offer the failure kind of a refusal
    long renewLimit = kDefaultRenewLimit;  // no credential outlives its password logon by more
};
Config config;

time_t (*clockSource)() = nullptr;

time_t now() {
    return clockSource ? clockSource() : time(nullptr);
}

enum class Phase { Start, HelloSent, ProofSent, Challenged, Done, Refused };

struct Ctx {
    bool server = false;
    Phase phase = Phase::Start;
    char method = 0;  // 'P' password, 'C' credential
    std::string user;
    std::string password;  // client, method P
    long lifetime = 0;     // 0: the server's default
    // Method C: the credential presented.
    long helloExpiry = 0, helloOrigin = 0, helloSpan = 0;
    std::string cnonce, snonce, secret, session;
    bool imported = false;      // client: a credential was imported
    bool issued = false;        // a credential was handed out by the exchange
    long expiry = 0;            // of the issued credential and of the session
    long origin = 0, span = 0;  // of the issued credential
    std::string mac;            // of the issued credential
    uint64_t sendSeq = 0, recvSeq = 0;
    int failKind = 0;
    // The MAC of wrapped messages, keyed with the session key at the first
    // message.
    SealMac seal;
};

void wipe(std::string &s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

void wipeCtx(Ctx *c) {
    wipe(c->password);
    wipe(c->secret);
    wipe(c->session);
    wipe(c->mac);
    c->seal.clear();
}

Ctx *ctxOf(secCtx *ctx) {
    void *data = nullptr;
    if (host.getplugindata(ctx, &data) != 0) return nullptr;
    return static_cast<Ctx *>(data);
}

// ---- Small helpers ----

std::string toHex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool fromHex(std::string_view hex, size_t bytes, std::string &out) {
    if (hex.size() != bytes * 2) return false;
    out.assign(bytes, '\0');
    for (size_t i = 0; i < hex.size(); i++) {
        char c = hex[i];
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0) return false;
        out[i / 2] = static_cast<char>(out[i / 2] << 4 | v);
    }
    return true;
}

bool parseLong(std::string_view text, long &value) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t pos; (pos = text.find(sep, start)) != std::string_view::npos; start = pos + 1) {
        parts.push_back(text.substr(start, pos - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

bool validUser(std::string_view user) {
    return !user.empty() && user.size() <= kMaxUser &&
           user.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos;
}

std::string hmac(std::string_view key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char *>(message.data()), message.size(), out, &len)) {
        return {};
    }
    return std::string(reinterpret_cast<char *>(out), len);
}

// What a password logon proves knowledge of: SHA-256("salt:password").
std::string saltedHash(std::string_view salt, const std::string &password) {
    std::string salted = std::string(salt) + ":" + password;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(salted.data()), salted.size(), digest);
    std::string out(reinterpret_cast<char *>(digest), sizeof digest);
    OPENSSL_cleanse(digest, sizeof digest);
    wipe(salted);
    return out;
}

bool sameBytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool randomBytes(size_t n, std::string &out) {
    out.assign(n, '\0');
    return RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(n)) == 1;
}

bool trustedOwner(uid_t uid) {
    return uid == 0 || uid == geteuid();
}

// Opens a file that only its owner may read or write. Another local user must
// not be able to plant it or swap it: it belongs to root or to this process's
// user, has one link, and lies in a directory of the same owners that neither
// group nor others may write.
int openPrivateFile(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return -1;
    struct stat st;
    bool ok = fstat(dirFd, &st) == 0 && trustedOwner(st.st_uid) && (st.st_mode & 022) == 0;
    int fd = ok ? openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    close(dirFd);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
        !trustedOwner(st.st_uid) || st.st_nlink != 1 || st.st_size > kMaxFile) {
        close(fd);
        return -1;
    }
    return fd;
}

bool readPrivateFile(const std::string &path, std::string &out) {
    if (path.empty()) return false;
    int fd = openPrivateFile(path);
    if (fd < 0) return false;
    bool ok = true;
    out.clear();
    char buf[4096];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        ok = out.size() <= static_cast<size_t>(kMaxFile);
    }
    close(fd);
    OPENSSL_cleanse(buf, sizeof buf);
    if (!ok) wipe(out);
    return ok;
}

bool readKey(std::string &key) {
    if (!readPrivateFile(config.keyFile, key)) return false;
    if (key.size() >= kMinKey) return true;
    wipe(key);
    return false;
}

struct PasswdEntry {
    std::string name, salt, hash, phone, email, description;
};

// Lines "user:salt:sha256-hex[:phone:e-mail:description]"; '#' starts a
// comment line. Lines that do not parse are skipped.
bool readPasswd(std::vector<PasswdEntry> &entries) {
    std::string text;
    if (!readPrivateFile(config.passwdFile, text)) return false;
    for (std::string_view line : split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        std::vector<std::string_view> f = split(line, ':');
        PasswdEntry e;
        if (f.size() < 3 || !validUser(f[0]) || !fromHex(f[2], kMacBytes, e.hash)) continue;
        e.name = f[0];
        e.salt = f[1];
        if (f.size() > 3) e.phone = f[3];
        if (f.size() > 4) e.email = f[4];
        if (f.size() > 5) e.description = f[5];
        entries.push_back(std::move(e));
    }
    wipe(text);
    return true;
}

// ---- The kernel daemon's own user database (users=no) ----

// Its passwords are AES-128-CBC under this key with the vector in front and
// PKCS#7 padding, written in base64.
constexpr unsigned char kUsersKey[16] = {0xe4, 0xc1, 0x9b, 0x07, 0xd2, 0xf8, 0x5a, 0x36,
                                         0x91, 0x4e, 0x0b, 0xc7, 0xa5, 0x3d, 0x8f, 0x21};
constexpr int kIvBytes = 16;

bool decodeStored(std::string_view stored, std::string &plain) {
    std::string text(stored);
    text.erase(std::remove_if(text.begin(), text.end(),
                              [](char ch) { return ch == ' ' || ch == '\n' || ch == '\t'; }),
               text.end());
    if (text.empty() || text.size() % 4 != 0) return false;
    std::string raw(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(raw.data()),
                            reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return false;
    n -= static_cast<int>(std::count(text.end() - 2, text.end(), '='));
    if (n <= kIvBytes) return false;
    const auto *bytes = reinterpret_cast<const unsigned char *>(raw.data());
    plain.assign(static_cast<size_t>(n), '\0');
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0, last = 0;
    bool ok =
        ctx && EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kUsersKey, bytes) == 1 &&
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(plain.data()), &len,
                          bytes + kIvBytes, n - kIvBytes) == 1 &&
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(plain.data()) + len, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(raw.data(), raw.size());
    if (!ok) {
        wipe(plain);
        return false;
    }
    plain.resize(static_cast<size_t>(len + last));
    return true;
}

std::string textOf(xmlNode *node) {
    xmlChar *content = xmlNodeGetContent(node);
    std::string out = content ? reinterpret_cast<const char *>(content) : "";
    xmlFree(content);
    return out;
}

xmlNode *firstChild(xmlNode *parent, const char *name) {
    for (xmlNode *n = parent ? parent->children : nullptr; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0) return n;
    return nullptr;
}

// The user's password from users.xml: false when that database is not in
// use, cannot be read, or does not hold the user.
bool usersXmlPassword(const std::string &user, std::string &plain) {
    if (config.users || config.usersDir.empty()) return false;
    std::string text;
    if (!readPrivateFile(config.usersDir + "/users.xml", text)) return false;
    xmlDoc *doc = zorXmlReadMemory(text.data(), static_cast<int>(text.size()), "users.xml",
                                   XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    wipe(text);
    xmlNode *root = doc ? xmlDocGetRootElement(doc) : nullptr;
    bool found = false;
    if (root && xmlStrcmp(root->name, BAD_CAST "UserDatabase") == 0) {
        for (xmlNode *e = firstChild(firstChild(root, "UserList"), "UserEntry"); e && !found;
             e = e->next) {
            if (e->type != XML_ELEMENT_NODE || xmlStrcmp(e->name, BAD_CAST "UserEntry") != 0)
                continue;
            xmlNode *name = firstChild(e, "User");
            xmlNode *password = firstChild(e, "Password");
            if (name && password && textOf(name) == user) {
                std::string stored = textOf(password);
                found = decodeStored(stored, plain);
                wipe(stored);
            }
        }
    }
    xmlFreeDoc(doc);
    return found;
}

// What a credential's MAC signs.
std::string credentialMessage(std::string_view user, long expiry, long origin, long span) {
    return std::string(kTag) + "\n" + std::string(user) + "\n" + std::to_string(expiry) + "\n" +
           std::to_string(origin) + "\n" + std::to_string(span);
}

std::string exchangeLabel(const Ctx *c, std::string_view label) {
    return std::string(label) + "\n" + c->user + "\n" + c->cnonce + c->snonce;
}

// The server's proof also vouches for the terms of the credential it issues.
std::string serverProof(const Ctx *c) {
    return hmac(c->secret, exchangeLabel(c, "server") + "\n" + std::to_string(c->expiry) + "\n" +
                               std::to_string(c->origin) + "\n" + std::to_string(c->span));
}

// A buffer of the host allocator holding `text`, handed out as a token.
int handOut(std::string_view text, char **out, int *outLength) {
    *out = nullptr;
    *outLength = 0;
    if (text.empty()) return ST_OK;
    auto *buf = static_cast<char *>(host.mallocFn(text.size() + 1));
    if (!buf) return SEC_NO_MEMORY;
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    *out = buf;
    *outLength = static_cast<int>(text.size());
    return ST_OK;
}

std::string token(std::initializer_list<std::string_view> fields) {
    std::string t(kTag);
    for (std::string_view f : fields) {
        t += '\n';
        t += f;
    }
    return t;
}

// The fields of a received token after the tag, or none.
std::vector<std::string_view> fieldsOf(const char *data, int length) {
    if (!data || length <= 0 || length > kMaxToken) return {};
    std::vector<std::string_view> f = split(std::string_view(data, length), '\n');
    if (f.size() < 2 || f[0] != kTag) return {};
    f.erase(f.begin());
    return f;
}

int refuse(Ctx *c, int kind, char **out, int *outLength) {
    c->phase = Phase::Refused;
    c->failKind = kind;
    wipeCtx(c);
    if (c->server) {
        int status = handOut(token({"R", std::to_string(kind)}), out, outLength);
        if (status != ST_OK) return status;
    } else {
        *out = nullptr;
        *outLength = 0;
    }
    return SEC_AUTH_REFUSED;
}

// A callback's answer as a string.
bool askCallback(secCtx *ctx, int type, std::string &answer) {
    secCallback *list = nullptr;
    if (host.getcallbacks(ctx, &list) != 0) return false;
    char *text = nullptr;
    int length = 0;
    if (host.callcallback(list, type, &text, &length) != 0 || !text) return false;
    answer.assign(text, length > 0 ? static_cast<size_t>(length) : 0);
    OPENSSL_cleanse(text, answer.size());
    host.freeFn(text);
    return true;
}

long clampLifetime(long lifetime) {
    if (lifetime <= 0) return kDefaultLifetime;
    return lifetime > kMaxLifetime ? kMaxLifetime : lifetime;
}

// ---- Contexts ----

int newCtx(secCtx *ctx, bool server) {
    auto *c = new (std::nothrow) Ctx;
    if (!c) return SEC_NO_MEMORY;
    c->server = server;
    host.setplugindata(ctx, c);
    return ST_OK;
}

int clientInit(secCtx *ctx) {
    return newCtx(ctx, false);
}

int serverInit(secCtx *ctx) {
    return newCtx(ctx, true);
}

int destroyCtx(secCtx *ctx) {
    Ctx *c = ctxOf(ctx);
    if (c) {
        wipeCtx(c);
        delete c;
        host.setplugindata(ctx, nullptr);
    }
    return ST_OK;
}

int clientFirst(secCtx *ctx, char **token_, int *length) {
    Ctx *c = ctxOf(ctx);
    if (!c || c->server || c->phase != Phase::Start) return ST_FAILED;
    std::string lifetimeText;
    if (askCallback(ctx, SEC_CB_LIFETIME, lifetimeText) && !parseLong(lifetimeText, c->lifetime)) {
        c->lifetime = 0;
    }
    if (c->lifetime < 0) c->lifetime = 0;

    if (c->imported) {
        c->method = 'C';
    } else {
        if (!askCallback(ctx, SEC_CB_PRINCIPAL, c->user) || !validUser(c->user)) {
            return SEC_NO_SUCH_USER;
        }
        if (askCallback(ctx, SEC_CB_PASSWORD, c->password)) {
            c->method = 'P';
        } else {
            // No password: a daemon holding the key vouches for its own principal.
            std::string key;
            if (!readKey(key)) return SEC_NO_SUCH_USER;
            c->method = 'C';
            c->helloOrigin = now();
            c->helloSpan = clampLifetime(c->lifetime);
            c->helloExpiry = c->helloOrigin + c->helloSpan;
            c->secret =
                hmac(key, credentialMessage(c->user, c->helloExpiry, c->helloOrigin, c->helloSpan));
            wipe(key);
            if (c->secret.empty()) return ST_FAILED;
        }
    }
    if (!randomBytes(kNonceBytes, c->cnonce)) return ST_FAILED;
    int status = handOut(
        token({"H", std::string_view(&c->method, 1), c->user, std::to_string(c->helloExpiry),
               std::to_string(c->helloOrigin), std::to_string(c->helloSpan),
               std::to_string(c->lifetime), toHex(c->cnonce)}),
        token_, length);
    if (status != ST_OK) return status;
    c->phase = Phase::HelloSent;
    return SEC_AUTH_CONTINUE;
}

int clientStep(secCtx *ctx, const char *in, int inLength, char **out, int *outLength) {
    *out = nullptr;
    *outLength = 0;
    Ctx *c = ctxOf(ctx);
    if (!c || c->server) return ST_FAILED;
    std::vector<std::string_view> f = fieldsOf(in, inLength);
    if (f.empty()) return refuse(c, kFailGeneric, out, outLength);
    if (f[0] == "R" && (c->phase == Phase::HelloSent || c->phase == Phase::ProofSent)) {
        long kind = kFailGeneric;
        if (f.size() != 2 || !parseLong(f[1], kind)) kind = kFailGeneric;
        return refuse(c, static_cast<int>(kind), out, outLength);
    }
    if (c->phase == Phase::HelloSent && f[0] == "N" && f.size() == 3 &&
        fromHex(f[1], kNonceBytes, c->snonce)) {
        if (c->method == 'P') {
            c->secret = saltedHash(f[2], c->password);
            wipe(c->password);
        }
        std::string proof = hmac(c->secret, exchangeLabel(c, "client"));
        if (proof.empty()) return refuse(c, kFailGeneric, out, outLength);
        int status = handOut(token({"A", toHex(proof)}), out, outLength);
        if (status != ST_OK) return status;
        c->phase = Phase::ProofSent;
        return SEC_AUTH_CONTINUE;
    }
    std::string proof;
    if (c->phase == Phase::ProofSent && f[0] == "D" && f.size() == 6 &&
        fromHex(f[1], kMacBytes, proof) && parseLong(f[2], c->expiry) &&
        parseLong(f[3], c->origin) && parseLong(f[4], c->span) &&
        sameBytes(proof, serverProof(c))) {
        if (f[5] != "-") {
            std::string masked;
            std::string mask = hmac(c->secret, exchangeLabel(c, "credential"));
            if (!fromHex(f[5], kMacBytes, masked) || mask.size() != kMacBytes) {
                return refuse(c, kFailGeneric, out, outLength);
            }
            for (size_t i = 0; i < kMacBytes; i++) masked[i] ^= mask[i];
            c->mac = std::move(masked);
            c->issued = true;
        }
        c->session = hmac(c->secret, exchangeLabel(c, "session"));
        wipe(c->secret);
        c->phase = Phase::Done;
        return SEC_AUTH_COMPLETE;
    }
    return refuse(c, kFailGeneric, out, outLength);
}

int serverAccept(secCtx *ctx, const char *in, int inLength, char **out, int *outLength) {
    *out = nullptr;
    *outLength = 0;
    Ctx *c = ctxOf(ctx);
    if (!c || !c->server) return ST_FAILED;
    if (c->phase != Phase::Start) return refuse(c, kFailGeneric, out, outLength);
    std::vector<std::string_view> f = fieldsOf(in, inLength);
    long expiry = 0, origin = 0, span = 0, lifetime = 0;
    if (f.size() != 8 || f[0] != "H" || (f[1] != "P" && f[1] != "C") || !validUser(f[2]) ||
        !parseLong(f[3], expiry) || !parseLong(f[4], origin) || !parseLong(f[5], span) ||
        !parseLong(f[6], lifetime) || lifetime < 0 || !fromHex(f[7], kNonceBytes, c->cnonce)) {
        return refuse(c, kFailGeneric, out, outLength);
    }
    c->method = f[1][0];
    c->user = f[2];
    c->lifetime = clampLifetime(lifetime);
    std::string salt = "-";
    std::string plain;
    if (c->method == 'P' && usersXmlPassword(c->user, plain)) {
        // The database keeps the password itself: hash it under a fresh salt.
        std::string saltBytes;
        bool ok = randomBytes(8, saltBytes);
        salt = toHex(saltBytes);
        c->secret = saltedHash(salt, plain);
        wipe(plain);
        if (!ok) return refuse(c, kFailGeneric, out, outLength);
    } else if (c->method == 'P') {
        std::vector<PasswdEntry> entries;
        if (!readPasswd(entries)) return refuse(c, kFailGeneric, out, outLength);
        const PasswdEntry *found = nullptr;
        for (const PasswdEntry &e : entries) {
            if (e.name == c->user) found = &e;
        }
        if (!found) return refuse(c, SEC_FAIL_UNKNOWN_USER, out, outLength);
        c->secret = found->hash;
        salt = found->salt;
        for (PasswdEntry &e : entries) wipe(e.hash);
    } else {
        // A credential past its expiry, or one whose logon is too old to renew, is done.
        if (expiry <= now() || origin > LONG_MAX - config.renewLimit ||
            origin + config.renewLimit <= now()) {
            return refuse(c, SEC_FAIL_EXPIRED, out, outLength);
        }
        c->helloExpiry = expiry;
        c->helloOrigin = origin;
        c->helloSpan = span;
        std::string key;
        if (!readKey(key)) return refuse(c, kFailGeneric, out, outLength);
        c->secret = hmac(key, credentialMessage(c->user, expiry, origin, span));
        wipe(key);
        if (c->secret.empty()) return refuse(c, kFailGeneric, out, outLength);
    }
    if (!randomBytes(kNonceBytes, c->snonce)) return refuse(c, kFailGeneric, out, outLength);
    int status = handOut(token({"N", toHex(c->snonce), salt}), out, outLength);
    if (status != ST_OK) return status;
    c->phase = Phase::Challenged;
    return SEC_AUTH_CONTINUE;
}

// The terms of the credential a completed exchange issues. A password logon
// starts a chain of credentials; presenting a valid credential renews it for
// the longer of the offered lifetime and the lifetime it was issued with, so
// a short default offer never shortens it, but never past the renewal limit
// counted from the password logon. False when nothing is left of that limit.
bool issueTerms(Ctx *c) {
    long t = now();
    if (c->method == 'P') {
        c->origin = t;
        c->span = c->lifetime;
    } else {
        // A clock ahead of ours must not stretch the limit.
        c->origin = c->helloOrigin < t ? c->helloOrigin : t;
        long presented = clampLifetime(c->helloSpan);
        c->span = c->lifetime > presented ? c->lifetime : presented;
    }
    long limit = c->origin + config.renewLimit;
    c->expiry = c->span < limit - t ? t + c->span : limit;
    return c->expiry > t;
}

int serverStep(secCtx *ctx, const char *in, int inLength, char **out, int *outLength) {
    *out = nullptr;
    *outLength = 0;
    Ctx *c = ctxOf(ctx);
    if (!c || !c->server) return ST_FAILED;
    std::vector<std::string_view> f = fieldsOf(in, inLength);
    std::string proof;
    if (c->phase != Phase::Challenged || f.size() != 2 || f[0] != "A" ||
        !fromHex(f[1], kMacBytes, proof) ||
        !sameBytes(proof, hmac(c->secret, exchangeLabel(c, "client")))) {
        return refuse(c, kFailGeneric, out, outLength);
    }
    if (!issueTerms(c)) return refuse(c, SEC_FAIL_EXPIRED, out, outLength);
    std::string masked = "-";
    std::string key;
    if (readKey(key)) {
        c->mac = hmac(key, credentialMessage(c->user, c->expiry, c->origin, c->span));
        wipe(key);
        std::string mask = hmac(c->secret, exchangeLabel(c, "credential"));
        if (c->mac.size() == kMacBytes && mask.size() == kMacBytes) {
            std::string m = c->mac;
            for (size_t i = 0; i < kMacBytes; i++) m[i] ^= mask[i];
            masked = toHex(m);
            c->issued = true;
        }
    }
    int status = handOut(token({"D", toHex(serverProof(c)), std::to_string(c->expiry),
                                std::to_string(c->origin), std::to_string(c->span), masked}),
                         out, outLength);
    if (status != ST_OK) return status;
    c->session = hmac(c->secret, exchangeLabel(c, "session"));
    wipe(c->secret);
    c->phase = Phase::Done;
    return SEC_AUTH_COMPLETE;
}

int genericCall(secCtx *, void *, void *, void *, void *, void *) {
    return ST_NOT_OFFERED;
}

int getUser(secCtx *ctx, char **user) {
    Ctx *c = ctxOf(ctx);
    if (!c || c->phase != Phase::Done) return ST_FAILED;
    *user = c->user.data();
    return ST_OK;
}

// ---- Message integrity: data, 8-byte sequence number, HMAC ----

// The 8 bytes of a sequence number, most significant first.
void putSeq(uint64_t seq, unsigned char *at) {
    for (size_t i = 0; i < kSeqBytes; i++) at[i] = static_cast<unsigned char>(seq >> (56 - 8 * i));
}

// The MAC of the sender's tag, the sequence number and the data, written to
// `out` (kMacBytes): true, or false when the MAC cannot be made.
bool sealMac(Ctx *c, char sender, uint64_t seq, std::string_view data, unsigned char *out) {
    if (!c->seal.ready() && !c->seal.setKey(c->session)) return false;
    unsigned char head[1 + kSeqBytes];
    head[0] = static_cast<unsigned char>(sender);
    putSeq(seq, head + 1);
    return c->seal.sign({std::string_view(reinterpret_cast<char *>(head), sizeof head), data}, out);
}

int sessionUsable(const Ctx *c) {
    if (!c || c->phase != Phase::Done) return ST_FAILED;
    return now() >= c->expiry ? SEC_CRED_EXPIRED : ST_OK;
}

int wrap(secCtx *ctx, char *data, int length, char **out, int *outLength) {
    Ctx *c = ctxOf(ctx);
    if (int status = sessionUsable(c); status != ST_OK) return status;
    uint64_t seq = ++c->sendSeq;
    size_t bodyLength = static_cast<size_t>(length);
    // The sealed message is made in place in the buffer handed out.
    auto *sealed = static_cast<unsigned char *>(host.mallocFn(bodyLength + kSeqBytes + kMacBytes));
    if (!sealed) return SEC_NO_MEMORY;
    memcpy(sealed, data, bodyLength);
    putSeq(seq, sealed + bodyLength);
    if (!sealMac(c, c->server ? 's' : 'c', seq, std::string_view(data, bodyLength),
                 sealed + bodyLength + kSeqBytes)) {
        host.freeFn(sealed);
        return ST_FAILED;
    }
    *out = reinterpret_cast<char *>(sealed);
    *outLength = static_cast<int>(bodyLength + kSeqBytes + kMacBytes);
    return ST_OK;
}

int unwrap(secCtx *ctx, char *data, int length, char **out, int *outLength) {
    Ctx *c = ctxOf(ctx);
    if (int status = sessionUsable(c); status != ST_OK) return status;
    if (static_cast<size_t>(length) <= kSeqBytes + kMacBytes) return ST_FAILED;
    size_t bodyLength = length - kSeqBytes - kMacBytes;
    std::string_view body(data, bodyLength);
    uint64_t seq = 0;
    for (size_t i = 0; i < kSeqBytes; i++) {
        seq = seq << 8 | static_cast<unsigned char>(data[bodyLength + i]);
    }
    std::string_view mac(data + bodyLength + kSeqBytes, kMacBytes);
    // Each message carries the next number: a replayed, reordered or dropped one fails.
    unsigned char expected[kMacBytes];
    if (seq != c->recvSeq + 1 || !sealMac(c, c->server ? 'c' : 's', seq, body, expected) ||
        !sameBytes(mac, std::string_view(reinterpret_cast<char *>(expected), kMacBytes))) {
        return ST_FAILED;
    }
    c->recvSeq = seq;
    return handOut(body, out, outLength);
}

// ---- Credentials: "tav1:<user>:<expiry>:<origin>:<span>:<mac hex>" ----

int exportCred(secCtx *ctx, char **data, int *length) {
    Ctx *c = ctxOf(ctx);
    if (!c || c->phase != Phase::Done || !c->issued) return SEC_NO_SUCH_USER;
    std::string text = std::string(kTag) + ":" + c->user + ":" + std::to_string(c->expiry) + ":" +
                       std::to_string(c->origin) + ":" + std::to_string(c->span) + ":" +
                       toHex(c->mac);
    int status = handOut(text, data, length);
    wipe(text);
    return status;
}

int importCred(secCtx *ctx, const char *data, int length) {
    Ctx *c = ctxOf(ctx);
    if (!c || c->server || c->phase != Phase::Start) return SEC_BAD_ARGUMENT;
    std::string_view text(data, length);
    if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    std::string prefix = std::string(kTag) + ":";
    if (text.substr(0, prefix.size()) != prefix) return SEC_BAD_ARGUMENT;
    text.remove_prefix(prefix.size());
    // The user may hold ':', so the four fixed fields are taken from the end.
    std::string_view fields[4];
    for (int i = 3; i >= 0; i--) {
        size_t at = text.rfind(':');
        if (at == std::string_view::npos) return SEC_BAD_ARGUMENT;
        fields[i] = text.substr(at + 1);
        text = text.substr(0, at);
    }
    long expiry = 0, origin = 0, span = 0;
    std::string mac;
    if (!validUser(text) || !parseLong(fields[0], expiry) || !parseLong(fields[1], origin) ||
        !parseLong(fields[2], span) || !fromHex(fields[3], kMacBytes, mac)) {
        return SEC_BAD_ARGUMENT;
    }
    if (expiry <= now()) return SEC_CRED_EXPIRED;
    c->user = text;
    c->helloExpiry = expiry;
    c->helloOrigin = origin;
    c->helloSpan = span;
    c->secret = std::move(mac);
    c->imported = true;
    return ST_OK;
}

int getError(secCtx *ctx, int *code) {
    Ctx *c = ctxOf(ctx);
    if (!c || c->phase != Phase::Refused) return ST_FAILED;
    *code = c->failKind;
    return ST_OK;
}

// ---- User administration, against the password file ----

char *dupText(const std::string &s) {
    auto *p = static_cast<char *>(host.mallocFn(s.size() + 1));
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

void freeUserList(secUserRecord *list, int count) {
    for (int i = 0; i < count; i++) {
        host.freeFn(list[i].name);
        host.freeFn(list[i].password);
        host.freeFn(list[i].phone);
        host.freeFn(list[i].email);
        host.freeFn(list[i].description);
    }
    host.freeFn(list);
}

int userList(secCtx *, void *, void *, void *listOut, void *countOut) {
    if (!listOut || !countOut) return SEC_BAD_ARGUMENT;
    std::vector<PasswdEntry> entries;
    if (!readPasswd(entries)) return ST_FAILED;
    for (PasswdEntry &e : entries) wipe(e.hash);
    auto *list = static_cast<secUserRecord *>(
        host.callocFn(entries.empty() ? 1 : entries.size(), sizeof(secUserRecord)));
    if (!list) return SEC_NO_MEMORY;
    for (size_t i = 0; i < entries.size(); i++) {
        const PasswdEntry &e = entries[i];
        // The password verifiers never leave the file.
        list[i] = {dupText(e.name), dupText(""), dupText(e.phone), dupText(e.email),
                   dupText(e.description)};
        if (!list[i].name || !list[i].password || !list[i].phone || !list[i].email ||
            !list[i].description) {
            freeUserList(list, static_cast<int>(i) + 1);
            return SEC_NO_MEMORY;
        }
    }
    *static_cast<secUserRecord **>(listOut) = list;
    *static_cast<int *>(countOut) = static_cast<int>(entries.size());
    return ST_OK;
}

int checkUser(secCtx *, const char *user) {
    std::vector<PasswdEntry> entries;
    if (!readPasswd(entries)) return ST_FAILED;
    bool found = false;
    for (PasswdEntry &e : entries) {
        found = found || e.name == user;
        wipe(e.hash);
    }
    return found ? ST_OK : SEC_NO_SUCH_USER;
}

// ---- Parameter: blank-separated key=value words ----

bool parseYesNo(std::string_view value, bool &flag) {
    if (value == "yes") return flag = true, true;
    if (value == "no") return flag = false, true;
    return false;
}

bool parseParameter(const char *parameter, Config &out) {
    out = Config();
    if (!parameter) return true;
    std::string_view text(parameter);
    // The kernel daemon's form puts its users.xml directory first: "dir,words".
    size_t comma = text.find(',');
    if (comma != std::string_view::npos &&
        text.substr(0, comma).find_first_of("= \t\n") == std::string_view::npos) {
        out.usersDir = text.substr(0, comma);
        text.remove_prefix(comma + 1);
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find_first_not_of(" \t\n", pos);
        if (start == std::string_view::npos) break;
        size_t end = text.find_first_of(" \t\n", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view word = text.substr(start, end - start);
        pos = end;
        size_t eq = word.find('=');
        if (eq == std::string_view::npos || eq == 0 || eq + 1 == word.size()) return false;
        std::string_view key = word.substr(0, eq), value = word.substr(eq + 1);
        if (key == "passwd") {
            out.passwdFile = value;
        } else if (key == "key") {
            out.keyFile = value;
        } else if (key == "users") {
            if (!parseYesNo(value, out.users)) return false;
        } else if (key == "errors") {
            if (!parseYesNo(value, out.errors)) return false;
        } else if (key == "maxlife") {
            if (!parseLong(value, out.renewLimit) || out.renewLimit <= 0 ||
                out.renewLimit > kMaxRenewLimit) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

SEC_TAV_EXPORT int sec_plugin_initialize(const secHostTable *hostTable, const char *parameter,
                                         secPluginOps *ops) {
    if (!hostTable || !ops) return SEC_BAD_ARGUMENT;
    Config parsed;
    if (!parseParameter(parameter, parsed)) return SEC_AUTH_CONF;
    host = *hostTable;
    config = std::move(parsed);

    *ops = secPluginOps{};
    ops->clientInit = clientInit;
    ops->clientFirst = clientFirst;
    ops->clientStep = clientStep;
    ops->clientDestroy = destroyCtx;
    ops->serverInit = serverInit;
    ops->serverAccept = serverAccept;
    ops->serverStep = serverStep;
    ops->serverDestroy = destroyCtx;
    ops->call = genericCall;
    ops->getUser = getUser;
    ops->wrap = wrap;
    ops->unwrap = unwrap;
    ops->exportCred = exportCred;
    ops->importCred = importCred;
    if (config.errors) ops->getError = getError;
    if (config.users) {
        ops->userList = userList;
        ops->checkUser = checkUser;
    }
    return ST_OK;
}

// Where the plug-in reads the time, so tests can move it; null restores the
// system clock.
SEC_TAV_EXPORT void sec_tav_default_setclock(time_t (*source)()) {
    clockSource = source;
}
