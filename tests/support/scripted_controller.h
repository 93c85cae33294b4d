// A service controller that answers the controller client library from a
// script, for tests of the client calls: it listens on a loopback port
// (plain or TLS), answers each request opcode as told, runs the server side
// of the logon exchange with the loaded security plug-in, pushes
// notifications, stays silent or drops a connection. Messages are framed
// and coded as the controller does (kernelMessage and kernelBody build them).
#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scripted_kernel.h"

struct secCtx;

class ScriptedController {
  public:
    // TLS when tsParams is given. Unscripted requests get a header-only reply
    // (opcode + 1, status 0), queries an empty list, 10 and 11 nothing; 12 and 14 run the logon
    // exchange and its release through the default security plug-in.
    explicit ScriptedController(const std::string &tsParams = "");
    ~ScriptedController();
    ScriptedController(const ScriptedController &) = delete;
    ScriptedController &operator=(const ScriptedController &) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }

    // Loads the default security plug-in for the logon exchange (unloaded
    // again with the controller); true on success.
    bool useSecurity(const std::string &library, const std::string &parameter);

    void on(int opcode, KernelAnswer answer);
    // Sends `bytes` on the newest connection.
    void push(const std::string &bytes);
    // Closes the newest connection.
    void drop();

    bool waitForOpcode(int opcode, size_t count = 1);
    bool waitForAccepted(size_t count);
    std::vector<ReceivedMessage> received();
    int accepted();
    // The users whose logon completed, in order.
    std::vector<std::string> loggedOn();

  private:
    struct Conn {
        int fd = -1;
        SSL *ssl = nullptr;
        secCtx *security = nullptr;
        int index = 0;
    };
    void run();
    bool serve(Conn &c);
    void logonStep(Conn &c, const ReceivedMessage &m);
    void send(Conn &c, const std::string &bytes);
    void closeConn(Conn &c);
    void command(std::function<void()> fn);
    bool waitFor(const std::function<bool()> &pred);

    SSL_CTX *sslCtx_ = nullptr;
    bool security_ = false;
    int listenFd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::function<void()>> commands_;
    std::map<int, KernelAnswer> script_;
    std::vector<ReceivedMessage> received_;
    std::vector<std::string> loggedOn_;
    int accepted_ = 0;
    std::vector<Conn> conns_;  // controller thread only
};
