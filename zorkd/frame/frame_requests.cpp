// The frame's own requests: halt, reboot and set master list.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/misc/conf_file.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/zor_error.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/frame/intake.h"
#include "zorkd/frame/loop.h"
#include "zorkd/frame/message.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"

namespace {

// This is the access level passed to the checkAccess hook for all three requests.
enum { ACCESS_CLUSTER_ADMIN = 1 };

int adminAccess(channel_t *chan) {
    // With no hook, 0 is returned and every caller is allowed.
    return zorkdHooks.checkAccess ? zorkdHooks.checkAccess(chan, ACCESS_CLUSTER_ADMIN, nullptr) : 0;
}

const char *callerName(const channel_t *chan) {
    return chan->authUser ? chan->authUser : chan->peerText;
}

// A refusal leaves as a queued reply and the channel stays open, so the
// caller learns why.
int refuse(channel_t *chan, int opcode, int status, const char *fname) {
    zor_msghdr reply;
    zor_initheader(&reply);
    reply.opcode = opcode;
    reply.status = status;
    if (enqueueheader2(chan, &reply) < 0) {
        zor_syslog(LOG_ERR, "%s: enqueueheader2() failed", fname);
        return -1;
    }
    return 0;
}

// Writes the header-only reply at once: the process ends right after it.
int writeNow(channel_t *chan, int opcode, const char *fname) {
    // The reply is written directly instead of being queued because the process exits before a
    // queue would be flushed. A short write counts as failure.
    zor_msghdr reply;
    zor_initheader(&reply);
    reply.opcode = opcode;
    const EncodedMsg msg = encodeHeader(&reply);
    if (!msg.ok()) {
        zor_syslog(LOG_ERR, "%s: error encoding header to %s...", fname, chan->peerText);
        return -1;
    }
    if (_chanWrite_(chan, msg.data(), msg.size()) != ZOR_MSGHDR_SIZE) {
        zor_syslog(LOG_ERR, "%s: write to %s failed (%m)...", fname, chan->peerText);
        return -1;
    }
    return 0;
}

[[noreturn]] void exitAfterReply(const char *fname, int cause) {
    zor_syslog(LOG_INFO, "%s: zorkd is exiting...", fname);
    // The one-second pause comes between the written reply and zorkdexit.
    sleep(1);
    zorkdexit(cause);
}

// The reboot child: waits for the daemon to be gone, then runs its command
// line again.
[[noreturn]] void rebootChild() {
    static const char fname[] = "zorreboot";
    while (getppid() == zkd->pid) usleep(100 * 1000);
    long maxfd = sysconf(_SC_OPEN_MAX);
    // Every descriptor above stderr is closed so that the re-run daemon starts without the old
    // one's sockets and files.
    for (long fd = 3; fd < maxfd; fd++) close(static_cast<int>(fd));
    // The copied argument list gets the null terminator that execv needs. argv[0] is used as a
    // path, not searched on PATH.
    std::vector<char *> argv(zkd->argv, zkd->argv + zkd->argc);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    zor_syslog(LOG_ERR, "%s: execv() return an error (%m)", fname);
    // _exit skips the atexit handlers and stdio buffers inherited from the daemon.
    _exit(255);
}

}  // namespace

int zorhalt(channel_t *chan) {
    static const char fname[] = "zorhalt";
    zor_syslog(LOG_INFO, "%s: received halt request from %s", fname, chan->peerText);
    if (int status = adminAccess(chan)) {
        zor_syslog(LOG_INFO, "%s: client <%s> does not have right to halt", fname,
                   callerName(chan));
        return refuse(chan, ZOR_HALT_ACK, status, fname);
    }
    // On success this never returns: the ack is written and the process exits.
    if (writeNow(chan, ZOR_HALT_ACK, fname) < 0) return -1;
    exitAfterReply(fname, ZORKD_EXIT_HALT);
}

int zorreboot(channel_t *chan) {
    static const char fname[] = "zorreboot";
    zor_syslog(LOG_INFO, "%s: received reboot request from %s", fname, chan->peerText);
    if (int status = adminAccess(chan)) {
        zor_syslog(LOG_INFO, "%s: client <%s> does not have right to reboot", fname,
                   callerName(chan));
        return refuse(chan, ZOR_REBOOT_ACK, status, fname);
    }
    // The child is forked before the ack. If the ack fails, the child is already running and keeps
    // waiting until the daemon ends.
    pid_t pid = fork();
    if (pid < 0) {
        zor_syslog(LOG_ERR, "%s: error: fork() returned an error (%m)", fname);
        return -1;
    }
    if (pid == 0) rebootChild();
    if (writeNow(chan, ZOR_REBOOT_ACK, fname) < 0) return -1;
    exitAfterReply(fname, ZORKD_EXIT_REBOOT);
}

int zorsetmasterlist(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorsetmasterlist";
    int status = adminAccess(chan);
    if (status) {
        zor_syslog(LOG_INFO, "%s: client <%s> does not have right to set master list", fname,
                   callerName(chan));
    } else {
        int count = 0;
        std::vector<char *> names;
        // Each name takes at least its 4-byte length.
        if (!xdr_int(xdrs, &count) || count < 0 || !zor_xdr_countfits(xdrs, count, 4)) {
            status = ZORE_XDR;
        } else {
            // Names start null, so freeing after a partial decode releases only the strings that
            // were decoded.
            names.assign(static_cast<size_t>(count), nullptr);
            for (char *&name : names) {
                if (!xdr_string2(xdrs, &name)) {
                    status = ZORE_XDR;
                    break;
                }
            }
        }
        if (status == 0) {
            char path[4096];
            // Without an environment directory the file is resolved relative to the current
            // directory.
            if (zkd->envDir) {
                snprintf(path, sizeof path, "%s/tav.conf", zkd->envDir);
            } else {
                snprintf(path, sizeof path, "tav.conf");
            }
            if (zor_writeconfkey(path, "TAV_MASTER_LIST", count, names.data()) != 0)
                status = ZORE_FILE_OP;
        }
        for (char *name : names) free(name);
    }
    zor_msghdr reply;
    zor_initheader(&reply);
    // The reply opcode is the request opcode plus one, and its status covers refusal, decode and
    // write errors alike.
    reply.opcode = header->opcode + 1;
    reply.seqno = header->seqno;
    reply.status = status;
    return enqueueheader2(chan, &reply);
}
