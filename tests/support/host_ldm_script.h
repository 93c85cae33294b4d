// A scripted ldm for the host table: the cluster it reports lives in plain
// vectors the test edits between calls, and it answers the host table's
// queries (hostLdm) from them while it is alive. Each query can be made to
// fail a number of times first.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "base/ldm/ldm_xdr.h"
#include "zorkd/hosts/hosttable.h"

struct ScriptedHost {
    std::string name;
    std::string type = "X86_64";
    int ncpus = 4;
    int maxmem = 8000;
    int nprocs = 1;
    int ncores = 4;
    int nthreads = 4;
    std::string addr = "127.0.0.1";
    unsigned statusWord = 0;  // first status word of its load
    // loadinfo pads or cuts this list to numIndx() entries. With 11 indices and li = {0.5}, the
    // other ten report 0.
    std::vector<float> li;    // load values by index; missing ones are 0
    // When false, the host still appears in gethostinfo's answer but is left out of loadinfo's.
    bool hasLoad = true;
};

// A shared resource, each of whose instances pairs a value with the names of the hosts that hold
// it.
struct ScriptedShared {
    std::string name;
    std::vector<std::pair<std::string, std::vector<std::string>>> instances;  // value, hosts
};

// Installs its static functions into the global hostLdm table while it lives and puts the saved
// table back when destroyed. The functions find the script through current(), which holds a single
// pointer. So the most recently constructed script answers, and destroying any script clears that
// pointer. Copying is deleted because the installed functions point back at this object.
class HostLdmScript {
  public:
    std::string master = "hostA";
    std::string cluster = "zc";
    std::vector<std::string> admins = {"zadmin"};
    int nclusters = 1;
    std::vector<std::string> indices = {"r15s", "r1m", "r15m", "ut",  "pg", "io",
                                        "ls",   "it",  "tmp",  "swp", "mem"};
    std::vector<ScriptedHost> hosts;
    std::vector<ScriptedShared> shared;
    // Failures still to give before each query answers (-1: never answers).
    int failMaster = 0, failHostInfo = 0, failLoad = 0, failInfo = 0;
    // Counted by pause, which sorts each call by its length in milliseconds.
    int pauses = 0;     // pauses between tries, each checked to be 2000 ms
    int badPauses = 0;  // pauses of another length
    // Incremented on every loadinfo call, including calls made to fail.
    int loadCalls = 0;
    // Each value passed to deadline, in call order.
    std::vector<int> deadlines;  // each bound put on the ldm waits (0: lifted)

    // saved_ is taken before the table is overwritten, and the destructor restores it in the
    // opposite order.
    HostLdmScript() : saved_(hostLdm) {
        current() = this;
        hostLdm = {getmastername, getclustername, clusterinfo, gethostinfo, loadinfo,
                   info,          sharedresinfo,  errtext,     pause,       deadline};
        // The host type table is filled once; info() fills in the rest of qinfo_ on each call.
        strcpy(qinfo_.hostTypes[0], "X86_64");
        qinfo_.nTypes = 1;
    }
    ~HostLdmScript() {
        hostLdm = saved_;
        current() = nullptr;
    }
    HostLdmScript(const HostLdmScript &) = delete;
    HostLdmScript &operator=(const HostLdmScript &) = delete;

    // Returns the host with this name, appending a new default host when none exists. The returned
    // reference can be invalidated by a later call that appends, or by drop.
    ScriptedHost &host(const std::string &name) {
        for (ScriptedHost &h : hosts)
            if (h.name == name) return h;
        hosts.push_back({});
        hosts.back().name = name;
        return hosts.back();
    }
    // Removes every host with this name; an unknown name changes nothing.
    void drop(const std::string &name) {
        std::erase_if(hosts, [&](const ScriptedHost &h) { return h.name == name; });
    }
    int numIndx() const { return static_cast<int>(indices.size()); }

