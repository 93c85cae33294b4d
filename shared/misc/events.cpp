/*
 * Keeps a live, owned copy of an event table, loads event plug-ins and routes raised events to the
 * daemon log and to every plug-in. eventinit loads the built-in rows through eventTableLoad, then
 * parses the plug-in list and calls eventPluginLoad for each entry, which hands each plug-in the
 * host function table. zor_logevent formats a message, logs it at a level derived from the event's
 * severity, and passes it to eventEmit. eventEmit delivers to plug-ins only when the row is
 * enabled and its severity is within the threshold. All state lives in file-scope globals until
 * eventShutdown releases it, and lookups scan the rows linearly by source and id.
 */
#include "shared/misc/events.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "shared/rt/plugin_loader.h"
#include "shared/misc/zor_log.h"

// The rows are not in id order (7, 10, 9, 8, 20, ...), which is fine because every lookup scans by
// source and id. eventBuiltinLevel reads this array directly, so edits here change logging even
// when the live table differs.
const eventDef eventBuiltinTable[EVENT_BUILTIN_COUNT] = {
    {"tav_zorkd", 0, "EVENT_SYS_CLS_OK_HOST", 3, 1,
     "When number of OK hosts in the cluster falls below threshold.", 1},
    {"tav_zorkd", 1, "EVENT_SYS_CLS_FAILOVER_HOST", 3, 1,
     "When number of available master failover hosts falls below threshold.", 1},
    {"tav_zorkd", 2, "EVENT_SYS_SLOT_UTL", 4, 1,
     "When slot utilization of a consumer falls below threshold.", 2},
    {"tav_zorkd", 3, "EVENT_SYS_SLOT_UNDER_ALLOCATION", 3, 1,
     "When the consumer cannot get what it owns when it has demand.", 2},
    {"tav_zorkd", 4, "EVENT_SYS_HOST_UNAVAIL", 4, 1,
     "When any host of the cluster becomes unavailable.", 3},
    {"tav_zorkd", 5, "EVENT_SYS_FAILOVER_RETRY", 4, 1, "When the failover retry happen for zorkd.",
     1},
    {"tav_zorkd", 6, "EVENT_SYS_HOST_CLOSED", 4, 1, "When any host of the cluster become closed.",
     3},
    {"tav_sc", 7, "EVENT_SYS_SVC_DOWN", 2, 1, "When a service goes down.", 2},
    {"tav_sc", 10, "EVENT_SYS_SVC_INST_UP", 4, 1,
     "When a service instance is started or restarted.", 4},
    {"tav_sc", 9, "EVENT_SYS_SVC_INST_DOWN", 2, 1, "When a service goes down.", 4},
    {"tav_sc", 8, "EVENT_SYS_SVC_UP", 4, 1, "When a service is started or restarted.", 2},
    {"tav_sc", 20, "EVENT_SYS_SVC_INST_START_FAIL", 2, 1, "When a service instance cannot startup.",
     4},
    {"tav_zorkd", 11, "EVENT_SYS_ZORKD_UP", 4, 1, "When the zorkd is started or restarted.", 2},
    {"tav_rxm", 13, "EVENT_SYS_RXM_UP", 4, 1, "When the rxm is started or restarted.", 2},
    {"tav_zorkd", 14, "EVENT_SYS_HOST_DEACTIVATED", 3, 1,
     "When any host of the cluster become inactive.", 3},
    {"tav_zorkd", 15, "EVENT_SYS_HOST_CLOSED_RECLAIM", 3, 1,
     "When any host of the cluster become closed_reclaim.", 3},
    {"tav_zorkd", 12, "EVENT_SYS_ZORKD_CFG_ERROR", 2, 1,
     "When configuration error prevents ZORKD from starting.", 0},
    {"tav_zorkd", 16, "EVENT_SYS_SLOT_UNDER_MINIMUM", 3, 1,
     "When allocated slots for a consumer is less than configured alert minimum.", 4},
    {"tav_rxm", 17, "EVENT_SYS_RXM_ROOT_REX_DENIED", 2, 1,
     "When starting activity as root is denied.", 3},
    {"tav_sc", 18, "EVENT_SYS_SVC_INST_STOP", 4, 1, "When a service is stopped by admin.", 4},
    {"tav_sc", 19, "EVENT_SYS_SVC_FROZEN", 2, 1, "When a service is frozen.", 2},
};

