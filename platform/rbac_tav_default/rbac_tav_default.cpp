// Stand-in authorization plug-in (see README.md): named roles with
// permissions, assigned to users, kept in one owner-only file of the
// directory given as parameter. A change is written before it counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zorkd/clients/rbac_plugin.h"

// Gives the entry point C linkage and default visibility, so the host can find it by its unmangled
// name even when the library hides its other symbols.
#define RBAC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Name of the single data file inside the directory given at initialization; save writes to this
// path plus ".tmp" first.
constexpr char kFileName[] = "rbac_tav_default.dat";
// Largest file load accepts, 16 << 20 = 16777216 bytes; a bigger file makes load fail instead of
// being read.
constexpr off_t kMaxFile = 16 << 20;

// One permission of a role, kept in memory and in P records; its fields go to the host as code,
// s1, s2 and s3 of zor_permission_t, in that order.
struct Permission {
    int code = 0;
    std::string name;      // s1: what it allows
    std::string consumer;  // s2: the consumer it covers with its descendants; empty: all
    std::string note;      // s3
};

// A role; users is a set, so assigning one user twice keeps a single entry, and serialize writes
// the users sorted.
struct Role {
    std::string description;
    std::vector<Permission> permissions;
    std::set<std::string> users;
};

using Model = std::map<std::string, Role>;

// Copy of the host's function table made at initialization; every allocation, log line and user or
// consumer check goes through it.
rbacHostOps host;
std::string filePath;
// The committed state: it changes only after commit has written the new state, so it matches the
// file's last successful write.
Model model;

// Turns a null string from the host into an empty one, so fields can be copied without null
// checks.
std::string text(const char *s) {
    return s ? s : "";
}

// ---- The file: one record a line, tab-separated, with \t \n \\ escaped ----

std::string escape(const std::string &s) {
    // Backslash is escaped as its own case, so the two characters \t in a value become \\t and
    // unescape back to those two characters, not to a tab.
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    // The result holds no raw tab or newline, which lets parseLine split on tabs and load split on
    // newlines.
    return out;
}

// Reverses escape; any other character after a backslash, or a backslash ending the field, makes
// the field and so the whole file invalid.
bool unescape(std::string_view s, std::string &out) {
    out.clear();
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        // The index moves past the backslash here, and the loop's own increment then skips the
        // escaped character.
        if (++i == s.size()) return false;
        if (s[i] == '\\')
            out += '\\';
        else if (s[i] == 't')
            out += '\t';
        else if (s[i] == 'n')
            out += '\n';
        else
            return false;
    }
    return true;
}

// Each role's R record comes before its P and U records, which parseLine needs because it rejects
// P and U lines for a role not yet defined; roles come out sorted by name since Model is a
// std::map.
std::string serialize(const Model &m) {
    std::string out;
    for (const auto &[name, role] : m) {
        out += "R\t" + escape(name) + "\t" + escape(role.description) + "\n";
        for (const Permission &p : role.permissions)
            out += "P\t" + escape(name) + "\t" + std::to_string(p.code) + "\t" + escape(p.name) +
                   "\t" + escape(p.consumer) + "\t" + escape(p.note) + "\n";
        for (const std::string &u : role.users)
            out += "U\t" + escape(name) + "\t" + escape(u) + "\n";
    }
    return out;
}

