// Service definition files: reader, checks and defaults, writer, and the
// loading of the services directory at start-up.
#include "tavsc/main/tsc_sdef.h"

#include <dirent.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "shared/libxdr/zor_names.h"
#include "shared/misc/zor_log.h"
#include "shared/rt/runtime.h"
#include "tavsc/main/tsc_main.h"

namespace {

// The writer binds kScUri and kTavUri to the sc and tav prefixes and declares the XML Schema URIs
// as xsi and xsd. The reader requires kCeUri as the ResourceType attribute.
constexpr char kScUri[] = "http://tav.example.org/tav/2005/05/schema/sc";
constexpr char kTavUri[] = "http://tav.example.org/tav/2005/05/schema";
constexpr char kCeUri[] = "http://tav.example.org/tav/2005/05/schema/ce";
constexpr char kXsiUri[] = "http://www.w3.org/2001/XMLSchema-instance";
constexpr char kXsdUri[] = "http://www.w3.org/2001/XMLSchema";

// Null-terminated keyword tables. keywordValue matches names regardless of case and gives -1 once
// it reaches the sentinel.
const tsc_keyword startTypes[] = {
    {"AUTOMATIC", TSC_START_AUTOMATIC}, {"MANUAL", TSC_START_MANUAL}, {nullptr, -1}};
// Slots of the container specification's limits.
const tsc_keyword rlimitNames[] = {{"CPU", 0},    {"FSIZE", 1}, {"DATA", 2},
                                   {"STACK", 3},  {"CORE", 4},  {"RSS", 5},
                                   {"NOFILE", 6}, {"VMEM", 7},  {nullptr, -1}};

// Deleters, so libxml strings and documents are freed on every return path of the reader and the
// writer.
struct XmlFree {
    void operator()(xmlChar *p) const { xmlFree(p); }
};
using XmlText = std::unique_ptr<xmlChar, XmlFree>;
struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// libxml strings are unsigned char; this views them as char for the C string functions.
const char *cstr(const xmlChar *s) {
    return reinterpret_cast<const char *>(s);
}

// Matches on the local name only; the namespace is not checked.
bool named(xmlNodePtr n, const char *name) {
    return n->type == XML_ELEMENT_NODE && strcmp(cstr(n->name), name) == 0;
}

// Text and CDATA children only: an entity reference contributes nothing, so
// no entity, internal or external, is ever expanded into a value.
std::string nodeText(xmlNodePtr node) {
    // Concatenates direct children only, so text inside nested elements is not included.
    std::string out;
    for (xmlNodePtr c = node ? node->children : nullptr; c != nullptr; c = c->next)
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
            out += cstr(c->content);
    return out;
}

// An attribute's value by the same rule; false when the attribute is absent.
bool attrText(xmlNodePtr node, const char *name, std::string *out) {
    // Only the first attribute of that name is read. An attribute that is present but has empty
    // text yields true with out empty, which callers treat apart from absence.
    for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
        if (strcmp(cstr(a->name), name) != 0) continue;
        out->clear();
        for (xmlNodePtr c = a->children; c != nullptr; c = c->next)
            if (c->type == XML_TEXT_NODE && c->content) *out += cstr(c->content);
        return true;
    }
    return false;
}

// strtol with automatic base; false without digits or out of `lo`..`hi`.
bool readNumber(const std::string &text, long long lo, long long hi, long long *out) {
    // errno is cleared first because strtoll leaves it untouched on success. Base 0 reads "0x1F"
    // as 31 and "017" as 15, and characters after the digits are allowed.
    const char *s = text.c_str();
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s, &end, 0);
    if (end == s || errno != 0 || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Durations: lenient reading starts after the first "T" and takes units in
// either case; strict reading needs "PT" and upper-case units.
int parseDuration(const std::string &text, bool strict) {
    // Each number must be followed by a unit H, M or S, so "PT1H30M" gives 3600 + 1800 = 5400.
    // Lenient text without a "T" is read from its start.
    const char *p = text.c_str();
    if (strict) {
        if (strncmp(p, "PT", 2) != 0) return -1;
        p += 2;
    } else if (const char *t = strchr(p, 'T')) {
        p = t + 1;
    }
    long long total = 0;
    while (*p != '\0') {
        if (!isdigit(static_cast<unsigned char>(*p))) return -1;
        long long n = 0;
        for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
            n = n * 10 + (*p - '0');
            // Each part and the running total are bounded by INT_MAX, giving -1 instead of an
            // overflowed value.
            if (n > INT_MAX) return -1;
        }
        long long unit = 0;
        if (*p == '.') {
            // A fraction is skipped, not rounded, and only seconds may carry one: "2.5S" gives 2,
            // but "1.5M" gives -1.
            for (++p; isdigit(static_cast<unsigned char>(*p));) ++p;
            if (*p == 's' || *p == 'S') unit = 1;
        } else {
            char u = strict ? *p : static_cast<char>(toupper(static_cast<unsigned char>(*p)));
            unit = u == 'H' ? 3600 : u == 'M' ? 60 : u == 'S' ? 1 : 0;
        }
        // An unknown unit, or a final number without a unit, fails the whole duration.
        if (unit == 0) return -1;
        ++p;
        total += n * unit;
        if (total > INT_MAX) return -1;
    }
    return static_cast<int>(total);
}

char *dupText(const std::string &s) {
    return strdup(s.c_str());
}

// Appends a copy of `text` to a counted array of strings; false without memory.
bool appendText(char ***array, int *count, const char *text) {
    // On failure the array and the count are left as they were and the copy is freed.
    char *copy = strdup(text);
    auto **grown = copy ? static_cast<char **>(
                              realloc(*array, (static_cast<size_t>(*count) + 1) * sizeof(char *)))
                        : nullptr;
    if (grown == nullptr) {
        free(copy);
        return false;
    }
    *array = grown;
    grown[(*count)++] = copy;
    return true;
}

// True for "NAME=value" and for a bare "NAME", but not for a longer name that shares the prefix,
// such as "NAMEX=1".
bool entryNamed(const char *entry, const char *name) {
    size_t n = strlen(name);
    return entry && strncmp(entry, name, n) == 0 && (entry[n] == '=' || entry[n] == '\0');
}

// One parse: its mode, the document and where a reason goes.
struct Parse {
    // Set for definitions that arrive as a string in a request; files are read leniently.
    bool strict;
    bool v10;  // version 1.0 names the activity elements Container...
    xmlDocPtr doc;
    // Where refuse stores the reason; it may be null, as in loadServices.
    int *error;
    // Always returns false, so callers can write return ps.refuse(...). A zero reason records
    // nothing and leaves any earlier reason in place.
    bool refuse(int reason) const {
        if (reason != 0 && error != nullptr) *error = reason;
        return false;
    }
};

// A text element that counts the first time; repeats are logged.
void keepFirst(char **slot, xmlNodePtr n, const Parse &ps, const char *fname) {
    // An empty element gives null and counts as absent, so a later non-empty one can still fill
    // the slot.
    char *text = xmlGetText(ps.doc, n);
    if (text == nullptr) return;
    if (*slot != nullptr) {
        zor_syslog(LOG_WARNING, "%s: %s has already defined as <%s>, ignoring ...", fname,
                   cstr(n->name), *slot);
        free(text);
        return;
    }
    *slot = text;
}

// ---- Reader ----------------------------------------------------------------

bool addExitValue(tsc_service_policy *policy, int value) {
    // A value already present is kept once. The array starts with room for 64 values and grows one
    // value at a time past 64; a failed grow frees all the values and empties the list.
    for (int i = 0; i < policy->numExitValues; i++)
        if (policy->exitValues[i] == value) return true;
    int n = policy->numExitValues;
    if (n == 0 || n >= 64) {
        size_t room = n == 0 ? 64 : static_cast<size_t>(n) + 1;
        auto *grown = static_cast<int *>(realloc(policy->exitValues, room * sizeof(int)));
        if (grown == nullptr) {
            free(policy->exitValues);
            policy->exitValues = nullptr;
            policy->numExitValues = 0;
            return false;
        }
        policy->exitValues = grown;
    }
    policy->exitValues[policy->numExitValues++] = value;
    return true;
}