// zor_logevent reads this on every call; when nonzero it takes the log level from the built-in
// array, ignoring eventSetSeverity changes, while delivery still uses the live row.
int suppressEventLog = 0;

namespace {

// With Warning (3) as the default, Information (4) events are logged but not delivered to
// plug-ins.
constexpr int kDefaultThreshold = EVENT_SEV_WARNING;
const char *const kSeverityNames[] = {"NULL", "Critical", "Error", "Warning", "Information"};
// This is 5, so the valid severity indexes are 0 to 4, equal to the EVENT_SEV_ values.
constexpr int kSeverities = sizeof kSeverityNames / sizeof kSeverityNames[0];

// The live table: copies of the rows, texts owned.
eventDef *liveRows = nullptr;
// This is the number of valid rows in liveRows. eventTableLoad allocates at least one row, so
// liveRows can be non-null while this is 0.
int liveCount = 0;
// This is an owned copy of the application name, and an empty string when none was given.
char *liveAppName = nullptr;
int threshold = kDefaultThreshold;

// Each entry owns its libname and the library handle; the vector's order is the order of delivery.
std::vector<eventPluginEntry> plugins;

// Plug-ins allocate their name with this, so the host can release it with free in releaseOps.
char *hostDup(const char *text) {
    return strdup(text);
}

// The slots must follow the member order of eventHostTable.
const eventHostTable hostTable = {eventNameOf, eventIdOf, eventSeverityName, eventSeverityValue,
                                  hostDup};

// Frees the texts of the first `count` rows, then the array itself. It is used both for the live
// table and for a partly built copy, whose null fields free ignores.
void freeRows(eventDef *rows, int count) {
    for (int i = 0; i < count; i++) {
        free(const_cast<char *>(rows[i].source));
        free(const_cast<char *>(rows[i].name));
        free(const_cast<char *>(rows[i].description));
    }
    free(rows);
}

// Null and Warning both map to LOG_WARNING; any other value gives -1, which zor_logevent treats as
// inconsistent.
int levelOfSeverity(int severity) {
    switch (severity) {
        case EVENT_SEV_NULL:
        case EVENT_SEV_WARNING:
            return LOG_WARNING;
        case EVENT_SEV_CRITICAL:
            return LOG_CRIT;
        case EVENT_SEV_ERROR:
            return LOG_ERR;
        case EVENT_SEV_INFORMATION:
            return LOG_INFO;
        default:
            return -1;
    }
}

// Only these two exact strings change the threshold; null or any other text yields Warning.
int thresholdOfMask(const char *mask) {
    if (mask && strcmp(mask, "LOG_INFO") == 0) return EVENT_SEV_INFORMATION;
    if (mask && strcmp(mask, "LOG_ERR") == 0) return EVENT_SEV_ERROR;
    return EVENT_SEV_WARNING;
}

// Releases what a plug-in handed over at its initialisation.
void releaseOps(eventPluginOps *ops) {
    // unload runs before the name is freed, so the plug-in can still read ops->name inside it.
    if (ops->unload) ops->unload(ops);
    free(ops->name);
    ops->name = nullptr;
}

// The pointer stays valid only until the next eventTableLoad or eventShutdown replaces the rows.
eventDef *liveRow(const char *source, int id) {
    int i = eventFind(source, id);
    return i < 0 ? nullptr : &liveRows[i];
}

}  // namespace

