/*
 * Builds the shared configuration. qm_readshared resets the module's qmInfo, seeds its resource
 * table with the built-in rows, then hands each Begin section of the file to the HostType,
 * HostModel, Resource, Cluster or newindex reader. Each reader uses the section grammar to add
 * rows to info or sConf one by one. After the file, qm_addBuiltInExtRes appends the enabled
 * predefined external resources. info and sConf are module state returned to the caller, so each
 * call of qm_readshared replaces what the last one built. The enabled marks in builtInMap start
 * with nprocs, ncores and nthreads set; the first isPredefinedExtRes call adds any other names
 * listed in TAV_PREDEFINED_RESOURCES.
 */
#include "base/conf/shared_conf.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "base/conf/conf_internal.h"
#include "base/conf/section_grammar.h"
#include "base/core/misc.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/core/scanners.h"

namespace {

// One row of the constant tables below; setRow copies it into a resItem of the live table.
struct resRow {
    const char *name;
    const char *des;
    int valueType;
    int orderType;
    int flags;
    int interval;
};

// These rows fill the first QM_NUM_BUILTIN_RES slots of the table in this order. initResTable
// counts numIndx from the RESF_DYNAMIC bit of their flags, so changing a row's flags changes that
// count.
const resRow builtInRes[QM_NUM_BUILTIN_RES] = {
    {"r15s", "15-second CPU run queue length", 1, 0, 0x47, 15},
    {"r1m", "1-minute CPU run queue length (alias: cpu)", 1, 0, 0x47, 15},
    {"r15m", "15-minute CPU run queue length", 1, 0, 0x47, 15},
    {"ut", "1-minute CPU utilization (0.0 to 1.0)", 1, 0, 0x7, 15},
    {"pg", "Paging rate (pages/second)", 1, 0, 0x7, 15},
    {"io", "Disk IO rate (Kbytes/second)", 1, 0, 0x7, 15},
    {"ls", "Number of login sessions (alias: login)", 1, 0, 0x7, 30},
    {"it", "Idle time (minutes) (alias: idle)", 1, 1, 0x7, 30},
    {"tmp", "Disk space in /tmp (Mbytes)", 1, 1, 0x7, 120},
    {"swp", "Available swap space (Mbytes) (alias: swap)", 1, 1, 0x7, 15},
    {"mem", "Available memory (Mbytes)", 1, 1, 0x7, 15},
    {"ncpus", "Number of CPUs", 1, 1, 0x105, 0},
    {"ndisks", "Number of local disks", 1, 1, 0x105, 0},
    {"maxmem", "Maximum memory (Mbytes)", 1, 1, 0x105, 0},
    {"maxswp", "Maximum swap space (Mbytes)", 1, 1, 0x105, 0},
    {"maxtmp", "Maximum /tmp space (Mbytes)", 1, 1, 0x105, 0},
    {"cpuf", "CPU factor", 1, 1, 0x105, 0},
    {"type", "Host type", 2, 2, 0x105, 0},
    {"model", "Host model", 2, 2, 0x105, 0},
    {"status", "Host status", 2, 2, 0x105, 0},
    {"rexpri", "Remote execution priority", 1, 2, 0x105, 0},
    {"server", "QMT server host", 0, 2, 0x105, 0},
    {"hname", "Host name", 2, 2, 0x105, 0},
};

// Row i here and builtInMap[i] describe the same resource: isPredefinedExtRes and
// qm_addBuiltInExtRes index both by the same i, so the two tables must keep the same order and
// length.
const resRow builtInExtRes[] = {
    {"tlu", "Time span since last update (Seconds)", 1, 0, 0x106, 15},
    {"llu", "Last date and time of LDM update (Seconds)", 1, 0, 0x106, 15},
    {"nprocs", "Number of physical processors", 1, 1, 0x105, 0},
    {"ncores", "Number of cores per physical processor", 1, 1, 0x105, 0},
    {"nthreads", "Number of threads per processor core", 1, 1, 0x105, 0},
    {"setnprocs", "Set the number of processors", 1, 1, 0x305, 0},
    {"setncores", "Set the total number of cores", 1, 1, 0x305, 0},
};
constexpr int kExtResCount = sizeof builtInExtRes / sizeof builtInExtRes[0];

// The one qmInfo every reader fills; sConf->info points at it, so the returned configuration
// refers to this storage rather than to a copy.
qmInfo info;
bool predefinedLoaded = false;

// The row is zeroed first, and names are cut to fit by strncpyTerm_. flags is a separate argument
// so qm_addBuiltInExtRes can store flags it computes instead of the table's.
void setRow(resItem &row, const resRow &from, int flags) {
    memset(&row, 0, sizeof row);
    strncpyTerm_(row.name, from.name, sizeof row.name);
    strncpyTerm_(row.des, from.des, sizeof row.des);
    row.valueType = from.valueType;
    row.orderType = from.orderType;
    row.flags = flags;
    row.interval = from.interval;
}

// Any previous table is freed and QM_MAXRES zeroed rows are allocated, so later readers can append
// up to that limit without growing the table.
bool initResTable() {
    free(info.resTable);
    info.resTable = static_cast<resItem *>(calloc(QM_MAXRES, sizeof(resItem)));
    if (!info.resTable) {
        qm_log(CONF_LOG_ERR, "%s: %s() failed, %m.", "initResTable", "malloc");
        return false;
    }
    info.numIndx = 0;
    for (int i = 0; i < QM_NUM_BUILTIN_RES; i++) {
        setRow(info.resTable[i], builtInRes[i], builtInRes[i].flags);
        if (builtInRes[i].flags & RESF_DYNAMIC) info.numIndx++;
    }
    info.nRes = QM_NUM_BUILTIN_RES;
    return true;
}

bool hasIllegalChar(const char *name) {
    return strpbrk(name, confIllegalChars_) != nullptr;
}

// ---- HostType --------------------------------------------------------------------------------

void addHostType(const char *name) {
    if (info.nTypes >= QM_MAXTYPES) {
        qm_log(CONF_LOG_ERR,
               "%s: Too many host types defined in section HostType. You can only define up to %d "
               "host types; host type %s ignored",
               "addHostType", QM_MAXTYPES, name);
        return;
    }
    // One byte of the QM_NAMESIZE slot is kept for the terminator, so a type name has at most
    // QM_NAMESIZE - 1 characters.
    if (strlen(name) >= QM_NAMESIZE) {
        qm_log(CONF_LOG_ERR, "%s: Host type name %s is too long (maximum is %d chars); ignored",
               "addHostType", name, QM_NAMESIZE - 1);
        return;
    }
    // Type names are compared case-sensitively, so names differing only in case are both kept.
    for (int i = 0; i < info.nTypes; i++) {
        if (strcmp(info.hostTypes[i], name) == 0) {
            qm_log(CONF_LOG_ERR, "%s: host type %s multiply defined", "addHostType", name);
            return;
        }
    }
    strcpy(info.hostTypes[info.nTypes++], name);
}

// exact is 1, so the keyword line must be TYPENAME alone. The section counts as read once rows
// follow, even if every row is refused or EOF comes first; false means it was empty, horizontal,
// badly keyed or cut short before its rows.
bool do_HostTypes(FILE *fp, const char *fname, unsigned int *lineNum) {
    static const char fn[] = "do_HostTypes";
    keyEntry keys[] = {{"TYPENAME", nullptr, -1}, {nullptr, nullptr, -1}};
    char *first;
    SectionStart start =
        startVertical_(fp, fname, lineNum, keys, 1, "HostType", fn, "hostType", &first);
    if (!verticalRowsFollow_(
            start, fp, fname, lineNum, fn, "HostType", "HostType",
            "%s: %s(%d): keyword line format error for section HostType, ignoring section"))
        return false;
    readRows_(fp, fname, lineNum, keys, "HostType", fn,
              "%s: %s(%d): values do not match keys for section HostType, ignoring line", fn,
              "HostType", [&] {
                  // Cannot be null: the keyword line was exact and the row was split without
                  // error, so TYPENAME got a value.
                  const char *name = keys[0].val;
                  if (hasIllegalChar(name))
                      qm_log(CONF_LOG_ERR,
                             "%s: %s(%d): illegal character (one of %s), ignoring type %s", fn,
                             fname, static_cast<int>(*lineNum), confIllegalChars_, name);
                  else
                      addHostType(name);
                  return true;
              });
    return true;
}

// ---- HostModel -------------------------------------------------------------------------------

void addHostModel(const char *name, const char *arch, float factor) {
    static const char fn[] = "addHostModel";
    constexpr int kMaxModels = QM_MAXMODELS - 2;
    if (info.nModels >= kMaxModels) {
        qm_log(CONF_LOG_ERR,
               "%s: Too many host models defined in section HostModel. You can only define up to "
               "%d host models; host model %s ignored",
               fn, kMaxModels, name);
        return;
    }
    if (strlen(name) >= QM_NAMESIZE || (arch && strlen(arch) >= QM_ARCHSIZE)) {
        qm_log(CONF_LOG_ERR,
               "%s: Host model name or architecture too long in section HostModel (maximum is %d "
               "and %d chars); host model %s ignored",
               fn, QM_NAMESIZE - 1, QM_ARCHSIZE - 1, name);
        return;
    }
    // Only a non-empty architecture must be unique; model names may repeat, and so may entries
    // with no architecture.
    if (arch && *arch) {
        for (int i = 0; i < info.nModels; i++) {
            if (strcmp(info.hostArchs[i], arch) == 0) {
                qm_log(CONF_LOG_ERR,
                       "%s: Duplicate host architecture type found in section HostModel. "
                       "Architecture type must be unique; host model %s ignored",
                       fn, name);
                return;
            }
        }
    }
    strcpy(info.hostModels[info.nModels], name);
    strcpy(info.hostArchs[info.nModels], arch ? arch : "");
    info.cpuFactor[info.nModels] = factor;
    info.nModels++;
}

// exact is 0, so CPUFACTOR and ARCHITECTURE columns may be left out of the keyword line; MODELNAME
// is checked separately below.
bool do_HostModels(FILE *fp, const char *fname, unsigned int *lineNum) {
    static const char fn[] = "do_HostModels";
    // The order must match the keys table below, since values are read as keys[NAME] and so on.
    enum { NAME, FACTOR, ARCH };
    keyEntry keys[] = {{"MODELNAME", nullptr, -1},
                       {"CPUFACTOR", nullptr, -1},
                       {"ARCHITECTURE", nullptr, -1},
                       {nullptr, nullptr, -1}};
    char *first;
    SectionStart start =
        startVertical_(fp, fname, lineNum, keys, 0, "HostModel", fn, "hostModel", &first);
    if (!verticalRowsFollow_(
            start, fp, fname, lineNum, fn, "HostModel", "HostModel",
            "%s: %s(%d): keyword line format error for section hostmodel, ignoring section"))
        return false;
    if (keys[NAME].position < 0) {
        // Rows without a model name could not be told apart.
        qm_log(CONF_LOG_ERR,
               "%s: %s(%d): keyword line: key %s is missing in section hostmodel, ignoring section",
               fn, fname, static_cast<int>(*lineNum), "MODELNAME");
        doSkipSection(fp, lineNum, fname, "HostModel");
        return false;
    }
    readRows_(
        fp, fname, lineNum, keys, "HostModel", fn,
        "%s: %s(%d): values do not match keys for section hostmodel, ignoring line", fn,
        "HostModel", [&] {
            const int num = static_cast<int>(*lineNum);
            const char *name = keys[NAME].val;
            const char *factorText = keys[FACTOR].val;
            // The factor must be float text above zero: "2.5" gives 2.5, while "0", "-1" or "abc"
            // drop the row; the negated test also drops a NaN.
            float factor = isFloatStr_(factorText) ? strtof(factorText, nullptr) : 0.0f;
            if (!(factor > 0.0f)) {
                qm_log(CONF_LOG_ERR, "%s: %s(%d): Bad cpuFactor for host model %s, ignoring line",
                       fn, fname, num, name);
                return true;
            }
            if (hasIllegalChar(name)) {
                qm_log(CONF_LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring model %s",
                       fn, fname, num, confIllegalChars_, name);
                return true;
            }
            const char *arch = keys[ARCH].val;
            // Each word of ARCHITECTURE becomes its own model entry with the same name and factor:
            // a value of two words adds two entries. The words are walked in a private copy of the
            // value.
            if (arch && *arch) {
                std::string archs = arch;
                char *cursor = archs.data();
                while (char *word = nextWord_(&cursor)) {
                    std::string one = word;
                    addHostModel(name, one.c_str(), factor);
                }
            } else {
                addHostModel(name, nullptr, factor);
            }
            return true;
        });
    return true;
}

// ---- Resource --------------------------------------------------------------------------------

bool isYes(const char *v) {
    return strcasecmp(v, "Y") == 0;
}
bool isNo(const char *v) {
    return strcasecmp(v, "N") == 0;
}
// A column left out of the keyword line (null) and one written as "-" (empty) both count as not
// given.
bool given(const char *v) {
    return v && *v;
}

// The checks run in order, and each refusal logs and returns true, so only this row is dropped and
// reading goes on. A name may have at most QM_NAMESIZE - 2 characters, one fewer than host types
// and index names allow.
bool addResourceRow(keyEntry *keys, const char *fname, int num) {
    static const char fn[] = "do_Resources";
    // The order must match the keys table of do_Resources.
    enum { NAME, TYPE, INTERVAL, INCREASING, RELEASE, CONSUMABLE, DESCRIPTION };
    const char *name = keys[NAME].val;
    static const char *const reserved[] = {"login", "logins", "swap", "idle", "cpu"};
    if (strlen(name) >= QM_NAMESIZE - 1) {
        qm_log(CONF_LOG_ERR,
               "%s: %s(%d): Resource name %s too long in section resource. Should be less than %d "
               "characters,  ignoring line",
               fn, fname, num, name, QM_NAMESIZE - 1);
        return true;
    }
    // Enabled predefined external resources cannot be redefined. Those whose builtInExtRes flags
    // carry RESF_SETTABLE are let through to the checks below.
    if (isPredefinedExtRes(name)) {
        qm_log(CONF_LOG_WARNING,
               "%s: %s(%d): Predefined external resource <%s> cannot be overridden. Ignoring line",
               "do_Resource", fname, num, name);
        return true;
    }
    // resourceIndex covers the built-ins and rows already added from this section; the list adds
    // five alias words that are not names in the table.
    bool isReserved = resourceIndex(name) >= 0;
    for (const char *r : reserved) isReserved = isReserved || strcmp(r, name) == 0;
    if (isReserved) {
        qm_log(CONF_LOG_ERR,
               "%s: %s(%d): Resource name %s reserved or previously defined. Ignoring line", fn,
               fname, num, name);
        return true;
    }
    if (hasIllegalChar(name)) {
        qm_log(CONF_LOG_ERR,
               "%s: %s(%d): illegal character (one of %s): in resource name:%s, section resource, "
               "ignoring line",
               fn, fname, num, confIllegalChars_, name);
        return true;
    }
    if (isdigit(static_cast<unsigned char>(name[0]))) {
        qm_log(CONF_LOG_ERR,
               "%s: %s(%d): Resource name <%s> begun with a digit is illegal; ignored", fn, fname,
               num, name);
        return true;
    }
    if (info.nRes >= QM_MAXRES) {
        qm_log(CONF_LOG_ERR,
               "%s: %s(%d): Too many resources defined in section resource. You can only define up "
               "to %d resources; resource %s ignored",
               fn, fname, num, QM_MAXRES, name);
        return true;
    }
    // A row with no TYPE is a global Boolean with no order.
    resItem row{};
    strcpy(row.name, name);
    row.valueType = QM_BOOLEAN;
    row.orderType = QM_NA;
    row.flags = RESF_GLOBAL;
    if (given(keys[TYPE].val)) {
        row.valueType = resourceTypeValue(keys[TYPE].val);
        if (row.valueType < 0) {
            qm_log(
                CONF_LOG_ERR,
                "%s: %s(%d): resource type <%s> for resource <%s> is not valid; ignoring resource "
                "<%s> in section resource",
                fn, fname, num, keys[TYPE].val, name, name);
            return true;
        }
    }
    // An INTERVAL makes the resource dynamic: "60" gives interval 60, while "0" or "1m" drop the
    // row.
    if (given(keys[INTERVAL].val)) {
        const char *v = keys[INTERVAL].val;
        if (!isIntStr_(v) || atoi(v) <= 0) {
            qm_log(
                CONF_LOG_ERR,
                "%s: %s(%d): INTERVAL <%s> for resource <%s> should be a integer greater than 0; "
                "ignoring resource <%s> in section resource",
                fn, fname, num, v, name, name);
            return true;
        }
        row.interval = atoi(v);
        row.flags |= RESF_DYNAMIC;
    }
    const bool numeric = row.valueType == QM_NUMERIC;
    const char *incr = keys[INCREASING].val;
    // A numeric resource must say Y or N for INCREASING; for other types the value is only warned
    // about and the row is kept.
    if (numeric) {
        if (!given(incr)) {
            qm_log(CONF_LOG_ERR,
                   "%s: %s(%d): No INCREASING specified for a numeric resource <%s>; ignoring "
                   "resource <%s> in section resource",
                   fn, fname, num, name, name);
            return true;
        }
        if (!isYes(incr) && !isNo(incr)) {
            qm_log(CONF_LOG_ERR,
                   "%s: %s(%d): INCREASING <%s> for resource <%s> is not valid; ignoring resource "
                   "<%s> in section resource",
                   fn, fname, num, incr, name, name);
            return true;
        }
        row.orderType = isYes(incr) ? QM_INCR : QM_DECR;
    } else if (given(incr)) {
        qm_log(CONF_LOG_ERR,
               "%s: %s(%d): INCREASING <%s> is not used by the resource <%s> with type <%s>; "
               "ignoring INCREASING",
               fn, fname, num, incr, name, row.valueType == QM_BOOLEAN ? "BOOLEAN" : "STRING");
    }
    // On a numeric resource a missing RELEASE means release is on; any RELEASE value on another
    // type drops the row.
    const char *release = keys[RELEASE].val;
    if (!given(release)) {
        if (numeric) row.flags |= RESF_RELEASE;
    } else if (!numeric) {
        qm_log(CONF_LOG_ERR,
               "doresources:%s(%d): RELEASE cannot be defined for resource <%s> which isn't a "
               "numeric resource; ignoring resource <%s> in section resource",
               fname, num, name, name);
        return true;
    } else if (isYes(release)) {
        row.flags |= RESF_RELEASE;
    } else if (!isNo(release)) {
        qm_log(CONF_LOG_ERR,
               "doresources:%s(%d): RELEASE defined for resource <%s> should be 'Y', 'y', 'N' or "
               "'n' not <%s>; ignoring resource <%s> in section resource",
               fname, num, name, release, name);
        return true;
    }
    const char *consumable = keys[CONSUMABLE].val;
    if (!given(consumable)) {
        // Numeric rows that reach here always have an order, so when CONSUMABLE is missing a
        // numeric resource stays consumable and any other type does not.
        if (!numeric || row.orderType == QM_NA) row.flags |= RESF_NOT_CONSUMABLE;
    } else if (!numeric) {
        qm_log(CONF_LOG_ERR,
               "%s: %s(%d): CONSUMABLE cannot be defined for resource <%s>. CONSUMABLE must be a "
               "numeric resource; ignoring resource <%s> in section Resource",
               "doresources", fname, num, name, name);
        return true;
    } else if (isNo(consumable)) {
        row.flags |= RESF_NOT_CONSUMABLE;
    } else if (!isYes(consumable)) {
        qm_log(CONF_LOG_ERR,
               "%s: %s(%d): CONSUMABLE defined for resource <%s> should be 'Y', 'y', 'N' or 'n' "
               "not <%s>; ignoring resource <%s> in section Resource",
               "doresources", fname, num, name, consumable, name);
        return true;
    }
    if (keys[DESCRIPTION].val) strncpyTerm_(row.des, keys[DESCRIPTION].val, sizeof row.des);
    // Only numeric resources with an interval count as indexes; a dynamic Boolean or String row is
    // flagged dynamic but not counted.
    if (numeric && row.interval > 0) {
        info.numIndx++;
        info.numUsrIndx++;
    }
    info.resTable[info.nRes++] = row;
    return true;
}

bool do_Resources(FILE *fp, const char *fname, unsigned int *lineNum) {
    static const char fn[] = "do_Resources";
    keyEntry keys[] = {{"RESOURCENAME", nullptr, -1}, {"TYPE", nullptr, -1},
                       {"INTERVAL", nullptr, -1},     {"INCREASING", nullptr, -1},
                       {"RELEASE", nullptr, -1},      {"CONSUMABLE", nullptr, -1},
                       {"DESCRIPTION", nullptr, -1},  {nullptr, nullptr, -1}};
    char *first;
    SectionStart start =
        startVertical_(fp, fname, lineNum, keys, 0, "Resource", fn, "resource", &first);
    // Bad keywords are handled here, ahead of verticalRowsFollow_, so the keyword line text is
    // logged after the error as well.
    if (start == SectionStart::BadKeys) {
        // The keyword line goes into the log after the format error.
        qm_log(CONF_LOG_ERR,
               "%s: %s(%d): keyword line format error for section resource, ignoring section", fn,
               fname, static_cast<int>(*lineNum));
        qm_log(CONF_LOG_ERR, "do_Resources: %s", first);
        doSkipSection(fp, lineNum, fname, "Resource");
        return false;
    }
    if (!verticalRowsFollow_(
            start, fp, fname, lineNum, fn, "Resource", "resource",
            "%s: %s(%d): keyword line format error for section resource, ignoring section"))
        return false;
    // RESOURCENAME is the only column that must be named; any other column left out gives null
    // values, which given() treats as unset.
    if (keys[0].position < 0) {
        qm_log(CONF_LOG_ERR,
               "%s: %s(%d): keyword line: key %s is missing in section resource, ignoring section",
               fn, fname, static_cast<int>(*lineNum), "RESOURCENAME");
        doSkipSection(fp, lineNum, fname, "Resource");
        return false;
    }
    readRows_(fp, fname, lineNum, keys, "Resource", fn,
              "%s: %s(%d): values do not match keys for section resource, ignoring line", fn,
              "resource", [&] { return addResourceRow(keys, fname, static_cast<int>(*lineNum)); });
    return true;
}

// ---- Cluster ---------------------------------------------------------------------------------

bool addCluster(const char *name, const char *servers) {
    for (int i = 0; i < sConf->numCls; i++) {
        if (strcmp(sConf->clusterNames[i], name) == 0) {
            qm_log(CONF_LOG_ERR, "%s: Ignoring duplicate cluster %s", "do_Clusters", name);
            return true;
        }
    }
    // The arrays grow by one slot per cluster. Each realloc result is kept as soon as it succeeds,
    // so a later failure does not lose a moved block.
    const size_t grown = sizeof(char *) * (sConf->numCls + 1);
    auto *names = static_cast<char **>(myrealloc(sConf->clusterNames, grown));
    if (names) sConf->clusterNames = names;
    auto *serv = static_cast<char **>(myrealloc(sConf->servers, grown));
    if (serv) sConf->servers = serv;
    // Returning false stops readRows_, which makes do_Clusters report the section as not read; the
    // rest of it is left for the next Begin search.
    if (!names || !serv) {
        qm_log(CONF_LOG_ERR, "%s: %s() failed, %m.", "do_Clusters", "myrealloc");
        return false;
    }
    char *n = strdup(name);
    // A row with no SERVERS column stores the empty text, so servers[i] is never null.
    char *s = strdup(servers ? servers : "");
    if (!n || !s) {
        free(n);
        free(s);
        qm_log(CONF_LOG_ERR, "%s: %s() failed, %m.", "do_Clusters", "malloc");
        return false;
    }
    sConf->clusterNames[sConf->numCls] = n;
    sConf->servers[sConf->numCls] = s;
    sConf->numCls++;
    return true;
}

// Unlike the other readers, this one counts the section as read only when its End line was
// reached: a failed row or EOF makes it false.
bool do_Clusters(FILE *fp, const char *fname, unsigned int *lineNum) {
    static const char fn[] = "do_Clusters";
    keyEntry keys[] = {
        {"CLUSTERNAME", nullptr, -1}, {"SERVERS", nullptr, -1}, {nullptr, nullptr, -1}};
    char *first;
    SectionStart start =
        startVertical_(fp, fname, lineNum, keys, 0, "Cluster", fn, "cluster", &first);
    if (!verticalRowsFollow_(
            start, fp, fname, lineNum, fn, "Cluster", "cluster",
            "%s: %s(%d): keyword line format error for section cluster; ignoring section"))
        return false;
    if (keys[0].position < 0) {
        qm_log(CONF_LOG_ERR,
               "%s: %s(%d): keyword line: key %s is missing in section cluster; ignoring section",
               fn, fname, static_cast<int>(*lineNum), "CLUSTERNAME");
        doSkipSection(fp, lineNum, fname, "Cluster");
        return false;
    }
    int end = readRows_(fp, fname, lineNum, keys, "Cluster", fn,
                        "%s: %s(%d): values do not match keys for section cluster, ignoring line",
                        fn, "cluster", [&] { return addCluster(keys[0].val, keys[1].val); });
    return end == 1;
}

// ---- newindex --------------------------------------------------------------------------------

void setIndex(keyEntry *keys, const char *fname, int num) {
    static const char fn[] = "setIndex";
    // The order must match the keys table of do_Index.
    enum { INTERVAL, INCREASING, DESCRIPTION, NAME };
    const char *name = keys[NAME].val;
    if (strlen(name) >= QM_NAMESIZE) {
        qm_log(CONF_LOG_ERR,
               "%s: %s(%d): Name %s is too long (maximum is %d chars); ignoring index", fn, fname,
               num, name, QM_NAMESIZE - 1);
        return;
    }
    if (hasIllegalChar(name)) {
        qm_log(CONF_LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring index %s", fn,
               fname, num, confIllegalChars_, name);
        return;
    }
    int row = resourceIndex(name);
    // An existing name may be redefined only if it is dynamic; its row is then overwritten in
    // place, and the counts stay as they were.
    if (row >= 0) {
        if (!(info.resTable[row].flags & RESF_DYNAMIC)) {
            qm_log(CONF_LOG_ERR, "%s: %s(%d): Name %s is not a dynamic resource; ignored", fn,
                   fname, num, name);
            return;
        }
        qm_log(CONF_LOG_ERR,
               "%s: %s(%d): Name %s reserved or previously defined; overriding previous index "
               "definition",
               fn, fname, num, name);
    } else if (info.nRes >= QM_MAXRES) {
        qm_log(CONF_LOG_ERR, "%s: %s(%d): Too many resources defined; index %s ignored", fn, fname,
               num, name);
        return;
    }
    resItem &r = row >= 0 ? info.resTable[row] : info.resTable[info.nRes];
    memset(&r, 0, sizeof r);
    // No check is made here: an INTERVAL that atoi cannot read gives 0.
    r.interval = keys[INTERVAL].val ? atoi(keys[INTERVAL].val) : 0;
    // Only "y" or "Y" makes the index increasing; any other value, or none, makes it decreasing.
    r.orderType =
        keys[INCREASING].val && strcasecmp(keys[INCREASING].val, "y") == 0 ? QM_INCR : QM_DECR;
    if (keys[DESCRIPTION].val) strncpyTerm_(r.des, keys[DESCRIPTION].val, sizeof r.des);
    strcpy(r.name, name);
    r.valueType = QM_NUMERIC;
    // Flags are replaced rather than merged, so an overridden row keeps only these two.
    r.flags = RESF_DYNAMIC | RESF_GLOBAL;
    if (row < 0) {
        info.nRes++;
        info.numIndx++;
        info.numUsrIndx++;
    }
}

// Unlike the other sections, newindex also accepts the horizontal form, which defines one index
// per section. exact is 1 in both forms, so all four keys are needed.
void do_Index(FILE *fp, const char *fname, unsigned int *lineNum) {
    static const char fn[] = "do_Index";
    keyEntry keys[] = {{"INTERVAL", nullptr, -1},
                       {"INCREASING", nullptr, -1},
                       {"DESCRIPTION", nullptr, -1},
                       {"NAME", nullptr, -1},
                       {nullptr, nullptr, -1}};
    char *first;
    switch (startVertical_(fp, fname, lineNum, keys, 1, "newindex", fn, "index", &first)) {
        case SectionStart::Eof:
            return;
        case SectionStart::Empty:
            qm_log(CONF_LOG_WARNING, "%s: %s(%d): empty section", fn, fname,
                   static_cast<int>(*lineNum));
            return;
        case SectionStart::Horizontal:
            if (readHvalues(keys, first, fp, fname, lineNum, 1, "newindex") == 0) {
                setIndex(keys, fname, static_cast<int>(*lineNum));
            }
            // readHvalues already frees the values when it fails; this frees them after success,
            // and a second free of nulled values does nothing.
            freeKeyValues(keys);
            return;
        case SectionStart::BadKeys:
            qm_log(CONF_LOG_ERR,
                   "%s: %s(%d): keyword line format error for section newindex; ignoring section",
                   fn, fname, static_cast<int>(*lineNum));
            doSkipSection(fp, lineNum, fname, "newindex");
            return;
        case SectionStart::Rows:
            break;
    }
    readRows_(fp, fname, lineNum, keys, "newindex", fn,
              "%s: %s(%d): values do not match keys for section newindex; ignoring line", fn,
              "newindex", [&] {
                  setIndex(keys, fname, static_cast<int>(*lineNum));
                  return true;
              });
}

// Leaves a reusable empty state: null arrays and a count of 0, so addCluster's realloc starts
// afresh.
void freeClusters() {
    if (!sConf) return;
    for (int i = 0; i < sConf->numCls; i++) {
        free(sConf->clusterNames[i]);
        free(sConf->servers[i]);
    }
    free(sConf->clusterNames);
    free(sConf->servers);
    sConf->clusterNames = nullptr;
    sConf->servers = nullptr;
    sConf->numCls = 0;
}

// The flag is set first, so this runs once per process even when no word matches. Words are
// matched without regard to case, and marks are only ever turned on, so the rows enabled by
// default stay enabled. Naming setnprocs or setncores also sets settableResources.
void loadPredefinedRes() {
    predefinedLoaded = true;
    bool matched = false;
    forEachPredefinedWord_([&](const char *word) {
        for (int i = 0; i < builtInMapCount; i++) {
            if (strcasecmp(builtInMap[i].resName, word) != 0) continue;
            builtInMap[i].enabled = true;
            matched = true;
            if (strcasecmp(word, "setnprocs") == 0 || strcasecmp(word, "setncores") == 0)
                settableResources = true;
        }
    });
    // The debug line appears only when the parameter is set but none of its words matched.
    if (genParams_[TAV_PREDEFINED_RESOURCES].value && !matched && (logclass & CONF_LC_EXEC))
        qm_log(CONF_LOG_DEBUG, "There is no valid predefined resource in TAV_PREDEFINED_RESOURCES");
}

}  // namespace

