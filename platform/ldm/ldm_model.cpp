/*
 * Reads a hosts file line by line into a Cluster, then answers questions about it, and parses
 * fault settings. Each file line starts with a keyword. Host lines carry a name, an address with
 * an optional port, and key=value settings, applied through hostKey. The parse fills a local
 * Cluster and copies it to the caller only after every line is read, so a failed read leaves the
 * caller's Cluster unchanged. Faults collects key=value settings one at a time, and drops() joins
 * its code set with its host set.
 */
#include "platform/ldm/ldm_model.h"

#include <strings.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace standin {

// readHostsFile copies these into each new Cluster before any "index" line appends more.
const char *const kBuiltinIndices[11] = {"r15s", "r1m", "r15m", "ut",  "pg", "io",
                                         "ls",   "it",  "tmp",  "swp", "mem"};

const StaticResource kStaticResources[12] = {
    {"ncpus", "Number of CPUs", 1, 1},
    {"ndisks", "Number of local disks", 1, 1},
    {"maxmem", "Maximum memory (Mbytes)", 1, 1},
    {"maxswp", "Maximum swap space (Mbytes)", 1, 1},
    {"maxtmp", "Maximum /tmp space (Mbytes)", 1, 1},
    {"cpuf", "CPU factor", 1, 1},
    {"type", "Host type", 2, 2},
    {"model", "Host model", 2, 2},
    {"status", "Host status", 2, 2},
    {"rexpri", "Remote execution priority", 1, 2},
    {"server", "QMT server host", 0, 2},
    {"hname", "Host name", 2, 2},
};

namespace {

// Empty pieces are dropped, so "a,,b" and ",a,b," both give {"a","b"}, and an empty text gives an
// empty list.
std::vector<std::string> splitList(const std::string &text, char sep) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, sep))
        if (!item.empty()) out.push_back(item);
    return out;
}

// Base 0 accepts decimal, 0x hex and leading-0 octal, so "0x10" gives 16 and "010" gives 8;
// trailing characters, as in "12k", make it fail.
bool toInt(const std::string &text, int *value) {
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 0);
    if (text.empty() || *end) return false;
    *value = static_cast<int>(v);
    return true;
}

