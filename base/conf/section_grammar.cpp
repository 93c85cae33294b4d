/*
 * Reads the Begin/End sections of a configuration file, keeping the caller's line counter in step
 * through confNextLine_. nextBeginLine or getBeginLineWarning finds a section. startVertical_ then
 * sorts its first line into an End line, a horizontal key = value line or a keyword line, which
 * matchKeyLine numbers into the keyEntry table. readRows_ splits each later line with
 * splitColumnValues, hands the filled table to a per-row callback and frees the values again. The
 * positions in that table are the shared state: they decide which key receives each column.
 * Refused sections are read through their End line by doSkipSection, so the next Begin search
 * starts after them.
 */
#include "base/conf/section_grammar.h"

#include <pwd.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "base/auth/identity.h"
#include "base/conf/conf_internal.h"
#include "base/core/misc.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/core/scanners.h"

// Characters a type, model, resource or index name must not contain; names are tested with strpbrk
// against this text, and messages quote it.
const char confIllegalChars_[] = ".!-=+*/[]@:&|{}'`\"";

// Converts between the unsigned counter the section readers keep and the int counter
// readNonBlankLine_ takes, and writes the advanced count back, so any message after the call
// quotes the line just read.
char *confNextLine_(FILE *fp, unsigned int *lineNum) {
    int count = static_cast<int>(*lineNum);
    char *line = readNonBlankLine_(fp, &count, 1);
    *lineNum = static_cast<unsigned int>(count);
    return line;
}

// Records in the environment that a configuration fault was tolerated; each lenient path in this
// file (a wrong End name, a dropped horizontal line) calls it after logging.
void confSetWarning_() {
    setEnvVar_("QMT_CONF_WARNING", "y");
}

namespace {

// rest is set even when the word does not match, so a caller can go on from the second word; a
// line with no word gives false.
bool firstWordIs(char *line, const char *word, char **rest) {
    char *cursor = line;
    char *first = nextWord_(&cursor);
    if (rest) *rest = cursor;
    return first && strcasecmp(first, word) == 0;
}

// Linear scan up to the null key; the first case-insensitive match wins, and null means the word
// is not a key of this table.
keyEntry *findKey(keyEntry *keys, const char *name) {
    for (keyEntry *k = keys; k->key; k++)
        if (strcasecmp(k->key, name) == 0) return k;
    return nullptr;
}

}  // namespace

// Each val is set back to null after it is freed, so the same table can be filled and freed again
// row after row, and freeing twice does nothing.
void freeKeyValues(keyEntry *keys) {
    for (keyEntry *k = keys; k->key; k++) {
        free(k->val);
        k->val = nullptr;
    }
}

// Lines before the Begin are passed over without a message, comments included; the result points
// past the Begin word, where the caller reads the section name.
char *nextBeginLine(FILE *fp, unsigned int *lineNum) {
    while (char *line = confNextLine_(fp, lineNum)) {
        char *rest;
        if (firstWordIs(line, "begin", &rest)) return rest;
    }
    return nullptr;
}

char *getBeginLineWarning(FILE *fp, unsigned int *lineNum, const char *fname) {
    while (char *line = confNextLine_(fp, lineNum)) {
        char *cursor = line;
        char *first = nextWord_(&cursor);
        if (first && strcasecmp(first, "begin") == 0) return cursor;
        if (first && first[0] != '#')
            qm_log(CONF_LOG_WARNING, "%s: line %d at file %s: section begin expected, ignore line.",
                   "getBeginLineWarning", static_cast<int>(*lineNum), fname);
    }
    return nullptr;
}

// Positions are reset first, so positions left by an earlier keyword line cannot leak into this
// one. Example: with MODELNAME, CPUFACTOR and ARCHITECTURE and the line "MODELNAME CPUFACTOR", the
// positions become 0, 1 and -1; with exact set, that same line fails.
bool matchKeyLine(keyEntry *keys, char *line, int exact) {
    for (keyEntry *k = keys; k->key; k++) k->position = -1;
    char *cursor = line;
    int column = 0;
    while (char *word = nextWord_(&cursor)) {
        keyEntry *k = findKey(keys, word);
        // A position already set means the keyword was named twice.
        if (!k || k->position != -1) return false;
        k->position = column++;
    }
    if (exact) {
        for (keyEntry *k = keys; k->key; k++)
            if (k->position == -1) return false;
    }
    return true;
}