bool xmlParseExitvalue(const Parse &ps, xmlNodePtr node, tsc_service_policy *policy) {
    static const char fname[] = "xmlParseExitvalue";
    int before = policy->numExitValues;
    for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
        if (!named(c, "ExitValue")) continue;
        long long v = 0;
        // Zero and unreadable values are refused in strict mode and skipped otherwise.
        if (!readNumber(nodeText(c), INT_MIN, INT_MAX, &v) || v == 0) {
            if (ps.strict) {
                zor_syslog(LOG_ERR, "%s: Invalid ExitValue <%s>, refused", fname,
                           nodeText(c).c_str());
                return ps.refuse(TSCE_EXIT_VALUE);
            }
            continue;
        }
        addExitValue(policy, static_cast<int>(v));
    }
    if (policy->numExitValues == before)
        zor_syslog(LOG_INFO, "%s: No correct ExitValue line defined", fname);
    return true;
}

bool xmlParsePolicy(const Parse &ps, xmlNodePtr node, tsc_service_policy *policy) {
    static const char fname[] = "xmlParsePolicy";
    // -1 marks each limit as unset; the check below turns any negative into -1, meaning unlimited.
    policy->maxRestarts = policy->hostFailoverInterval = policy->heartbeatInterval =
        policy->maxMissedHeartbeats = -1;
    policy->startType = TSC_START_AUTOMATIC;
    bool exitValuesSeen = false;
    for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (named(c, "StartType")) {
            // An unknown keyword stores -1, which the check below refuses in both modes.
            policy->startType = xmlGetKeyword(ps.doc, c, startTypes);
        } else if (named(c, "MaxRestarts") || named(c, "MaxMissedHeartbeats")) {
            int v = xmlGetInt(ps.doc, c);
            if (ps.strict && v < 0) {
                zor_syslog(LOG_ERR, "%s: Invalid %s, refused", fname, cstr(c->name));
                return ps.refuse(TSCE_BAD_INTEGER);
            }
            (named(c, "MaxRestarts") ? policy->maxRestarts : policy->maxMissedHeartbeats) = v;
        } else if (named(c, "BlockHostExitValues")) {
            // Only the first BlockHostExitValues element is read; later ones are ignored without a
            // log line.
            if (exitValuesSeen) continue;
            exitValuesSeen = true;
            if (!xmlParseExitvalue(ps, c, policy)) return false;
        } else if (named(c, "HostFailoverInterval") || named(c, "HeartbeatInterval")) {
            int v = xmlGetDuration(ps.doc, c, ps.strict);
            if (ps.strict && v < 0) {
                zor_syslog(LOG_ERR, "%s: Invalid %s, refused", fname, cstr(c->name));
                return false;
            }
            (named(c, "HeartbeatInterval") ? policy->heartbeatInterval
                                           : policy->hostFailoverInterval) = v;
        } else if (named(c, "Dependency")) {
            std::string type;
            // In both modes the Dependency type must be OnStart and the name must not be empty.
            if (!attrText(c, "type", &type) || type != "OnStart") {
                zor_syslog(LOG_ERR, "%s: Specify a wrong Dependency type, refused. It should be %s",
                           fname, "OnStart");
                return ps.refuse(TSCE_DEPENDENCY_TYPE);
            }
            std::string name = nodeText(c);
            if (name.empty()) {
                zor_syslog(LOG_ERR, "%s: Specify a blank Dependency service name, refused", fname);
                return ps.refuse(TSCE_DEPENDENCY_NAME);
            }
            // The holder and its vector are created on first use, so a policy without Dependency
            // elements keeps dependencies null.
            if (policy->dependencies == nullptr)
                policy->dependencies =
                    static_cast<tsc_dependencies *>(calloc(1, sizeof(tsc_dependencies)));
            if (policy->dependencies != nullptr && policy->dependencies->vector == nullptr)
                policy->dependencies->vector =
                    static_cast<tsc_dependency_vector *>(calloc(1, sizeof(tsc_dependency_vector)));
            tsc_dependency_vector *vec =
                policy->dependencies ? policy->dependencies->vector : nullptr;
            // A failed append keeps the names collected so far, and the reason is TSCE_NO_MEM.
            if (vec == nullptr || !appendText(&vec->names, &vec->count, name.c_str()))
                return ps.refuse(TSCE_NO_MEM);
        }
    }
    // validateControlPolicy
    static const char vname[] = "validateControlPolicy";
    if (policy->startType == -1) {
        zor_syslog(LOG_ERR, "%s: Invalid StartType, refused", vname);
        return false;
    }
    struct {
        int *value;
        const char *name;
    } const unlimited[] = {{&policy->maxRestarts, "MaxRestarts"},
                           {&policy->hostFailoverInterval, "HostFailoverInterval"},
                           {&policy->heartbeatInterval, "HeartbeatInterval"},
                           {&policy->maxMissedHeartbeats, "MaxMissedHeartbeats"}};
    for (const auto &u : unlimited) {
        if (*u.value >= 0) continue;
        *u.value = -1;
        zor_syslog(LOG_DEBUG, "%s: Undefined or invalid %s, setting to default <INFINIT>", vname,
                   u.name);
    }
    // Checks the list built above again: a holder without a vector, or a null or empty name, fails
    // the policy.
    if (const tsc_dependencies *deps = policy->dependencies) {
        bool wrong = deps->vector == nullptr || (deps->vector->count > 0 && !deps->vector->names);
        for (int i = 0; !wrong && i < deps->vector->count; i++)
            wrong = deps->vector->names[i] == nullptr || deps->vector->names[i][0] == '\0';
        if (wrong) {
            zor_syslog(LOG_ERR, "%s: Service dependency is wrong", vname);
            return false;
        }
    }
    return true;
}

// Only the first non-empty ResourceGroupName and ResourceRequirement count; both go into the
// allocation request.
bool xmlParseRS(const Parse &ps, xmlNodePtr node, zor_allocreq_t *req) {
    static const char fname[] = "xmlParseRS";
    for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
        if (named(c, "ResourceGroupName"))
            keepFirst(&req->resourceGroup, c, ps, fname);
        else if (named(c, "ResourceRequirement"))
            keepFirst(&req->resreq, c, ps, fname);
    }
    return true;
}

bool xmlParseAS(const Parse &ps, xmlNodePtr node, zor_allocreq_t *req) {
    static const char fname[] = "xmlParseAS";
    bool rsSeen = false;
    for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
        if (named(c, "ConsumerID")) {
            char *text = xmlGetText(ps.doc, c);
            // An empty ConsumerID yields null and does not fill the slot, so a later one still
            // can.
            if (req->consumer != nullptr && text != nullptr)
                zor_syslog(LOG_WARNING, "%s: %s has already defined, ignoring ...", fname,
                           "ConsumerID");
            if (req->consumer == nullptr)
                req->consumer = text;
            else
                free(text);
        } else if (named(c, "ResourceSpecification")) {
            if (rsSeen) {
                zor_syslog(LOG_WARNING, "%s: %s has already defined, ignoring ...", fname,
                           "ResourceSpecification");
                continue;
            }
            rsSeen = true;
            std::string type;
            // The type must equal the compute-element URI exactly.
            if (!attrText(c, "ResourceType", &type) || type != kCeUri) {
                zor_syslog(LOG_ERR, "%s: Invalid ResourceType, refused. It should be %s", fname,
                           kCeUri);
                return ps.refuse(TSCE_RESOURCE_TYPE);
            }
            if (!xmlParseRS(ps, c, req)) return false;
        }
    }
    // validAllocReq
    static const char vname[] = "validAllocReq";
    // ConsumerID is required in both modes.
    if (req->consumer == nullptr) {
        zor_syslog(LOG_ERR, "%s: Undefined or invalid ConsumerID, refused", vname);
        return false;
    }
    // A missing requirement becomes an empty string, so later code never sees null.
    if (req->resreq == nullptr) {
        req->resreq = strdup("");
        if (req->resreq == nullptr) return ps.refuse(TSCE_NO_MEM);
        zor_syslog(LOG_DEBUG,
                   "%s: Undefined or invalid ResourceRequirement, setting to default <\"%s\">",
                   vname, "");
    }
    return true;
}

