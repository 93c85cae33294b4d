/*
 * Runs a fake controller on a loopback port, served by one background thread that alone touches
 * the connections. Other threads reach it only through mutex_. on() sets canned answers by opcode.
 * command() queues closures that the thread runs at the top of its loop after a byte on the wake
 * pipe. waitFor() sleeps on changed_ until a predicate over the recorded messages or the accept
 * count holds. Each message is read whole, recorded, then answered from the script or by default
 * replies, which include a security plug-in logon exchange.
 */
#include "tests/support/scripted_controller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>

#include "shared/channel/channel.h"
#include "shared/channel/channel_tls.h"
#include "shared/channel/sec_plugin.h"
#include "shared/libxdr/zor_xdr.h"

namespace {

// The upper bound for every waitFor: a false return after ten seconds means the condition never
// held.
constexpr auto kPatience = std::chrono::seconds(10);
// Replies to these use the opcode plus one: 13 and 15.
constexpr int kTokenRequest = 12;
constexpr int kReleaseRequest = 14;

}  // namespace

ScriptedController::ScriptedController(const std::string &tsParams) {
    // A TLS context that cannot be made leaves the object with no listener and no thread.
    if (!tsParams.empty() && !(sslCtx_ = sslmakectx(tsParams.c_str(), 1))) return;
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 ||
        listen(listenFd_, 16) < 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr *>(&sin), &len) < 0 ||
        pipe2(wake_, O_CLOEXEC) < 0)
        return;
    port_ = ntohs(sin.sin_port);
    // The thread is started last, after every field the loop reads is set. Any earlier failure
    // returns first, so the destructor finds it not joinable.
    thread_ = std::thread([this] { run(); });
}

ScriptedController::~ScriptedController() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the lock and followed by a wake byte, so a poll waiting without timeout
            // returns and the loop sees the flag.
            stopping_ = true;
        }
        (void)!write(wake_[1], "x", 1);
        thread_.join();
    }
    // Connections are closed only after the join, when no other thread uses conns_.
    for (Conn &c : conns_) closeConn(c);
    if (listenFd_ >= 0) close(listenFd_);
    for (int fd : wake_)
        if (fd >= 0) close(fd);
    if (sslCtx_) sslctxfree(sslCtx_);
    if (security_) sec_unloaddefault();
}

bool ScriptedController::useSecurity(const std::string &library, const std::string &parameter) {
    // The plug-in registry is not locked: it is loaded by the thread that uses it.
    std::promise<bool> loaded;
    // Blocks until the serving thread has run the load, so security_ holds the result on return.
    command(
        [&] { loaded.set_value(sec_loaddefault(library.c_str(), parameter.c_str()) == SEC_OK); });
    security_ = loaded.get_future().get();
    return security_;
}

void ScriptedController::on(int opcode, KernelAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A later answer for the same opcode replaces the earlier one.
    script_[opcode] = std::move(answer);
}

void ScriptedController::command(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(std::move(fn));
    }
    (void)!write(wake_[1], "x", 1);
}

void ScriptedController::push(const std::string &bytes) {
    // The bytes are captured by value because the closure runs later on the serving thread. They
    // go only to the most recently accepted connection.
    command([this, bytes] {
        if (!conns_.empty()) send(conns_.back(), bytes);
    });
}

void ScriptedController::drop() {
    command([this] {
        if (conns_.empty()) return;
        closeConn(conns_.back());
        conns_.pop_back();
    });
}

bool ScriptedController::waitFor(const std::function<bool()> &pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs with mutex_ held, so it may read received_ and accepted_ directly.
    return changed_.wait_for(lock, kPatience, pred);
}

bool ScriptedController::waitForOpcode(int opcode, size_t count) {
    return waitFor([&] {
        size_t n = 0;
        for (const auto &m : received_) n += m.header.opcode == opcode;
        return n >= count;
    });
}

bool ScriptedController::waitForAccepted(size_t count) {
    return waitFor([&] { return static_cast<size_t>(accepted_) >= count; });
}

std::vector<ReceivedMessage> ScriptedController::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

int ScriptedController::accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

std::vector<std::string> ScriptedController::loggedOn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return loggedOn_;
}

void ScriptedController::send(Conn &c, const std::string &bytes) {
    int n = static_cast<int>(bytes.size());
    if (c.ssl)
        _sslWriteAll_(c.ssl, bytes.data(), n);
    else
        _chanWriteAll_(c.fd, bytes.data(), n);
}

void ScriptedController::closeConn(Conn &c) {
    if (c.security) sec_ctx_freeserver(&c.security);
    if (c.ssl) sslfree(c.ssl);
    if (c.fd >= 0) close(c.fd);
    // Reset so that a closed Conn carries no stale descriptor or handles.
    c = Conn{};
}