sharedConf *sConf = nullptr;

// Reads at most 4095 characters and 256 words of the parameter from a private copy, so the
// parameter value is left as it was. Example: "tlu llu" visits "tlu", then "llu".
void forEachPredefinedWord_(const std::function<void(const char *)> &visit) {
    const char *value = genParams_[TAV_PREDEFINED_RESOURCES].value;
    if (!value) return;
    std::string text(value, strnlen(value, 4095));
    char *cursor = text.data();
    for (int words = 0; words < 256; words++) {
        char *word = nextWord_(&cursor);
        if (!word) break;
        visit(word);
    }
}

builtInMapRow builtInMap[] = {
    {"tlu", "[default]", false},   {"llu", "[default]", false}, {"nprocs", nullptr, true},
    {"ncores", nullptr, true},     {"nthreads", nullptr, true}, {"setnprocs", nullptr, false},
    {"setncores", nullptr, false},
};
// Tied to the builtInExtRes count, so builtInMap must list exactly as many rows in the same order.
const int builtInMapCount = kExtResCount;
bool settableResources = false;

// Exact, case-sensitive match; -1 before any table exists, so it also answers for a name not
// defined yet.
int resourceIndex(const char *name) {
    if (!name || !info.resTable) return -1;
    for (int i = 0; i < info.nRes; i++)
        if (strcmp(info.resTable[i].name, name) == 0) return i;
    return -1;
}