// Column i goes to the key whose position is i. With positions 0 and 1, "a b c" fails because the
// third value has no owner, and "a" fails because only one of two columns came. Values are taken
// with nextValueList_, passing '(' and ')' to it.
int splitColumnValues(keyEntry *keys, char *line) {
    freeKeyValues(keys);
    int wanted = 0;
    for (keyEntry *k = keys; k->key; k++) wanted += k->position >= 0;
    char *cursor = line;
    int column = 0;
    while (char *value = nextValueList_(&cursor, '(', ')')) {
        keyEntry *owner = nullptr;
        for (keyEntry *k = keys; k->key; k++)
            if (k->position == column) owner = k;
        if (!owner) {
            freeKeyValues(keys);
            return -1;
        }
        // "-" lets a row state an empty column without shifting the later ones.
        owner->val = strdup(strcmp(value, "-") == 0 ? "" : value);
        if (!owner->val) {
            qmerrno = QME_NO_MEM;
            freeKeyValues(keys);
            return -1;
        }
        column++;
    }
    if (column != wanted) {
        freeKeyValues(keys);
        return -1;
    }
    return 0;
}

// A wrong or missing name after End still ends the section; only a warning is raised. Anything
// after the name is not looked at.
bool checkSectionEnd(char *line, const char *fname, unsigned int *lineNum, const char *section) {
    char *cursor;
    if (!firstWordIs(line, "end", &cursor)) return false;
    const int num = static_cast<int>(*lineNum);
    char *name = nextWord_(&cursor);
    if (!name) {
        qm_log(CONF_LOG_ERR,
               "%s(%d): section %s ended without section name. Section should end with 'End %s'. "
               "Missing section name ignored, creating %s",
               fname, num, section, section, section);
        confSetWarning_();
    } else if (strcasecmp(name, section) != 0) {
        qm_log(CONF_LOG_ERR,
               "%s(%d): section %s ended with wrong section name, %s. Section should end with "
               "'End %s'. Incorrect section name ignored, creating %s.",
               fname, num, section, name, section, section);
        confSetWarning_();
    }
    return true;
}

// Handles the line it is given, then reads the next, until the End line. The key is the first word
// cut at '=', and the value is what follows the first '=' with leading blanks dropped and one
// outer pair of parentheses removed. Example: "DESCRIPTION = (my index)" stores "my index" under
// DESCRIPTION.
int readHvalues(keyEntry *keys, char *line, FILE *fp, const char *fname, unsigned int *lineNum,
                int exact, const char *section) {
    static const char fn[] = "readHvalues";
    for (;;) {
        const int num = static_cast<int>(*lineNum);
        char *cursor = line;
        char *word = nextWord_(&cursor);
        std::string key = word ? word : "";
        key = key.substr(0, key.find('='));
        char *eq = strchr(line, '=');
        if (!eq) {
            qm_log(CONF_LOG_ERR,
                   "%s: %s(%d): missing '=' after keyword %s, section %s ignoring the line", fn,
                   fname, num, key.c_str(), section);
            confSetWarning_();
        } else {
            char *value = eq + 1;
            while (*value == ' ') value++;
            if (*value == '\0') {
                qm_log(CONF_LOG_ERR,
                       "%s: %s(%d): null value after keyword %s, section %s ignoring the line", fn,
                       fname, num, key.c_str(), section);
                confSetWarning_();
            } else {
                std::string text = value;
                // Only an opening '(' triggers the strip; text after the last ')' is dropped with
                // it.
                if (text[0] == '(') {
                    text.erase(0, 1);
                    size_t close = text.rfind(')');
                    if (close != std::string::npos) text.erase(close);
                }
                keyEntry *k = findKey(keys, key.c_str());
                if (!k) {
                    qm_log(CONF_LOG_ERR,
                           "%s: %s(%d): bad keyword %s in section %s, ignoring the line", fn, fname,
                           num, key.c_str(), section);
                    confSetWarning_();
                } else {
                    // A key repeated on a later line replaces its earlier value.
                    char *copy = strdup(text == "-" ? "" : text.c_str());
                    if (!copy) {
                        qmerrno = QME_NO_MEM;
                        freeKeyValues(keys);
                        return -1;
                    }
                    free(k->val);
                    k->val = copy;
                }
            }
        }
        line = confNextLine_(fp, lineNum);
        if (!line) {
            qm_log(CONF_LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fn, fname,
                   static_cast<int>(*lineNum), section);
            // As on every failure, the section's values are given up with it.
            freeKeyValues(keys);
            return -1;
        }
        // The End line is consumed here, so the caller next sees what follows the section.
        if (checkSectionEnd(line, fname, lineNum, section)) break;
    }
    if (!exact) return 0;
    bool missing = false;
    // Every missing key is logged before the section is refused, not just the first.
    for (keyEntry *k = keys; k->key; k++) {
        if (k->val) continue;
        qm_log(CONF_LOG_ERR,
               "%s: %s(%d): required keyword %s is missing in section %s, ignoring the section", fn,
               fname, static_cast<int>(*lineNum), k->key, section);
        missing = true;
    }
    if (missing) {
        freeKeyValues(keys);
        return -1;
    }
    return 0;
}

