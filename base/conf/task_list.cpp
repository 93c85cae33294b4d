/*
 * Keeps two hash tables that map task names to option strings, one for remote tasks and one for
 * local ones. The public functions first call ready(), which fills both tables once from up to
 * three task files: qmt.task in the configuration directory, then qmt.task.<cluster>, then
 * ~/.qmttask. Each later file is applied on top of the earlier ones. readTaskFile parses Begin/End
 * sections of "+"/"-" lines, and writeTaskFile writes tables back in that form. Listings hand out
 * pointers into static storage that the next listing or freeTaskTables_ replaces.
 */
#include "base/conf/task_list.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "base/conf/conf_internal.h"
#include "base/core/misc.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/scanners.h"
#include "base/core/signals.h"
#include "base/ldm/ldm_query.h"
#include "base/ldm/ldm_string.h"

hTab rtask_table;
hTab ltask_table;

namespace {

bool tablesSet = false;  // both tables have buckets
bool loaded = false;     // a task file was loaded into them
// listingTexts owns the strings of the last listing, and listing holds a pointer to each of them
// followed by a null terminator. Callers get listing.data(), so the pointers stay valid only until
// the next listTasks or freeTaskTables_ call.
std::vector<std::string> listingTexts;
std::vector<char *> listing;

// QMT_TRS, when set and non-empty, gives the character that separates a task name from its
// options; otherwise it is '/'.
char separator() {
    const char *trs = getenv("QMT_TRS");
    return trs && *trs ? trs[0] : '/';
}

// Splits a task text into its name and options ("" when none).
void splitTask(const char *text, std::string *name, std::string *options) {
    // The split is at the first separator, so "make/-R mem>5" gives name "make" and options "-R
    // mem>5", and "ls/" gives options "".
    const char *sep = strchr(text, separator());
    if (!sep) {
        *name = text;
        options->clear();
        return;
    }
    name->assign(text, sep);
    *options = sep + 1;
}

bool validText(const char *text) {
    return text && *text && strlen(text) <= QM_TASK_TEXT_MAX;
}

int insertTask(const char *text, hTab *table) {
    std::string name, options;
    splitTask(text, &name, &options);
    char *copy = nullptr;
    // An entry with no options stores a null value rather than an empty copy, and taskTexts then
    // omits the separator.
    if (!options.empty() && !(copy = strdup(options.c_str()))) {
        qmerrno = QME_NO_MEM;
        return -1;
    }
    int isNew = 0;
    hEnt *ent = h_addEnt_(table, name.c_str(), &isNew);
    if (!ent) {
        free(copy);
        qmerrno = QME_NO_MEM;
        return -1;
    }
    // The entry's previous value is freed before the new copy is stored, so when a name repeats,
    // only the latest options are kept.
    free(ent->value);
    ent->value = copy;
    return 0;
}

// Only the name part matters, so any options in the text are ignored. Removing a name that is not
// in the table sets QME_BAD_ARGS.
int removeTask(const char *text, hTab *table) {
    std::string name, options;
    splitTask(text, &name, &options);
    hEnt *ent = h_getEnt_(table, name.c_str());
    if (!ent) {
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    h_delEnt_(table, ent);
    return 0;
}

// The task texts of a table, sorted when asked.
std::vector<std::string> taskTexts(hTab *table, bool sort) {
    std::vector<std::string> out;
    // A table that was never initialised yields an empty list.
    if (!table || !table->buckets) return out;
    hWalk walk;
    const char sep = separator();
    for (hEnt *ent = h_firstEnt_(table, &walk); ent; ent = h_nextEnt_(&walk)) {
        std::string text = ent->key;
        if (ent->value) text += sep + std::string(static_cast<char *>(ent->value));
        out.push_back(text);
    }
    if (sort)
        std::sort(out.begin(), out.end(), [](const std::string &a, const std::string &b) {
            return strcmp(a.c_str(), b.c_str()) < 0;
        });
    return out;
}

bool readable(const std::string &path) {
    return access(path.c_str(), R_OK) == 0;
}

int loadTaskTables() {
    if (tablesSet) {
        h_freeTab_(&rtask_table, nullptr);
        h_freeTab_(&ltask_table, nullptr);
    }
    // The fresh tables are set up before anything can fail, so a failed load still leaves valid
    // empty tables and never freed ones.
    h_initTab(&rtask_table, 0);
    h_initTab(&ltask_table, 0);
    tablesSet = true;
    if (initenv_(nullptr, nullptr) < 0) return -1;
    std::vector<std::string> files;
    const char *confDir = genParams_[QMT_CONFDIR].value;
    if (confDir) {
        files.push_back(std::string(confDir) + "/qmt.task");
        if (const char *cluster = qm_getclustername())
            files.push_back(std::string(confDir) + "/qmt.task." + cluster);
    }
    if (const char *home = getHomeDir_()) files.push_back(std::string(home) + "/.qmttask");
    bool any = false;
    for (const std::string &f : files) {
        // Unreadable files are skipped. The load succeeds if at least one file parses fully, but a
        // file that fails partway may already have changed the tables.
        if (!readable(f)) continue;
        if (readTaskFile(f.c_str(), nullptr, nullptr, &ltask_table, &rtask_table, 0) == 0)
            any = true;
    }
    // On failure loaded stays false, so every later public call tries the whole load again.
    if (!any) {
        qmerrno = QME_BAD_TASKF;
        return -1;
    }
    loaded = true;
    return 0;
}

bool ready() {
    return loaded || loadTaskTables() == 0;
}

int listTasks(hTab *table, char ***list, int sort) {
    if (!ready()) return -1;
    listingTexts = taskTexts(table, sort != 0);
    listing.clear();
    // With no tasks the function returns 0 and leaves *list untouched.
    if (listingTexts.empty()) return 0;
    for (std::string &t : listingTexts) listing.push_back(t.data());
    listing.push_back(nullptr);
    *list = listing.data();
    return static_cast<int>(listingTexts.size());
}

}  // namespace

int readTaskFile(const char *path, hTab *removedLocal, hTab *removedRemote, hTab *local,
                 hTab *remote, int keep) {
    // The "e" mode flag opens the file close-on-exec. Closer closes it on every return path below.
    FILE *fp = path ? fopen(path, "re") : nullptr;
    if (!fp) {
        qmerrno = QME_FILE_SYS;
        return -1;
    }
    struct Closer {
        FILE *fp;
        ~Closer() { fclose(fp); }
    } closer{fp};
    auto fail = [](int code) {
        qmerrno = code;
        return -1;
    };
    const char *section = nullptr;  // "RemoteTasks" or "LocalTasks" inside a section
    int count = 0;
    while (char *line = readNonBlankLine_(fp, &count, 1)) {
        char *cursor = line;
        // Outside a section the line must be exactly "Begin RemoteTasks" or "Begin LocalTasks",
        // case-insensitively; a missing or extra word is QME_BAD_TASKF.
        if (!section) {
            char *word = nextWord_(&cursor);
            std::string begin = word ? word : "";
            word = nextWord_(&cursor);
            std::string which = word ? word : "";
            if (strcasecmp(begin.c_str(), "begin") != 0 || nextWord_(&cursor))
                return fail(QME_BAD_TASKF);
            if (strcasecmp(which.c_str(), "RemoteTasks") == 0)
                section = "RemoteTasks";
            else if (strcasecmp(which.c_str(), "LocalTasks") == 0)
                section = "LocalTasks";
            else
                return fail(QME_BAD_TASKF);
            continue;
        }
        // section holds only one of the two literals set above, so its first letter tells them
        // apart.
        const bool isRemote = section[0] == 'R';
        // Remote task texts may be quoted to hold blanks; an unclosed quote gives nothing.
        auto next = [&](std::string *out) {
            char *v = isRemote ? nextValueList_(&cursor, '"', '"') : nextWord_(&cursor);
            if (v) *out = v;
            return v != nullptr;
        };
        std::string text;
        if (!next(&text)) return fail(QME_BAD_RESREQ);
        // An "end" line must name the open section, so "End LocalTasks" inside RemoteTasks fails
        // with QME_BAD_RESREQ.
        if (strcasecmp(text.c_str(), "end") == 0) {
            std::string name;
            if (!next(&name) || strcasecmp(name.c_str(), section) != 0) return fail(QME_BAD_RESREQ);
            section = nullptr;
            continue;
        }
        // The sign may be a separate word ("- cc") or a prefix ("-cc"); a line with neither adds
        // the task. Words after the task text are not read.
        char sign = '+';
        if (text == "+" || text == "-") {
            sign = text[0];
            if (!next(&text)) return fail(QME_BAD_RESREQ);
        } else if (text[0] == '+' || text[0] == '-') {
            sign = text[0];
            text.erase(0, 1);
        }
        if (!validText(text.c_str())) return fail(QME_BAD_RESREQ);
        hTab *table = isRemote ? remote : local;
        if (sign == '+') {
            if (insertTask(text.c_str(), table) < 0) return -1;
        } else if (removeTask(text.c_str(), table) < 0) {
            hTab *removed = isRemote ? removedRemote : removedLocal;
            if (keep && removed && insertTask(text.c_str(), removed) < 0) return -1;
        }
    }
    // End of file inside an open section is a file-format error.
    if (section) return fail(QME_BAD_TASKF);
    return 0;
}

int writeTaskFile(const char *path, hTab *removedLocal, hTab *removedRemote, hTab *local,
                  hTab *remote) {
    FILE *fp = path ? fopen(path, "we") : nullptr;
    if (!fp) {
        qmerrno = QME_FILE_SYS;
        return -1;
    }
    // Once a write fails, ok stays false and later writes are skipped, but fclose always runs and
    // its failure also counts.
    bool ok = fputs("Begin LocalTasks\n", fp) >= 0;
    for (const std::string &t : taskTexts(local, true))
        ok = ok && fprintf(fp, "+ %s\n", t.c_str()) >= 0;
    for (const std::string &t : taskTexts(removedLocal, true))
        ok = ok && fprintf(fp, "- %s\n", t.c_str()) >= 0;
    ok = ok && fputs("End LocalTasks\n\nBegin RemoteTasks\n", fp) >= 0;
    // Added remote texts are quoted, because readTaskFile reads remote texts with nextValueList_
    // so that options containing blanks read back as one value.
    for (const std::string &t : taskTexts(remote, true))
        ok = ok && fprintf(fp, "+ \"%s\"\n", t.c_str()) >= 0;
    for (const std::string &t : taskTexts(removedRemote, true))
        ok = ok && fprintf(fp, "- %s\n", t.c_str()) >= 0;
    ok = ok && fputs("End RemoteTasks\n\n", fp) >= 0;
    ok = fclose(fp) == 0 && ok;
    if (!ok) {
        qmerrno = QME_FILE_SYS;
        return -1;
    }
    return 0;
}

char *remoteTaskOptions(const char *task) {
    // The result lives in this static buffer, which each call overwrites. A known task without
    // options gives "", and an unknown task or a failed load gives null.
    static char options[QM_TASK_TEXT_MAX + 1];
    if (!task || !ready()) return nullptr;
    hEnt *ent = h_getEnt_(&rtask_table, task);
    if (!ent) return nullptr;
    strncpyTerm_(options, ent->value ? static_cast<char *>(ent->value) : "", sizeof options);
    return options;
}

int lookupTask(const char *task, char *options, int mode) {
    if (options) options[0] = '\0';
    // qmerrno is cleared first, so a 0 caused by a failed load can be told apart from "not remote"
    // by a non-zero qmerrno.
    qmerrno = QME_NO_ERR;
    if (!task || !ready()) return 0;
    const char *key = task;
    // Without QMT_TRS the directory part is dropped, so "/usr/bin/make" is looked up as "make".
    if (!getenv("QMT_TRS")) {
        const char *slash = strrchr(task, '/');
        if (slash) key = slash + 1;
    }
    hEnt *remote = h_getEnt_(&rtask_table, key);
    auto copyOptions = [&] {
        if (options && remote && remote->value)
            strncpyTerm_(options, static_cast<char *>(remote->value), QM_TASK_TEXT_MAX + 1);
    };
    // Mode 2 treats every task not listed as local as remote, copying options when a remote entry
    // exists. Mode 1 needs a remote entry, and any other mode returns 0.
    if (mode == 2) {
        if (h_getEnt_(&ltask_table, key)) return 0;
        copyOptions();
        return 1;
    }
    if (mode == 1 && remote) {
        copyOptions();
        return 1;
    }
    return 0;
}

int addRemoteTask(const char *taskText) {
    if (!ready()) return -1;
    if (!validText(taskText)) {
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    std::string name, options;
    splitTask(taskText, &name, &options);
    // Remote options must pass ldmStringRequest_ before the task is stored; local options are
    // stored without this check.
    if (!options.empty() && ldmStringRequest_(options.c_str()) < 0) return -1;
    return insertTask(taskText, &rtask_table);
}

int addLocalTask(const char *taskText) {
    if (!ready()) return -1;
    if (!validText(taskText)) {
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    return insertTask(taskText, &ltask_table);
}

int deleteRemoteTask(const char *taskText) {
    if (!ready()) return -1;
    // Deletion checks only for null and not the length, since just the name is looked up.
    if (!taskText) {
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    return removeTask(taskText, &rtask_table);
}

int deleteLocalTask(const char *taskText) {
    if (!ready()) return -1;
    if (!taskText) {
        qmerrno = QME_BAD_ARGS;
        return -1;
    }
    return removeTask(taskText, &ltask_table);
}

int listRemoteTasks(char ***list, int sort) {
    return listTasks(&rtask_table, list, sort);
}
int listLocalTasks(char ***list, int sort) {
    return listTasks(&ltask_table, list, sort);
}

int freeTaskTables_() {
    h_freeTab_(&rtask_table, nullptr);
    h_freeTab_(&ltask_table, nullptr);
    // Clearing tablesSet keeps the next load from freeing the tables a second time. Clearing the
    // listing makes pointers returned by earlier list calls invalid.
    tablesSet = false;
    loaded = false;  // the next call loads the tables again instead of using freed ones
    listing.clear();
    listingTexts.clear();
    return 0;
}
