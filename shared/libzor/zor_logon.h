// Logon of a connection through the security plug-in: the token exchange,
// credentials, renewal, logoff, and the logon again after a failover.
#pragma once

struct zorConn;
struct secCtx;

// Set once the library loaded the security plug-in for a logon; zor_cleanup
// unloads it.
extern int zorSecPluginLoaded;

int zor_logoff(zorConn *conn);

// Answers a plug-in callback with a copy of the text at `arg`: 0, or 1 when
// the text or an output is missing or memory runs out.
int zor_seccallback(int type, void *arg, char **text, int *length);
// The lifetime offered to the plug-in, as decimal text ("546" when not set).
const char *zor_credlifetime(zorConn *conn, char *buf, int size);
// Runs the token exchange on a new context at *ctx (92/93, or 108/109 for a
// renewal), offering the credential at *cred first. 0; -1 with zor_errno; the
// context is destroyed on failure.
int zor_tokenexchange(zorConn *conn, secCtx **ctx, const char *user, const char *password,
                      char **cred, int renewal);
// Logs on again with the saved credential or user and password, on the event
// thread during recovery: 0; -1 to try the next master; -2 when refused.
int recover_logon(zorConn *conn);