// Splits one line on raw tabs into unescaped fields and applies it to m; false for an unknown
// record type, a wrong field count or a reference to an undefined role.
bool parseLine(std::string_view line, Model &m) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        std::string field;
        // When no tab is left, npos as the length takes the rest of the line; at least one field
        // is always pushed, so f[0] exists even for an empty line, which then fails every check.
        if (!unescape(line.substr(start, tab == std::string_view::npos ? tab : tab - start), field))
            return false;
        f.push_back(std::move(field));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    // A second R line for the same name is rejected, so a file cannot merge or overwrite a role.
    if (f[0] == "R" && f.size() == 3 && !f[1].empty() && !m.count(f[1])) {
        m[f[1]].description = f[2];
        return true;
    }
    // P and U lines name their role in the second field; a line with one field gets end() and is
    // rejected.
    auto role = f.size() > 1 ? m.find(f[1]) : m.end();
    if (role == m.end()) return false;
    if (f[0] == "P" && f.size() == 6) {
        char *end = nullptr;
        long code = strtol(f[2].c_str(), &end, 10);
        // Rejects an empty code, characters after the digits and values outside 32 bits, which a
        // long can hold where it is 64 bits wide; "12x" and "4294967296" both fail.
        if (f[2].empty() || *end || code < INT32_MIN || code > INT32_MAX) return false;
        role->second.permissions.push_back({static_cast<int>(code), f[3], f[4], f[5]});
        return true;
    }
    // An empty user name is refused; a repeated U line for one user is accepted and collapses in
    // the set.
    if (f[0] == "U" && f.size() == 3 && !f[2].empty()) {
        role->second.users.insert(f[2]);
        return true;
    }
    return false;
}

// Reads the file; a missing one is empty. False for a file that cannot be
// read or does not parse: nothing is then loaded, so nothing gets lost by a
// later write.
bool load(Model &m) {
    // Cleared first, so a failing load leaves m empty rather than half filled.
    m.clear();
    // With O_NOFOLLOW a symbolic link as the last path component fails to open, and since errno is
    // then not ENOENT the load fails.
    int fd = open(filePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFile) {
        close(fd);
        return false;
    }
    std::string data;
    char buf[8192];
    ssize_t n;
    // EINTR repeats the read; the loop ends with n == 0 at end of file or n < 0 on another error.
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) data.append(buf, static_cast<size_t>(n));
    close(fd);
    if (n < 0) return false;
    size_t start = 0;
    while (start < data.size()) {
        size_t nl = data.find('\n', start);
        // serialize ends every record with a newline, so bytes after the last newline mean a file
        // cut off while being written.
        if (nl == std::string::npos) return false;  // cut short
        if (!parseLine(std::string_view(data).substr(start, nl - start), m)) return false;
        start = nl + 1;
    }
    return true;
}

