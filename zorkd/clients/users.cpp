// The user database of users.xml, kept when the security plug-in has no user
// check of its own. Passwords are stored enciphered under a key the program
// holds, so the file is as sensitive as the passwords: it is written 0600.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/auth/scramble.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_admin.h"
#include "shared/libxdr/zor_release.h"
#include "shared/misc/audit.h"
#include "shared/misc/xml_read.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "zorkd/clients/clients.h"
#include "zorkd/clients/reply.h"
#include "zorkd/frame/launcher.h"
#include "zorkd/frame/zkd.h"

namespace {

// Error numbers set in zor_errno by fail(), or returned directly by updateUserDatabase and
// deleteUserCheck; the request handlers send them on as reply statuses.
enum {
    ERR_BAD_ARGS = 1,
    ERR_NO_MEMORY = 2,
    ERR_NO_PERMISSION = 44,
    ERR_NO_SUCH_USER = 51,
    ERR_USER_IN_USE = 52,
    ERR_DEFAULT_ADMIN = 69,
    ERR_NAME_TOO_LONG = 72,
    ERR_PASSWORD_TOO_LONG = 73,
    ERR_FILE = 31,
    ERR_NOT_SUPPORTED = 101,
};

// Longest name or password, in bytes before enciphering, that do_useradd and do_usermodify accept.
constexpr size_t kMaxField = 40;
// The key passed to both AES calls below; a password enciphered under one key can be read back
// only with the same key.
constexpr uint8_t kKey[16] = {0xe4, 0xc1, 0x9b, 0x07, 0xd2, 0xf8, 0x5a, 0x36,
                              0x91, 0x4e, 0x0b, 0xc7, 0xa5, 0x3d, 0x8f, 0x21};
// Written as the root's default namespace and as the first half of schemaLocation; loading matches
// element names without checking it.
constexpr char kNamespace[] = "http://tav.example.org/tav/2005/05/schema";

// password holds the enciphered base64 text, never the plain one; the optional fields stay empty
// when not given.
struct UserRecord {
    std::string name, password, contactName, phone, email, description;
};

// In the order read or added; looked up by name in `utab`.
std::vector<std::unique_ptr<UserRecord>> ucb;
// Lookup index over the records that ucb owns; enter and takeOut keep the two in step, and
// userinit rebuilds it.
hashtab_t *utab = nullptr;
// Empty when userinit found no usable directory; then nothing is loaded and updateUserDatabase
// returns ERR_FILE.
std::string usersPath;

struct DocFree {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// True only for an element node with exactly this name; null, text and comment nodes fail.
bool named(xmlNodePtr n, const char *name) {
    return n && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

// The element's whole text content; a null result from libxml2 becomes an empty string.
std::string textOf(xmlNodePtr n) {
    xmlChar *t = xmlNodeGetContent(n);
    std::string s = t ? reinterpret_cast<char *>(t) : "";
    xmlFree(t);
    return s;
}

bool given(const char *s) {
    return s && *s;
}

UserRecord *findUser(const char *name) {
    return name && utab ? static_cast<UserRecord *>(hashlookup(utab, name)) : nullptr;
}

void enter(std::unique_ptr<UserRecord> u) {
    hashinstall(utab, u->name.c_str(), u.get());
    ucb.push_back(std::move(u));
}

// Removes the record from the index first, then hands its ownership to the caller; a record not
// found in ucb yields null.
std::unique_ptr<UserRecord> takeOut(UserRecord *u) {
    hashremove(utab, u->name.c_str());
    for (auto it = ucb.begin(); it != ucb.end(); ++it) {
        if (it->get() != u) continue;
        std::unique_ptr<UserRecord> out = std::move(*it);
        ucb.erase(it);
        return out;
    }
    return nullptr;
}

void readEntry(xmlNodePtr entry, const char *fname) {
    auto u = std::make_unique<UserRecord>();
    bool hasName = false, hasPassword = false;
    struct Field {
        const char *element;
        std::string UserRecord::*field;
        bool *seen;
    };
    // Each child element is matched against this table; a repeated element overwrites the value
    // read before it.
    const Field fields[] = {{"User", &UserRecord::name, &hasName},
                            {"Password", &UserRecord::password, &hasPassword},
                            {"ContactName", &UserRecord::contactName, nullptr},
                            {"ContactPhone", &UserRecord::phone, nullptr},
                            {"ContactEmail", &UserRecord::email, nullptr},
                            {"Description", &UserRecord::description, nullptr}};
    for (xmlNodePtr c = entry->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        bool known = false;
        for (const Field &f : fields) {
            if (!named(c, f.element)) continue;
            (*u).*f.field = textOf(c);
            if (f.seen) *f.seen = true;
            known = true;
        }
        if (!known)
            zor_syslog(LOG_DEBUG, "%s: wrong format: contain unknown <%s> element", fname,
                       reinterpret_cast<const char *>(c->name));
    }
    // An entry lacking User or Password is dropped without a log line; for a name already loaded
    // the first entry stays, and the later one is dropped with a warning.
    if (!hasName || !hasPassword) return;
    if (findUser(u->name.c_str())) {
        zor_syslog(LOG_WARNING, "%s: ignoring duplicate user <%s>", fname, u->name.c_str());
        return;
    }
    enter(std::move(u));
}

}  // namespace

char *encodeUserPassword(const char *plain) {
    if (!plain) return nullptr;
    uint8_t *cipher = nullptr;
    int len = 0;
    // Enciphers the whole password with kKey, then base64-encodes it into a malloc'd buffer the
    // caller frees; any failure yields null.
    if (aesCbcEncryptIv(reinterpret_cast<const uint8_t *>(plain), static_cast<int>(strlen(plain)),
                        &cipher, &len, kKey) != 0)
        return nullptr;
    // Four characters for each started group of three bytes, plus the terminator: 32 cipher bytes
    // give (34 / 3) * 4 + 1 = 45.
    auto *text = static_cast<char *>(malloc(static_cast<size_t>((len + 2) / 3 * 4 + 1)));
    if (text) text[base64Encode(text, cipher, len)] = '\0';
    free(cipher);
    return text;
}

char *decodeUserPassword(const char *stored) {
    if (!stored) return nullptr;
    int len = static_cast<int>(strlen(stored));
    // A short last group decodes as a whole one: room for every started group.
    std::vector<uint8_t> raw(static_cast<size_t>((len + 3) / 4 * 3) + 1);
    // For 44 stored characters, raw holds (47 / 4) * 3 + 1 = 34 bytes; n is the count base64Decode
    // actually wrote.
    int n = base64Decode(raw.data(), stored, len);
    uint8_t *plain = nullptr;
    int plainLen = 0;
    if (aesCbcDecryptIv(raw.data(), n, &plain, &plainLen, kKey) != 0) return nullptr;
    auto *text = static_cast<char *>(malloc(static_cast<size_t>(plainLen) + 1));
    if (text) {
        memcpy(text, plain, static_cast<size_t>(plainLen));
        text[plainLen] = '\0';
    }
    // The plain buffer is wiped before it is released so the password does not stay in freed
    // memory; the returned copy is the caller's to free.
    explicit_bzero(plain, static_cast<size_t>(plainLen));
    free(plain);
    return text;
}

int userKnown(const char *name) {
    return findUser(name) ? 1 : 0;
}

char *getUserPassword(const char *name) {
    UserRecord *u = findUser(name);
    // Returns a malloc'd copy of the stored enciphered text, not the plain password, and null for
    // an unknown name.
    return u ? strdup(u->password.c_str()) : nullptr;
}

// Returns -1 for a missing file (without logging), a non-regular file, an unreadable or empty
// document, or a wrong root or list. Otherwise it returns 0, even when no entry was usable.
int loadUserDatabase(const char *path) {
    static const char fname[] = "loadUserDatabase";
    struct stat st {};
    if (stat(path, &st) != 0) {
        if (errno == ENOENT) return -1;
        zor_syslog(LOG_ERR, "%s: user database <%s> lstat failed: <%d> (%m)", fname, path, errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        zor_syslog(LOG_ERR, "%s: user database <%s> is not a regular file", fname, path);
        return -1;
    }
    // No network, no entity substitution, no external DTD.
    Doc doc(zorXmlReadFile(path, XML_PARSE_NOBLANKS));
    xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root) {
        zor_syslog(LOG_DEBUG, "%s: user database <%s> contains empty document", fname, path);
        return -1;
    }
    const char *wrong = "%s: user database <%s> wrong format: does not contain <%s> element";
    if (!named(root, "UserDatabase")) {
        zor_syslog(LOG_ERR, wrong, fname, path, "UserDatabase");
        return -1;
    }
    xmlNodePtr list = root->children;
    while (list && !named(list, "UserList")) list = list->next;
    if (!list || !list->children) {
        zor_syslog(LOG_ERR, wrong, fname, path, "UserList");
        return -1;
    }
    for (xmlNodePtr e = list->children; e; e = e->next) {
        if (!named(e, "UserEntry")) {
            zor_syslog(LOG_DEBUG, "%s: user database <%s> wrong format: contain non <%s> element",
                       fname, path, "UserEntry");
            continue;
        }
        readEntry(e, fname);
    }
    return 0;
}

// Rebuilds the whole file from ucb in list order, so callers change memory first and restore it if
// this returns nonzero.
int updateUserDatabase(const char *path) {
    static const char fname[] = "updateUserDatabase";
    if (!path || !*path) return ERR_FILE;
    Doc doc(xmlNewDoc(BAD_CAST "1.0"));
    if (!doc) {
        zor_syslog(LOG_ERR, "%s: xmlNewDoc() failed", fname);
        return ERR_NO_MEMORY;
    }
    xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST "UserDatabase");
    if (!root) return ERR_NO_MEMORY;
    xmlDocSetRootElement(doc.get(), root);
    xmlSetNs(root, xmlNewNs(root, BAD_CAST kNamespace, nullptr));
    xmlNsPtr xsi =
        xmlNewNs(root, BAD_CAST "http://www.w3.org/2001/XMLSchema-instance", BAD_CAST "xsi");
    std::string location = std::string(kNamespace) + " ../tav.xsd";
    xmlNewNsProp(root, xsi, BAD_CAST "schemaLocation", BAD_CAST location.c_str());
    xmlNodePtr list = xmlNewChild(root, nullptr, BAD_CAST "UserList", nullptr);
    if (!list) return ERR_NO_MEMORY;
    for (const auto &u : ucb) {
        xmlNodePtr e = xmlNewChild(list, nullptr, BAD_CAST "UserEntry", nullptr);
        if (!e) return ERR_NO_MEMORY;
        xmlNewTextChild(e, nullptr, BAD_CAST "User", BAD_CAST u->name.c_str());
        xmlNewTextChild(e, nullptr, BAD_CAST "Password", BAD_CAST u->password.c_str());
        const std::pair<const char *, const std::string *> optional[] = {
            {"ContactName", &u->contactName},
            {"ContactPhone", &u->phone},
            {"ContactEmail", &u->email},
            {"Description", &u->description}};
        // Name and password are always written; the other fields only when non-empty, which
        // matches readEntry treating absent ones as empty.
        for (const auto &[element, value] : optional)
            if (!value->empty())
                xmlNewTextChild(e, nullptr, BAD_CAST element, BAD_CAST value->c_str());
    }
    xmlChar *text = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc.get(), &text, &size, "UTF-8", 1);
    if (!text) return ERR_NO_MEMORY;
    std::string bytes(reinterpret_cast<char *>(text), static_cast<size_t>(size));
    xmlFree(text);
    std::string tmp = std::string(path) + ".tmp";
    // The text goes through the path with .tmp appended, with mode 0600; any failure there is
    // reported as ERR_FILE.
    if (secureReplace(path, tmp.c_str(), bytes, 0600) != 0) {
        zor_syslog(LOG_ERR, "%s: failed to dump user information to file %s", fname, tmp.c_str());
        return ERR_FILE;
    }
    return 0;
}

