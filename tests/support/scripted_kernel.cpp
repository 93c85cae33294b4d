/*
 * Implements the scripted kernel: a background thread polls the channel layer's listeners and
 * connections together with a wake pipe, accepts connections, splits each request into header and
 * body, records it and answers it from the per-opcode script or a built-in default. Test-thread
 * calls that touch connections or listeners are queued as commands and run on that thread, and the
 * caller blocks until the loop has run them and polled once more. The script, received messages,
 * accepted addresses, open count and command queue share one mutex, and every change is signalled
 * on a condition variable that the wait helpers watch for a fixed patience. The free functions
 * build whole messages and registration reply bodies with the XDR coders.
 */
#include "tests/support/scripted_kernel.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "shared/channel/channel.h"
#include "shared/channel/channel_tls.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_client.h"
#include "shared/libxdr/zor_release.h"

namespace {

// Upper bound for every wait helper; a wait that reaches it returns false instead of blocking the
// test.
constexpr auto kPatience = std::chrono::seconds(10);

// Gives the local dotted IPv4 address of an accepted socket, so a test can tell which listener a
// client reached; empty when getsockname fails or the socket is not IPv4.
std::string localAddress(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0 || a.sin_family != AF_INET)
        return "";
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) ? text : "";
}

// An answer built from empty bytes sends nothing, because answer() skips empty Send bytes, so it
// acts like Silent.
KernelAnswer send(const std::string &bytes) {
    return {KernelAnswer::Send, bytes};
}

// Used for every opcode without a script entry; any opcode not listed here gets Silent, so the
// client sees no reply at all.
KernelAnswer defaultAnswer(const ReceivedMessage &m) {
    switch (m.header.opcode) {
        case ZOR_CLIENT_SYNC:
            return send(kernelMessage(ZOR_CLIENT_SYNC_ACK));
        case ZOR_CLIENT_REGISTER:
        case ZOR_CLIENT_REGISTER_EXT: {
            zor_registerreq_t req{};
            // m is const, so the body is copied to give xdrmem_create a buffer it can take.
            std::string body = m.body;
            XDR xdrs;
            xdrmem_create(&xdrs, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
            zor_msghdr header = m.header;
            std::string name = "client1";
            // The name falls back to "client1" when decoding fails or the decoded name is null or
            // empty.
            if (xdr_zor_registerreq(&xdrs, &req, &header) && req.name && *req.name) name = req.name;
            xdr_destroy(&xdrs);
            // Frees whatever the decoder allocated in req, also after a partial decode; the name
            // was already copied into a std::string.
            xdr_freeRecord(xdr_zor_registerreq, &req, &header);
            return send(kernelMessage(ZOR_CLIENT_REGISTER_ACK, registrationReplyBody(name)));
        }
        case ZOR_CLIENT_UNREGISTER:
            return send(kernelMessage(ZOR_CLIENT_UNREGISTER_ACK));
        case ZOR_UNAME: {
            // The strings live in local arrays that last until kernelBody has encoded them.
            char cluster[] = "cluster1", master[] = "localhost";
            zorname_t name{cluster, master, 1.0f, 0};
            return send(kernelMessage(ZOR_UNAME_REPLY, kernelBody(xdr_zorname, &name)));
        }
        case ZOR_LOGOFF:
            return send(kernelMessage(ZOR_LOGOFF_ACK));
        default:
            return {KernelAnswer::Silent, ""};
    }
}

}  // namespace

// The header carries the body length and is encoded into exactly ZOR_MSGHDR_SIZE bytes, then the
// body is appended unchanged; a 12-byte body gives ZOR_MSGHDR_SIZE + 12 bytes with length 12.
std::string kernelMessage(int opcode, const std::string &body, int status, int version) {
    zor_msghdr header;
    zor_initheader(&header);
    header.opcode = opcode;
    header.status = status;
    header.version = version;
    header.length = static_cast<int32_t>(body.size());
    std::string out(ZOR_MSGHDR_SIZE, '\0');
    XDR xdrs;
    xdrmem_create(&xdrs, out.data(), ZOR_MSGHDR_SIZE, XDR_ENCODE);
    xdr_header(&xdrs, &header);
    xdr_destroy(&xdrs);
    return out + body;
}

