// tavsc_conf.xml: the controller's own settings.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/misc/zor_confvalue.h"
#include "shared/misc/xml_read.h"
#include "shared/misc/zor_log.h"
#include "tavsc/main/tsc_main.h"

// Holds the text of libxml2 errors and of this file's own read errors for one parse; prepareParse
// empties it, and loadTSCConf logs it when a parse yields no document.
char xmlErrorBuffer[4096];
int xmlErrorPos = 0;

// Appends one formatted message after the text already held, and drops messages once the buffer is
// full. The position is taken again from strlen rather than from the vsnprintf return value,
// because that value counts characters lost to truncation.
void tscXmlError(void *, const char *fmt, ...) {
    if (xmlErrorPos < 0 || xmlErrorPos >= static_cast<int>(sizeof xmlErrorBuffer) - 1) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(xmlErrorBuffer + xmlErrorPos, sizeof xmlErrorBuffer - 1 - xmlErrorPos, fmt, ap);
    va_end(ap);
    xmlErrorPos = static_cast<int>(strlen(xmlErrorBuffer));
}

namespace {

// Returns malloc'd memory that the caller owns and must free; if allocation fails, the controller
// ends instead of getting null.
char *dupOrDie(const std::string &s) {
    char *p = strdup(s.c_str());
    if (p == nullptr) tscexit(TSC_EXIT_FATAL);
    return p;
}

// Only the element's direct text and CDATA children are joined, so text inside nested elements is
// not part of the value; an empty element gives an empty string.
std::string textOf(xmlNodePtr node) {
    std::string out;
    for (xmlNodePtr c = node->children; c != nullptr; c = c->next)
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
            out += reinterpret_cast<const char *>(c->content);
    return out;
}

// Integers with base prefixes; an empty text or trailing garbage is -1, a
// wrong value.
int readInt(const std::string &text) {
    if (text.empty()) return -1;
    errno = 0;
    char *end = nullptr;
    // Base 0 honours prefixes: "0x10" gives 16 and "010" gives 8. "12 " gives 12 because trailing
    // whitespace is skipped, while "12a" or an overflow reported through the cleared errno gives
    // -1.
    long v = strtol(text.c_str(), &end, 0);
    while (end && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
    if (errno != 0 || end == nullptr || *end != '\0' || v < INT_MIN || v > INT_MAX) return -1;
    return static_cast<int>(v);
}

// The log directory beside the configuration directory.
std::string defaultLogDir(const char *confDir, const char *workDir) {
    // Keeps confDir up to and including its last slash and appends log, so "/opt/x/conf" gives
    // "/opt/x/log"; a confDir without a slash falls back to workDir.
    const char *slash = strrchr(confDir, '/');
    if (slash == nullptr) return workDir;
    return std::string(confDir, slash - confDir + 1) + "log";
}

// The first non-empty value of a key wins and later ones are logged and dropped. An empty element
// leaves the slot untouched, so a later element may still set it.
void keepFirstText(char **slot, const char *key, const std::string &value, const char *fname) {
    if (value.empty()) return;
    if (*slot != nullptr) {
        zor_syslog(LOG_WARNING, "%s: %s has already defined as <%s>, ignoring ...", fname, key,
                   *slot);
        return;
    }
    *slot = dupOrDie(value);
}

void keepFirstInt(int *slot, const char *key, const std::string &text, const char *fname) {
    // A zero slot counts as unset. An element holding 0 can therefore be followed by one that
    // takes effect, while an unreadable value stores -1 and shuts out every later one.
    if (*slot != 0) {
        zor_syslog(LOG_WARNING, "%s: %s has already defined as <%d>, ignoring ...", fname, key,
                   *slot);
        return;
    }
    *slot = readInt(text);
}

}  // namespace

namespace {

// No document may pull another resource in, whatever it declares.
xmlParserInputPtr refuseExternal(const char *url, const char *, xmlParserCtxtPtr) {
    // Returning null means the requested resource is not loaded; its URL is recorded in the error
    // buffer instead.
    tscXmlError(nullptr, "external resource <%s> refused\n", url ? url : "");
    return nullptr;
}

// No network, no DTD loading, no entity substitution, and libxml2's default
// bounds on entity expansion (no XML_PARSE_HUGE).
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOBLANKS;

void prepareParse() {
    // Each parse starts with an empty error buffer, and both handlers are installed in libxml2
    // again every time.
    xmlErrorPos = 0;
    xmlErrorBuffer[0] = '\0';
    xmlSetGenericErrorFunc(nullptr, tscXmlError);
    xmlSetExternalEntityLoader(refuseExternal);
}

}  // namespace

// The file is read here, so that the loader that refuses every outside
// resource never has to tell the document itself apart.
xmlDocPtr tscParseXmlFile(const char *path) {
    prepareParse();
    // The e flag opens the file close-on-exec under glibc, so child processes do not inherit the
    // descriptor.
    FILE *f = fopen(path, "rbe");
    if (f == nullptr) {
        tscXmlError(nullptr, "cannot open %s: %s\n", path, strerror(errno));
        return nullptr;
    }
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    bool failed = ferror(f) != 0;
    fclose(f);
    // The length must fit the int that zorXmlReadMemory takes; a read error or a longer file is
    // reported and returns null without parsing.
    if (failed || text.size() > INT_MAX) {
        tscXmlError(nullptr, "cannot read %s\n", path);
        return nullptr;
    }
    return zorXmlReadMemory(text.data(), static_cast<int>(text.size()), path, kParseOptions);
}

xmlDocPtr tscParseXmlMemory(const char *text) {
    prepareParse();
    size_t len = strlen(text);
    if (len > INT_MAX) return nullptr;
    return zorXmlReadMemory(text, static_cast<int>(len), nullptr, kParseOptions);
}

char *defaultTmpDir() {
    const char *t = getenv("TMPDIR");
    struct stat st;
    if (t != nullptr && *t != '\0' && stat(t, &st) == 0 && S_ISDIR(st.st_mode)) return dupOrDie(t);
    return dupOrDie("/tmp");
}

// Only the first ${name} in text is replaced, looked up first in the controller's parameter table
// and then through zor_getconfvalue. On success the input is freed and a new malloc'd string
// returned, so text must come from malloc. Example: "${X}/tsc" with X set to /var/t becomes
// "/var/t/tsc". With no variable, no closing brace or an unknown name, the same pointer comes back
// unchanged.
char *expandConfVariable(char *text) {
    if (text == nullptr) return text;
    char *open = strstr(text, "${");
    if (open == nullptr) return text;
    char *close = strchr(open + 2, '}');
    if (close == nullptr) return text;
    std::string name(open + 2, close - open - 2);
    // Keys outside the controller's table (TAV_LOGDIR, say) are read from
    // tav.conf by name, the environment first.
    std::string value;
    if (const char *known = lookupConfParam(name.c_str())) {
        value = known;
    } else if (char *other = zor_getconfvalue(name.c_str(), tsc_tavconfpath())) {
        value = other;
        free(other);
    } else {
        return text;
    }
    std::string out = std::string(text, open - text) + value + (close + 1);
    char *result = dupOrDie(out);
    free(text);
    return result;
}

int loadTSCConf(tsc_t *ctx, const char *confDir) {
    static const char fname[] = "loadTSCConf";
    std::string path = std::string(confDir) + "/tavsc_conf.xml";
    zor_syslog(LOG_INFO, "%s:begin to parse tsc configuration file %s ", fname, path.c_str());
    xmlDocPtr doc = tscParseXmlFile(path.c_str());
    // Every failure after the parse goes through fail, which frees the document if there is one,
    // logs the common failure line and yields -1.
    auto fail = [&](xmlDocPtr d) {
        if (d) xmlFreeDoc(d);
        zor_syslog(LOG_ERR, "%s:parse tsc configuration file %s failed", fname, path.c_str());
        return -1;
    };
    if (doc == nullptr) {
        zor_syslog(LOG_ERR, "%s: LIBXML2 fail to parse tsc configure file %s\n%s", fname,
                   path.c_str(), xmlErrorBuffer);
        return fail(nullptr);
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr) {
        zor_syslog(LOG_ERR, "%s: empty ServiceControllerConfiguration in file %s", fname,
                   path.c_str());
        return fail(doc);
    }
    if (xmlStrcmp(root->name, BAD_CAST "ServiceControllerConfiguration") != 0) {
        zor_syslog(LOG_ERR, "%s: no %s section in file %s", fname, "ServiceControllerConfiguration",
                   path.c_str());
        return fail(doc);
    }
    // Only direct element children of the root are read; elements with other names are skipped
    // without a message.
    for (xmlNodePtr n = root->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        const char *key = reinterpret_cast<const char *>(n->name);
        std::string value = textOf(n);
        if (strcmp(key, "TSC_PORT") == 0) {
            keepFirstInt(&ctx->port, key, value, fname);
        } else if (strcmp(key, "TSC_CHECK_INTERVAL") == 0) {
            keepFirstInt(&ctx->checkInterval, key, value, fname);
        } else if (strcmp(key, "TSC_LOGDIR") == 0) {
            // Expansion applies only when this element is what set logDir, so a value set before
            // the load, or a duplicate that keepFirstText ignored, is not expanded.
            bool had = ctx->logDir != nullptr;
            keepFirstText(&ctx->logDir, key, value, fname);
            if (!had && ctx->logDir != nullptr) ctx->logDir = expandConfVariable(ctx->logDir);
        } else if (strcmp(key, "TSC_LOGMASK") == 0) {
            keepFirstText(&ctx->logMask, key, value, fname);
        } else if (strcmp(key, "TSC_TS_PARAMS") == 0) {
            keepFirstText(&ctx->tsParams, key, value, fname);
        } else if (strcmp(key, "TSC_AUDIT_LOG") == 0) {
            // Unlike the other keys, each TSC_AUDIT_LOG element overwrites the previous one. Only
            // the exact text ON enables auditing; "on" turns it off with a warning.
            ctx->audit = value == "ON";
            if (!ctx->audit)
                zor_syslog(LOG_WARNING, "\t\t\t%s: %s is defined <%s>, close audit log", fname, key,
                           value.c_str());
        }
    }
    // workDir is replaced before the defaults below because defaultLogDir falls back to it when
    // confDir has no slash.
    free(ctx->workDir);
    ctx->workDir = defaultTmpDir();
    // A port above 65535 cannot be listened on: refused like a negative one.
    if (ctx->port == 0) {
        zor_syslog(LOG_ERR, "%s: Not specify PORT in configuration file %s", fname, path.c_str());
        return fail(doc);
    }
    // The -1 that readInt gives for an unreadable TSC_PORT is refused here too, together with a
    // negative or too large number.
    if (ctx->port < 0 || ctx->port > 65535) {
        zor_syslog(LOG_ERR, "%s: Specify a wrong PORT in configuration file %s", fname,
                   path.c_str());
        return fail(doc);
    }
    if (ctx->checkInterval < 0)
        zor_syslog(LOG_WARNING, "%s: Specify a wrong CHECK INTERVAL in configuration file %s",
                   fname, path.c_str());
    // An unreadable or negative interval was warned about above; it, like a missing or zero one,
    // becomes 5.
    if (ctx->checkInterval <= 0) ctx->checkInterval = 5;
    if (ctx->logDir == nullptr) ctx->logDir = dupOrDie(defaultLogDir(confDir, ctx->workDir));
    if (ctx->logMask == nullptr) ctx->logMask = dupOrDie("LOG_WARNING");
    xmlFreeDoc(doc);
    zor_syslog(LOG_INFO, "%s:parse tsc configuration file %s successfully", fname, path.c_str());
    return 0;
}