// Discards all records and reloads from the directory before the first comma of secConf, so "a,b"
// gives "a/users.xml". A path over 4096 bytes or an empty setting leaves usersPath and the table
// empty.
int userinit() {
    ucb.clear();
    if (utab) hashdestroy(utab);
    utab = hashmake(100);
    usersPath.clear();
    const char *conf = zkd ? zkd->secConf : nullptr;
    if (conf && *conf) {
        std::string dir(conf, strcspn(conf, ","));
        if (dir.size() + sizeof "/users.xml" <= 4096) usersPath = dir + "/users.xml";
    }
    // The load's result is ignored, so a missing or malformed file starts with an empty database.
    if (!usersPath.empty()) loadUserDatabase(usersPath.c_str());
    return 0;
}

namespace {

// The do_ and delete functions report through zor_errno and -1; the request handlers read
// zor_errno as the reply status.
int fail(int code) {
    zor_errno = code;
    return -1;
}

}  // namespace

int do_useradd(const zor_user_t *req) {
    static const char fname[] = "do_useradd";
    // Checks run in this order, so an overlong name is reported before a disabled user control.
    if (!req || !given(req->name) || !given(req->password)) return fail(ERR_BAD_ARGS);
    if (strlen(req->name) > kMaxField) return fail(ERR_NAME_TOO_LONG);
    if (strlen(req->password) > kMaxField) return fail(ERR_PASSWORD_TOO_LONG);
    if (!userControl.enabled) return fail(ERR_NOT_SUPPORTED);
    // An existing name is refused, not overwritten.
    if (findUser(req->name)) {
        zor_syslog(LOG_WARNING, "%s: ignoring duplicate user <%s>", fname, req->name);
        return fail(ERR_USER_IN_USE);
    }
    char *enc = encodeUserPassword(req->password);
    if (!enc) return fail(ERR_NO_MEMORY);
    auto u = std::make_unique<UserRecord>();
    u->name = req->name;
    u->password = enc;
    free(enc);
    if (given(req->telephone)) u->phone = req->telephone;
    if (given(req->email)) u->email = req->email;
    if (given(req->description)) u->description = req->description;
    UserRecord *added = u.get();
    enter(std::move(u));
    // The record is entered before the write so the file includes it; if the write fails it is
    // taken out again and freed, which leaves memory as it was.
    if (int rc = updateUserDatabase(usersPath.c_str())) {
        takeOut(added);
        return fail(rc);
    }
    return 0;
}

