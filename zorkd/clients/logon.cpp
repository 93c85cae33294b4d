// Logon, logoff and credential refresh: the security plug-in moves tokens
// between a client and a server context kept per channel; a completed
// exchange makes the channel's user.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "shared/channel/sec_plugin.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/misc/audit.h"
#include "shared/misc/zor_log.h"
#include "zorkd/clients/clients.h"
#include "zorkd/clients/reply.h"
#include "zorkd/frame/intake.h"
#include "zorkd/frame/zkd.h"

// secinit fills in its administration context and its `enabled` flag; while `enabled` is set,
// logon and refresh accept a user only when `checkUser` returns 1.
UserControl userControl;

namespace {

// Results of a plug-in step: `STEP_COMPLETE` ends the exchange and `STEP_REFUSED` rejects it, and
// any other result leaves it open for another token. `CTX_NO_MEMORY` is the result of creating a
// server context that is reported as `ZORE_NO_MEM`.
enum { STEP_COMPLETE = 9, STEP_REFUSED = 11, CTX_NO_MEMORY = 7 };

// The logon context of each socket whose exchange completed. A context in
// `socketContexts.stab` names a user only once it is here: mid-exchange it
// names whom the peer claims to be, not whom it proved to be. Every context
// entered into `socketContexts.stab` for a key replaces the mark, so a socket
// reused after a close starts unproved.
std::map<std::string, secCtx *> &proved() {
    static std::map<std::string, secCtx *> m;
    return m;
}

bool withPlugin() {
    return zkd && zkd->secPlugin;
}

// Does nothing without an audit log; a null user is logged as "-".
void auditSecurity(channel_t *chan, int action, const char *user, const char *object) {
    if (!zkd || !zkd->auditLog) return;
    char detail[128];
    audit_log_dump(AUDIT_TYPE_SECURITY, user ? user : "-", AUDIT_OBJ_USER, object, action,
                   auditDetailIP(chan, detail, sizeof detail));
}

// Action 16 records a failed logon under the channel's proved user, with the peer text as the
// object.
void auditFailure(channel_t *chan) {
    auditSecurity(chan, 16, channelUser(chan), chan->peerText);
}

// The user a context names, or null.
const char *contextUser(secCtx *ctx) {
    char *user = nullptr;
    // An empty user name counts as no user.
    if (!ctx || sec_ctx_getuser(ctx, &user) != 0 || !user || !*user) return nullptr;
    return user;
}

void destroy(secCtx *ctx) {
    if (ctx) sec_ctx_freeserver(&ctx);
}

// Enters a context as the socket's logon context; `complete` when its
// exchange has completed.
void enterLogon(const char *key, secCtx *ctx, bool complete) {
    // Installs only when the table holds some other context. An incomplete step erases the mark,
    // so `channelUser` keeps returning null until a later step completes.
    if (hashlookup(socketContexts.stab, key) != ctx) hashinstall(socketContexts.stab, key, ctx);
    if (complete)
        proved()[key] = ctx;
    else
        proved().erase(key);
}

void dropLogon(const char *key, secCtx *ctx) {
    // The table entry is removed only if it still holds `ctx`, but `ctx` is always destroyed, even
    // a new context that was never installed.
    if (hashlookup(socketContexts.stab, key) == ctx) hashremove(socketContexts.stab, key);
    proved().erase(key);
    destroy(ctx);
}

// Owns its buffer and frees it with `free` when it goes out of scope, so every return path of a
// handler releases both the decoded input and the copied output.
struct Token {
    zor_lendata_t data{};
    ~Token() { free(data.data); }
};

// A new server context, or the reply status when none can be had.
int newServer(secCtx **ctx) {
    // For example, a result of 7 gives `ZORE_NO_MEM` and any other non-zero result gives
    // `ZORE_SECURITY_INIT`; in both cases `*ctx` is left null.
    int rc = sec_ctx_newserver_default(ctx, nullptr);
    if (rc == 0) return 0;
    *ctx = nullptr;
    return rc == CTX_NO_MEMORY ? ZORE_NO_MEM : ZORE_SECURITY_INIT;
}

// The first token of an exchange goes through `serveraccept` and later tokens through
// `serverstep`. The plug-in's output is copied into a malloc'd buffer so the plug-in buffer can be
// freed at once. If that malloc fails, `out` stays empty and an empty token is sent; the step
// result is returned unchanged.
int step(secCtx *ctx, bool first, const Token &in, Token *out) {
    char *token = nullptr;
    int length = 0;
    int rc = first ? sec_ctx_serveraccept(ctx, in.data.data, in.data.count, &token, &length)
                   : sec_ctx_serverstep(ctx, in.data.data, in.data.count, &token, &length);
    if (token && length > 0) {
        out->data.data = static_cast<char *>(malloc(static_cast<size_t>(length)));
        if (out->data.data) {
            memcpy(out->data.data, token, static_cast<size_t>(length));
            out->data.count = length;
        }
    }
    sec_freebuffer(&token);
    return rc;
}

int sendToken(const Replier &reply, Token *token) {
    return reply.body(&token->data, xdr_zor_lendata);
}

}  // namespace

