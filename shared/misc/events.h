// System events: a fixed table of notable situations, raised with
// zor_logevent, written to the daemon log at their severity's level and
// handed to event plug-ins (shared libraries loaded at start).
#pragma once

// One event definition.
struct eventDef {
    const char *source;  // the program that raises it
    int id;              // unique together with the source
    const char *name;    // EVENT_SYS_...
    int severity;        // 1 Critical to 4 Information
    int enabled;
    const char *description;
    int category;
};

// Severities (index = value).
enum : int {
    EVENT_SEV_NULL = 0,
    EVENT_SEV_CRITICAL = 1,
    EVENT_SEV_ERROR = 2,
    EVENT_SEV_WARNING = 3,
    EVENT_SEV_INFORMATION = 4,
};

enum { EVENT_BUILTIN_COUNT = 21, EVENT_MAX_VALUES = 32 };

extern const eventDef eventBuiltinTable[EVENT_BUILTIN_COUNT];

// ---- The contract with event plug-ins (slot order is binding) ----

// Functions the host hands to a plug-in. Results: 0, 2 (a null out pointer),
// 3 (no such event), 4 (no such severity index), 5 (no such name).
struct eventHostTable {
    int (*eventNameOf)(const char *source, int id, const char **name);
    int (*eventIdOf)(const char *name, const char **source, int *id);
    int (*eventSeverityName)(int index, const char **name);
    int (*eventSeverityValue)(const char *name, int *value);
    char *(*dupString)(const char *text);  // the plug-in allocates its name with it
};

struct eventPluginOps {
    char *name;  // required; made with the host's dupString, freed by the host
    // Required; `values` holds `count` pointer-sized values (at most 32).
    int (*deliver)(const char *source, int id, const char *eventName, int severity, int count,
                   void **values);
    void (*unload)(eventPluginOps *ops);  // optional; called before the library is closed
};

// The entry point every event plug-in exports; 0 when `ops` is filled.
typedef int (*eventPluginInit)(const eventHostTable *host, const char *parameter,
                               eventPluginOps *ops);
#define EVENT_PLUGIN_ENTRY "event_plugin_initialize"

struct eventPluginEntry {
    char *libname;  // the file name opened
    void *handle;
    eventPluginOps ops;
};

// Statuses of eventPluginLoad.
enum : int {
    EVENT_LOAD_OK = 0,
    EVENT_LOAD_NOMEM = 1,
    EVENT_LOAD_BADARG = 2,
    EVENT_LOAD_DLOPEN = 6,
    EVENT_LOAD_NOENTRY = 7,
    EVENT_LOAD_NONAME = 8,
    EVENT_LOAD_INITFAIL = 9,
    EVENT_LOAD_DUPLICATE = 11,
};

// Set by the service controller to log events at their built-in severity.
extern int suppressEventLog;

// Loads the live table and the plug-ins of `plugins` ("name[parameter]..."):
// the number loaded; 0 without a list; -1 when the table cannot be made, -2
// when memory runs out, -3 when no plug-in loads.
int eventinit(const char *libdir, const char *plugins, const char *mask);
// Makes the live table from `count` rows; 0, 1 (no memory) or 2 (a row
// without source or name). A threshold of 0 means 3.
int eventTableLoad(const char *appname, int count, const eventDef *rows, int threshold);
// Loads one plug-in from "<path>.so"; 0 or a status above.
int eventPluginLoad(const char *path, const char *parameter);
void eventShutdown();

// Delivers one event to the plug-ins; 0, or 3 for an event not in the live table.
int eventEmit(const char *source, int id, int count, ...);
// Logs an event at its severity's level and delivers its text.
void zor_logevent(const char *source, int id, const char *format, ...);

int eventFind(const char *source, int id);
int eventFindName(const char *name);
int eventGetSeverity(const char *source, int id, int *severity);
int eventSetSeverity(const char *source, int id, int severity);
int eventGetEnabled(const char *source, int id, int *enabled);
int eventSetEnabled(const char *source, int id, int enabled);
int eventGetDescription(const char *source, int id, const char **description);
int eventGetThreshold();
void eventSetThreshold(int threshold);
// Log level of the built-in row's severity, or -1.
int eventBuiltinLevel(const char *source, int id);

// The host functions handed to plug-ins, over the live table.
int eventNameOf(const char *source, int id, const char **name);
int eventIdOf(const char *name, const char **source, int *id);
int eventSeverityName(int index, const char **name);
int eventSeverityValue(const char *name, int *value);