int do_usermodify(const zor_user_t *req) {
    static const char fname[] = "do_usermodify";
    if (!req || !req->name) return fail(ERR_BAD_ARGS);
    if (!userControl.enabled) return fail(ERR_NOT_SUPPORTED);
    UserRecord *u = findUser(req->name);
    if (!u) return fail(ERR_NO_SUCH_USER);
    // A full copy lets a failed write restore every field, including the enciphered password.
    UserRecord old = *u;
    bool newPassword = given(req->password);
    if (newPassword) {
        // Length is checked only when a new password is given; an empty or null password keeps the
        // stored one, and the same holds for empty optional fields.
        if (strlen(req->password) > kMaxField) return fail(ERR_PASSWORD_TOO_LONG);
        char *enc = encodeUserPassword(req->password);
        if (!enc) return fail(ERR_NO_MEMORY);
        u->password = enc;
        free(enc);
    }
    if (given(req->telephone)) u->phone = req->telephone;
    if (given(req->email)) u->email = req->email;
    if (given(req->description)) u->description = req->description;
    if (int rc = updateUserDatabase(usersPath.c_str())) {
        *u = old;
        return fail(rc);
    }
    // Only once the new password is stored: the restarted controller's
    // credential is built from it.
    if (newPassword && strcmp(u->name.c_str(), "Admin") == 0) {
        zor_syslog(LOG_INFO,
                   "%s: The cluster administrator password has been changed. Restarting tavsc to "
                   "refresh its administrative credential",
                   fname);
        if (launcher.tsc) termService(launcher.tsc, 1);
    }
    return 0;
}

