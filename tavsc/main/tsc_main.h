// The controller process: start-up, its own configuration file, the main
// loop with request intake and the kernel-event queue, and the exit routine.
// A library, so that tests drive the controller in-process; the program
// itself is main.cpp.
#pragma once

#include <sys/types.h>

#include <csignal>

#include "shared/channel/channel.h"
#include "shared/libzor/zor_client.h"
#include "tavsc/engine/tsc_context.h"
#include "tavsc/engine/tsc_machine.h"

// Process-wide flags set at start-up.
extern int enableIPv6;
extern int auditLogInherit;
extern hashtab_t *sectab;                    // security contexts by socket number
extern volatile sig_atomic_t exitFlagbySig;  // pending exit cause, 0 while running
extern int debug;

// The program: options, tav.conf, start-up, the loop; never returns except
// for the options that print and stop.
int tsc_main(int argc, char **argv);

// The tav.conf keys of the controller, by exact name; null when unset.
const char *lookupConfParam(const char *name);
// Reads "<dir>/tav.conf" into the key table (the environment overrides);
// 0, or -1 when the file cannot be read.
int tsc_readconf(const char *dir);
// The tav.conf that was read; null before.
const char *tsc_tavconfpath();
// Parses an XML file without network access, DTD loading or entity
// substitution, collecting parser messages in xmlErrorBuffer.
struct _xmlDoc;
_xmlDoc *tscParseXmlFile(const char *path);
// The same for a text held in memory.
_xmlDoc *tscParseXmlMemory(const char *text);

int tsc_init(const char *confDir);
// The host-name cache's log function: the message through the daemon log.
void hostCacheLog(int level, const char *text);
// The parent at start: a different parent later means it is gone.
pid_t tsc_startparent();
[[noreturn]] void tscexit(int cause);
tsc_t *tsc_state_new(const char *confDir);
int security_init(const char *dir, const char *plugin, const char *param);
int openzor(tsc_t *ctx);
int logonzor(tsc_t *ctx);
int logoffzor(tsc_t *ctx);
int registerzor(tsc_t *ctx);

// tavsc_conf.xml.
int loadTSCConf(tsc_t *ctx, const char *confDir);
char *expandConfVariable(char *text);
char *defaultTmpDir();
// Collected parser messages of the last XML parse.
extern char xmlErrorBuffer[4096];
extern int xmlErrorPos;
void tscXmlError(void *ctx, const char *fmt, ...);

// The main loop.
int nioinit(tsc_t *ctx);
void tsc_mainloop();
void houseKeeping();
void donio(list_ *ready);
int processMsg(channel_t *chan);
int sendReplyHeader(channel_t *chan, zor_msghdr *header);
void dozorkd();
// Drops every trace of a connection that is going away.
void forgetChannel(channel_t *chan);

// Kinds of the kernel events the client library's event thread queues.
enum tsc_event_kind {
    TSC_EVENT_ALLOCATION = 1,
    TSC_EVENT_RECLAIM = 2,
    TSC_EVENT_CONTAINER_STATE = 3,
    TSC_EVENT_HOST_STATE = 4,
};

// Kernel-event queue node.
struct tsc_event_t {
    tsc_event_t *forw;
    tsc_event_t *back;
    int kind;  // a tsc_event_kind
    void *event;
};
int callback_addResource(zor_allocreply_t *reply);
int callback_reclaimForce(zor_reclaim_t *reclaim);
int callback_containerStateChg(zor_containerstatechg_t *chg);
int callback_hostStateChg(zor_hoststatechange_t *chg);
int callback_connectionLost(char *client);

// Handlers the main loop hands work to.
int checkServiceCred();
int loadServices(tsc_t *ctx, const char *confDir);

typedef int (*tsc_handler_t)(XDR *xdrs, channel_t *chan, zor_msghdr *header);
int do_createService(XDR *, channel_t *, zor_msghdr *);
int do_enableService(XDR *, channel_t *, zor_msghdr *);
int do_disableService(XDR *, channel_t *, zor_msghdr *);
int do_removeService(XDR *, channel_t *, zor_msghdr *);
int do_queryService(XDR *, channel_t *, zor_msghdr *);
int do_securityContext(XDR *, channel_t *, zor_msghdr *);
int do_releaseSecurityContext(XDR *, channel_t *, zor_msghdr *);
int do_notification(XDR *, channel_t *, zor_msghdr *);
int do_controlInstance(XDR *, channel_t *, zor_msghdr *);
int do_updateService(XDR *, channel_t *, zor_msghdr *);
int do_controlInstance2(XDR *, channel_t *, zor_msghdr *);
int do_queryService2(XDR *, channel_t *, zor_msghdr *);
int do_freezeService(XDR *, channel_t *, zor_msghdr *);
int do_unfreezeService(XDR *, channel_t *, zor_msghdr *);
int do_configService(XDR *, channel_t *, zor_msghdr *);