// values records each limit read, so validContainerSpec can spot values xmlGetInt64 could not read
// (-2); unset slots stay -1. In lenient mode an unusable name is skipped rather than refused.
bool readRlimit(const Parse &ps, xmlNodePtr c, zor_container_spec_t *spec, long long *values) {
    static const char fname[] = "xmlParseCS";
    std::string type, name;
    bool hasName = attrText(c, "name", &name) && !name.empty();
    // Strict mode requires type="soft"; the value is always stored as the soft limit, rlim_cur.
    if (ps.strict && (!attrText(c, "type", &type) || type != "soft")) {
        zor_syslog(LOG_ERR, "%s: No or wrong %s, refused. It should be soft", fname, "type");
        return ps.refuse(TSCE_RLIMIT_TYPE);
    }
    if (!hasName) {
        zor_syslog(LOG_WARNING, "%s: Not specify a Rlimit name, refused", fname);
        return ps.strict ? ps.refuse(TSCE_RLIMIT_NAME) : true;
    }
    // Case-insensitive, so "nofile" matches NOFILE. In lenient mode a name missing from the table
    // is then tried with zor_rlimit_byname.
    int slot = keywordValue(rlimitNames, name.c_str());
    if (slot < 0 && !ps.strict) slot = zor_rlimit_byname(name.c_str());
    if (slot < 0 || slot >= ZOR_NRLIMITS) {
        zor_syslog(LOG_WARNING, "%s: Specify a wrong Rlimit name %s, refused", fname, name.c_str());
        return ps.strict ? ps.refuse(TSCE_RLIMIT_NAME) : true;
    }
    // rlim_cur receives the value even when it is -2; validContainerSpec then refuses the spec.
    values[slot] = xmlGetInt64(ps.doc, c);
    spec->rlimits[slot].rlim_cur = values[slot];
    return true;
}

bool validContainerSpec(const Parse &ps, zor_container_spec_t *spec, const long long *values) {
    static const char fname[] = "validContainerSpec";
    // Command must be non-empty, and so must each environment entry.
    if (spec->command == nullptr || spec->command[0] == '\0') {
        zor_syslog(LOG_ERR, "%s: Mandatory parameter Command is blank", fname);
        return false;
    }
    if (spec->envCount > 0 && spec->env == nullptr) {
        zor_syslog(LOG_ERR, "%s: Fail to validate envV", fname);
        return false;
    }
    for (int i = 0; i < spec->envCount; i++)
        if (spec->env[i] == nullptr || spec->env[i][0] == '\0') {
            zor_syslog(LOG_ERR, "%s: Fail to validate envV[%d]", fname, i);
            return false;
        }
    if (spec->execCwd == nullptr) {
        spec->execCwd = strdup("");
        if (spec->execCwd == nullptr) return ps.refuse(TSCE_NO_MEM);
        zor_syslog(LOG_DEBUG, "%s: Undefined or invalid WorkingDirectory, setting to default <%s>",
                   fname, "");
    }
    // The wait period must lie from 0 to 3600 seconds, and any positive period needs a
    // JobController.
    if (spec->stopperiod < 0 || spec->stopperiod > 3600) {
        zor_syslog(LOG_ERR, "%s: Invalid controlWaitPeriod, refused", fname);
        return ps.refuse(TSCE_WAIT_PERIOD);
    }
    if (spec->stopperiod >= 1 && (spec->jobcontroller == nullptr || !spec->jobcontroller[0])) {
        zor_syslog(LOG_ERR,
                   "%s: Conflict parameters, controlWaitPeriod is defined but JobController is "
                   "not defined, refused",
                   fname);
        return ps.refuse(TSCE_WAIT_PERIOD);
    }
    // A zero umask counts as unset and becomes 0777, while a value such as 022 stays as it is.
    // Values above 0777 are refused.
    if (spec->umask == 0) {
        spec->umask = 0777;
        zor_syslog(LOG_DEBUG, "%s: Undefined Umask, setting to default <%#o>", fname, spec->umask);
    } else if (spec->umask < 0 || spec->umask > 0777) {
        zor_syslog(LOG_ERR, "%s: Invalid Umask, refused", fname);
        return false;
    }
    // A -2 slot means the Rlimit text could not be read as a number. keywordName gives "" for a
    // slot missing from rlimitNames.
    for (int i = 0; i < ZOR_NRLIMITS; i++)
        if (values[i] == -2) {
            zor_syslog(LOG_ERR, "%s: Invalid resource limit %s, refused", fname,
                       keywordName(rlimitNames, i));
            return ps.refuse(TSCE_RLIMIT_VALUE);
        }
    return true;
}

zor_container_spec_t *xmlParseCS(const Parse &ps, xmlNodePtr node) {
    static const char fname[] = "xmlParseCS";
    // The fail lambda frees the partly built spec on every refusal path.
    zor_container_spec_t *spec = zor_create_containerSpec();
    if (spec == nullptr) {
        ps.refuse(TSCE_NO_MEM);
        return nullptr;
    }
    long long values[ZOR_NRLIMITS];
    // -1 marks a slot that has no Rlimit element.
    std::fill(values, values + ZOR_NRLIMITS, -1LL);
    auto fail = [&] {
        zor_free_containerSpec(spec);
        return nullptr;
    };
    for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (named(c, "ActivityName")) {
            std::string v = nodeText(c);
            // ActivityName is tolerated only when empty or "NoName".
            if (!v.empty() && v != "NoName") {
                zor_syslog(LOG_ERR,
                           "%s: %s is not allowed in service definition file, please remove it",
                           fname, "ActivityName");
                ps.refuse(TSCE_ACTIVITY_NAME);
                return fail();
            }
        } else if (named(c, "Command")) {
            keepFirst(&spec->command, c, ps, fname);
        } else if (named(c, "ExecutionUser") || named(c, "RunAsOSUser")) {
            // Both element names fill the same slot, and the first non-empty one wins.
            keepFirst(&spec->execUser, c, ps, fname);
        } else if (named(c, "JobController")) {
            keepFirst(&spec->jobcontroller, c, ps, fname);
        } else if (named(c, "ControlWaitPeriod")) {
            spec->stopperiod = xmlGetDuration(ps.doc, c, ps.strict);
            if (ps.strict && spec->stopperiod < 0) {
                zor_syslog(LOG_ERR, "%s: Invalid controlWaitPeriod, refused", fname);
                ps.refuse(TSCE_WAIT_PERIOD);
                return fail();
            }
        } else if (named(c, "EnvironmentVariable")) {
            std::string name;
            if (!attrText(c, "name", &name) || name.empty()) {
                zor_syslog(LOG_WARNING, "%s: Specify a blank name of EnvironmentVariable", fname);
                continue;
            }
            std::string value = nodeText(c);
            // A variable with no value is stored as just its name: name "DEBUG" with empty text
            // gives "DEBUG", and with text "1" gives "DEBUG=1".
            std::string entry = value.empty() ? name : name + "=" + value;
            if (!appendText(&spec->env, &spec->envCount, entry.c_str())) {
                ps.refuse(TSCE_NO_MEM);
                return fail();
            }
        } else if (named(c, "WorkingDirectory")) {
            keepFirst(&spec->execCwd, c, ps, fname);
        } else if (named(c, "Umask")) {
            // The first value within 1 to 0777 stays.
            if (spec->umask < 1 || spec->umask > 0777) spec->umask = xmlGetInt(ps.doc, c);
        } else if (named(c, "Rlimit")) {
            if (!readRlimit(ps, c, spec, values)) return fail();
        }
    }
    if (!validContainerSpec(ps, spec, values)) return fail();
    return spec;
}