// Takes its lines through a callback so any line source can share it. The first line whose first
// word is End stops the skip, whatever name follows. A wrong name is logged but, unlike
// checkSectionEnd, sets no warning.
void skipSectionFrom_(const std::function<char *()> &nextLine, unsigned int *lineNum,
                      const char *fname, const char *section, const char *fn) {
    while (char *line = nextLine()) {
        char *cursor;
        if (!firstWordIs(line, "end", &cursor)) continue;
        const int num = static_cast<int>(*lineNum);
        char *name = nextWord_(&cursor);
        if (!name)
            qm_log(CONF_LOG_ERR, "%s(%d): Section ended without section name, ignored", fname, num);
        else if (strcasecmp(name, section) != 0)
            qm_log(CONF_LOG_ERR, "%s(%d): Section %s ended with wrong section name: %s, ignored",
                   fname, num, section, name);
        return;
    }
    qm_log(CONF_LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fn, fname,
           static_cast<int>(*lineNum), section);
}

void doSkipSection(FILE *fp, unsigned int *lineNum, const char *fname, const char *section) {
    skipSectionFrom_([&] { return confNextLine_(fp, lineNum); }, lineNum, fname, section,
                     "doSkipSection");
}

// Resets the list to zero users with null arrays; a caller that keeps adding afterwards must
// restart its capacity at 0 so putInLists allocates again.
void freeAdminList(adminList *list) {
    for (int i = 0; i < list->nAdmins; i++) free(list->adminNames[i]);
    free(list->adminNames);
    free(list->adminIds);
    free(list->adminGIds);
    *list = adminList{};
}

// A user unknown on this host is still added, with -1 as uid and gid. Duplicates are found by
// exact, case-sensitive name. Capacity grows 0 to 1, then 2, 4, 8.
int putInLists(const char *name, adminList *list, int *capacity, const char *note) {
    static const char fn[] = "putInLists";
    struct passwd *pw = getpwqmtuser_(name);
    int uid = -1;
    int gid = -1;
    if (pw) {
        uid = static_cast<int>(pw->pw_uid);
        gid = static_cast<int>(pw->pw_gid);
    } else if (logclass & CONF_LC_TRACE) {
        qm_log(CONF_LOG_DEBUG, "%s: <%s> is not a valid user on this host", fn, name);
    }
    for (int i = 0; i < list->nAdmins; i++) {
        if (strcmp(list->adminNames[i], name) == 0) {
            qm_log(CONF_LOG_WARNING, "%s: Duplicate user name <%s> %s; ignored", fn, name, note);
            return 0;
        }
    }
    if (list->nAdmins >= *capacity) {
        // Room is made before the copy goes in, so a caller's capacity of 0 is safe too.
        int grown = *capacity > 0 ? *capacity * 2 : 1;
        // Each realloc result is kept as soon as it succeeds, so freeAdminList below frees the
        // moved block and not the old one.
        auto *ids = static_cast<int *>(realloc(list->adminIds, sizeof(int) * grown));
        if (ids) list->adminIds = ids;
        auto *gids = static_cast<int *>(realloc(list->adminGIds, sizeof(int) * grown));
        if (gids) list->adminGIds = gids;
        auto *names = static_cast<char **>(realloc(list->adminNames, sizeof(char *) * grown));
        if (names) list->adminNames = names;
        if (!ids || !gids || !names) {
            qm_log(CONF_LOG_ERR, "%s: %s() failed, %m.", fn, "realloc");
            freeAdminList(list);
            qmerrno = QME_NO_MEM;
            return -1;
        }
        *capacity = grown;
    }
    char *copy = strdup(name);
    if (!copy) {
        qm_log(CONF_LOG_ERR, "%s: %s() failed, %m.", fn, "malloc");
        freeAdminList(list);
        qmerrno = QME_NO_MEM;
        return -1;
    }
    list->adminIds[list->nAdmins] = uid;
    list->adminGIds[list->nAdmins] = gid;
    list->adminNames[list->nAdmins] = copy;
    list->nAdmins++;
    return 0;
}