// Repeats write until every byte is out, retrying on EINTR; a zero-byte write counts as failure
// rather than looping forever.
bool writeAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Replaces the file with the model through a new owner-only temporary file.
bool save(const Model &m) {
    // The temporary file sits beside the data file, so rename stays within one file system and
    // swaps the files in one step.
    std::string tmp = filePath + ".tmp";
    // Removes a temporary left by an earlier failed save, which O_EXCL below would otherwise trip
    // over on every later save.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The data is synced before the rename, so the renamed file holds every byte written.
    bool ok = writeAll(fd, serialize(m)) && fsync(fd) == 0;
    // close runs even after a failed write so the descriptor is released; its own failure also
    // fails the save.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), filePath.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    // filePath always holds a slash, since initialization builds it as parameter + "/" + name;
    // syncing the directory makes the rename itself persistent, and a failure there does not
    // change the result.
    std::string dir = filePath.substr(0, filePath.rfind('/'));
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

// Makes a change on a copy and keeps it only once it is written.
template <class Change>
int commit(Change change) {
    // The change works on a copy, so a failed save leaves the committed model untouched; each
    // change copies the whole model.
    Model next = model;
    int rc = change(next);
    // A change's own error code returns without writing anything.
    if (rc != RBAC_OK) return rc;
    if (!save(next)) {
        host.log(LOG_ERR, "%s: cannot write %s", "rbac_tav_default", filePath.c_str());
        return RBAC_FILE_FAILED;
    }
    model = std::move(next);
    return RBAC_OK;
}

// ---- Replies, allocated with the host's allocator ----

char *dup(const std::string &s) {
    // Strings handed to the host use its allocator so the host can free replies; a null result
    // means out of memory.
    return host.strdupFn(s.c_str());
}

template <class T>
T *array(size_t n) {
    // At least one element is requested, so null always means allocation failure, even for an
    // empty list; callocFn zeroes, so unfilled string pointers stay null.
    return static_cast<T *>(host.callocFn(n ? n : 1, sizeof(T)));
}

bool fillPermissions(const std::vector<const Permission *> &list, int *count,
                     zor_permission_t **out) {
    *count = 0;
    *out = array<zor_permission_t>(list.size());
    if (!*out) return false;
    for (const Permission *p : list) {
        // count rises before the strings are duplicated, so after a failure it covers every entry
        // that may hold allocated strings.
        zor_permission_t &w = (*out)[(*count)++];
        w.code = p->code;
        w.s1 = dup(p->name);
        w.s2 = dup(p->consumer);
        w.s3 = dup(p->note);
        if (!w.s1 || !w.s2 || !w.s3) return false;
    }
    return true;
}

// Fills one reply role with name, description and all its permissions; users are not part of it.
bool fillRole(const std::string &name, const Role &role, zor_rbac_role_t *out) {
    out->name = dup(name);
    out->description = dup(role.description);
    std::vector<const Permission *> list;
    for (const Permission &p : role.permissions) list.push_back(&p);
    return out->name && out->description && fillPermissions(list, &out->count, &out->permissions);
}

bool fillNames(const std::set<std::string> &names, zor_userlist_t *out) {
    out->count = 0;
    out->names = array<char *>(names.size());
    if (!out->names) return false;
    for (const std::string &n : names)
        if (!(out->names[out->count++] = dup(n))) return false;
    return true;
}

// ---- Checks through the host ----

bool userKnown(const char *user) {
    // A user counts as known only for a non-empty name the host answers with exactly 1.
    return user && *user && host.isUserAvailable(user) == 1;
}

// The consumers the permissions name must exist.
int checkConsumers(const zor_rbac_role_t *role) {
    for (int i = 0; i < role->count; i++) {
        const char *c = role->permissions[i].s2;
        // An empty consumer stands for all consumers and needs no check; any answer but 1 rejects
        // the whole role.
        if (c && *c && host.isConsumerAvailable(c) != 1) return RBAC_NO_SUCH_CONSUMER;
    }
    return RBAC_OK;
}

std::vector<Permission> permissionsOf(const zor_rbac_role_t *role) {
    std::vector<Permission> out;
    for (int i = 0; i < role->count; i++) {
        const zor_permission_t &p = role->permissions[i];
        out.push_back({p.code, text(p.s1), text(p.s2), text(p.s3)});
    }
    return out;
}

// Enters the role's description and permissions, keeping its users.
int store(Model &m, const zor_rbac_role_t *role) {
    // operator[] creates the role when adding and finds it when modifying; users stay, so a
    // modified role keeps its assignments.
    Role &r = m[role->name];
    r.description = text(role->description);
    r.permissions = permissionsOf(role);
    return RBAC_OK;
}

bool validRole(const zor_rbac_role_t *role) {
    return role && role->name && *role->name && role->count >= 0 &&
           (role->count == 0 || role->permissions);
}

// ---- The callbacks ----

int addRole(zor_rbac_role_t *role) {
    // Checks run against the committed model before commit, so an invalid request never causes a
    // write.
    if (!validRole(role)) return RBAC_BAD_ARGUMENT;
    if (model.count(role->name)) return RBAC_ROLE_EXISTS;
    if (int rc = checkConsumers(role)) return rc;
    return commit([&](Model &m) { return store(m, role); });
}

int modifyRole(zor_rbac_role_t *role) {
    if (!validRole(role)) return RBAC_BAD_ARGUMENT;
    if (!model.count(role->name)) return RBAC_NO_SUCH_ROLE;
    if (int rc = checkConsumers(role)) return rc;
    return commit([&](Model &m) { return store(m, role); });
}

// Deleting a role also drops its user assignments, which are stored inside it.
int delRole(const char *name) {
    if (!name) return RBAC_BAD_ARGUMENT;
    if (!model.count(name)) return RBAC_NO_SUCH_ROLE;
    return commit([&](Model &m) {
        m.erase(name);
        return RBAC_OK;
    });
}

// The request names a role, or (with an empty name) a user in its value.
int getPermissions(zor_rbacreq_t *req, zor_permissioninfo_reply_t *reply) {
    if (!req || !reply) return RBAC_BAD_ARGUMENT;
    std::vector<const Permission *> list;
    if (req->name && *req->name) {
        auto it = model.find(req->name);
        if (it == model.end()) return RBAC_NO_SUCH_ROLE;
        for (const Permission &p : it->second.permissions) list.push_back(&p);
    } else {
        if (!userKnown(req->value)) return RBAC_NO_SUCH_USER;
        // With a user, the permissions of every role holding that user are joined in role-name
        // order; one permission in two roles appears twice.
        for (const auto &[name, role] : model)
            if (role.users.count(req->value))
                for (const Permission &p : role.permissions) list.push_back(&p);
    }
    return fillPermissions(list, &reply->count, &reply->permissions) ? RBAC_OK : RBAC_NO_MEMORY;
}

int getUsers4Role(zor_rbacreq_t *req, zor_userlist_t *users) {
    if (!req || !req->name || !users) return RBAC_BAD_ARGUMENT;
    auto it = model.find(req->name);
    if (it == model.end()) return RBAC_NO_SUCH_ROLE;
    return fillNames(it->second.users, users) ? RBAC_OK : RBAC_NO_MEMORY;
}

// Selector 0: the roles of the user the request names; otherwise the role it
// names. An empty name lists every role.
int getRoles(zor_rbacreq_t *req, int selector, zor_rbacroleinfo_reply_t *reply) {
    if (!req || !reply) return RBAC_BAD_ARGUMENT;
    std::string name = text(req->name);
    std::vector<Model::const_iterator> list;
    // An empty name lists every role whatever the selector.
    if (name.empty()) {
        for (auto it = model.cbegin(); it != model.cend(); ++it) list.push_back(it);
    } else if (selector) {
        auto it = model.find(name);
        if (it == model.end()) return RBAC_NO_SUCH_ROLE;
        list.push_back(it);
    } else {
        if (!userKnown(name.c_str())) return RBAC_NO_SUCH_USER;
        for (auto it = model.cbegin(); it != model.cend(); ++it)
            if (it->second.users.count(name)) list.push_back(it);
    }
    reply->count = 0;
    reply->roles = array<zor_rbac_role_t>(list.size());
    if (!reply->roles) return RBAC_NO_MEMORY;
    for (auto it : list)
        if (!fillRole(it->first, it->second, &reply->roles[reply->count++])) return RBAC_NO_MEMORY;
    return RBAC_OK;
}

bool validUsers(const zor_userlist_t *users) {
    if (!users || users->count < 0 || (users->count > 0 && !users->names)) return false;
    for (int i = 0; i < users->count; i++)
        if (!users->names[i] || !*users->names[i]) return false;
    return true;
}

int assignUsers2Role(zor_rbacreq_t *req, zor_userlist_t *users, int) {
    if (!req || !req->name || !validUsers(users)) return RBAC_BAD_ARGUMENT;
    if (!model.count(req->name)) return RBAC_NO_SUCH_ROLE;
    // All users are checked before anything is written, so one unknown user means none are
    // assigned.
    for (int i = 0; i < users->count; i++)
        if (!userKnown(users->names[i])) return RBAC_NO_SUCH_USER;
    return commit([&](Model &m) {
        for (int i = 0; i < users->count; i++) m[req->name].users.insert(users->names[i]);
        return RBAC_OK;
    });
}

int unassignUsers4Role(zor_rbacreq_t *req, zor_userlist_t *users, int) {
    if (!req || !req->name || !validUsers(users)) return RBAC_BAD_ARGUMENT;
    if (!model.count(req->name)) return RBAC_NO_SUCH_ROLE;
    // Users are not checked with the host here, so names it no longer knows can still be removed;
    // names not assigned are ignored.
    return commit([&](Model &m) {
        for (int i = 0; i < users->count; i++) m[req->name].users.erase(users->names[i]);
        return RBAC_OK;
    });
}

int userDeleted(const char *user) {
    if (!user) return RBAC_BAD_ARGUMENT;
    bool held = false;
    for (const auto &[name, role] : model) held = held || role.users.count(user);
    // A user holding no role causes no write.
    if (!held) return RBAC_OK;
    return commit([&](Model &m) {
        for (auto &[name, role] : m) role.users.erase(user);
        return RBAC_OK;
    });
}

// The consumer may be gone already: its permissions, and those of the
// consumers below it, are found by their paths.
int consumerDeleted(const char *path) {
    if (!path || !*path) return RBAC_BAD_ARGUMENT;
    std::string gone = path;
    auto covered = [&](const Permission &p) {
        // Matches the path and paths below it: for gone "/a/b", "/a/b" and "/a/b/c" are removed,
        // "/a/bc" is kept; an empty consumer never matches.
        return p.consumer == gone || p.consumer.rfind(gone + "/", 0) == 0;
    };
    // commit runs even when nothing matches, so each call rewrites the file.
    return commit([&](Model &m) {
        for (auto &[name, role] : m) std::erase_if(role.permissions, covered);
        return RBAC_OK;
    });
}

int checkPermission(zor_rbacreq_t *req, const char *object, const char *permission, int *result) {
    if (!req || !permission || !result) return RBAC_BAD_ARGUMENT;
    *result = 0;
    if (!userKnown(req->name)) return RBAC_NO_SUCH_USER;
    // Without an object only permissions with an empty consumer can grant.
    bool onConsumer = object && *object;
    if (onConsumer && host.isConsumerAvailable(object) != 1) return RBAC_NO_SUCH_CONSUMER;
    for (const auto &[name, role] : model) {
        if (!role.users.count(req->name)) continue;
        for (const Permission &p : role.permissions) {
            if (p.name != permission) continue;
            // A permission without a consumer grants on every object; otherwise the host decides
            // whether object is that consumer or below it. Every role is scanned even after a
            // grant.
            if (p.consumer.empty() ||
                (onConsumer && host.isSubConsumer(p.consumer.c_str(), object) == 1))
                *result = 1;
        }
    }
    return RBAC_OK;
}

int finalize() {
    model.clear();
    filePath.clear();
    return RBAC_OK;
}

}  // namespace

