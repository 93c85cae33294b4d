// Registrations and logons per second from 500 connections of this process
// to the daemon program of the build (with the stand-in security plug-in),
// beside keep-alives (106 answered by 107) on the same connections, and the
// plug-in's own logon exchange run in this process without the daemon. Each
// round sends one request on every connection, then reads every reply.
// Reproduce with:
//   build/bench/logon_net_bench
// (counters: operations per second, and `vs_keepalive`, the keep-alive rate
// over the operation's; for logons also `vs_inprocess`, the in-process
// exchange rate over the daemon's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shared/channel/sec_plugin.h"
#include "shared/libxdr/zor_opcodes.h"
#include "tests/support/channel_support.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/text.h"

namespace {

using Clock = std::chrono::steady_clock;
// The number of client connections opened to the daemon; each round in the benchmarks below sends
// one request on every connection, so it is also the count of operations per round.
constexpr int kConnections = 500;
const std::string kPlugin = std::string(ZOR_BINARY_DIR) + "/lib/sec_tav_default.so";

// A plug-in callback that hands back a strdup copy of its arg, so the principal and password in
// kCallbacks reach the plug-in as separate buffers of their own length.
int dupText(int, void *arg, char **text, int *length) {
    *text = strdup(static_cast<const char *>(arg));
    *length = static_cast<int>(strlen(*text));
    return 0;
}

// The client credentials the plug-in asks for, each served by dupText from its arg pointer; the
// SEC_CB_END entry ends the table.
secCallback kCallbacks[] = {{SEC_CB_PRINCIPAL, dupText, const_cast<char *>("Admin")},
                            {SEC_CB_PASSWORD, dupText, const_cast<char *>("secret")},
                            {SEC_CB_END, nullptr, nullptr}};

// Frames a plug-in token as an XDR int length followed by an XDR string of the same bytes, so the
// length appears twice: a 5-byte token becomes 4 + 4 + 5 + 3 padding = 16 bytes.
std::string token(const char *data, int length) {
    return xdrInt(length) + xdrString(std::string(data, static_cast<size_t>(length)));
}

struct Cluster {
    E2eCluster cluster;
    std::vector<std::unique_ptr<KernelClient>> conns;
    bool up = false;

    Cluster() {
        std::string passwd = cluster.writePrivate(
            "passwd",
            "Admin:s1:e3de776a85b2811af9692ecbac518a556f915beb047f07b2da7dcdd29979e9e0\n");
        std::string key = cluster.writePrivate("tav.key", "0123456789abcdef0123456789abcdef");
        // The plug-in is configured with the password and key files written just above.
        cluster.useSecPlugin("sec_tav_default", "passwd=" + passwd + " key=" + key + " users=yes");
        // Sets the connection setting well over the 500 connections opened below.
        cluster.setConf("TAV_MAX_CONN", "4096");
        cluster.setConf("TAV_LOG_MASK", "LOG_WARNING");
        if (!cluster.startZorkd()) return;
        for (int i = 0; i < kConnections; i++)
            conns.push_back(std::make_unique<KernelClient>(cluster.kdPort()));
        up = true;
    }

