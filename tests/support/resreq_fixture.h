// A small cluster for the resource-requirement tests, fuzzer and benchmark:
// cluster information, hosts in the host table, shared resources and host
// accounts, installed in the process-wide tables and the symbols built.
//
//   hostA.example.com  X86_64  4 cpus  maxmem 8000   gpu  accounts in G1 and G2 (2 + 3 free)
//   hostB              PPC64   2 cpus  maxmem 500    its load reports 5 indices only
//   hostC              X86_64  0 cpus  maxmem 0      r1m is NaN
//   hostD              X86_64  8 cpus  maxmem 16000  closed (a status bit), no load, 4 free in G1
//
// Shared resources: scratch (numeric) 10 on hostA and 5 on hostB; lic spans
// hostC and hostD; fs is not numeric.
#pragma once

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zorkd/hosts/hosttable.h"
#include "zorkd/hosts/resgroups.h"
#include "tests/support/text.h"
#include "zorkd/hosts/resreq.h"

// Owns every host, account, resource and shared-resource record it installs, while the global
// tables only point into them. A second live instance would replace the first's tables. The
// destructor resets each global it set.
class ResReqFixture {
  public:
    // The count of load indices. The first 11 names of resNames get flags 2 and the rest flags 1.
    // Each host's load array has this many slots unless a smaller numIndx is given.
    static constexpr int NLOAD = 11;
    // Hosts A to D in creation order, filled by the constructor.
    HostRecord *host[4] = {};

    // extraHosts adds more X86_64 hosts named h<N> (for the benchmark).
    explicit ResReqFixture(int extraHosts = 0) {
        static const char *const resNames[] = {
            "r15s",  "r1m",           "r15m",   "ut",      "pg",     "io",     "ls",
            "it",    "tmp",           "swp",    "mem",     "type",   "model",  "status",
            "hname", "agent_control", "gpu",    "scratch", "lic",    "dyn",    "nprocs",
            "fs",    "ncpus",         "maxmem", "maxswp",  "maxtmp", "ndisks", "cpuf"};
        for (const char *n : resNames) {
            resItem r{};
            strncpy(r.name, n, sizeof r.name - 1);
            // res_.size() is the index of the name being added, so indices 0..10 (r15s through
            // mem) get 2. The three lines below then override dyn, nprocs and gpu.
            r.flags = res_.size() < NLOAD ? 2 : 1;
            if (std::string(n) == "dyn") r.flags = 2;
            if (std::string(n) == "nprocs") r.flags = 0x105;
            if (std::string(n) == "gpu") r.flags = 4;
            res_.push_back(r);
        }
        info_ = std::make_unique<qmInfo>();
        info_->nRes = static_cast<int>(res_.size());
        // resTable points into res_, so res_ must not grow after this line.
        info_->resTable = res_.data();
        info_->nTypes = 2;
        strcpy(info_->hostTypes[0], "X86_64");
        strcpy(info_->hostTypes[1], "PPC64");
        info_->numIndx = NLOAD;

        // The bucket count is three times the host count, for example 12 for the four fixed hosts
        // alone.
        hostTable.hcb = hashmake(3 * (4 + extraHosts));
        host[0] = add("hostA.example.com", "X86_64", 4, 8000, {0.1f, 0.5f}, NLOAD, {"gpu"});
        host[1] = add("hostB", "PPC64", 2, 500, {0.2f, 0.1f}, 5, {});
        host[2] = add("hostC", "X86_64", 0, 0, {0.3f, NAN}, NLOAD, {});
        host[3] = add("hostD", "X86_64", 8, 16000, {}, NLOAD, {});
        // Index 10 is the last of the 11 load slots: 100 on hostA and 50 on hostC.
        host[2]->load->li[10] = 50;
        host[0]->load->li[10] = 100;
        host[3]->status = 0x8;
        // hostD is built with a load like the others and then stripped of it, which is why the
        // destructor checks load for null.
        delete[] host[3]->load->li;
        delete host[3]->load;
        host[3]->load = nullptr;
        for (int i = 0; i < extraHosts; i++) {
            // Extra hosts vary with i. For h5: 1+5%16 = 6 cpus, 1000*(5%9) = 5000 maxmem, and a
            // second load value of 5/10 = 0.5.
            std::string n = cat("h", i);
            add(n.c_str(), "X86_64", 1 + i % 16, 1000 * (i % 9), {0.f, float(i % 100) / 10}, NLOAD,
                {});
        }
        groups_[0].name = const_cast<char *>("G1");
        groups_[1].name = const_cast<char *>("G2");
        resGroups.hgtab = hashmake(7);
        // The table holds pointers into groups_, and copying is deleted, so these pointers stay
        // valid for the fixture's life.
        for (HostGroup &g : groups_) hashinstall(resGroups.hgtab, g.name, &g);
        acct(host[0], &groups_[0], 2);
        acct(host[0], &groups_[1], 3);
        acct(host[3], &groups_[0], 4);

        // Only lic is given flags 1. fs gets valueType 0 where the others get 1.
        shared("scratch", 1, {{"hostA.example.com", "10"}, {"hostB", "5"}}, 0);
        shared("lic", 1, {{"hostC", "7"}, {"hostD", "7"}}, 1);
        shared("fs", 0, {{"hostA.example.com", "3"}}, 0);
        hostTable.sharedres_list = shared_.data();
        hostTable.nsharedres_list = static_cast<int>(shared_.size());
        hostTable.qmtinfo = info_.get();
        resreqinit(hostTable.qmtinfo, hostTable.hcb);
    }
    ~ResReqFixture() {
        freereswrk();
        // Each shared resource's host table holds strdup'd value strings, freed through this
        // callback.
        for (SharedRes &s : shared_) hashfree(s.hosts, [](void *v) { free(v); });
        hostTable.sharedres_list = nullptr;
        hostTable.nsharedres_list = 0;
        for (auto &h : hosts_) {
            freeLink(h->hostAccts);
            if (h->load) {
                delete[] h->load->li;
                delete h->load;
            }
            delete h->info;
            free(h->hostName);
        }
        for (auto &a : accts_) free(a->name);
        hashdestroy(hostTable.hcb);
        hostTable.hcb = nullptr;
        hashdestroy(resGroups.hgtab);
        resGroups.hgtab = nullptr;
        hostTable.qmtinfo = nullptr;
    }
    ResReqFixture(const ResReqFixture &) = delete;
    ResReqFixture &operator=(const ResReqFixture &) = delete;

