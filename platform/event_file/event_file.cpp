// Stand-in event plug-in. Its parameter names a file; every delivered event
// is appended to it as one line:
//   <source> <id> <event name> <severity name> <count>: <values>
// where an event with one value (those raised with a message) shows its text
// and any other event its values as numbers. Unloading appends "unload <name>".
// The plug-in is named after its library file, so copies under other names
// load side by side.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "shared/misc/events.h"

namespace {

const eventHostTable *host = nullptr;
std::string outPath;
std::string pluginName;

void append(const std::string &line) {
    int fd = open(outPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

int deliver(const char *source, int id, const char *eventName, int severity, int count,
            void **values) {
    const char *severityName = "?";
    if (host->eventSeverityName(severity, &severityName) != 0) severityName = "?";
    std::string line = std::string(source) + " " + std::to_string(id) + " " + eventName + " " +
                       severityName + " " + std::to_string(count) + ":";
    if (count == 1) {
        line += " ";
        line += static_cast<const char *>(values[0]);
    } else {
        for (int i = 0; i < count; i++) {
            line += ' ';
            line += std::to_string(reinterpret_cast<uintptr_t>(values[i]));
        }
    }
    append(line + "\n");
    return 0;
}

void unload(eventPluginOps *ops) {
    append("unload " + std::string(ops->name) + "\n");
}

// The library's file name without directory and ".so".
std::string ownName() {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(&deliver), &info) || !info.dli_fname) return "event_file";
    std::string name = info.dli_fname;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0)
        name.resize(name.size() - 3);
    return name;
}

}  // namespace

extern "C" int event_plugin_initialize(const eventHostTable *table, const char *parameter,
                                       eventPluginOps *ops) {
    if (!table || !ops || !parameter || !*parameter) return 1;
    host = table;
    outPath = parameter;
    pluginName = ownName();
    ops->name = table->dupString(pluginName.c_str());
    ops->deliver = deliver;
    ops->unload = unload;
    return ops->name ? 0 : 1;
}
