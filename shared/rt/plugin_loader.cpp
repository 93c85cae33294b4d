/*
 * Wraps dlopen and dlsym so a library either ends up open with its entry found or fully closed;
 * release and close share one path that clears both pointers, and close hands the handle to
 * zor_plugin_close.
 */
#include "shared/rt/plugin_loader.h"

#include <dlfcn.h>

#include <cstring>

int PluginLibrary::open(const char *path, const char *entryName) {
    close();
    if (!path || !entryName) return ZOR_PLUGIN_NOLIB;
    handle_ = dlopen(path, RTLD_NOW);
    if (!handle_) return ZOR_PLUGIN_NOLIB;
    entry_ = dlsym(handle_, entryName);
    if (!entry_) {
        close();
        return ZOR_PLUGIN_NOENTRY;
    }
    return ZOR_PLUGIN_OK;
}

void *PluginLibrary::release() {
    void *handle = handle_;
    handle_ = nullptr;
    entry_ = nullptr;
    return handle;
}

void PluginLibrary::close() {
    zor_plugin_close(release());
}

void zor_plugin_close(void *handle) {
    if (handle) dlclose(handle);
}

const char *zor_plugin_filename(const char *path) {
    if (!path) return nullptr;
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}