// Version 1.0 files name the spec element ContainerSpecification, later versions
// ActivitySpecification. Only the first such element is parsed and later ones are skipped.
tsc_service_instance_def *xmlParseCD(const Parse &ps, xmlNodePtr node) {
    static const char fname[] = "xmlParseCD";
    auto *def =
        static_cast<tsc_service_instance_def *>(calloc(1, sizeof(tsc_service_instance_def)));
    if (def == nullptr) {
        ps.refuse(TSCE_NO_MEM);
        return nullptr;
    }
    auto fail = [&] {
        tsc_free_instance_def(def);
        return nullptr;
    };
    const char *specName = ps.v10 ? "ContainerSpecification" : "ActivitySpecification";
    for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
        if (named(c, "Attribute")) {
            std::string v;
            // Strict mode needs name="hostType" and type="xsd:string"; lenient mode reads the text
            // whatever the attributes say.
            if (ps.strict && (!attrText(c, "name", &v) || v != "hostType")) {
                zor_syslog(LOG_ERR, "%s: No or invalid name, refused. It should be <%s>", fname,
                           "hostType");
                ps.refuse(TSCE_ATTR_NAME);
                return fail();
            }
            if (ps.strict && (!attrText(c, "type", &v) || v != "xsd:string")) {
                zor_syslog(LOG_ERR, "%s: No or invalid type, refused. It should be <%s>", fname,
                           "xsd:string");
                ps.refuse(TSCE_ATTR_TYPE);
                return fail();
            }
            char *text = xmlGetText(ps.doc, c);
            if (text == nullptr && ps.strict) {
                zor_syslog(LOG_ERR, "%s: No value of Attribute, refused", fname);
                ps.refuse(TSCE_ATTR_VALUE);
                return fail();
            }
            // In lenient mode an empty Attribute means host type "all".
            if (text == nullptr && (text = strdup("all")) == nullptr) {
                ps.refuse(TSCE_NO_MEM);
                return fail();
            }
            // A later Attribute replaces the host type of an earlier one.
            free(def->hostType);
            def->hostType = text;
        } else if (named(c, specName) && def->containerSpec == nullptr) {
            def->containerSpec = xmlParseCS(ps, c);
            if (def->containerSpec == nullptr) return fail();
        }
    }
    // validSIDefinition
    static const char vname[] = "validSIDefinition";
    // Strict definitions must name a host type; lenient ones default to "all".
    if (def->hostType == nullptr) {
        if (ps.strict) {
            zor_syslog(LOG_ERR, "%s: Undefined Attribute of ActivityDescription, refused", vname);
            return fail();
        }
        if ((def->hostType = strdup("all")) == nullptr) {
            ps.refuse(TSCE_NO_MEM);
            return fail();
        }
        zor_syslog(LOG_DEBUG, "%s: Set Attribute of ActivityDescription as %s", vname, "all");
    }
    if (def->containerSpec == nullptr) {
        zor_syslog(LOG_ERR, "%s: no ActivitySpecification specified", vname);
        return fail();
    }
    return def;
}

// Accepts 1 to 40 characters: first a letter or '-', then letters, digits or '-'. "web-1" passes
// and "1web" fails.
bool validServiceName(const char *name) {
    size_t n = strlen(name);
    if (n < 1 || n > 40 || !(isalpha(static_cast<unsigned char>(name[0])) || name[0] == '-'))
        return false;
    for (size_t i = 1; i < n; i++)
        if (!isalnum(static_cast<unsigned char>(name[i])) && name[i] != '-') return false;
    return true;
}

// Rounds up for a positive divisor, so ceilDiv(10, 3) = 4; a divisor of 0 or below returns a
// unchanged.
int ceilDiv(int a, int b) {
    return b > 0 ? (a + b - 1) / b : a;
}

bool validServiceDefinition(const Parse &ps, tsc_service_t *service, bool hasAS, bool hasPolicy) {
    static const char fname[] = "validServiceDefinition";
    tsc_service_context *def = service->definition;
    if (def->name == nullptr || def->name[0] == '\0') {
        zor_syslog(LOG_ERR, "%s: Undefined service name or define a blank service name", fname);
        return false;
    }
    if (!validServiceName(def->name)) {
        zor_syslog(LOG_ERR, "%s:service name(%s) consists of illegal char or length exceeds", fname,
                   def->name);
        return false;
    }
    // A missing description becomes "NO DESCRIPTION".
    if (def->description == nullptr && (def->description = strdup("NO DESCRIPTION")) == nullptr)
        return ps.refuse(TSCE_NO_MEM);
    if (def->numActivities == 0) {
        zor_syslog(LOG_ERR, "%s: no ActivityDescription specified", fname);
        return false;
    }
    // The conditions are checked in this order, and the first failing one picks the message: a
    // zero or negative minimum, a zero maximum, then a maximum below the minimum.
    const char *instancesFault =
        def->minInstances == 0
            ? "%s: MinInstances is undefined or MinInstances is set as 0, refused"
        : def->minInstances < 0 ? "%s: Invalid MinInstances"
        : def->maxInstances == 0
            ? "%s: MaxInstances is undefined or MaxInstances is set as 0, refused"
        : def->maxInstances < def->minInstances ? "%s: Invalid MaxInstances less than MinInstances"
                                                : nullptr;
    if (instancesFault != nullptr) {
        zor_syslog(LOG_ERR, instancesFault, fname);
        return ps.refuse(TSCE_INSTANCES);
    }
    // A service named ServiceDirector is held to exactly one instance.
    if (strcmp(def->name, "ServiceDirector") == 0 && def->maxInstances > 1) {
        def->minInstances = def->maxInstances = 1;
        zor_syslog(LOG_WARNING,
                   "%s: MaxInstances of SD DNS server should not be more than 1, setting to 1",
                   fname);
    }
    // A Priority of 0 counts as unset and becomes 1.
    if (def->priority == 0) {
        def->priority = 1;
        zor_syslog(LOG_DEBUG, "%s: Undefined Priority specified, setting to default <%d>", fname,
                   def->priority);
    } else if (def->priority < 0) {
        zor_syslog(LOG_ERR, "%s: Invalid Priority less than zero, refused", fname);
        return false;
    }
    if (def->maxInstancesPerSlot == 0) {
        def->maxInstancesPerSlot = 1;
        zor_syslog(LOG_DEBUG,
                   "%s: MaxInstancesPerSlot is undefined or MaxInstancesPerSlot is set as 0, "
                   "setting to default <%d>",
                   fname, def->maxInstancesPerSlot);
    } else if (def->maxInstancesPerSlot < 0) {
        zor_syslog(LOG_ERR, "%s: Invalid MaxInstancesPerSlot less than zero, refused", fname);
        return false;
    }
    // 0 and negative values both become -1, meaning no per-host limit, and the writer then leaves
    // MaxInstancesPerHost out.
    if (def->maxInstancesPerHost == 0) {
        def->maxInstancesPerHost = -1;
        zor_syslog(LOG_DEBUG,
                   "%s: MaxInstancesPerHost is undefined or MaxInstancesPerHost is set as 0, "
                   "setting to default <%d>",
                   fname, def->maxInstancesPerHost);
    } else if (def->maxInstancesPerHost < 0) {
        def->maxInstancesPerHost = -1;
        zor_syslog(LOG_DEBUG, "%s:Invalid MaxInstancesPerHost less than zero", fname);
    }
    if (!hasAS) {
        zor_syslog(LOG_ERR, "%s: no AllocationSpecification specified", fname);
        return false;
    }
    // The slot counts derive from the instance limits. With 10 instances, 3 per slot and no host
    // limit, max is ceilDiv(10,3) = 4. Adding a limit of 4 per host makes multiple ceilDiv(4,3) =
    // 2 and max ceilDiv(10,4) * 2 = 6.
    zor_allocreq_t *req = def->allocReq;
    req->min = 0;
    req->flags = 0;
    req->max = ceilDiv(def->maxInstances, def->maxInstancesPerSlot);
    req->multiple = 0;
    if (def->maxInstancesPerHost > 0) {
        req->multiple = ceilDiv(def->maxInstancesPerHost, def->maxInstancesPerSlot);
        req->max = ceilDiv(def->maxInstances, def->maxInstancesPerHost) * req->multiple;
    }
    if (!hasPolicy) {
        zor_syslog(LOG_ERR, "%s: no ControlPolicy specified", fname);
        return false;
    }
    // When the controller has no credential yet, the definition still loads and the fact is only
    // logged.
    if (def->needCredential) {
        const char *cred = tsc ? tsc->credential : nullptr;
        if (cred == nullptr) {
            zor_syslog(LOG_INFO, "%s: there is no credential available", fname);
        } else if (updatecred(service, cred) < 0) {
            zor_syslog(LOG_ERR, "%s: updatecred() failed, no memory", fname);
            return ps.refuse(TSCE_NO_MEM);
        }
    }
    return true;
}