// The deletion's checks before anything is removed: 0 or an error number.
int deleteUserCheck(const char *name) {
    if (!name) return ERR_BAD_ARGS;
    if (!userControl.enabled) return ERR_NOT_SUPPORTED;
    if (!findUser(name)) return ERR_NO_SUCH_USER;
    // Only a cluster administrator is protected: the name "Admin" always, and any other when fewer
    // than two users are entered.
    if (userControl.clusAdmins && hashlookup(userControl.clusAdmins, name) &&
        (strcmp(name, "Admin") == 0 || utab->nentries < 2))
        return ERR_DEFAULT_ADMIN;
    return 0;
}

int deleteUser(const char *name) {
    if (int code = deleteUserCheck(name)) return fail(code);
    std::unique_ptr<UserRecord> u = takeOut(findUser(name));
    // On a failed write the record is entered again, at the end of ucb rather than in its old
    // place.
    if (int rc = updateUserDatabase(usersPath.c_str())) {
        enter(std::move(u));
        return fail(rc);
    }
    return 0;
}

void auditUser(channel_t *chan, const char *name, int action, int code, const std::string &detail) {
    auditRequest(chan, AUDIT_TYPE_CONFIG, AUDIT_OBJ_USER, name ? name : "", action, code, detail,
                 255);
}

