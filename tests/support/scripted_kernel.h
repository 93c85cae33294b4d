// A kernel that answers client-library requests from a script, for tests of
// client programs: it listens on chosen loopback addresses (one port for all,
// plain or TLS) through the project's channel layer, answers each request
// opcode as told, pushes kernel messages, stays silent or drops a connection.
// It drives the process's channel layer, so one runs at a time.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/libxdr/zor_records_client.h"
#include "shared/libxdr/zor_xdr.h"

struct channel_t;

// A whole kernel message: the header (version, opcode, body length, status)
// and the body.
std::string kernelMessage(int opcode, const std::string &body = "", int status = 0,
                          int version = ZOR_PROTOCOL_VERSION);

// The body of a record encoded with its coder; empty when it does not encode.
template <class T>
std::string kernelBody(zor_coder_t<T> coder, T *record) {
    std::string buf(1 << 16, '\0');
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    zor_msghdr header;
    zor_initheader(&header);
    bool ok = coder(&xdrs, record, &header);
    buf.resize(ok ? xdr_getpos(&xdrs) : 0);
    xdr_destroy(&xdrs);
    return buf;
}

// The body of a registration reply naming the client `name` with empty
// lists; with `reclaims`, an empty reclaim list follows.
std::string registrationReplyBody(const std::string &name, bool reclaims = true);
// The same naming the allocations and containers the client held.
std::string registrationReplyBody(const std::string &name, zor_allocation_info_reply_t *allocs,
                                  zor_container_info_reply_t *containers, bool reclaims = true);

struct ReceivedMessage {
    int connection;  // in order of acceptance, from 0
    zor_msghdr header;
    std::string body;
};

// What the kernel does with a request.
struct KernelAnswer {
    enum Kind { Send, Silent, Drop } kind = Send;
    std::string bytes;  // whole messages, written in one piece
};

class ScriptedKernel {
  public:
    // Listens on each address (dotted IPv4) at one port; TLS when tsParams
    // is given. Answers by default: 106 with 107, registration (4, 129) with
    // 5 naming the client (or "client1" for an empty name), 6 with 7, 94 with
    // 95, and 0 with 1 naming cluster "cluster1" and master "localhost".
    explicit ScriptedKernel(const std::vector<std::string> &addresses,
                            const std::string &tsParams = "");
    ~ScriptedKernel();
    ScriptedKernel(const ScriptedKernel &) = delete;
    ScriptedKernel &operator=(const ScriptedKernel &) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }

    // Answers requests of `opcode` with `answer` from now on.
    void on(int opcode, KernelAnswer answer);
    // Answers requests of `opcode` by a function of the request.
    void on(int opcode, std::function<KernelAnswer(const ReceivedMessage &)> script);
    // Sends `bytes` on the newest connection.
    void push(const std::string &bytes);
    // Closes the newest connection.
    void drop();
    // Stops or starts listening on one of the addresses.
    void setListening(const std::string &address, bool listening);

    // Waits, at most a test's patience, until `pred` holds for what was received.
    bool waitFor(const std::function<bool(const std::vector<ReceivedMessage> &)> &pred);
    // Waits for `count` accepted connections in all.
    bool waitForAccepted(size_t count);
    // Waits until no connection is open.
    bool waitForNoConnections();
    // Waits for `count` requests of `opcode`.
    bool waitForOpcode(int opcode, size_t count = 1);
    std::vector<ReceivedMessage> received();
    // The local address each accepted connection reached, in order.
    std::vector<std::string> acceptedOn();
    // Connections open now.
    int openConnections();

  private:
    struct Listener {
        std::string address;
        int fd = -1;
        // While not listening, a bound socket that keeps the port from other
        // processes, so a connect is refused instead of reaching their kernel.
        int hold = -1;
    };
    void run();
    void openListener(Listener &l);
    int boundSocket(const std::string &address);
    void answer(channel_t *chan, const ReceivedMessage &m);
    void sendOn(channel_t *chan, const std::string &bytes);
    void dropChannel(channel_t *chan);
    void command(std::function<void()> fn);

    std::string tsParams_;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    bool stopping_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::function<void()>> commands_;
    std::map<int, std::function<KernelAnswer(const ReceivedMessage &)>> script_;
    std::vector<ReceivedMessage> received_;
    std::vector<std::string> acceptedOn_;
    std::vector<Listener> listeners_;                 // kernel thread only
    std::vector<std::pair<channel_t *, int>> conns_;  // kernel thread only: channel, index
    struct list_ *active_ = nullptr;                  // kernel thread only
    int openCount_ = 0;
};