bool xmlParseSD(const Parse &psIn, xmlNodePtr root, tsc_service_t *service) {
    static const char fname[] = "xmlParseSD";
    // A local copy, so v10 can be set from this document's version.
    Parse ps = psIn;
    auto *def = static_cast<tsc_service_context *>(calloc(1, sizeof(tsc_service_context)));
    if (def == nullptr) return ps.refuse(TSCE_NO_MEM);
    service->definition = def;
    std::string name;
    if (!attrText(root, "ServiceName", &name)) {
        zor_syslog(LOG_ERR, "%s: ServiceName not specified", fname);
        return false;
    }
    if ((def->name = dupText(name)) == nullptr) return ps.refuse(TSCE_NO_MEM);
    // xmlGetVersion gives "1.0" when there is no Version element and "" for an empty one.
    def->version = xmlGetVersion(ps.doc, root);
    if (def->version == nullptr) return ps.refuse(TSCE_NO_MEM);
    if (def->version[0] == '\0') {
        if (ps.strict) {
            zor_syslog(LOG_ERR, "%s:the version of service <%s> is empty", fname, def->name);
            return false;
        }
        free(def->version);
        if ((def->version = strdup("1.0")) == nullptr) return ps.refuse(TSCE_NO_MEM);
    }
    const std::string version = def->version;
    // Only versions 1.0, 1.1 and 1.2 are accepted.
    if (version != "1.0" && version != "1.1" && version != "1.2") {
        zor_syslog(LOG_ERR, "%s:the version <%s> of service <%s> is not supported", fname,
                   def->version, def->name);
        return ps.refuse(TSCE_VERSION);
    }
    ps.v10 = version == "1.0";
    const char *activityName = ps.v10 ? "ContainerDescription" : "ActivityDescription";
    bool hasAS = false, hasPolicy = false;
    for (xmlNodePtr c = root->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (named(c, "Description")) {
            keepFirst(&def->description, c, ps, fname);
        } else if (named(c, "MinInstances")) {
            def->minInstances = xmlGetInt(ps.doc, c);
        } else if (named(c, "MaxInstances")) {
            def->maxInstances = xmlGetInt(ps.doc, c);
        } else if (named(c, "Priority") || named(c, "MaxInstancesPerSlot") ||
                   named(c, "MaxInstancesPerHost")) {
            int v = xmlGetInt(ps.doc, c);
            bool priority = named(c, "Priority");
            // A negative Priority is refused in both modes. Negative per-slot and per-host values
            // are refused only in strict mode; leniently they are stored and
            // validServiceDefinition handles them.
            if (v < 0 && (priority || ps.strict)) {
                zor_syslog(LOG_ERR, "%s: Invalid %s less than zero, refused", fname, cstr(c->name));
                return ps.refuse(TSCE_BAD_INTEGER);
            }
            (priority                          ? def->priority
             : named(c, "MaxInstancesPerSlot") ? def->maxInstancesPerSlot
                                               : def->maxInstancesPerHost) = v;
        } else if (named(c, "NeedCredential")) {
            std::string v = nodeText(c);
            // Any text other than FALSE, in any case, asks for the credential, including an empty
            // element.
            def->needCredential = strcasecmp(v.c_str(), "FALSE") != 0;
        } else if (named(c, "ControlPolicy")) {
            // Only the first ControlPolicy and the first AllocationSpecification are read; later
            // ones are skipped silently.
            if (hasPolicy) continue;
            hasPolicy = true;
            service->policy =
                static_cast<tsc_service_policy *>(calloc(1, sizeof(tsc_service_policy)));
            if (service->policy == nullptr) return ps.refuse(TSCE_NO_MEM);
            if (!xmlParsePolicy(ps, c, service->policy)) return false;
        } else if (named(c, "AllocationSpecification")) {
            if (hasAS) continue;
            hasAS = true;
            def->allocReq = static_cast<zor_allocreq_t *>(calloc(1, sizeof(zor_allocreq_t)));
            if (def->allocReq == nullptr) return ps.refuse(TSCE_NO_MEM);
            if (!xmlParseAS(ps, c, def->allocReq)) return false;
            // The allocation request takes the service's name.
            if ((def->allocReq->name = strdup(def->name)) == nullptr) return ps.refuse(TSCE_NO_MEM);
        } else if (named(c, activityName)) {
            // On failure xmlParseCD has already freed what it built.
            tsc_service_instance_def *activity = xmlParseCD(ps, c);
            if (activity == nullptr) return false;
            auto **grown = static_cast<tsc_service_instance_def **>(realloc(
                def->activities, (static_cast<size_t>(def->numActivities) + 1) * sizeof(activity)));
            if (grown == nullptr) {
                tsc_free_instance_def(activity);
                return ps.refuse(TSCE_NO_MEM);
            }
            def->activities = grown;
            grown[def->numActivities++] = activity;
        }
    }
    // hasAS and hasPolicy report whether those sections were seen; a service missing either is
    // refused there.
    return validServiceDefinition(ps, service, hasAS, hasPolicy);
}

// ---- Writer ----------------------------------------------------------------

struct Writer {
    // The namespaces are set by buildServiceDefinitionXml. ok turns false at the first node that
    // cannot be made and stays false.
    xmlNsPtr sc = nullptr, tav = nullptr;
    bool ok = true;

    // A null parent also counts as a failure, so one failed element makes all its descendants fail
    // and ok reports it once at the end.
    xmlNodePtr child(xmlNodePtr parent, xmlNsPtr ns, const char *name, const char *text = nullptr) {
        xmlNodePtr n =
            parent ? xmlNewTextChild(parent, ns, BAD_CAST name, text ? BAD_CAST text : nullptr)
                   : nullptr;
        if (n == nullptr) ok = false;
        return n;
    }
    // Written as decimal text, so -1 gives "-1".
    xmlNodePtr number(xmlNodePtr parent, xmlNsPtr ns, const char *name, long long v) {
        char buf[32];
        snprintf(buf, sizeof buf, "%lld", v);
        return child(parent, ns, name, buf);
    }
    xmlNodePtr duration(xmlNodePtr parent, xmlNsPtr ns, const char *name, int seconds) {
        char buf[64];
        durationText(seconds, buf, sizeof buf);
        return child(parent, ns, name, buf);
    }
    void attr(xmlNodePtr node, const char *name, const char *value) {
        if (node == nullptr || xmlNewProp(node, BAD_CAST name, BAD_CAST value) == nullptr)
            ok = false;
    }
};