// Loads `<libDir>/<name>.so`, or `<name>.so` without a `libDir`. Failure of a configured plug-in
// is fatal (-1). Failure of the default plug-in only warns and leaves `secPlugin` null, so
// `withPlugin` is false afterwards.
int secinit() {
    static const char fname[] = "secinit";
    const char *name = zkd->secPlugin ? zkd->secPlugin : "sec_tav_default";
    char path[4096];
    if (zkd->libDir)
        snprintf(path, sizeof path, "%s/%s.so", zkd->libDir, name);
    else
        snprintf(path, sizeof path, "%s.so", name);
    if (sec_loaddefault(path, zkd->secConf) == 0) {
        if (!zkd->secPlugin) zkd->secPlugin = strdup("sec_tav_default");
    } else if (zkd->secPlugin) {
        zor_syslog(LOG_ERR, "%s: failed to initialize security module.", fname);
        return -1;
    } else {
        zor_syslog(LOG_WARNING,
                   "%s: failed to initialize security module.  Working without security features",
                   fname);
    }
    // Without a plug-in there is nothing to administer users through.
    if (zkd->secPlugin) {
        int rc = sec_ctx_newadmin(&userControl.secctx, nullptr);
        // `enabled` becomes 1 only for `SEC_NOT_OFFERED`; every other result, success included,
        // sets it to 0, and only a non-zero result is logged.
        if (rc == SEC_NOT_OFFERED) {
            userControl.enabled = 1;
        } else {
            userControl.enabled = 0;
            if (rc != 0)
                zor_syslog(LOG_ERR,
                           "%s: failed to initialize security module for administration, "
                           "user/usergroup operations disabled .",
                           fname);
        }
    }
    // Runs whether or not a plug-in loaded.
    userinit();
    return 0;
}

const char *auditDetailIP(channel_t *chan, char *buf, int size) {
    // Gives "-" for a null channel or buffer or a size of zero or less; otherwise the text is
    // truncated to `size`.
    if (!chan || !buf || size <= 0) return "-";
    snprintf(buf, static_cast<size_t>(size), "DETAIL: [IP] is %s", chan->peerText);
    return buf;
}

const char *channelUser(channel_t *chan) {
    if (!chan || !socketContexts.stab) return nullptr;
    SockKey key(chan);
    auto *ctx = static_cast<secCtx *>(hashlookup(socketContexts.stab, key.text));
    auto it = proved().find(key.text);
    // A user is returned only when the installed context is the very one marked proved. A mark
    // left over from a replaced context fails the pointer comparison.
    if (!ctx || it == proved().end() || it->second != ctx) return nullptr;
    return contextUser(ctx);
}

void auditRequest(channel_t *chan, int type, int objectKind, const char *object, int action,
                  int code, const std::string &detail, size_t maxDetail) {
    if (!zkd || !zkd->auditLog) return;
    const char *user = channelUser(chan);
    // On a failing `code`, the error text replaces `detail` and action + 1 is logged. The comment
    // is cut to `maxDetail` characters, and an empty one is passed as null.
    std::string comment = code == 0 ? detail : std::string("DETAIL: ") + zor_strerror(code);
    comment = comment.substr(0, maxDetail);
    audit_log_dump(type, user ? user : "-", objectKind, object, code == 0 ? action : action + 1,
                   comment.empty() ? nullptr : comment.c_str());
}

// Clears the mark and destroys whatever context the table held for the key.
void dropchanctx(const char *key) {
    proved().erase(key);
    if (auto *ctx = static_cast<secCtx *>(hashremove(socketContexts.stab, key))) destroy(ctx);
}