namespace {

const char *orEmpty(const char *s) {
    return s ? s : "";
}

// " [FIELD] changed from <old> to <new>" or " [FIELD] is <old>".
std::string change(const char *field, const std::string &old, const char *given) {
    // Old "a" with given "b" gives " [EMAIL] changed from <a> to <b>"; with "a", null or empty it
    // gives " [EMAIL] is <a>".
    if (given && *given && old != given)
        return std::string(" [") + field + "] changed from <" + old + "> to <" + given + ">";
    return std::string(" [") + field + "] is <" + old + ">";
}

}  // namespace

int zoruseradd(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zoruseradd";
    Replier reply(chan, header, ZOR_USER_ADD_REPLY, fname);
    zor_user_t req{};
    int code = 0;
    // A decode failure is answered with ZORE_XDR and not audited, and neither is a refused caller;
    // each attempt that reaches do_useradd is audited.
    if (!xdr_zor_user(xdrs, &req, header)) {
        code = ZORE_XDR;
    } else if ((code = checkAccess(chan, ROLE_CLUSTER_ADMIN, nullptr)) != 0) {
        zor_syslog(LOG_INFO, "%s: client <%s> does not have right to add user", fname,
                   chan->peerText);
    } else {
        if (do_useradd(&req) != 0) code = zor_errno;
        auditUser(chan, req.name, 4, code,
                  std::string("DETAIL: [EMAIL] is <") + orEmpty(req.email) + ">; [TELEPHONE] is <" +
                      orEmpty(req.telephone) + ">; [DESCRIPTION] is <" + orEmpty(req.description) +
                      ">");
    }
    // Frees the decoded request on every path, including a failed decode.
    zor_free_user(&req);
    return reply.status(code);
}