void buildControlPolicyXml(Writer &w, xmlNodePtr root, const tsc_service_policy *policy) {
    xmlNodePtr cp = w.child(root, w.sc, "ControlPolicy");
    // Any nonzero startType is written as MANUAL.
    w.child(cp, w.sc, "StartType", policy->startType != 0 ? "MANUAL" : "AUTOMATIC");
    if (policy->maxRestarts >= 0) w.number(cp, w.sc, "MaxRestarts", policy->maxRestarts);
    if (policy->numExitValues > 0) {
        xmlNodePtr block = w.child(cp, w.sc, "BlockHostExitValues");
        for (int i = 0; i < policy->numExitValues; i++)
            w.number(block, w.sc, "ExitValue", policy->exitValues[i]);
    }
    // -1 values are unset and left out, so reading the file back gives -1 again.
    if (policy->hostFailoverInterval != -1)
        w.duration(cp, w.sc, "HostFailoverInterval", policy->hostFailoverInterval);
    if (policy->heartbeatInterval != -1)
        w.duration(cp, w.sc, "HeartbeatInterval", policy->heartbeatInterval);
    if (policy->maxMissedHeartbeats != -1)
        w.number(cp, w.sc, "MaxMissedHeartbeats", policy->maxMissedHeartbeats);
    if (policy->dependencies && policy->dependencies->vector)
        for (int i = 0; i < policy->dependencies->vector->count; i++)
            w.attr(w.child(cp, w.sc, "Dependency", policy->dependencies->vector->names[i]), "type",
                   "OnStart");
}

void buildResourceSpecXml(Writer &w, xmlNodePtr as, const zor_allocreq_t *req) {
    xmlNodePtr rs = w.child(as, w.sc, "ResourceSpecification");
    w.attr(rs, "ResourceType", kCeUri);
    if (req->resourceGroup && req->resourceGroup[0])
        w.child(rs, w.tav, "ResourceGroupName", req->resourceGroup);
    w.child(rs, w.tav, "ResourceRequirement", req->resreq ? req->resreq : "");
}

void buildAllocationSpecXml(Writer &w, xmlNodePtr root, const zor_allocreq_t *req) {
    xmlNodePtr as = w.child(root, w.sc, "AllocationSpecification");
    w.child(as, w.tav, "ConsumerID", req->consumer);
    // A comment node that cannot be attached is freed here; once added, the document owns it.
    xmlNodePtr comment = xmlNewComment(
        BAD_CAST
        "The ResourceType specifies a \"compute element\" identified by the URI used below");
    if (as == nullptr || comment == nullptr || xmlAddChild(as, comment) == nullptr) {
        xmlFreeNode(comment);
        w.ok = false;
    }
    buildResourceSpecXml(w, as, req);
}

void buildActivitySpecXml(Writer &w, xmlNodePtr ad, const zor_container_spec_t *spec,
                          bool dropCredential) {
    xmlNodePtr as = w.child(ad, w.tav, "ActivitySpecification");
    w.child(as, w.tav, "Command", spec->command);
    if (spec->execUser && spec->execUser[0]) w.child(as, w.tav, "ExecutionUser", spec->execUser);
    bool controller = spec->jobcontroller && spec->jobcontroller[0];
    if (controller) w.child(as, w.tav, "JobController", spec->jobcontroller);
    if (controller && spec->stopperiod > 0)
        w.duration(as, w.tav, "ControlWaitPeriod", spec->stopperiod);
    for (int i = 0; i < spec->envCount; i++) {
        const char *entry = spec->env[i];
        // The credential is the controller's, added at load: never stored.
        if (entry == nullptr || (dropCredential && entryNamed(entry, TSC_CREDENTIAL_ENV))) continue;
        // An entry without '=' becomes an element with no text, which the reader turns back into
        // the bare name.
        const char *eq = strchr(entry, '=');
        std::string name = eq ? std::string(entry, eq) : std::string(entry);
        w.attr(w.child(as, w.tav, "EnvironmentVariable", eq ? eq + 1 : nullptr), "name",
               name.c_str());
    }
    if (spec->execCwd && spec->execCwd[0]) w.child(as, w.tav, "WorkingDirectory", spec->execCwd);
    char umask[16];
    // '#' prefixes a 0 and width 4 pads with zeros, so 0777 gives "0777" and 022 gives "0022".
    snprintf(umask, sizeof umask, "%0#4o", static_cast<unsigned>(spec->umask));
    w.child(as, w.tav, "Umask", umask);
    for (int i = 0; i < ZOR_NRLIMITS; i++) {
        // -1 marks a limit that is not set.
        if (spec->rlimits[i].rlim_cur == -1) continue;
        xmlNodePtr r = w.number(as, w.tav, "Rlimit", spec->rlimits[i].rlim_cur);
        w.attr(r, "name", keywordName(rlimitNames, i));
        w.attr(r, "type", "soft");
    }
}

void buildActivityDescriptionXml(Writer &w, xmlNodePtr root, const tsc_service_instance_def *def,
                                 bool dropCredential) {
    xmlNodePtr ad = w.child(root, w.sc, "ActivityDescription");
    xmlNodePtr attr = w.child(ad, w.tav, "Attribute", def->hostType);
    w.attr(attr, "name", "hostType");
    w.attr(attr, "type", "xsd:string");
    if (def->containerSpec) buildActivitySpecXml(w, ad, def->containerSpec, dropCredential);
}

// Returns null when the definition, the policy or the allocation request is missing, or when any
// node cannot be made. The version is always written as 1.2, so stored files use the
// ActivityDescription names on the next load.
Doc buildServiceDefinitionXml(const tsc_service_t *service) {
    const tsc_service_context *def = service->definition;
    const tsc_service_policy *policy = service->policy;
    if (def == nullptr || policy == nullptr || def->allocReq == nullptr) return nullptr;
    Doc doc(xmlNewDoc(BAD_CAST "1.0"));
    xmlNodePtr root =
        doc ? xmlNewDocNode(doc.get(), nullptr, BAD_CAST "ServiceDefinition", nullptr) : nullptr;
    if (root == nullptr) return nullptr;
    xmlDocSetRootElement(doc.get(), root);
    Writer w;
    w.sc = xmlNewNs(root, BAD_CAST kScUri, BAD_CAST "sc");
    w.tav = xmlNewNs(root, BAD_CAST kTavUri, BAD_CAST "tav");
    xmlNsPtr xsi = xmlNewNs(root, BAD_CAST kXsiUri, BAD_CAST "xsi");
    xmlNsPtr xsd = xmlNewNs(root, BAD_CAST kXsdUri, BAD_CAST "xsd");
    if (!w.sc || !w.tav || !xsi || !xsd) return nullptr;
    xmlSetNs(root, w.sc);
    // schemaLocation pairs each namespace with a schema file in the parent directory.
    std::string location = std::string(kScUri) + " ../sc.xsd " + kTavUri + " ../tav.xsd";
    if (xmlNewNsProp(root, xsi, BAD_CAST "schemaLocation", BAD_CAST location.c_str()) == nullptr)
        return nullptr;
    w.attr(root, "ServiceName", def->name);
    w.child(root, w.sc, "Version", "1.2");
    if (def->description && def->description[0])
        w.child(root, w.sc, "Description", def->description);
    w.number(root, w.sc, "MinInstances", def->minInstances);
    w.number(root, w.sc, "MaxInstances", def->maxInstances);
    w.number(root, w.sc, "Priority", def->priority);
    w.number(root, w.sc, "MaxInstancesPerSlot", def->maxInstancesPerSlot);
    if (def->maxInstancesPerHost != -1)
        w.number(root, w.sc, "MaxInstancesPerHost", def->maxInstancesPerHost);
    w.child(root, w.sc, "NeedCredential", def->needCredential ? "TRUE" : "FALSE");
    buildControlPolicyXml(w, root, policy);
    buildAllocationSpecXml(w, root, def->allocReq);
    // Null activity slots are skipped, and the credential entry is dropped only when the service
    // needs a credential.
    for (int i = 0; i < def->numActivities; i++)
        if (def->activities[i])
            buildActivityDescriptionXml(w, root, def->activities[i], def->needCredential != 0);
    if (!w.ok) return nullptr;
    return doc;
}