std::string registrationReplyBody(const std::string &name, bool reclaims) {
    zor_allocation_info_reply_t allocs{};
    zor_container_info_reply_t containers{};
    // Zeroed allocation and container replies are passed so those sections carry no entries.
    return registrationReplyBody(name, &allocs, &containers, reclaims);
}

// Encodes the sections one after another into a 64 KiB scratch buffer: the client record,
// allocations, containers and, with reclaims, an empty reclaim list; the buffer is cut to the
// encoded position, or to empty when any section fails.
std::string registrationReplyBody(const std::string &name, zor_allocation_info_reply_t *allocs,
                                  zor_container_info_reply_t *containers, bool reclaims) {
    std::string copy = name;
    std::string empty;
    // copy and empty supply writable char buffers for the record's string fields and outlive the
    // encoding below.
    zor_registerreq_t client{copy.data(), empty.data(), nullptr, 0, 0};
    zor_reclaim_info_reply_t pending{};
    std::string buf(1 << 16, '\0');
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    zor_msghdr header;
    zor_initheader(&header);
    bool ok = xdr_zor_section(&xdrs, &client, &header, xdr_zor_registerreq) &&
              xdr_zor_section(&xdrs, allocs, &header, xdr_zor_allocation_info_reply) &&
              xdr_zor_section(&xdrs, containers, &header, xdr_zor_container_info_reply) &&
              (!reclaims || xdr_zor_section(&xdrs, &pending, &header, xdr_zor_reclaim_info_reply));
    buf.resize(ok ? xdr_getpos(&xdrs) : 0);
    xdr_destroy(&xdrs);
    return buf;
}

// On failure of the channel init, the pipe or any listener, port_ is 0, so ok() is false and no
// thread starts. All listeners share one port: the first binds with port 0 and takes the number
// the system chose, and later ones bind to that number.
ScriptedKernel::ScriptedKernel(const std::vector<std::string> &addresses,
                               const std::string &tsParams)
    : tsParams_(tsParams) {
    zorChanParams params{};
    if (_chanInit_(&params) != 0 || pipe(wake_) != 0) return;
    for (const std::string &a : addresses) {
        listeners_.push_back({a, -1});
        openListener(listeners_.back());
        if (listeners_.back().fd < 0) {
            port_ = 0;
            return;
        }
    }
    // Started only after every listener is open, so the loop never shares listeners_ with the
    // constructor.
    thread_ = std::thread([this] { run(); });
}

ScriptedKernel::~ScriptedKernel() {
    // Only a successful construction started a thread. The flag is set under the mutex and a pipe
    // byte cuts the poll short instead of waiting out its timeout.
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        char c = 0;
        if (write(wake_[1], &c, 1) != 1) abort();
        thread_.join();
    }
    // A fresh start closes and releases every channel of this kernel.
    zorChanParams params{};
    // Runs after the join, so no channel call from the loop overlaps it.
    _chanInit_(&params);
    for (int fd : wake_)
        if (fd >= 0) close(fd);
    for (const Listener &l : listeners_)
        if (l.hold >= 0) close(l.hold);
}