RBAC_EXPORT int rbac_plugin_initialize(const rbacHostOps *hostOps, const char *parameter,
                                       rbacPluginCallbacks *callbacks) {
    if (!hostOps || !callbacks || !parameter || !*parameter) return RBAC_BAD_ARGUMENT;
    host = *hostOps;
    filePath = std::string(parameter) + "/" + kFileName;
    // A file that cannot be read or parsed stops the start and fills no callbacks, so no write
    // based on an empty model can replace it.
    if (!load(model)) {
        host.log(LOG_ERR, "%s: cannot read %s", "rbac_tav_default", filePath.c_str());
        model.clear();
        return RBAC_FILE_FAILED;
    }
    callbacks->finalize = finalize;
    callbacks->addRole = addRole;
    callbacks->modifyRole = modifyRole;
    callbacks->delRole = delRole;
    callbacks->getPermissions = getPermissions;
    callbacks->getUsers4Role = getUsers4Role;
    callbacks->getRoles = getRoles;
    callbacks->assignUsers2Role = assignUsers2Role;
    callbacks->unassignUsers4Role = unassignUsers4Role;
    callbacks->userDeleted = userDeleted;
    callbacks->consumerDeleted = consumerDeleted;
    callbacks->checkPermission = checkPermission;
    return RBAC_OK;
}
