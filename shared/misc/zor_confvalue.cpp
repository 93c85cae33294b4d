/*
 * Finds the tav.conf a client reads and fetches one key from it by running zor_readconf with a
 * one-entry table. A null path with neither environment variable set falls back to /etc/tav.conf.
 */
#include "shared/misc/zor_confvalue.h"

#include <cstdlib>
#include <string>

#include "shared/misc/conf_file.h"
#include "shared/rt/zor_error.h"

std::string zor_clientconfpath(const char *path) {
    if (path) return path;
    if (const char *dir = getenv("TAV_ENVDIR")) return std::string(dir) + "/tav.conf";
    if (const char *conf = getenv("TAV_CONFDIR")) return std::string(conf) + "/tav.conf";
    return "";
}

char *zor_getconfvalue(const char *key, const char *path) {
    if (!key) {
        zor_errno = ZORE_BAD_ARG;
        return nullptr;
    }
    std::string file = zor_clientconfpath(path);
    if (file.empty()) file = "/etc/tav.conf";

    confParam table[] = {{key, nullptr}, {nullptr, nullptr}};
    int before = zor_errno;
    zor_errno = ZORE_OK;
    zor_readconf(file.c_str(), table);
    // A skipped line is no failure of the read; no file or no memory is.
    if (zor_errno == ZORE_SYSTEM || zor_errno == ZORE_NO_MEM) {
        zor_freeconf(table);
        return nullptr;
    }
    if (!table[0].value) {
        zor_errno = ZORE_NO_PARAM;
        return nullptr;
    }
    // On success the caller's earlier zor_errno is put back, so skipped lines leave no trace.
    zor_errno = before;
    return table[0].value;
}