// Both reuse flags on every socket of a port: the holder of a closed
// listener binds beside it, and a reopened listener beside the holder.
int ScriptedKernel::boundSocket(const std::string &address) {
    // Binds to port_, which is still 0 for the first listener. Any failure, including an address
    // inet_pton rejects, closes the socket and gives -1.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0 ||
        inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

void ScriptedKernel::openListener(Listener &l) {
    int mine = boundSocket(l.address);
    // The new socket listens before the hold is closed, so the port is never left unbound in
    // between; the reuse flags let both sockets coexist.
    if (mine < 0 || listen(mine, 64) < 0) {
        if (mine >= 0) close(mine);
        return;
    }
    if (l.hold >= 0) close(l.hold);
    l.hold = -1;
    sockaddr_in a{};
    // The first listener fixes port_ for all the others.
    if (port_ == 0) {
        socklen_t len = sizeof a;
        getsockname(mine, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // The channel layer listens on every address; its listener is moved onto
    // this one address, so that the other loopback addresses stay down.
    int fd = tsParams_.empty() ? _chanServSocket_(0, 0) : _chanServSocketSSL_(0, tsParams_.c_str());
    // dup2 puts the bound socket under the channel layer's descriptor number, so the channel keeps
    // its bookkeeping but listens on this one address; the original is closed since dup2 made a
    // copy. On failure l.fd stays -1, which the constructor reads as a failed start.
    if (fd < 0 || dup2(mine, fd) < 0) {
        close(mine);
        return;
    }
    close(mine);
    _chanNonBlock_(fd);
    l.fd = fd;
}

// Runs fn on the kernel thread. commands_ is cleared only on the pass after the commands ran, so
// when the wait ends the channel layer has polled once more, for example for a pushed message. It
// also ends when the kernel is stopping.
void ScriptedKernel::command(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mutex_);
    commands_.push_back(std::move(fn));
    char c = 1;
    if (write(wake_[1], &c, 1) != 1) abort();
    // Done once the loop has run it and passed through the channel layer once more.
    changed_.wait(lock, [&] { return commands_.empty() || stopping_; });
}

void ScriptedKernel::run() {
    // After commands ran, the next poll has timeout 0 and its pass acknowledges them; otherwise
    // the poll waits at most 1000 ms, so stopping_ is seen within a second even without a wake
    // byte.
    bool passAfterCommands = false;
    for (;;) {
        pollfd wake{wake_[0], POLLIN, 0};
        list_ *active = nullptr;
        _chanPoll_(&wake, 1, &active, passAfterCommands ? 0 : 1000);
        // Kept so that commands from setListening can walk the same channel list.
        active_ = active;
        std::vector<std::function<void()>> todo;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            if (passAfterCommands) {
                commands_.clear();
                changed_.notify_all();
            }
            // A copy: commands_ stays non-empty until the next pass, so callers of command() keep
            // waiting.
            todo = commands_;
        }
        passAfterCommands = !todo.empty();
        if (wake.revents & POLLIN) {
            char buf[64];
            // Drains up to 64 wake bytes, so the next poll does not return at once for bytes
            // already handled.
            if (read(wake_[0], buf, sizeof buf) < 0) return;
        }
        // Runs without the mutex, because commands such as drop reach dropChannel, which locks
        // mutex_ itself.
        for (auto &fn : todo) fn();
        for (auto *chan = reinterpret_cast<channel_t *>(active->forw);
             chan != reinterpret_cast<channel_t *>(active); chan = chan->forw) {
            // Dormant channels are those dropped here or closed by setListening.
            if (chan->state == CHAN_DORMANT) continue;
            // Unconnected channels are listeners, and a ready listener has a pending connection.
            // The new connection's index is the count accepted so far, which never shrinks, unlike
            // openCount_.
            if (!chan->connected) {
                if (chan->event != CHAN_EV_READY) continue;
                channel_t *c = _chanAccept_(chan);
                if (!c) continue;
                std::lock_guard<std::mutex> lock(mutex_);
                conns_.push_back({c, static_cast<int>(acceptedOn_.size())});
                acceptedOn_.push_back(localAddress(c->fd));
                openCount_++;
                changed_.notify_all();
            } else if (chan->event == CHAN_EV_ERROR) {
                dropChannel(chan);
            } else if (chan->event == CHAN_EV_READY) {
                // One message per ready event; its buffer holds the header and then the body, so
                // the body length is e->len minus the header size.
                chanbuf_t *e = chanDequeue_(chan);
                if (!e) continue;
                ReceivedMessage m{};
                for (auto &[c, index] : conns_)
                    if (c == chan) m.connection = index;
                XDR xdrs;
                xdrmem_create(&xdrs, e->data, ZOR_MSGHDR_SIZE, XDR_DECODE);
                xdr_header(&xdrs, &m.header);
                xdr_destroy(&xdrs);
                m.body.assign(e->data + ZOR_MSGHDR_SIZE,
                              static_cast<size_t>(e->len - ZOR_MSGHDR_SIZE));
                _chanFreeBuf_(e);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    received_.push_back(m);
                    changed_.notify_all();
                }
                // The request is recorded before it is answered, so waiters see it even when the
                // script drops the connection.
                answer(chan, m);
            }
        }
    }
}

