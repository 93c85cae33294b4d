// The stand-in ldm's picture of the cluster: the hosts file as read, the fault settings, and
// the answers it builds from them.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace standin {

struct Host {
    std::string name;
    std::string addr = "127.0.0.1";
    int port = 0;  // 0: the ldm's port
    std::string type = "X86_64";
    std::string model = "x86_64";
    int typeIndex = -1;   // a raw index to send in place of the type's, for tests
    int modelIndex = -1;  // likewise for the model
    int server = 1;       // 0 client, 1 static server, 2 dynamic server
    int cpus = 1, procs = 1, cores = 1, threads = 1;
    int mem = 1024, swap = 1024, tmp = 1024, disks = 1;
    std::vector<std::string> res;
    unsigned status = 0;
    std::vector<float> load;
    std::string text = "-";
};

struct Resource {
    std::string name;
    int flags = 0;
    std::string desc;
};

struct Model {
    std::string name;
    float factor = 1.0f;
    std::string arch;
};

struct Shared {
    std::string name;
    std::string value;
    std::vector<std::string> hosts;
};

struct Cluster {
    std::string name = "cluster1";
    std::string admin = "admin";
    std::string master;  // empty: the first host
    std::string local;   // the host also served on 127.0.0.1; empty: one at 127.0.0.1
    std::vector<std::string> indices;
    std::vector<Resource> resources;
    std::vector<Model> models;
    std::vector<Shared> shared;
    std::string confText;
    std::vector<Host> hosts;

    const Host *find(const std::string &name) const;
    const std::string &masterName() const;
    std::vector<std::string> types() const;
    std::vector<std::string> modelNames() const;
    float factor(const std::string &model) const;
};

// The eleven built-in load indices; a file adds more after them.
extern const char *const kBuiltinIndices[11];

// The static built-in resources that answer 8 lists after the configured ones.
struct StaticResource {
    const char *name;
    const char *desc;
    int valueType;  // 0 boolean, 1 numeric, 2 text
    int orderType;
};
extern const StaticResource kStaticResources[12];

// Reads a hosts file; false with the reason in `error`.
bool readHostsFile(const std::string &path, Cluster *cluster, std::string *error);

struct Faults {
    std::string nonMaster;            // the master answers as a non-master naming this host
    std::set<int> drop;               // request codes not answered; -1 stands for every code
    std::set<std::string> dropHosts;  // hosts the drop is limited to; empty: every host
    int delayMs = 0;
    bool badSeq = false;
    std::map<int, int> reply;  // request code -> reply code to answer with
    bool refuseTcp = false;

    // One "key=value" setting; false when the key or value is not understood.
    bool set(const std::string &key, const std::string &value);
    bool drops(int code, const std::string &host) const;
};

}  // namespace standin