  private:
    // The script the static callbacks answer from. It is null outside a script's lifetime, and any
    // callback reached then would dereference null.
    static HostLdmScript *&current() {
        static HostLdmScript *self = nullptr;
        return self;
    }
    // A counter of 0 lets the query answer. A positive counter fails and counts down, and a
    // negative one fails forever. For example, with failLoad = 2 the first two loadinfo calls
    // return null and the third answers.
    static bool fails(int &left) {
        if (left == 0) return false;
        if (left > 0) left--;
        return true;
    }
    // Returns a pointer into master's buffer, which stays valid until master is changed.
    static char *getmastername() {
        HostLdmScript &s = *current();
        return fails(s.failMaster) ? nullptr : s.master.data();
    }
    static char *getclustername() { return current()->cluster.data(); }
    // Never fails. The admin pointers are rebuilt on every call, so edits to admins between calls
    // show up.
    static clusterInfo *clusterinfo(const char *, int *n, char **, int, int) {
        HostLdmScript &s = *current();
        s.ci_ = {};
        s.adminPtrs_.clear();
        for (std::string &a : s.admins) s.adminPtrs_.push_back(a.data());
        s.ci_.nAdmins = static_cast<int>(s.admins.size());
        s.ci_.admins = s.adminPtrs_.data();
        *n = s.nclusters;
        return &s.ci_;
    }
    // Rebuilds infos_ from the current hosts on every call. hostType and hostModel point into
    // strings this object owns. Copying size - 1 characters into zero-initialized records keeps
    // each name terminated.
    static hostInfo *gethostinfo(const char *, int *n, char **, int, int) {
        HostLdmScript &s = *current();
        if (fails(s.failHostInfo)) return nullptr;
        s.infos_.assign(s.hosts.size(), hostInfo{});
        for (size_t i = 0; i < s.hosts.size(); i++) {
            ScriptedHost &h = s.hosts[i];
            hostInfo &r = s.infos_[i];
            strncpy(r.hostName, h.name.c_str(), sizeof r.hostName - 1);
            r.hostType = h.type.data();
            r.hostModel = s.model_.data();
            r.maxCpus = h.ncpus;
            r.maxMem = h.maxmem;
            r.numIndx = s.numIndx();
            r.isServer = 1;
            r.attrC = h.nprocs;
            r.attrD = h.ncores;
            r.attrE = h.nthreads;
            strncpy(r.addrText, h.addr.c_str(), sizeof r.addrText - 1);
        }
        *n = static_cast<int>(s.infos_.size());
        return s.infos_.data();
    }
    // Works in two passes. The first builds status_ and li_ completely. The second takes their
    // data() pointers, so no later push_back can move a buffer that a hostLoad still points to.
    static hostLoad *loadinfo(const char *, int *n, int, const char *, char **, int, char ***names) {
        HostLdmScript &s = *current();
        s.loadCalls++;
        if (fails(s.failLoad)) return nullptr;
        s.loads_.clear();
        s.status_.clear();
        s.li_.clear();
        for (ScriptedHost &h : s.hosts) {
            if (!h.hasLoad) continue;
            // Holds loadStatusWords(numIndx()) zeroed words per host, with only the first word set
            // from statusWord.
            s.status_.emplace_back(static_cast<size_t>(loadStatusWords(s.numIndx())), 0);
            s.status_.back()[0] = static_cast<int>(h.statusWord);
            s.li_.push_back(h.li);
            s.li_.back().resize(static_cast<size_t>(s.numIndx()));
        }
        size_t k = 0;
        for (ScriptedHost &h : s.hosts) {
            if (!h.hasLoad) continue;
            hostLoad l{};
            strncpy(l.hostName, h.name.c_str(), sizeof l.hostName - 1);
            l.status = s.status_[k].data();
            l.li = s.li_[k].data();
            s.loads_.push_back(l);
            k++;
        }
        s.namePtrs_.clear();
        for (std::string &x : s.indices) s.namePtrs_.push_back(x.data());
        // The index-name array ends with a null entry, and *names points into namePtrs_ until the
        // next call.
        s.namePtrs_.push_back(nullptr);
        *names = s.namePtrs_.data();
        *n = static_cast<int>(s.loads_.size());
        return s.loads_.data();
    }
    // Lists the load indices first and each shared resource after them with valueType 1, so nRes
    // is the number of indices plus the number of shared resources.
    static qmInfo *info() {
        HostLdmScript &s = *current();
        if (fails(s.failInfo)) return nullptr;
        s.res_.assign(s.indices.size(), resItem{});
        for (size_t i = 0; i < s.indices.size(); i++)
            strncpy(s.res_[i].name, s.indices[i].c_str(), sizeof s.res_[i].name - 1);
        for (ScriptedShared &r : s.shared) {
            resItem item{};
            strncpy(item.name, r.name.c_str(), sizeof item.name - 1);
            item.valueType = 1;
            s.res_.push_back(item);
        }
        s.qinfo_.nRes = static_cast<int>(s.res_.size());
        s.qinfo_.resTable = s.res_.data();
        s.qinfo_.numIndx = s.numIndx();
        return &s.qinfo_;
    }
    // Builds the three nested vectors: one host-pointer array per instance, one instance array per
    // resource, then the resource records. The records are added only after inst_ is complete, so
    // growing inst_ cannot move the arrays they point to. With no shared resources it returns null
    // and sets *n to 0.
    static sharedResource *sharedresinfo(char **, int *n, const char *, int) {
        HostLdmScript &s = *current();
        s.sres_.clear();
        s.inst_.clear();
        s.hostPtrs_.clear();
        for (ScriptedShared &r : s.shared) {
            s.inst_.emplace_back();
            s.hostPtrs_.emplace_back();
            for (auto &[value, names] : r.instances) {
                s.hostPtrs_.back().emplace_back();
                for (std::string &h : names) s.hostPtrs_.back().back().push_back(h.data());
                s.inst_.back().push_back({value.data(), static_cast<int>(names.size()),
                                          s.hostPtrs_.back().back().data()});
            }
        }
        for (size_t i = 0; i < s.shared.size(); i++)
            s.sres_.push_back(
                {s.shared[i].name.data(), static_cast<int>(s.inst_[i].size()), s.inst_[i].data()});
        *n = static_cast<int>(s.sres_.size());
        return s.sres_.empty() ? nullptr : s.sres_.data();
    }
    // The same text for every failure, whichever query failed.
    static const char *errtext() { return "scripted ldm is down"; }
    static void deadline(int ms) { current()->deadlines.push_back(ms); }
    static void pause(int ms) {
        HostLdmScript &s = *current();
        (ms == 2000 ? s.pauses : s.badPauses)++;
    }

    // The hostLdm table as it was before construction, restored by the destructor.
    HostLdmCalls saved_;
    std::string model_ = "generic";
    clusterInfo ci_{};
    std::vector<char *> adminPtrs_;
    std::vector<hostInfo> infos_;
    std::vector<hostLoad> loads_;
    std::vector<std::vector<int>> status_;
    std::vector<std::vector<float>> li_;
    std::vector<char *> namePtrs_;
    qmInfo qinfo_{};
    std::vector<resItem> res_;
    std::vector<sharedResource> sres_;
    std::vector<std::vector<resourceInstance>> inst_;
    std::vector<std::vector<std::vector<char *>>> hostPtrs_;
};
