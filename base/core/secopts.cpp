/*
 * Reads option strings of the form NAME[key=value,...] and server authentication specs.
 * getOptionValue_ checks the NAME prefix against an optionMeta, walks the key=value pairs, checks
 * each key it passes against the meta's key list, and copies out the requested value.
 * parseServerAuth_ accepts NONE or HOST, or an optional {default} followed by name{value} entries,
 * and picks the value for one name.
 */
#include "base/core/secopts.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {
// A null-terminated list that isAllowedKey walks; keys are compared case-sensitively.
const char *const sslKeys[] = {
    "CERTIFICATE", "PRIVATE_KEY", "SERVER_AUTH", "CAFILE", "CAPATH", "FILETYPE", "CIPHER", nullptr,
};

// Names match whole: an abbreviation such as CA must not stand for CAFILE or CAPATH.
bool sameName(const char *written, size_t len, const char *name) {
    return strlen(name) == len && strncmp(written, name, len) == 0;
}

bool isAllowedKey(const optionMeta *meta, const char *written, size_t len) {
    for (const char *const *key = meta->keys; *key; key++) {
        if (sameName(written, len, *key)) return true;
    }
    return false;
}

void clear(char *value, int size) {
    if (value && size > 0) value[0] = '\0';
}
}  // namespace

const optionMeta SSLMeta = {"SSL", sslKeys};

// Example: 'SSL[CAFILE=/a,CIPHER=x]' with key CIPHER: CAFILE is checked against the meta's keys,
// then CIPHER matches and value gets x. The meta name is compared ignoring case, but keys are
// compared exactly. With a null key, the list is only checked, and 0 is returned.
int getOptionValue_(const char *option, const optionMeta *meta, const char *key, char *value,
                    int size) {
    if (!option) {
        clear(value, size);
        return 0;
    }
    if (key && (!value || size <= 0)) return -1;
    if (meta) {
        const size_t n = strlen(meta->name);
        if (strlen(option) <= n || strncasecmp(option, meta->name, n) != 0 || option[n] != '[')
            return -1;
    }
    const char *p = strchr(option, '[');
    if (!p) return -1;
    p++;
    for (;;) {
        if (*p == '=') return -1;
        const char *eq = strchr(p, '=');
        if (!eq) return -1;
        const size_t nameLen = eq - p;
        if (key && sameName(p, nameLen, key)) {
            const char *start = eq + 1;
            const char *end = strchr(start, ',');
            if (!end) end = strchr(start, ']');
            if (!end) return -1;
            const size_t len = end - start;
            // The value and its NUL must fit in size bytes.
            if (len >= static_cast<size_t>(size)) return -1;
            memcpy(value, start, len);
            value[len] = '\0';
            return 0;
        }
        // Only keys before the requested one are checked; keys after it are never reached.
        if (meta && !isAllowedKey(meta, p, nameLen)) return -1;
        const char *comma = strchr(eq + 1, ',');
        // At the last pair, a requested key that is absent is not an error as long as a ']'
        // follows; value comes back empty.
        if (!comma) {
            if (!strchr(eq + 1, ']')) return -1;
            clear(value, size);
            return 0;
        }
        p = comma + 1;
    }
}

// NONE and HOST match ignoring case; names compare exactly. Example: '{d}h1{v1}h2{v2}' with name
// h2 gives v2; with name h3 and a spec, the default d is used. Entries whose name differs are
// skipped, but each must still be closed by '}'.
int parseServerAuth_(const char *value, const char *name, serverAuthSpec *spec) {
    if (!value) return -1;
    if (spec) spec->value[0] = '\0';
    if (strcasecmp(value, "NONE") == 0 || strcasecmp(value, "HOST") == 0) {
        if (spec) spec->type = toupper(value[0]) == 'N' ? SERVER_AUTH_NONE : SERVER_AUTH_HOST;
        return 0;
    }
    const char *p = value;
    size_t defaultLen = 0;
    if (*p == '{') {
        const char *close = strchr(p, '}');
        if (!close) return -1;
        defaultLen = close - p - 1;
        if (defaultLen > 1022) return -1;
        if (spec) {
            memcpy(spec->value, p + 1, defaultLen);
            spec->value[defaultLen] = '\0';
        }
        p = close + 1;
    }
    for (;;) {
        const char *open = strchr(p, '{');
        if (!open) break;
        // A '{' with no name before it fails.
        if (open == p) return -1;
        const char *close = strchr(open + 1, '}');
        if (name && sameName(p, open - p, name)) {
            if (!close) return -1;
            const size_t len = close - open - 1;
            if (len == 0 || len > 1023) return -1;
            if (spec) {
                memcpy(spec->value, open + 1, len);
                spec->value[len] = '\0';
                spec->type = SERVER_AUTH_NAME;
            }
            return 0;
        }
        if (!close) return -1;
        p = close + 1;
    }
    // When no entry matched, a spec succeeds only with a non-empty default, which is already
    // copied into spec->value. Without a spec, nothing may follow the last entry.
    if (spec) {
        if (defaultLen == 0) return -1;
        spec->type = SERVER_AUTH_NAME;
        return 0;
    }
    return *p == '\0' ? 0 : -1;
}