int zorusermodify(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorusermodify";
    Replier reply(chan, header, ZOR_USER_MODIFY_REPLY, fname);
    zor_user_t req{};
    int code = 0;
    if (!xdr_zor_user(xdrs, &req, header)) {
        code = ZORE_XDR;
    } else {
        const char *caller = channelUser(chan);
        // A caller changing its own record needs no cluster-administrator role.
        bool self = caller && req.name && strcmp(caller, req.name) == 0;
        if (!self && checkAccess(chan, ROLE_CLUSTER_ADMIN, nullptr) != 0) {
            zor_syslog(LOG_INFO, "%s: user <%s> does not have right to modify user <%s>", fname,
                       caller ? caller : "", req.name ? req.name : "");
            code = ERR_NO_PERMISSION;
        } else {
            std::string detail;
            // The detail is built from the record before do_usermodify changes it; for an unknown
            // name it stays empty, and do_usermodify fails with ERR_NO_SUCH_USER.
            if (UserRecord *u = findUser(req.name)) {
                detail = "DETAIL:" + change("EMAIL", u->email, req.email) + ";" +
                         change("TELEPHONE", u->phone, req.telephone) + ";" +
                         change("DESCRIPTION", u->description, req.description);
                char *plain =
                    given(req.password) ? decodeUserPassword(u->password.c_str()) : nullptr;
                // A password change is recorded when the given password differs from the decoded
                // stored one, or when the stored one cannot be decoded.
                if (given(req.password) && (!plain || strcmp(plain, req.password) != 0))
                    detail += "; [PASSWORD] password change";
                free(plain);
            }
            if (do_usermodify(&req) != 0) code = zor_errno;
            auditUser(chan, req.name, 6, code, detail);
        }
    }
    zor_free_user(&req);
    return reply.status(code);
}

int zoruserdel(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zoruserdel";
    Replier reply(chan, header, ZOR_USER_DEL_REPLY, fname);
    char *name = nullptr;
    int code = 0;
    if (!xdr_string2(xdrs, &name)) {
        code = ZORE_XDR;
    } else if ((code = checkAccess(chan, ROLE_CLUSTER_ADMIN, nullptr)) != 0) {
        zor_syslog(LOG_INFO, "%s: client <%s> does not have right to delete user", fname,
                   chan->peerText);
    } else if ((code = deleteUserCheck(name)) == 0) {
        int err = 0;
        // Roles are removed first, then the authorization plug-in is told when RBAC_status() is 0,
        // then the record is deleted; the first failure stops the rest.
        if (removeUserRoles(chan, name, &err) != 0) {
            zor_syslog(LOG_ERR, "%s: unable to remove role for user <%s>", fname, name);
            code = err;
        } else if (RBAC_status() == 0 && (err = RBAC_userDeleted(name)) != 0) {
            code = RBAC_mapError(err);
        } else if (deleteUser(name) != 0) {
            code = zor_errno;
        }
    }
    // Requests that failed to decode, or whose caller lacked the role or a logon, are not audited;
    // every other outcome is.
    if (code != ZORE_XDR && code != ZORE_NEED_CLUSTER_ADMIN && code != ZORE_NOT_LOGGED_ON)
        auditUser(chan, name, 8, code, "");
    free(name);
    return reply.status(code);
}

int zoruserlist(channel_t *chan, XDR *, zor_msghdr *header) {
    static const char fname[] = "zoruserlist";
    Replier reply(chan, header, ZOR_USER_INFO_REPLY, fname);
    if (!userControl.enabled) return reply.status(ERR_NOT_SUPPORTED);
    std::vector<zor_user_t> entries;
    char empty[] = "";
    // Each entry points into a record's strings, and its password points to a stack buffer sent
    // empty; all of these stay alive until reply.body has encoded the list.
    for (const auto &u : ucb)
        entries.push_back(
            {const_cast<char *>(u->name.c_str()), empty, const_cast<char *>(u->phone.c_str()),
             const_cast<char *>(u->email.c_str()), const_cast<char *>(u->description.c_str())});
    zor_userinfo_reply_t list{static_cast<int>(entries.size()), entries.data()};
    return reply.body(&list, xdr_zor_userinfo_reply, false,
                      "%s: failed to encode user information reply");
}