    // One request on every connection, then every reply; the seconds taken.
    double round(const std::vector<std::string> &messages, std::vector<std::string> *bodies) {
        auto start = Clock::now();
        for (size_t i = 0; i < conns.size(); i++) conns[i]->send(messages[i]);
        for (size_t i = 0; i < conns.size(); i++) {
            KernelClient::Reply reply;
            if (!conns[i]->read(&reply) || reply.header.status != 0) return -1;
            if (bodies) (*bodies)[i] = reply.body;
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    double same(int opcode, const std::string &body = "") {
        return round(std::vector<std::string>(conns.size(), message(opcode, body)), nullptr);
    }
};

// Four rounds of keep-alives on every connection: 2,000 round trips over their summed seconds; for
// example, 0.1 s in all gives 20,000 per second.
double keepAliveRate(Cluster &c) {
    double t = 0;
    for (int i = 0; i < 4; i++) t += c.same(ZOR_CLIENT_SYNC);
    return 4.0 * kConnections / t;
}

// Each iteration registers every connection under its own name, c0 to c499, then unregisters all
// of them. Both rounds go into t, but ops counts 500 per iteration, so the rate is whole
// register-and-unregister cycles per second.
void BM_Registration(benchmark::State &state) {
    Cluster c;
    if (!c.up) return state.SkipWithError("zorkd did not start");
    double ops = 0, t = 0;
    for (auto _ : state) {
        std::vector<std::string> regs;
        for (int i = 0; i < kConnections; i++)
            regs.push_back(message(ZOR_CLIENT_REGISTER, xdrString(cat("c", i)) +
                                                            xdrString("") + xdrInt(0) + xdrInt(0)));
        t += c.round(regs, nullptr) + c.same(ZOR_CLIENT_UNREGISTER);
        ops += kConnections;
    }
    state.counters["registrations/s"] = ops / t;
    // Above 1 when a registration costs more than a keep-alive.
    state.counters["vs_keepalive"] = keepAliveRate(c) / (ops / t);
}
BENCHMARK(BM_Registration)->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_Logon(benchmark::State &state) {
    // Loaded with an empty configuration, which is enough for the client ends used in the timed
    // loop.
    if (sec_loaddefault(kPlugin.c_str(), "") != 0) return state.SkipWithError("no plug-in");
    Cluster c;
    if (!c.up) return state.SkipWithError("zorkd did not start");
    double ops = 0, t = 0;
    for (auto _ : state) {
        // A fresh client context for each connection in each iteration. Building the first tokens
        // falls inside the timed span.
        std::vector<secCtx *> ctx(kConnections, nullptr);
        std::vector<std::string> msgs(kConnections), bodies(kConnections);
        auto start = Clock::now();
        for (int i = 0; i < kConnections; i++) {
            char *tok = nullptr;
            int len = 0;
            sec_ctx_newclient_default(&ctx[static_cast<size_t>(i)], kCallbacks);
            sec_ctx_clientfirst(ctx[static_cast<size_t>(i)], &tok, &len);
            msgs[static_cast<size_t>(i)] = message(ZOR_LOGON, token(tok, len));
            sec_freebuffer(&tok);
        }
        // Two token rounds complete the stand-in's exchange; the client then
        // checks the last token.
        for (int step = 0; step < 2; step++) {
            if (c.round(msgs, &bodies) < 0) return state.SkipWithError("logon failed");
            for (size_t i = 0; i < ctx.size(); i++) {
                char *tok = nullptr;
                int len = 0;
                const std::string &b = bodies[i];
                // Skips the 8 bytes of the two length words that token puts in front of a token.
                sec_ctx_clientstep(ctx[i], b.data() + 8, static_cast<int>(b.size()) - 8, &tok,
                                   &len);
                // When the final step yields no token, the previous message stays in place; it is
                // not sent again, because the loop ends.
                if (tok) msgs[i] = message(ZOR_LOGON, token(tok, len));
                sec_freebuffer(&tok);
            }
        }
        // The logoff round falls inside the timed span.
        c.same(ZOR_LOGOFF);
        t += std::chrono::duration<double>(Clock::now() - start).count();
        ops += kConnections;
        for (secCtx *x : ctx) sec_ctx_freeclient(&x);
    }
    double network = ops / t;
    double keepalive = keepAliveRate(c);
    sec_unloaddefault();

    // The same exchange with both ends in this process.
    std::string conf = "passwd=" + c.cluster.path("passwd") + " key=" + c.cluster.path("tav.key");
    // Reloaded with the daemon's password and key files, so this process can act as the server end
    // as well.
    sec_loaddefault(kPlugin.c_str(), conf.c_str());
    auto start = Clock::now();
    for (int i = 0; i < kConnections; i++) {
        secCtx *client = nullptr, *server = nullptr;
        sec_ctx_newclient_default(&client, kCallbacks);
        sec_ctx_newserver_default(&server, nullptr);
        char *tok = nullptr, *reply = nullptr;
        int len = 0, replyLen = 0;
        int rc = sec_ctx_clientfirst(client, &tok, &len);
        // The first server call accepts the client's first token, and later calls step on it. The
        // loop stops once the client no longer reports SEC_AUTH_CONTINUE, or after four rounds.
        for (int round = 0; rc == SEC_AUTH_CONTINUE && round < 4; round++) {
            if (round == 0)
                sec_ctx_serveraccept(server, tok, len, &reply, &replyLen);
            else
                sec_ctx_serverstep(server, tok, len, &reply, &replyLen);
            sec_freebuffer(&tok);
            rc = sec_ctx_clientstep(client, reply, replyLen, &tok, &len);
            sec_freebuffer(&reply);
        }
        sec_freebuffer(&tok);
        sec_ctx_freeclient(&client);
        sec_ctx_freeserver(&server);
    }
    // Context creation and teardown count toward the in-process rate.
    double inprocess = kConnections / std::chrono::duration<double>(Clock::now() - start).count();
    sec_unloaddefault();
    state.counters["logons/s"] = network;
    state.counters["vs_keepalive"] = keepalive / network;
    // Above 1 when the exchange through the daemon runs slower than the same exchange done in this
    // process.
    state.counters["vs_inprocess"] = inprocess / network;
}
BENCHMARK(BM_Logon)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