// The name points into the live table and is not copied.
int eventNameOf(const char *source, int id, const char **name) {
    if (!name) return 2;
    const eventDef *row = liveRow(source, id);
    if (!row) return 3;
    *name = row->name;
    return 0;
}

int eventIdOf(const char *name, const char **source, int *id) {
    if (!source || !id) return 2;
    // The first row with this name wins if names repeat.
    int i = eventFindName(name);
    if (i < 0) return 5;
    *source = liveRows[i].source;
    *id = liveRows[i].id;
    return 0;
}

int eventSeverityName(int index, const char **name) {
    if (!name) return 2;
    if (index < 0 || index >= kSeverities) return 4;
    *name = kSeverityNames[index];
    return 0;
}

int eventSeverityValue(const char *name, int *value) {
    if (!value) return 2;
    if (!name) return 5;
    // The match is exact and case-sensitive: "Warning" gives 3, while "warning" gives 5.
    for (int i = 0; i < kSeverities; i++) {
        if (strcmp(kSeverityNames[i], name) == 0) {
            *value = i;
            return 0;
        }
    }
    return 5;
}

int eventTableLoad(const char *appname, int count, const eventDef *rows, int newThreshold) {
    // Every row is checked before anything is allocated, so bad input leaves the current table
    // untouched.
    if (count < 0 || (count > 0 && !rows)) return 2;
    for (int i = 0; i < count; i++) {
        if (!rows[i].source || !rows[i].name) return 2;
    }
    // At least one row is allocated, so a count of 0 still produces a non-null table whose rows
    // were zeroed.
    auto *copy = static_cast<eventDef *>(calloc(count > 0 ? count : 1, sizeof(eventDef)));
    char *app = strdup(appname ? appname : "");
    if (!copy || !app) {
        free(copy);
        free(app);
        return 1;
    }
    for (int i = 0; i < count; i++) {
        // The struct copy brings over id, severity, enabled and category; the three texts are then
        // replaced by owned duplicates.
        copy[i] = rows[i];
        copy[i].source = strdup(rows[i].source);
        copy[i].name = strdup(rows[i].name);
        copy[i].description = rows[i].description ? strdup(rows[i].description) : nullptr;
        // Rows after i are still zero from calloc, so freeing i + 1 rows releases every copy made
        // so far; the old live table stays in place.
        if (!copy[i].source || !copy[i].name || (rows[i].description && !copy[i].description)) {
            freeRows(copy, i + 1);
            free(app);
            return 1;
        }
    }
    // The old table is freed only after the new copy is complete.
    freeRows(liveRows, liveCount);
    free(liveAppName);
    liveRows = copy;
    liveCount = count;
    liveAppName = app;
    // A threshold of 0 falls back to the default, Warning.
    threshold = newThreshold ? newThreshold : kDefaultThreshold;
    return 0;
}