// Type words match without regard to case; "!" must match exactly and marks an external resource.
int resourceTypeValue(const char *word) {
    if (!word) return -1;
    if (strcasecmp(word, "Boolean") == 0) return QM_BOOLEAN;
    if (strcasecmp(word, "Numeric") == 0) return QM_NUMERIC;
    if (strcasecmp(word, "String") == 0) return QM_STRING;
    if (strcmp(word, "!") == 0) return QM_EXTERNAL;
    return -1;
}

// Loads the marks on first use. Unlike that loading, the name match here is case-sensitive. True
// only for an enabled, non-settable row.
bool isPredefinedExtRes(const char *name) {
    if (!predefinedLoaded) loadPredefinedRes();
    if (!name) return false;
    for (int i = 0; i < builtInMapCount; i++) {
        if (builtInMap[i].enabled && strcmp(builtInMap[i].resName, name) == 0 &&
            !(builtInExtRes[i].flags & RESF_SETTABLE))
            return true;
    }
    return false;
}

// Appends each enabled row after the file's own rows, so a name already in the table keeps its
// existing row. The marks are read as they stand: those from TAV_PREDEFINED_RESOURCES are in place
// only after isPredefinedExtRes has run once. The flags are computed here, not taken from the
// table. Returns 0 when the table fills, with the remaining rows left out, else 1.
int qm_addBuiltInExtRes() {
    static const char fn[] = "qm_addBuiltInExtRes";
    for (int i = 0; i < kExtResCount; i++) {
        if (!builtInMap[i].enabled) continue;
        const resRow &ext = builtInExtRes[i];
        if (resourceIndex(ext.name) >= 0) {
            qm_log(CONF_LOG_WARNING,
                   "%s: resource %s has defined in external resource, eldm will override "
                   "predefined external resource",
                   fn, ext.name);
            continue;
        }
        if (info.nRes >= QM_MAXRES) {
            qm_log(CONF_LOG_ERR, "%s: resource table has no space to save the resource information",
                   fn);
            return 0;
        }
        int flags = RESF_GLOBAL;
        if (ext.valueType == QM_NUMERIC && ext.interval > 0) {
            flags |= RESF_DYNAMIC;
            info.numIndx++;
            info.numUsrIndx++;
        }
        setRow(info.resTable[info.nRes++], ext, flags);
    }
    return 1;
}

