// Opens plug-in libraries the same way for every plug-in kind: immediate
// binding and one entry point looked up by name. Each kind keeps its own
// registry and statuses on top.
#pragma once

enum : int {
    ZOR_PLUGIN_OK = 0,
    ZOR_PLUGIN_NOLIB = 1,    // the library cannot be loaded
    ZOR_PLUGIN_NOENTRY = 2,  // the library has no such entry point
};

// An open plug-in library; closes it when it goes out of scope unless the
// handle has been handed on with release().
class PluginLibrary {
  public:
    PluginLibrary() = default;
    ~PluginLibrary() { close(); }
    PluginLibrary(const PluginLibrary &) = delete;
    PluginLibrary &operator=(const PluginLibrary &) = delete;

    // Loads `path` with RTLD_NOW and finds `entryName`: ZOR_PLUGIN_OK, or a
    // status above with nothing left open.
    int open(const char *path, const char *entryName);
    // The entry point found by open(), cast to the kind's entry type.
    template <class Fn>
    Fn entry() const {
        return reinterpret_cast<Fn>(entry_);
    }
    // Hands the handle to its keeper; the library then stays open.
    void *release();
    void close();

  private:
    void *handle_ = nullptr;
    void *entry_ = nullptr;
};

// Closes a handle that was handed on with release(); null is ignored.
void zor_plugin_close(void *handle);

// The file name of a library path: the text after its last '/'.
const char *zor_plugin_filename(const char *path);