// *firstLine is set even on EOF. Classification order matters: the End line is tested first, then
// any '=' anywhere makes the section horizontal, so a keyword line can never hold '='. Only then
// are the keys matched.
SectionStart startVertical_(FILE *fp, const char *fname, unsigned int *lineNum, keyEntry *keys,
                            int exact, const char *section, const char *eofFn,
                            const char *eofSection, char **firstLine) {
    char *line = confNextLine_(fp, lineNum);
    *firstLine = line;
    if (!line) {
        qm_log(CONF_LOG_ERR, "%s: %s(%d): Premature EOF in section %s", eofFn, fname,
               static_cast<int>(*lineNum), eofSection);
        return SectionStart::Eof;
    }
    if (checkSectionEnd(line, fname, lineNum, section)) return SectionStart::Empty;
    if (strchr(line, '=')) return SectionStart::Horizontal;
    return matchKeyLine(keys, line, exact) ? SectionStart::Rows : SectionStart::BadKeys;
}

// Returns 1 at the End line, -1 as soon as the callback returns false (the rest of the section
// then stays unread), and 0 at EOF. A row whose values do not fit the keys is logged with
// badRowFormat, which must take fn, file name and line, and is skipped; the callback never sees
// it.
int readRows_(FILE *fp, const char *fname, unsigned int *lineNum, keyEntry *keys,
              const char *section, const char *fn, const char *badRowFormat, const char *eofFn,
              const char *eofSection, const std::function<bool()> &row) {
    while (char *line = confNextLine_(fp, lineNum)) {
        if (checkSectionEnd(line, fname, lineNum, section)) return 1;
        if (splitColumnValues(keys, line) < 0) {
            qm_log(CONF_LOG_ERR, badRowFormat, fn, fname, static_cast<int>(*lineNum));
            continue;
        }
        bool goOn = row();
        freeKeyValues(keys);
        if (!goOn) return -1;
    }
    qm_log(CONF_LOG_ERR, "%s: %s(%d): Premature EOF in section %s", eofFn, fname,
           static_cast<int>(*lineNum), eofSection);
    return 0;
}

void logHorizontal_(const char *fn, const char *fname, unsigned int lineNum, const char *section) {
    qm_log(CONF_LOG_ERR,
           "%s: File %s at line %d: Horizontal %s section not implemented yet; use vertical "
           "format; section ignored",
           fn, fname, static_cast<int>(lineNum), section);
}

// Horizontal and bad-keyword sections are logged and read through their End. Eof and Empty are not
// skipped, because the file has ended or the End line was already read. Only Rows lets the caller
// go on to the rows.
bool verticalRowsFollow_(SectionStart start, FILE *fp, const char *fname, unsigned int *lineNum,
                         const char *fn, const char *section, const char *horizontalName,
                         const char *badKeysFormat) {
    if (start == SectionStart::Horizontal) logHorizontal_(fn, fname, *lineNum, horizontalName);
    if (start == SectionStart::BadKeys)
        qm_log(CONF_LOG_ERR, badKeysFormat, fn, fname, static_cast<int>(*lineNum));
    if (start == SectionStart::Horizontal || start == SectionStart::BadKeys)
        doSkipSection(fp, lineNum, fname, section);
    return start == SectionStart::Rows;
}
