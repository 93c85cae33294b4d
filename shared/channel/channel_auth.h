// Channel authentication and message integrity: the token exchange that runs
// while a channel authenticates, the refusals with negative opcodes, and the
// wrapping and unwrapping of messages through a security plug-in.
//
// Everything runs inside _chanPoll_ on the owner's thread. The exchange
// travels on the channel itself: token messages (opcode -1) carry counted
// bytes; the client's first token starts with the plug-in name in a 64-byte
// NUL-padded field. Once a channel has a security context, its messages leave
// as integrity-wrapped messages (opcode -4).
#pragma once

#include "shared/channel/channel.h"

// Size of the plug-in name field of the first token; longer names are refused
// when the plug-in is loaded.
enum { CHAN_AUTH_NAMEFIELD = 64 };

// Load a channel security plug-in at start: 0, or -1 logged (the name is then
// cleared). The client side also proves that a first token can be made.
int _AuthClientInit_(const char *path, const char *conf, char **pluginName,
                     const char *ownPrincipal, const char *peerPrincipal);
int _AuthServerInit_(const char *path, const char *conf, char **pluginName,
                     const char *ownPrincipal, const char *peerPrincipal);

// An asynchronous connect that authenticates with the client-side plug-in
// loaded under `pluginName` before the connect callback is told the outcome.
// The principals of that plug-in's entry are used; the two principal
// arguments are not read.
channel_t *_chanOpenAsyncAuth_(struct sockaddr_storage *address, int timeoutMs,
                               chanConnectCb callback, const char *ownPrincipal,
                               const char *peerPrincipal, const char *pluginName);

// The read step of an authenticating channel: 0, or -1 when the channel broke.
int ReadToken(channel_t *chan);
// One step of the exchange; the last plug-in status, or 1 or 11 for failures
// of their own.
int doClientAuthentication(channel_t *chan);
int doServerAuthentication(channel_t *chan);

// Queues a token message on the authentication send queue; `name`, when
// given, is the 64-byte name field put before the token. 0 or -1.
int PackToken(channel_t *chan, const char *token, int length, const char *name);
// The token bytes of a received token message in a new buffer (free()): 0 or -1.
int UnpackToken(channel_t *chan, chanbuf_t *entry, char **token, int *length);

// Queues a refusal (-2, -3 or -5) and sets the matching flag: 0 or -1.
int _chanauthErrorReply_(channel_t *chan, int code);
int _chanAuthEnque_(channel_t *chan, char *data, int len);
// The complete message of the authentication receive queue: 0 with it, or -1.
int _chanAuthPeek_(channel_t *chan, chanbuf_t **entry);
// Takes the complete message off the authentication receive queue (the caller
// owns it), or null.
chanbuf_t *_chanAuthDequeue_(channel_t *chan);
int _doauthwrite_(channel_t *chan);

// Message integrity. dataWrap turns a queued message into its wrapped form:
// 0 when the entry is ready to send, -1 when it is to be dropped. dataUnwrap
// checks the complete received message and puts the inner message in its
// place: 0 when it is ready to deliver, -1 when it is to be dropped.
int dataWrap(channel_t *chan, chanbuf_t *entry);
int dataUnwrap(channel_t *chan);

// Answers the plug-in's requests for the own (type 1) and peer (type 2)
// principal: 0 with a new copy of `arg`, or 1.
int channelcallback(int type, void *arg, char **text, int *length);

// Log texts for plug-in and host statuses; static storage, valid until the
// next call; empty for statuses without a text.
const char *authStatusText(int status, const char *first, const char *second, const char *third);
const char *secStatusText(int status, const char *pluginName);

// Destroys the security context of a channel being released.
void chanAuthRelease_(channel_t *chan);