// Returns false for an unknown key, a bad integer or an unknown server word, which makes
// readHostsFile reject the whole line.
bool hostKey(Host *h, const std::string &key, const std::string &value) {
    struct IntKey {
        const char *name;
        int Host::*field;
    };
    // Member pointers let one loop set any of these int fields by its key name.
    static const IntKey ints[] = {
        {"cpus", &Host::cpus},
        {"procs", &Host::procs},
        {"cores", &Host::cores},
        {"threads", &Host::threads},
        {"mem", &Host::mem},
        {"swap", &Host::swap},
        {"tmp", &Host::tmp},
        {"disks", &Host::disks},
        {"typeindex", &Host::typeIndex},
        {"modelindex", &Host::modelIndex},
    };
    for (const IntKey &k : ints)
        if (key == k.name) return toInt(value, &(h->*k.field));
    if (key == "type") {
        h->type = value;
    } else if (key == "model") {
        h->model = value;
    } else if (key == "server") {
        if (value == "static")
            h->server = 1;
        else if (value == "dynamic")
            h->server = 2;
        else if (value == "no")
            h->server = 0;
        else
            return false;
    } else if (key == "res") {
        h->res = splitList(value, ',');
    } else if (key == "status") {
        // status and load are not checked; text that does not parse becomes 0.
        h->status = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 0));
    } else if (key == "load") {
        // Clearing first makes a repeated load key replace the list instead of extending it.
        h->load.clear();
        for (const std::string &v : splitList(value, ','))
            h->load.push_back(strtof(v.c_str(), nullptr));
    } else if (key == "text") {
        h->text = value;
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Compares names case-insensitively and returns the first match, as a pointer into hosts.
const Host *Cluster::find(const std::string &name) const {
    for (const Host &h : hosts)
        if (strcasecmp(h.name.c_str(), name.c_str()) == 0) return &h;
    return nullptr;
}

const std::string &Cluster::masterName() const {
    // A static empty string, so the returned reference stays valid when there are no hosts.
    static const std::string none;
    if (!master.empty()) return master;
    return hosts.empty() ? none : hosts.front().name;
}

// Distinct host types in order of first appearance.
std::vector<std::string> Cluster::types() const {
    std::vector<std::string> out;
    for (const Host &h : hosts) {
        bool seen = false;
        for (const std::string &t : out) seen = seen || t == h.type;
        if (!seen) out.push_back(h.type);
    }
    return out;
}

// Configured model names come first, then host models not yet listed.
std::vector<std::string> Cluster::modelNames() const {
    std::vector<std::string> out;
    for (const Model &m : models) out.push_back(m.name);
    for (const Host &h : hosts) {
        bool seen = false;
        for (const std::string &m : out) seen = seen || m == h.model;
        if (!seen) out.push_back(h.model);
    }
    return out;
}

// The first matching model wins; an unknown model gets factor 1.0.
float Cluster::factor(const std::string &model) const {
    for (const Model &m : models)
        if (m.name == model) return m.factor;
    return 1.0f;
}

bool readHostsFile(const std::string &path, Cluster *cluster, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    Cluster c;
    for (const char *name : kBuiltinIndices) c.indices.push_back(name);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // Text after '#' is a comment, and blank or comment-only lines yield no word and are
        // skipped.
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string what;
        if (!(words >> what)) continue;
        std::string a, b;
        bool ok = true;
        if (what == "cluster") {
            ok = static_cast<bool>(words >> c.name);
        } else if (what == "admin") {
            ok = static_cast<bool>(words >> c.admin);
        } else if (what == "master") {
            ok = static_cast<bool>(words >> c.master);
        } else if (what == "local") {
            ok = static_cast<bool>(words >> c.local);
        } else if (what == "index") {
            while (words >> a) c.indices.push_back(a);
        } else if (what == "resource") {
            Resource r;
            // A resource line is name, integer flags, then the rest of the line as its
            // description.
            ok = static_cast<bool>(words >> r.name >> r.flags);
            std::getline(words >> std::ws, r.desc);
            c.resources.push_back(r);
        } else if (what == "model") {
            Model m;
            // The arch word is optional and does not affect ok.
            ok = static_cast<bool>(words >> m.name >> m.factor);
            words >> m.arch;
            c.models.push_back(m);
        } else if (what == "shared") {
            Shared s;
            // A shared line needs a name, a value and a comma list of hosts.
            ok = static_cast<bool>(words >> s.name >> s.value >> a);
            s.hosts = splitList(a, ',');
            c.shared.push_back(s);
        } else if (what == "conf") {
            std::string text;
            std::getline(words >> std::ws, text);
            // "\n" in the file stands for a line break of the text.
            for (size_t i = 0; i < text.size(); i++) {
                // A backslash followed by n adds one newline, and i++ skips the n, so a\nb becomes
                // a, newline, b; successive conf lines are joined with nothing between them.
                bool lineBreak = text.compare(i, 2, "\\n") == 0;
                c.confText += lineBreak ? '\n' : text[i];
                if (lineBreak) i++;
            }
        } else if (what == "host") {
            Host h;
            ok = static_cast<bool>(words >> h.name >> a);
            size_t colon = a.find(':');
            if (colon != std::string::npos) {
                ok = ok && toInt(a.substr(colon + 1), &h.port);
                a.erase(colon);
            }
            h.addr = a;
            // Reading stops at the first setting without '=' or rejected by hostKey.
            while (ok && words >> b) {
                size_t eq = b.find('=');
                ok = eq != std::string::npos && hostKey(&h, b.substr(0, eq), b.substr(eq + 1));
            }
            c.hosts.push_back(h);
        } else {
            ok = false;
        }
        if (!ok) {
            *error = path + ":" + std::to_string(lineNo) + ": cannot read \"" + line + "\"";
            return false;
        }
    }
    *cluster = c;
    return true;
}

bool Faults::set(const std::string &key, const std::string &value) {
    if (key == "nonmaster") {
        nonMaster = value;
    } else if (key == "drop") {
        drop.clear();
        for (const std::string &v : splitList(value, ','))
            drop.insert(v == "all" ? -1 : atoi(v.c_str()));
    } else if (key == "drophost") {
        dropHosts.clear();
        for (const std::string &v : splitList(value, ',')) dropHosts.insert(v);
    } else if (key == "delay") {
        return toInt(value, &delayMs);
    } else if (key == "badseq") {
        // Only "1" or "y" turn this on; any other value turns it off.
        badSeq = value == "1" || value == "y";
    } else if (key == "reply") {
        // code:reply,code:reply
        reply.clear();
        for (const std::string &pair : splitList(value, ',')) {
            size_t colon = pair.find(':');
            if (colon == std::string::npos) return false;
            // "3:5,7:9" maps code 3 to 5 and 7 to 9; a pair without a colon fails after earlier
            // pairs are stored.
            reply[atoi(pair.substr(0, colon).c_str())] = atoi(pair.substr(colon + 1).c_str());
        }
    } else if (key == "refusetcp") {
        refuseTcp = value == "1" || value == "y";
    } else {
        return false;
    }
    return true;
}

// With drop {-1} and dropHosts {"h2"}, drops(5, "h2") is true and drops(5, "h1") is false; host
// names must match exactly, including case.
bool Faults::drops(int code, const std::string &host) const {
    if (!drop.count(-1) && !drop.count(code)) return false;
    return dropHosts.empty() || dropHosts.count(host);
}

}  // namespace standin