// Writes `bytes` to `path` and syncs it; the file keeps the mode of the one
// it will replace.
bool writeSynced(const std::string &path, const std::string &replaces, const char *bytes,
                 size_t len) {
    // hadOld decides whether the old mode is copied; otherwise the file keeps 0644, narrowed by
    // the process umask.
    struct stat old {};
    bool hadOld = stat(replaces.c_str(), &old) == 0;
    // A new file: nothing left at the name, a link included, is written through.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    // O_EXCL after the unlink makes open create a new file, and O_NOFOLLOW refuses a symbolic link
    // that appeared there in between.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = !hadOld || fchmod(fd, old.st_mode & 07777) == 0;
    // Loops over short writes. EINTR retries, and a zero or failed write stops the loop.
    while (ok && len > 0) {
        ssize_t n = write(fd, bytes, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        if (n > 0) {
            bytes += n;
            len -= static_cast<size_t>(n);
        }
    }
    // fsync before close puts the data on disk before any rename makes the file visible under the
    // real name.
    ok = ok && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    return ok;
}

std::string directoryOf(const std::string &path) {
    size_t slash = path.rfind('/');
    // "a/b.xml" gives "a", "/b.xml" gives "/" and "b.xml" gives ".".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Syncs the directory so a rename inside it is recorded on disk; a failure is only logged.
void syncDirectory(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0)
        zor_syslog(LOG_WARNING, "%s: cannot sync directory %s: %m", "saveServiceDefinition",
                   dir.c_str());
    if (fd >= 0) close(fd);
}

// Reads the whole file; a missing file counts as different.
bool fileHolds(const std::string &path, const char *bytes, size_t len) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() == len && memcmp(text.data(), bytes, len) == 0;
}

enum WriteResult { WRITTEN = 0, UNCHANGED = 1, WRITE_FAILED = -1, RENAME_FAILED = -2 };

// Single: every write synced, the directory too. Startup: a file that holds
// the document already is left alone (each start would otherwise pay two
// syncs per service for nothing), and the caller syncs the directory once.
enum class WriteMode { Single, Startup };

// Builds the document, dumps it as indented UTF-8, writes path + ".bak" and renames that over
// path, returning a WriteResult. With keepText set, service->xmlText is replaced with the new text
// only after success.
int writeDefinition(tsc_service_t *service, int keepText, WriteMode mode) {
    static const char fname[] = "saveServiceDefinition";
    if (service == nullptr || service->path == nullptr) return -1;
    Doc doc = buildServiceDefinitionXml(service);
    if (!doc) return -1;
    xmlChar *mem = nullptr;
    int len = 0;
    xmlDocDumpFormatMemoryEnc(doc.get(), &mem, &len, "UTF-8", 1);
    // Holds the dump and frees it on every return below.
    XmlText text(mem);
    if (mem == nullptr || len <= 0) return -1;
    const std::string path = service->path;
    if (mode == WriteMode::Startup && fileHolds(path, cstr(mem), static_cast<size_t>(len)))
        return UNCHANGED;
    // The ".bak" file sits next to the target, so the rename stays within one directory.
    const std::string tmp = path + ".bak";
    if (!writeSynced(tmp, path, cstr(mem), static_cast<size_t>(len))) {
        zor_syslog(LOG_ERR, "%s: cannot write %s: %m", fname, tmp.c_str());
        unlink(tmp.c_str());
        return WRITE_FAILED;
    }
    // The rename is the step that replaces the old file, so any failure before it leaves the old
    // definition in place.
    if (zor_rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        struct stat st {};
        // Stored all the same when the ".bak" is gone: the rename took place.
        if (stat(tmp.c_str(), &st) == 0 || errno != ENOENT) {
            zor_syslog(LOG_ERR, "%s: failed to rename service definition tmp file %s to %s, %s",
                       "loadServices", tmp.c_str(), path.c_str(), strerror(err));
            unlink(tmp.c_str());
            return RENAME_FAILED;
        }
    }
    // Startup callers sync the directory once for all files.
    if (mode == WriteMode::Single) syncDirectory(directoryOf(path));
    if (keepText) {
        char *copy = strdup(cstr(mem));
        // Returns WRITE_FAILED here even though the file on disk is already replaced.
        if (copy == nullptr) return WRITE_FAILED;
        free(service->xmlText);
        service->xmlText = copy;
    }
    return WRITTEN;
}

}  // namespace

// ---- Element readers ---------------------------------------------------------

char *xmlGetText(xmlDocPtr, xmlNodePtr node) {
    // Returns null for empty text, so callers treat an empty element as absent.
    std::string text = nodeText(node);
    return text.empty() ? nullptr : dupText(text);
}

// Gives -1 for a missing node or an unreadable number, which callers cannot tell apart from a
// written -1.
int xmlGetInt(xmlDocPtr, xmlNodePtr node) {
    long long v = -1;
    return node && readNumber(nodeText(node), INT_MIN, INT_MAX, &v) ? static_cast<int>(v) : -1;
}

// Gives -2 on failure, which leaves -1 free as the unset marker for resource limits.
long long xmlGetInt64(xmlDocPtr, xmlNodePtr node) {
    long long v = -2;
    return node && readNumber(nodeText(node), LLONG_MIN, LLONG_MAX, &v) ? v : -2;
}

int xmlGetDuration(xmlDocPtr, xmlNodePtr node, int strict) {
    return node ? parseDuration(nodeText(node), strict != 0) : -1;
}

// Case-insensitive; -1 for empty text or a name not in the table.
int xmlGetKeyword(xmlDocPtr, xmlNodePtr node, const tsc_keyword *table) {
    if (node == nullptr) return -1;
    std::string text = nodeText(node);
    return text.empty() ? -1 : keywordValue(table, text.c_str());
}

// Only the first Version child counts, and none at all gives "1.0".
char *xmlGetVersion(xmlDocPtr, xmlNodePtr root) {
    for (xmlNodePtr c = root ? root->children : nullptr; c != nullptr; c = c->next)
        if (named(c, "Version")) return dupText(nodeText(c));
    return strdup("1.0");
}

int keywordValue(const tsc_keyword *table, const char *name) {
    for (; table && table->name && name; ++table)
        if (strcasecmp(table->name, name) == 0) return table->value;
    return -1;
}

const char *keywordName(const tsc_keyword *table, int value) {
    for (; table && table->name; ++table)
        if (table->value == value) return table->name;
    return "";
}

// Writes hours, then minutes only when nonzero, then seconds always: 3725 gives "PT1H2M5S", 60
// gives "PT1M0S" and any negative gives "PT-1S".
void durationText(int seconds, char *buf, int size) {
    if (buf == nullptr || size <= 0) return;
    if (seconds < 0) {
        snprintf(buf, static_cast<size_t>(size), "PT%dS", -1);
        return;
    }
    std::string out = "PT";
    if (seconds >= 3600) out += std::to_string(seconds / 3600) + "H";
    if (seconds % 3600 >= 60) out += std::to_string(seconds % 3600 / 60) + "M";
    out += std::to_string(seconds % 60) + "S";
    snprintf(buf, static_cast<size_t>(size), "%s", out.c_str());
}

// Letters count 10 to 35 in either case. A digit not below the base gives -1, which ends the
// number.
int digitValue(int c, int base) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'Z' ? c - 'A' + 10
            : c >= 'a' && c <= 'z' ? c - 'a' + 10
                                   : -1;
    return v >= 0 && v < base ? v : -1;
}