// Every call starts over: the counts are reset, the old table is freed and rebuilt from the
// built-ins, and the clusters of a reused sConf are freed. On a failure the result is null with
// qmerrno set, while sConf keeps its reset state.
sharedConf *qm_readshared(const char *path) {
    static const char fn[] = "qm_readshared";
    qmerrno = QME_NO_ERR;
    if (!path) {
        qm_log(CONF_LOG_ERR, "%s: filename is NULL", fn);
        qmerrno = QME_NO_FILE;
        return nullptr;
    }
    info.nRes = 0;
    free(info.resTable);
    info.resTable = nullptr;
    info.nTypes = 0;
    info.nModels = 0;
    info.numIndx = 0;
    info.numUsrIndx = 0;
    if (sConf) {
        freeClusters();
    } else {
        sConf = static_cast<sharedConf *>(calloc(1, sizeof(sharedConf)));
        if (!sConf) {
            qm_log(CONF_LOG_ERR, "%s: %s() failed, %m.", fn, "malloc");
            qmerrno = QME_NO_MEM;
            return nullptr;
        }
    }
    sConf->info = &info;
    if (!initResTable()) {
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    // The "e" in the mode is the glibc flag that opens the file close-on-exec.
    FILE *fp = fopen(path, "re");
    if (!fp) {
        qm_log(CONF_LOG_ERR, "%s: Can't open configuration file <%s>.", fn, path);
        qmerrno = QME_NO_FILE;
        return nullptr;
    }
    // A kind of section counts as read if any of its occurrences succeeded. The reader call sits
    // left of ||, so it still runs after an earlier success.
    bool modelRead = false, resourceRead = false, typeRead = false, clusterRead = false;
    unsigned int lineNum = 0;
    while (char *rest = nextBeginLine(fp, &lineNum)) {
        char *word = nextWord_(&rest);
        if (!word) {
            qm_log(CONF_LOG_ERR, "%s: %s(%d): Section name expected after Begin; ignoring section",
                   fn, path, static_cast<int>(lineNum));
            // "unknown" is passed as the expected name, so any End line ends the skip, with only a
            // logged mismatch.
            doSkipSection(fp, &lineNum, path, "unknown");
            continue;
        }
        std::string name = word;
        const char *n = name.c_str();
        // A Host section is not skipped here; its lines are passed over by nextBeginLine while it
        // looks for the next Begin.
        if (strcasecmp(n, "host") == 0) {
            qm_log(CONF_LOG_INFO,
                   "%s: %s(%d): section %s no longer needed in this version, ignored", fn, path,
                   static_cast<int>(lineNum), n);
        } else if (strcasecmp(n, "hosttype") == 0) {
            typeRead = do_HostTypes(fp, path, &lineNum) || typeRead;
        } else if (strcasecmp(n, "hostmodel") == 0) {
            modelRead = do_HostModels(fp, path, &lineNum) || modelRead;
        } else if (strcasecmp(n, "resource") == 0) {
            resourceRead = do_Resources(fp, path, &lineNum) || resourceRead;
        } else if (strcasecmp(n, "cluster") == 0) {
            clusterRead = do_Clusters(fp, path, &lineNum) || clusterRead;
        } else if (strcasecmp(n, "newindex") == 0) {
            do_Index(fp, path, &lineNum);
        } else {
            qm_log(CONF_LOG_ERR, "%s: %s(%d): Invalid section name %s; ignoring section", fn, path,
                   static_cast<int>(lineNum), n);
            doSkipSection(fp, &lineNum, path, n);
        }
    }
    fclose(fp);
    // Missing sections are only logged; the configuration is still returned.
    if (!modelRead) qm_log(CONF_LOG_ERR, "%s: HostModel section missing or invalid", path);
    if (!resourceRead) qm_log(CONF_LOG_ERR, "%s: Resource section missing or invalid", path);
    if (!typeRead) qm_log(CONF_LOG_ERR, "%s: HostType section missing or invalid", path);
    if (!clusterRead) qm_log(CONF_LOG_ERR, "%s: Cluster section missing or invalid", path);
    // Added after the file so that rows the file defines keep their place; the table-full result
    // is not checked.
    qm_addBuiltInExtRes();
    return sConf;
}