// The copy is handed to the channel's send queue and is not freed here; the bytes go out on a
// later poll pass.
void ScriptedKernel::sendOn(channel_t *chan, const std::string &bytes) {
    auto *data = static_cast<char *>(malloc(bytes.size()));
    if (!data) abort();
    memcpy(data, bytes.data(), bytes.size());
    _chanEnque_(chan, data, static_cast<int>(bytes.size()));
}

void ScriptedKernel::dropChannel(channel_t *chan) {
    // A dormant channel is skipped by the loop; removing it from conns_ makes push and drop target
    // the previous connection. openCount_ falls only when the channel was listed, so a second drop
    // of the same channel does not count twice.
    chan->state = CHAN_DORMANT;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < conns_.size(); i++)
        if (conns_[i].first == chan) {
            conns_.erase(conns_.begin() + static_cast<long>(i));
            openCount_--;
            break;
        }
    changed_.notify_all();
}

void ScriptedKernel::answer(channel_t *chan, const ReceivedMessage &m) {
    // The script is chosen under the lock but called outside it, so a script may itself call on()
    // or other locking methods.
    std::function<KernelAnswer(const ReceivedMessage &)> script = defaultAnswer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = script_.find(m.header.opcode);
        if (it != script_.end()) script = it->second;
    }
    KernelAnswer a = script(m);
    if (a.kind == KernelAnswer::Drop)
        dropChannel(chan);
    else if (a.kind == KernelAnswer::Send && !a.bytes.empty())
        sendOn(chan, a.bytes);
}

void ScriptedKernel::on(int opcode, KernelAnswer answer) {
    // The answer is captured by value and returned unchanged for every request.
    on(opcode, [answer](const ReceivedMessage &) { return answer; });
}

void ScriptedKernel::on(int opcode, std::function<KernelAnswer(const ReceivedMessage &)> script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_[opcode] = std::move(script);
}

void ScriptedKernel::push(const std::string &bytes) {
    // Runs as a command because conns_ belongs to the kernel thread; with no connection open it
    // does nothing.
    command([this, bytes] {
        if (!conns_.empty()) sendOn(conns_.back().first, bytes);
    });
}

void ScriptedKernel::drop() {
    command([this] {
        if (!conns_.empty()) dropChannel(conns_.back().first);
    });
}

// Listeners already in the wanted state are left alone, and an unknown address changes nothing.
// Stopping marks the listening channel dormant and binds a hold socket on the same address and
// port; starting again goes through openListener, which closes the hold.
void ScriptedKernel::setListening(const std::string &address, bool listening) {
    command([this, address, listening] {
        for (Listener &l : listeners_) {
            if (l.address != address || (l.fd >= 0) == listening) continue;
            if (listening) {
                openListener(l);
                continue;
            }
            for (auto *chan = reinterpret_cast<channel_t *>(active_->forw);
                 chan != reinterpret_cast<channel_t *>(active_); chan = chan->forw)
                if (chan->fd == l.fd) chan->state = CHAN_DORMANT;
            l.fd = -1;
            l.hold = boundSocket(l.address);
        }
    });
}

bool ScriptedKernel::waitFor(
    const std::function<bool(const std::vector<ReceivedMessage> &)> &pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    // pred runs under the lock against received_ and is checked again on each notification; false
    // after kPatience.
    return changed_.wait_for(lock, kPatience, [&] { return pred(received_); });
}

bool ScriptedKernel::waitForOpcode(int opcode, size_t count) {
    return waitFor([&](const std::vector<ReceivedMessage> &all) {
        size_t n = 0;
        // Counts matching requests over all connections, closed ones included.
        for (const ReceivedMessage &m : all) n += m.header.opcode == opcode;
        return n >= count;
    });
}

bool ScriptedKernel::waitForAccepted(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // acceptedOn_ only grows, so this counts every accept, including connections already closed.
    return changed_.wait_for(lock, kPatience, [&] { return acceptedOn_.size() >= count; });
}

bool ScriptedKernel::waitForNoConnections() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return openCount_ == 0; });
}

std::vector<ReceivedMessage> ScriptedKernel::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::string> ScriptedKernel::acceptedOn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return acceptedOn_;
}

int ScriptedKernel::openConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return openCount_;
}
