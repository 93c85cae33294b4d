// The one end-to-end fixture: the real daemons (and, as they come, the
// platform stand-ins) started as processes on free loopback ports in a
// temporary directory with its own tav.conf, waited on by conditions with
// deadlines, and stopped when the cluster goes out of scope.
//
// The test process becomes a subreaper, so a daemon that its own process
// leaves behind (a reboot, a parent that died) is reaped and stopped here too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "shared/libxdr/zor_xdr.h"

using namespace std::chrono_literals;

class E2eCluster {
  public:
    struct Process {
        std::string name;
        pid_t pid = -1;
        std::string output;  // standard output and error go here
        int status = -1;     // wait status once it has ended
    };

    // Makes the directory with a tav.conf naming this host as master, the
    // kernel port taken from the free ones, and the configuration files the
    // daemon reads at start.
    E2eCluster();
    ~E2eCluster();
    E2eCluster(const E2eCluster &) = delete;
    E2eCluster &operator=(const E2eCluster &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    int kdPort() const { return kdPort_; }
    // A loopback port nobody listens on right now.
    static int freePort();

    // Sets a tav.conf key; written out by the next start.
    void setConf(const std::string &key, const std::string &value);
    void unsetConf(const std::string &key);
    // Links the build's security plug-in <build>/lib/<name>.so into the
    // library directory and names it TAV_SEC_PLUGIN, with `conf` as
    // TAV_SEC_CONF when given.
    void useSecPlugin(const std::string &name, const std::string &conf = "");
    // Writes <dir>/<name> readable by its owner only; its path.
    std::string writePrivate(const std::string &name, const std::string &content) const;
    std::string conf() const;
    // Writes tav.conf now (every start does it too).
    void writeConf() const;

    // Starts a program of the build with `args`, extra environment entries
    // ("NAME=value") and its output in <dir>/<name>.out. zorkd started
    // before any ldm gets the stand-in ldm serving this host alone first.
    Process &start(const std::string &name, const std::string &program,
                   const std::vector<std::string> &args, const std::vector<std::string> &env = {});
    // Starts zorkd (in the foreground unless `args` says otherwise) and
    // waits until it answers on its kernel port; null when it does not.
    Process *startZorkd(std::vector<std::string> args = {"-2"},
                        const std::vector<std::string> &env = {});

    // Waits for a condition, checking it every few milliseconds.
    static bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds limit = 10s);
    // Whether something accepts connections on the loopback port.
    static bool listening(int port);
    // Waits until the process has ended; its wait status is kept.
    bool waitExit(Process &p, std::chrono::milliseconds limit = 10s);
    // Waits until the process's output holds `text`.
    bool waitOutput(const Process &p, const std::string &text,
                    std::chrono::milliseconds limit = 10s);
    std::string output(const Process &p) const;
    // Sends SIGTERM and waits; SIGKILL when it does not end in time.
    void stop(Process &p);

    std::string binary(const std::string &program) const;

    // The stand-in ldm. `hosts` is its hosts file (platform/ldm/README.md); each
    // "host NAME ADDR" line also goes into the cluster hosts file "hosts" of the
    // directory, so names resolve to the loopback addresses the ldm serves. The
    // ldm port is taken from the free ones and named TAV_LDM_PORT; `args` adds
    // fault settings ("--drop=all"). Waits until it serves; null when it does not.
    Process *startLdm(const std::string &hosts, const std::vector<std::string> &args = {});
    int ldmPort() const { return ldmPort_; }
    // The ldm started so far, or a new one serving this host alone.
    Process *ensureLdm();
    // Replaces the ldm's hosts file (and the cluster hosts file) and waits until
    // it has read it again; false when it did not take the file.
    bool setLdmHosts(const std::string &hosts);
    // Replaces its fault settings ("key=value" lines; "" for none) and waits
    // until it has read them.
    bool setLdmFaults(const std::string &settings);
    // Requests the ldm logged for the host (empty: any host) and code (0: any).
    int ldmRequests(const std::string &host = "", int code = 0) const;
    // Waits until the ldm has logged at least n requests of the host and code.
    bool waitLdmRequests(int n, const std::string &host = "", int code = 0,
                         std::chrono::milliseconds limit = 10s) const;
    // The ldm's log so far.
    std::string ldmLog() const;
    // The address of host N of a test cluster: 127.0.1.N.
    static std::string loopbackAddr(int n);

    // Starts a stand-in rxm for `host` listening on 127.0.1.<index> and
    // TAV_RXM_PORT, reporting to the kernel port; its settings file is
    // rxm.<host>.settings and its log rxm.<host>.log in the directory.
    // With TAV_AUTH_PLUGIN set (the default) it authenticates with the
    // stand-in security plug-in and the key of the cluster's parameter.
    Process &startRxm(const std::string &host, int index,
                      const std::vector<std::string> &extra = {});
    // The name under which the default cluster links the stand-in security
    // plug-in for the rxm link.
    static constexpr const char *kAuthPlugin = "tav_rxm_auth";
    // The rxm's plug-in parameter ("key=<path>"), or "" when the rxm link is
    // not authenticated.
    std::string rxmAuthArgs() const;

  private:
    void writeLdmHosts(const std::string &hosts);
    int countLines(const std::string &prefix) const;

    void stopAdopted();

    std::string dir_;
    int kdPort_ = 0;
    int ldmPort_ = 0;
    Process *ldm_ = nullptr;
    std::map<std::string, std::string> conf_;
    std::vector<Process *> procs_;
};

// A kernel-protocol client over a plain or TLS connection, made with the
// channel layer's client calls.
class KernelClient {
  public:
    struct Reply {
        zor_msghdr header{};
        std::string body;
    };

    // Connects to the loopback port; with `tls`, runs the client handshake.
    // With `from`, the connection comes from that local address (a host's).
    explicit KernelClient(int port, bool tls = false, const std::string &from = "");
    ~KernelClient();
    KernelClient(const KernelClient &) = delete;
    KernelClient &operator=(const KernelClient &) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string &bytes);
    bool request(int opcode, const std::string &body = "", int seqno = 0);
    // The next message, or false when none comes within the limit or the
    // connection closes.
    bool read(Reply *reply, std::chrono::milliseconds limit = 10s);
    // Whether the peer closed the connection (within the limit).
    bool closedByPeer(std::chrono::milliseconds limit = 10s);

  private:
    bool readExact(char *buf, int n, std::chrono::milliseconds limit);

    int fd_ = -1;
    void *ctx_ = nullptr;  // SSL_CTX
    void *ssl_ = nullptr;  // SSL
};

// XDR-encoded pieces of request bodies.
std::string xdrInt(int value);
std::string xdrString(const std::string &text);
