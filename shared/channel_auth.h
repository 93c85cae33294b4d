// Channel authentication and message integrity: the token exchange that runs
// while a channel authenticates, the refusals with negative opcodes, and the
// wrapping and unwrapping of messages through a security plug-in.
#pragma once

#include "shared/channel.h"

int _AuthClientInit_(const char *path, const char *conf, char **pluginName,
                     const char *ownPrincipal, const char *peerPrincipal);
int _AuthServerInit_(const char *path, const char *conf, char **pluginName,
                     const char *ownPrincipal, const char *peerPrincipal);
channel_t *_chanOpenAsyncAuth_(struct sockaddr_storage *address, int timeoutMs,
                               chanConnectCb callback, const char *ownPrincipal,
                               const char *peerPrincipal, const char *pluginName);

int ReadToken(channel_t *chan);
int doClientAuthentication(channel_t *chan);
int doServerAuthentication(channel_t *chan);
int _chanauthErrorReply_(channel_t *chan, int code);
int _chanAuthEnque_(channel_t *chan, char *data, int len);
int _doauthwrite_(channel_t *chan);
int dataWrap(channel_t *chan, chanbuf_t *entry);
int dataUnwrap(channel_t *chan);
int channelcallback(int type, void *arg, char **text, int *length);

// Destroys the security context of a channel being released.
void chanAuthRelease_(channel_t *chan);