    qmInfo *info() { return info_.get(); }
    // A host of the table by position of creation.
    HostRecord *at(size_t i) { return hosts_[i].get(); }
    size_t size() const { return hosts_.size(); }

    // The host a compiled requirement is tried on first.
    static HostRecord *firstOfTable() {
        // Returns whichever host a walk of the hash yields first, which follows the hashing rather
        // than creation order.
        hashwalk_t w;
        hashwalkinit(hostTable.hcb, &w);
        auto *h = static_cast<HostRecord *>(hashwalk(&w));
        hashwalkend(&w);
        return h;
    }

  private:
    // load supplies the leading load values, and the remaining numIndx slots stay zero. hostB
    // passes 5, so its array has only five slots.
    HostRecord *add(const char *name, const char *type, int ncpus, int maxmem,
                    std::vector<float> load, int numIndx, std::vector<const char *> res) {
        auto h = std::make_unique<HostRecord>();
        h->hostName = strdup(name);
        auto *hi = new hostInfo{};
        strncpy(hi->hostName, name, sizeof hi->hostName - 1);
        hi->hostType = const_cast<char *>(type);
        hi->cpuFactor = 1.5f;
        hi->maxCpus = ncpus;
        hi->maxMem = maxmem;
        hi->maxSwap = 100;
        hi->maxTmp = 200;
        hi->nDisks = 1;
        hi->attrC = 1;
        hi->attrD = ncpus;
        hi->attrE = 2 * ncpus;
        hi->numIndx = numIndx;
        // hostInfo points into the stored copy, not into the argument. Moving an inner vector
        // keeps its buffer, so later growth of resNames_ leaves that pointer valid.
        resNames_.push_back(res);
        hi->nRes = static_cast<int>(res.size());
        hi->resources = const_cast<char **>(resNames_.back().data());
        h->info = hi;
        h->load = new hostLoad{};
        // Zero-filled by the () initializer before the given values are copied in.
        h->load->li = new float[static_cast<size_t>(numIndx)]();
        for (size_t i = 0; i < load.size(); i++) h->load->li[i] = load[i];
        h->hostAccts = initLink();
        hashinstall(hostTable.hcb, name, h.get());
        hosts_.push_back(std::move(h));
        return hosts_.back().get();
    }
    void acct(HostRecord *h, HostGroup *group, int numFree) {
        auto a = std::make_unique<HostAcct>();
        a->group = group;
        a->slots.numFree = numFree;
        // The host's list holds only the pointer; accts_ owns the record.
        enqueueLink(h->hostAccts, a.get());
        accts_.push_back(std::move(a));
    }
    void shared(const char *name, int valueType,
                std::vector<std::pair<const char *, const char *>> inst, unsigned flags) {
        SharedRes s{};
        s.name = const_cast<char *>(name);
        s.valueType = valueType;
        s.flags = flags;
        s.hosts = hashmake(7);
        // Each value is strdup'd and freed by the destructor's callback.
        for (auto &[h, v] : inst) hashinstall(s.hosts, h, strdup(v));
        shared_.push_back(s);
    }

    std::vector<resItem> res_;
    std::unique_ptr<qmInfo> info_;
    std::vector<std::unique_ptr<HostRecord>> hosts_;
    std::vector<std::unique_ptr<HostAcct>> accts_;
    std::vector<std::vector<const char *>> resNames_;
    std::vector<SharedRes> shared_;
    HostGroup groups_[2] = {};
};