void ScriptedController::logonStep(Conn &c, const ReceivedMessage &m) {
    std::string body = m.body;
    zor_lendata_t token{};
    XDR xdrs;
    xdrmem_create(&xdrs, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
    zor_msghdr header = m.header;
    bool ok = xdr_zor_lendata(&xdrs, &token, &header);
    xdr_destroy(&xdrs);
    int status = SEC_AUTH_REFUSED;
    char *out = nullptr;
    int outLength = 0;
    // The first token creates a server context and accepts; later tokens step that same context. A
    // failed decode or context creation leaves the status as refused.
    if (ok && !c.security && sec_ctx_newserver_default(&c.security, nullptr) == SEC_OK)
        status = sec_ctx_serveraccept(c.security, token.data, token.count, &out, &outLength);
    else if (ok && c.security)
        status = sec_ctx_serverstep(c.security, token.data, token.count, &out, &outLength);
    free(token.data);
    if (status == SEC_AUTH_COMPLETE || status == SEC_OK) {
        char *user = nullptr;  // the context's own text
        if (sec_ctx_getuser(c.security, &user) == SEC_OK && user) {
            std::lock_guard<std::mutex> lock(mutex_);
            loggedOn_.push_back(user);
        }
    }
    if (!out) {
        // With no output token, the reply body is empty and carries status 13 when refused, else
        // 0.
        send(c, kernelMessage(kTokenRequest + 1, "", status == SEC_AUTH_REFUSED ? 13 : 0));
        return;
    }
    zor_lendata_t answer{outLength, out};
    send(c, kernelMessage(kTokenRequest + 1, kernelBody(xdr_zor_lendata, &answer)));
    // Freed only after send has written the encoded copy.
    sec_freebuffer(&out);
}

// Reads and answers one message; false when the connection is to be closed.
bool ScriptedController::serve(Conn &c) {
    char head[ZOR_MSGHDR_SIZE];
    auto readAll = [&c](char *buf, int n) {
        return c.ssl ? _sslReadAll_(c.ssl, buf, n) : _chanReadAll_(c.fd, buf, n);
    };
    if (readAll(head, ZOR_MSGHDR_SIZE) != ZOR_MSGHDR_SIZE) return false;
    ReceivedMessage m{c.index, {}, {}};
    XDR xdrs;
    xdrmem_create(&xdrs, head, ZOR_MSGHDR_SIZE, XDR_DECODE);
    bool ok = xdr_header(&xdrs, &m.header);
    xdr_destroy(&xdrs);
    // A negative length or a body over 1<<24 bytes closes the connection instead of allocating.
    if (!ok || m.header.length < 0 || m.header.length > (1 << 24)) return false;
    m.body.resize(static_cast<size_t>(m.header.length));
    if (m.header.length > 0 && readAll(m.body.data(), m.header.length) != m.header.length)
        return false;
    KernelAnswer answer;
    bool scripted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before answering, so a waiter sees the message even when the script then drops
        // the connection.
        received_.push_back(m);
        auto it = script_.find(m.header.opcode);
        scripted = it != script_.end();
        if (scripted) answer = it->second;
    }
    changed_.notify_all();
    if (scripted) {
        // Drop closes the connection, and a kind other than Send or Drop sends nothing but keeps
        // the connection open.
        if (answer.kind == KernelAnswer::Drop) return false;
        if (answer.kind == KernelAnswer::Send) send(c, answer.bytes);
        return true;
    }
    if (m.header.opcode == kTokenRequest) {
        logonStep(c, m);
    } else if (m.header.opcode == kReleaseRequest) {
        if (c.security) sec_ctx_freeserver(&c.security);
        send(c, kernelMessage(kReleaseRequest + 1));
    } else if (m.header.opcode == 8 || m.header.opcode == 26) {
        send(c, kernelMessage(m.header.opcode + 1, std::string(4, '\0')));  // no services
    } else if (m.header.opcode != 10 && m.header.opcode != 11) {
        send(c, kernelMessage(m.header.opcode + 1));
    }
    return true;
}

void ScriptedController::run() {
    // A client that hangs up mid-handshake makes the TLS library write to a
    // closed socket: that fails here instead of ending the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask is per thread, so this covers only the serving thread, which is the one doing the
    // writes.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
        std::vector<std::function<void()>> todo;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            // The commands are swapped out under the lock and run without it, so a command may
            // itself call locking methods such as on().
            todo.swap(commands_);
        }
        for (auto &fn : todo) fn();
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        bool pending = false;
        for (Conn &c : conns_) {
            fds.push_back({c.fd, POLLIN, 0});
            // The TLS layer may hold decrypted bytes already read from the socket, which poll
            // cannot see, so the timeout drops to zero.
            pending |= c.ssl && SSL_pending(c.ssl) > 0;
        }
        // A failed poll, such as one interrupted by a signal, just restarts the loop.
        if (poll(fds.data(), fds.size(), pending ? 0 : -1) < 0) continue;
        if (fds[0].revents) {
            char buf[64];
            (void)!read(wake_[0], buf, sizeof buf);
        }
        if (fds[1].revents & POLLIN) {
            Conn c;
            c.fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c.fd >= 0) {
                bool ok = true;
                if (sslCtx_) {
                    c.ssl = SSL_new(sslCtx_);
                    ok = c.ssl && SSL_set_fd(c.ssl, c.fd) == 1 && SSL_accept(c.ssl) == 1;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Counted even when the handshake fails, so waitForAccepted also sees clients
                    // that TLS refused.
                    c.index = accepted_++;
                }
                changed_.notify_all();
                if (ok)
                    conns_.push_back(c);
                else
                    closeConn(c);
            }
        }
        for (size_t i = 0; i < conns_.size();) {
            Conn &c = conns_[i];
            // fds was built before this round's accept and before any erase, so slot i+2 may
            // belong to another connection. The fd check skips such a mismatch until the next
            // round, unless TLS already holds bytes.
            bool ready = (i + 2 < fds.size() && fds[i + 2].fd == c.fd && fds[i + 2].revents) ||
                         (c.ssl && SSL_pending(c.ssl) > 0);
            if (ready && !serve(c)) {
                closeConn(c);
                // Erased in place without advancing i, since the next connection moves into slot
                // i.
                conns_.erase(conns_.begin() + static_cast<long>(i));
                changed_.notify_all();
                continue;
            }
            i++;
        }
    }
}