int eventPluginLoad(const char *path, const char *parameter) {
    if (!path) return EVENT_LOAD_BADARG;
    std::string file;
    try {
        // For example, "/opt/lib/foo" becomes "/opt/lib/foo.so".
        file = std::string(path) + ".so";
    } catch (const std::bad_alloc &) {
        return EVENT_LOAD_NOMEM;
    }
    PluginLibrary library;
    switch (library.open(file.c_str(), EVENT_PLUGIN_ENTRY)) {
        case ZOR_PLUGIN_OK:
            break;
        case ZOR_PLUGIN_NOENTRY:
            return EVENT_LOAD_NOENTRY;
        default:
            return EVENT_LOAD_DLOPEN;
    }
    auto init = library.entry<eventPluginInit>();
    eventPluginOps ops;
    // Zeroing ops means a plug-in that leaves a field unset shows up as null in the checks below.
    memset(&ops, 0, sizeof ops);
    if (init(&hostTable, parameter, &ops) != 0) return EVENT_LOAD_INITFAIL;
    int status = EVENT_LOAD_OK;
    if (!ops.name) {
        status = EVENT_LOAD_NONAME;
    } else if (!ops.deliver) {
        status = EVENT_LOAD_INITFAIL;
    } else {
        // Names are compared with every loaded plug-in, so a second plug-in that reports the same
        // name is refused.
        for (const eventPluginEntry &e : plugins) {
            if (strcmp(e.ops.name, ops.name) == 0) status = EVENT_LOAD_DUPLICATE;
        }
    }
    if (status == EVENT_LOAD_OK) {
        eventPluginEntry entry = {strdup(file.c_str()), nullptr, ops};
        try {
            if (!entry.libname) throw std::bad_alloc();
            // Capacity is reserved before the handle is taken from `library`, so a bad_alloc here
            // happens while `library` still holds the handle. The push_back that follows does not
            // reallocate.
            if (plugins.size() == plugins.capacity()) plugins.reserve(plugins.size() + 10);
            entry.handle = library.release();
            plugins.push_back(entry);
            return EVENT_LOAD_OK;
        } catch (const std::bad_alloc &) {
            free(entry.libname);
            status = EVENT_LOAD_NOMEM;
        }
    }
    // This runs for every status other than OK that is reached after a successful init.
    releaseOps(&ops);
    return status;
}

int eventinit(const char *libdir, const char *pluginList, const char *mask) {
    // Without a list, the live table is not loaded either, so eventFind finds nothing.
    if (!pluginList) return 0;
    if (eventTableLoad("tav", EVENT_BUILTIN_COUNT, eventBuiltinTable, thresholdOfMask(mask)) != 0) {
        return -1;
    }
    int loaded = 0;
    try {
        // Entries are name[parameter], one after the other; a name runs from the
        // end of the previous entry up to its '[', spaces included.
        std::string list(pluginList);
        size_t pos = 0;
        for (;;) {
            // For "a[x] b[y]" with libdir "/lib", the paths are "/lib/a" and "/lib/ b" (the space
            // is kept) with parameters "x" and "y". A '[' without a matching ']' ends the scan.
            size_t open = list.find('[', pos);
            if (open == std::string::npos) break;
            size_t close = list.find(']', open + 1);
            if (close == std::string::npos) break;
            std::string name = list.substr(pos, open - pos);
            std::string parameter = list.substr(open + 1, close - open - 1);
            pos = close + 1;
            std::string path = libdir && *libdir ? std::string(libdir) + "/" + name : name;
            // A plug-in that fails only lowers the count; the table stays loaded even when the
            // result is -3.
            if (eventPluginLoad(path.c_str(), parameter.c_str()) == EVENT_LOAD_OK) loaded++;
        }
    } catch (const std::bad_alloc &) {
        // Plug-ins loaded before the allocation failure stay loaded.
        return -2;
    }
    return loaded > 0 ? loaded : -3;
}

void eventShutdown() {
    for (eventPluginEntry &e : plugins) {
        releaseOps(&e.ops);
        // The plug-in's unload, called inside releaseOps, runs before its library is closed.
        zor_plugin_close(e.handle);
        free(e.libname);
    }
    plugins.clear();
    freeRows(liveRows, liveCount);
    free(liveAppName);
    liveRows = nullptr;
    liveCount = 0;
    liveAppName = nullptr;
    // The threshold returns to the default, so a later eventTableLoad or eventinit starts afresh.
    threshold = kDefaultThreshold;
}

int eventEmit(const char *source, int id, int count, ...) {
    const eventDef *row = liveRow(source, id);
    if (!row) return 3;
    // The cast to unsigned makes negative severities compare as huge and be filtered out. With
    // threshold 3, severities 0 to 3 are delivered and 4 is not.
    if (!row->enabled || static_cast<unsigned>(row->severity) > static_cast<unsigned>(threshold)) {
        return 0;
    }
    void *values[EVENT_MAX_VALUES];
    // A negative count gives 0 values, and arguments beyond 32 are not read.
    int taken = std::clamp(count, 0, static_cast<int>(EVENT_MAX_VALUES));
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < taken; i++) values[i] = va_arg(ap, void *);
    va_end(ap);
    for (eventPluginEntry &e : plugins) {
        // deliver's result is ignored, and every plug-in receives the same array.
        e.ops.deliver(row->source, row->id, row->name, row->severity, taken, values);
    }
    return 0;
}