// Base 0 picks hex for a lower-case "0x" prefix, octal for a leading 0 and decimal otherwise. end
// points after the last digit, or at text when there is none.
long strToLong(const char *text, char **end, int base) {
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if ((base == 16 || base == 0) && p[0] == '0' && p[1] == 'x') {
        p += 2;
        base = 16;
    } else if ((base == 8 || base == 0) && p[0] == '0') {
        ++p;
        base = 8;
    } else if (base == 0) {
        base = 10;
    }
    const char *digits = p;
    // The negative limit is one more than LONG_MAX, so LONG_MIN itself can be read.
    unsigned long limit = negative ? static_cast<unsigned long>(LONG_MAX) + 1 : LONG_MAX;
    unsigned long value = 0;
    bool overflow = false;
    for (int d; (d = digitValue(static_cast<unsigned char>(*p), base)) >= 0; ++p) {
        // Tests whether value * base + d would exceed limit without overflowing. After an overflow
        // the remaining digits are still consumed, so end points past them.
        if (value > (limit - static_cast<unsigned long>(d)) / static_cast<unsigned long>(base))
            overflow = true;
        else
            value = value * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
    }
    // A lone "0" consumed as the octal prefix is a number too.
    bool any = p > digits || (base == 8 && digits > text && digits[-1] == '0');
    if (end != nullptr) *end = const_cast<char *>(any ? p : text);
    if (!any) return 0;
    if (overflow) {
        errno = ERANGE;
        return negative ? LONG_MIN : LONG_MAX;
    }
    // Subtracting in unsigned arithmetic and converting gives the negative result; for LONG_MAX +
    // 1 that is LONG_MIN.
    return negative ? static_cast<long>(0 - value) : static_cast<long>(value);
}

// ---- Documents -----------------------------------------------------------------

tsc_service_t *loadServiceDefinition(const char *source, int fromString, int *error) {
    // Parses a file, or with fromString a request text in strict mode. Returns a service in
    // SVC_DEFINED state, or null, with *error set on some of the failure paths.
    static const char fname[] = "loadServiceDefinition";
    if (source == nullptr) return nullptr;
    const char *kind = fromString ? "string" : "file";
    // A text from a request is never logged whole.
    const char *shown = fromString ? "" : source;
    zor_syslog(LOG_INFO, "%s:begin to parse service definition %s %s ", fname, kind, shown);
    auto *service = static_cast<tsc_service_t *>(calloc(1, sizeof(tsc_service_t)));
    if (service == nullptr) {
        if (error) *error = TSCE_NO_MEM;
        return nullptr;
    }
    // The Doc owns the parsed tree, which is freed when this returns either way.
    Doc doc(fromString ? tscParseXmlMemory(source) : tscParseXmlFile(source));
    auto fail = [&](bool sectionFailed) -> tsc_service_t * {
        if (sectionFailed)
            zor_syslog(LOG_ERR, "%s: parse section %s failed", fname, "ServiceDefinition");
        zor_syslog(LOG_ERR, "%s:parse service definition %s %s failed", fname, kind, shown);
        serviceFree(service);
        return nullptr;
    };
    // Only file-backed services get a path, and saveServiceDefinition fails without one.
    if (!fromString && (service->path = strdup(source)) == nullptr) {
        if (error) *error = TSCE_NO_MEM;
        return fail(false);
    }
    if (!doc) {
        zor_syslog(LOG_ERR, "%s: LIBXML2 fail to parse service definition %s %s\n%s", fname, kind,
                   shown, xmlErrorBuffer);
        return fail(false);
    }
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (root == nullptr) {
        zor_syslog(LOG_ERR, "%s: empty service definition in %s %s", fname, kind, shown);
        return fail(false);
    }
    if (strcmp(cstr(root->name), "ServiceDefinition") != 0) {
        zor_syslog(LOG_ERR, "%s: no %s section in %s %s", fname, "ServiceDefinition", kind, shown);
        return fail(false);
    }
    // Strict for strings; v10 is decided later by xmlParseSD.
    Parse ps{fromString != 0, false, doc.get(), error};
    if (!xmlParseSD(ps, root, service)) return fail(true);
    xmlChar *mem = nullptr;
    int len = 0;
    // The text kept is the re-serialised document, not the source bytes.
    xmlDocDumpFormatMemoryEnc(doc.get(), &mem, &len, "UTF-8", 1);
    XmlText text(mem);
    service->xmlText = mem ? strdup(cstr(mem)) : nullptr;
    service->siList = listmake("service instances");
    service->held = hashmake(101);
    service->seqnos = newset(2);  // 64 members to start
    if (!service->xmlText || !service->siList || !service->held || !service->seqnos) {
        if (error) *error = TSCE_NO_MEM;
        return fail(false);
    }
    service->state = SVC_DEFINED;
    zor_syslog(LOG_INFO, "%s:parse service definition %s %s successfully", fname, kind, shown);
    return service;
}

// Maps WRITTEN to 0, RENAME_FAILED to -2 and everything else to -1; Single mode never yields
// UNCHANGED.
int saveServiceDefinition(tsc_service_t *service, int keepText) {
    int rc = writeDefinition(service, keepText, WriteMode::Single);
    return rc == WRITTEN ? 0 : rc == RENAME_FAILED ? -2 : -1;
}

int loadServices(tsc_t *ctx, const char *confDir) {
    static const char fname[] = "loadServices";
    if (ctx == nullptr || confDir == nullptr) return -1;
    char dirPath[4096];
    snprintf(dirPath, sizeof dirPath, "%s/%s", confDir, "services");
    struct stat st {};
    if (stat(dirPath, &st) != 0) {
        zor_syslog(LOG_ERR, "%s: stat %s failed :%s", fname, dirPath, strerror(errno));
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        zor_syslog(LOG_ERR, "%s: %s is not a directory: %d", fname, dirPath,
                   static_cast<int>(st.st_mode));
        return -1;
    }
    DIR *dir = opendir(dirPath);
    if (dir == nullptr) {
        zor_syslog(LOG_ERR, "%s: fail to open directory <%s>: %s", fname, dirPath, strerror(errno));
        return -1;
    }
    // Added at the end, lowest Priority first: each then stands at the head
    // of the ordered list, so loading stays linear in the number of services.
    std::vector<tsc_service_t *> loaded;
    std::unordered_set<std::string> names;
    bool renamed = false;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = std::string(dirPath) + "/" + name;
        // Accepts only names ending in ".xml" in any case. stat follows links, so a link to a
        // regular file is loaded too.
        if (name.size() < 4 || strcasecmp(name.c_str() + name.size() - 4, ".xml") != 0) continue;
        struct stat fst {};
        if (stat(path.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
        tsc_service_t *service = loadServiceDefinition(path.c_str(), 0, nullptr);
        if (service == nullptr) {
            zor_syslog(LOG_ERR, "%s: failed to load service definition from <%s>", fname,
                       path.c_str());
            continue;
        }
        const char *svcName = service->definition->name;
        // names catches duplicates within this scan, because services join the service list only
        // after sorting. The first file read wins, in readdir order.
        if (findService(svcName) != nullptr || names.count(svcName) != 0) {
            zor_syslog(LOG_WARNING, "%s: Service <%s> has already existed, ignoring", fname,
                       svcName);
            serviceFree(service);
            continue;
        }
        // Rewrites each file in the writer's form and leaves unchanged files alone; a rename
        // failure still keeps the service loaded.
        int written = writeDefinition(service, 0, WriteMode::Startup);
        if (written == WRITE_FAILED) {
            zor_syslog(LOG_ERR, "%s: fail updating service<%s> definition file<%s>", fname, svcName,
                       path.c_str());
            serviceFree(service);
            continue;
        }
        // Replacing any file means one directory sync after the scan.
        renamed = renamed || written == WRITTEN;
        names.insert(svcName);
        loaded.push_back(service);
    }
    if (renamed) syncDirectory(dirPath);
    if (closedir(dir) != 0)
        zor_syslog(LOG_ERR, "%s: fail to closedir(%s): %s", fname, dirPath, strerror(errno));
    // stable_sort keeps readdir order among equal priorities.
    std::stable_sort(loaded.begin(), loaded.end(), [](tsc_service_t *a, tsc_service_t *b) {
        return a->definition->priority < b->definition->priority;
    });
    // addService receives the services in ascending Priority.
    for (tsc_service_t *service : loaded) addService(service);
    return 0;
}