int zorlogon(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorlogon";
    Replier reply(chan, header, ZOR_LOGON_REPLY, fname);
    auto fail = [&](int status) {
        auditFailure(chan);
        return reply.status(status);
    };
    Token in;
    if (!xdr_zor_lendata(xdrs, &in.data, header)) return fail(3);
    if (!withPlugin()) return fail(0);

    SockKey key(chan);
    auto *ctx = static_cast<secCtx *>(hashlookup(socketContexts.stab, key.text));
    // The first token from a socket with no context in `socketContexts.stab` creates a new server
    // context.
    bool first = !ctx;
    if (first) {
        if (int status = newServer(&ctx)) return fail(status);
    }
    Token out;
    int rc = step(ctx, first, in, &out);
    // A refusal is audited under the user the context claims, or the peer text, and the plug-in's
    // output token is still sent back.
    if (rc == STEP_REFUSED) {
        const char *named = contextUser(ctx);
        auditSecurity(chan, 16, channelUser(chan), named ? named : chan->peerText);
        dropLogon(key.text, ctx);
        return sendToken(reply, &out);
    }
    const char *user = contextUser(ctx);
    // Both checks drop the context: code 43 when `checkUser` rejects the user, and 44 when the
    // user differs from the client's recorded user (a null user is compared as "").
    if (user && userControl.enabled && checkUser(user) != 1) {
        dropLogon(key.text, ctx);
        return fail(43);
    }
    ClientControlBlock *client = clientbychan(chan);
    if (client && user && strcmp(user, client->user ? client->user : "") != 0) {
        dropLogon(key.text, ctx);
        return fail(44);
    }
    // The context is entered only after the checks pass. Only a completed exchange marks it
    // proved.
    enterLogon(key.text, ctx, rc == STEP_COMPLETE);
    if (rc == STEP_COMPLETE) {
        _chanSetKnown_(chan);
        const char *now = channelUser(chan);
        // Action 14 records the logon under the user just proved.
        auditSecurity(chan, 14, now, now);
    }
    return sendToken(reply, &out);
}

int zorlogoff(channel_t *chan, XDR *, zor_msghdr *header) {
    static const char fname[] = "zorlogoff";
    if (!chan) return -1;
    Replier reply(chan, header, ZOR_LOGOFF_ACK, fname);
    if (!withPlugin()) return reply.status(ZORE_NOT_IMPL);
    // The user is read before `dropchanctx`, because after it `channelUser` returns null.
    const char *user = channelUser(chan);
    auditSecurity(chan, 15, user, user);
    SockKey key(chan);
    dropchanctx(key.text);
    return reply.status(ZORE_OK);
}

int zorrefreshcredential(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorrefreshcredential";
    Replier reply(chan, header, ZOR_REFRESH_CREDENTIAL_REPLY, fname);
    Token in;
    if (!xdr_zor_lendata(xdrs, &in.data, header)) return reply.status(ZORE_XDR);
    if (!withPlugin()) return reply.status(ZORE_NOT_IMPL);

    SockKey key(chan);
    // Refresh exchanges live in `rfstab`, so a logon already in force is untouched while the
    // refresh is under way.
    auto *ctx = static_cast<secCtx *>(hashlookup(socketContexts.rfstab, key.text));
    bool first = !ctx;
    if (first) {
        if (int status = newServer(&ctx)) return reply.status(status);
    }
    Token out;
    int rc = step(ctx, first, in, &out);
    // A later step that neither completes nor is refused stays in `rfstab`; a later step that
    // completes or is refused is removed from it.
    if (!first && rc != STEP_REFUSED && rc != STEP_COMPLETE) return sendToken(reply, &out);
    if (!first) hashremove(socketContexts.rfstab, key.text);
    if (rc == STEP_REFUSED) {
        destroy(ctx);
        return sendToken(reply, &out);
    }
    // A first step that does not finish is kept in `rfstab` for the next token.
    if (rc != STEP_COMPLETE) {
        hashinstall(socketContexts.rfstab, key.text, ctx);
        return sendToken(reply, &out);
    }
    // The refreshed logon must be the same user's; with no logon in force it
    // meets the checks a logon would.
    const char *user = contextUser(ctx);
    const char *current = channelUser(chan);
    ClientControlBlock *client = clientbychan(chan);
    int status = ZORE_OK;
    // With a logon in force, the new context must name the same user; otherwise it must pass the
    // same checks as `zorlogon`.
    if (current) {
        if (!user || strcmp(user, current) != 0) status = ZORE_NO_PRIVILEGE;
    } else if (user && userControl.enabled && checkUser(user) != 1) {
        status = ZORE_AUTH_FAILED;
    } else if (client && user && strcmp(user, client->user ? client->user : "") != 0) {
        status = ZORE_NO_PRIVILEGE;
    }
    if (status) {
        // A failed refresh destroys only the new context, and the existing logon stays in force.
        destroy(ctx);
        return reply.status(status);
    }
    // On success the old logon context is destroyed and the refreshed context takes its place,
    // already marked proved.
    dropchanctx(key.text);
    enterLogon(key.text, ctx, true);
    _chanSetKnown_(chan);
    return sendToken(reply, &out);
}