void zor_logevent(const char *source, int id, const char *format, ...) {
    char message[ZOR_LOGMSG_SIZE];
    va_list ap;
    va_start(ap, format);
    // Long messages are truncated to the buffer, and a null format gives an empty message.
    vsnprintf(message, sizeof message, format ? format : "", ap);
    va_end(ap);

    int level;
    if (suppressEventLog) {
        level = eventBuiltinLevel(source, id);
    } else {
        const eventDef *row = liveRow(source, id);
        // An event missing from the live table is logged at LOG_WARNING because it is treated as
        // severity Null.
        level = levelOfSeverity(row ? row->severity : EVENT_SEV_NULL);
    }
    // Under suppression, -1 means the event is not in the built-in array. Otherwise it means the
    // live severity lies outside 0 to 4, for example after eventSetSeverity(…, 7).
    if (level < 0) {
        zor_syslog(LOG_DEBUG, "Can't find consistent log level with event level");
        zor_syslog(LOG_WARNING, "%s", message);
    } else {
        zor_syslog(level, "%s", message);
    }
    // The formatted text is passed as the single value. For an unknown event eventEmit returns 3,
    // which is ignored here, so such events are only logged.
    eventEmit(source, id, 1, message);
}

int eventFind(const char *source, int id) {
    if (!source) return -1;
    // The scan is linear and the first match of id and source is returned.
    for (int i = 0; i < liveCount; i++) {
        if (liveRows[i].id == id && strcmp(liveRows[i].source, source) == 0) return i;
    }
    return -1;
}

int eventFindName(const char *name) {
    if (!name) return -1;
    for (int i = 0; i < liveCount; i++) {
        if (strcmp(liveRows[i].name, name) == 0) return i;
    }
    return -1;
}

int eventGetSeverity(const char *source, int id, int *severity) {
    if (!severity) return 2;
    const eventDef *row = liveRow(source, id);
    if (!row) return 3;
    *severity = row->severity;
    return 0;
}

int eventSetSeverity(const char *source, int id, int severity) {
    eventDef *row = liveRow(source, id);
    if (!row) return 3;
    // The value is not range-checked; it affects both the log level and the threshold filter.
    row->severity = severity;
    return 0;
}

int eventGetEnabled(const char *source, int id, int *enabled) {
    if (!enabled) return 2;
    const eventDef *row = liveRow(source, id);
    if (!row) return 3;
    *enabled = row->enabled;
    return 0;
}

int eventSetEnabled(const char *source, int id, int enabled) {
    eventDef *row = liveRow(source, id);
    if (!row) return 3;
    row->enabled = enabled;
    return 0;
}

int eventGetDescription(const char *source, int id, const char **description) {
    if (!description) return 2;
    const eventDef *row = liveRow(source, id);
    if (!row) return 3;
    *description = row->description;
    return 0;
}

int eventGetThreshold() {
    return threshold;
}

void eventSetThreshold(int newThreshold) {
    // The value is not range-checked and lasts until eventTableLoad or eventShutdown resets it.
    threshold = newThreshold;
}

int eventBuiltinLevel(const char *source, int id) {
    if (!source) return -1;
    // Only the const built-in array is searched, so eventTableLoad and eventSetSeverity do not
    // affect the result.
    for (const eventDef &row : eventBuiltinTable) {
        if (row.id == id && strcmp(row.source, source) == 0) return levelOfSeverity(row.severity);
    }
    return -1;
}
