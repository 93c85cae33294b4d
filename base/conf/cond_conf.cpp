/*
 * Reads a configuration file whose lines are selected by #if, #elif, #else and #endif into a tree
 * of blocks, then walks that tree to hand out the lines of the chosen branches. qm_getconf gives
 * each line either to the Reader's pending text or to directive. directive flushes that text into
 * a block through linkBlock, then moves the open and branch stacks and the current block. Every
 * #if and #elif condition, with #define names expanded, is registered in the result with value 0
 * and looked up only when the walk reaches its block. nextRawCondLine walks the tree, using the
 * visits stack to climb back out of branches, and nextCondLine shapes its raw lines into lines the
 * confFile owns until the next call.
 */
#include "base/conf/cond_conf.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "base/conf/conf_internal.h"
#include "base/core/mbstring.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "base/core/scanners.h"

namespace {

// The function name that prefixes most of the messages logged below.
const char kFn[] = "qm_getconf";

// An empty stack (top -1) with room for 5 entries; null when either allocation fails, with nothing
// left allocated.
blockStack *newStack() {
    auto *s = static_cast<blockStack *>(calloc(1, sizeof(blockStack)));
    if (!s) return nullptr;
    s->entries = static_cast<confBlock **>(calloc(5, sizeof(confBlock *)));
    if (!s->entries) {
        free(s);
        return nullptr;
    }
    s->top = -1;
    s->capacity = 5;
    return s;
}

void freeStack(blockStack *s) {
    if (!s) return;
    free(s->entries);
    free(s);
}

// Doubles the room when the next slot would be past the end, e.g. capacity 5 with top 4 becomes
// 10; on a failed realloc the stack is left as it was and false is returned.
bool push(blockStack *s, confBlock *b) {
    if (s->top + 1 >= s->capacity) {
        auto *grown =
            static_cast<confBlock **>(realloc(s->entries, sizeof(confBlock *) * s->capacity * 2));
        if (!grown) return false;
        s->entries = grown;
        s->capacity *= 2;
    }
    s->entries[++s->top] = b;
    return true;
}

// Both pop and peek give null on an empty stack, which directive uses to detect a missing #if and
// advance uses to detect the end of the walk.
confBlock *pop(blockStack *s) {
    return s->top < 0 ? nullptr : s->entries[s->top--];
}
confBlock *peek(blockStack *s) {
    return s->top < 0 ? nullptr : s->entries[s->top];
}

// Frees a whole tree with an explicit list instead of recursion, so a long next chain does not
// deepen the call stack; each block's children are queued before the block itself is freed.
void freeBlocks(confBlock *root) {
    std::vector<confBlock *> todo;
    if (root) todo.push_back(root);
    while (!todo.empty()) {
        confBlock *b = todo.back();
        todo.pop_back();
        for (confBlock *child : {b->thenChild, b->elseChild, b->next})
            if (child) todo.push_back(child);
        for (int i = 0; i < b->numLines; i++) free(b->lines[i]);
        free(b->lines);
        free(b->condition);
        free(b);
    }
}

// Links fresh after current; false when there was no free link (the caller then frees it).
bool linkBlock(confBlock **root, confBlock *current, confBlock *fresh) {
    // With no current the slot is the root. For a condition block not yet closed, the slot is its
    // thenChild when state is not 1 and that is empty, otherwise its elseChild when empty,
    // otherwise its next; a text block or a closed condition (state 2) takes next. For "#if A / x
    // / #else / y / #endif / z", x becomes A's thenChild, y its elseChild once #else set state 1,
    // and z A's next after #endif set state 2.
    confBlock **slot = current ? &current->next : root;
    if (current && current->condition && current->state != 2) {
        if (current->state != 1 && !current->thenChild)
            slot = &current->thenChild;
        else if (!current->elseChild)
            slot = &current->elseChild;
    }
    // An occupied slot is refused rather than overwritten, so no block already in the tree is
    // lost.
    if (*slot) return false;
    *slot = fresh;
    return true;
}

// The directive a line starts with ("define", "if", ...), or "" for a text line.
std::string directiveOf(const char *line, const char **rest) {
    // Only spaces are skipped before '#', and the word runs to the next space. The word is
    // compared in lower case, so "  #IF  linux" gives "if" with *rest at "  linux"; a '#' followed
    // by any other word stays a text line and *rest is untouched.
    const char *p = line;
    while (*p == ' ') p++;
    if (*p != '#') return "";
    const char *word = p + 1;
    const char *end = word;
    while (*end && *end != ' ') end++;
    std::string name(word, end);
    for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const char *d : {"define", "if", "elif", "else", "endif"}) {
        if (name == d) {
            *rest = end;
            return name;
        }
    }
    return "";
}

// The rest of a directive line: leading blanks skipped, cut at "#", trailing blanks removed.
std::string conditionText(const char *rest) {
    while (*rest == ' ') rest++;
    // For " linux  # note " this gives "linux".
    std::string text = rest;
    size_t hash = text.find('#');
    if (hash != std::string::npos) text.erase(hash);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// A #define: name stands for condition, which was already expanded when the #define was read.
struct Macro {
    std::string name;
    std::string condition;
};

// One lookup, no recursion: the first macro with that exact name wins, so repeating a #define for
// a name changes nothing later. Chains still resolve because each #define stores an expanded
// condition: after "#define A linux" and "#define B A", B expands to linux.
std::string expand(const std::vector<Macro> &macros, const std::string &cond) {
    for (const Macro &m : macros)
        if (m.name == cond) return m.condition;
    return cond;
}

// Parser state of one read; everything it made is freed unless handed to the result.
struct Reader {
    // The result being built; it receives every condition name and is handed to the caller by
    // nulling this member, so the destructor skips it.
    condConf *conf = nullptr;
    // The tree's first block; nulled once the tree moves into the confFile.
    confBlock *root = nullptr;
    // The block that the next text block or #if block is linked to through linkBlock.
    confBlock *current = nullptr;
    // The #if blocks whose #endif has not come yet, innermost on top.
    blockStack *open = nullptr;
    // For each open #if, the block of its latest branch (the #if itself or its last #elif), whose
    // state records whether #else was seen.
    blockStack *branch = nullptr;
    std::vector<Macro> macros;
    std::vector<std::string> text;  // the text block being gathered
    // Line number of the first line in text, set when a run of text lines starts.
    unsigned int textStart = 0;

    // Frees whatever was not handed to the result, so every early return of qm_getconf cleans up.
    ~Reader() {
        freeStack(open);
        freeStack(branch);
        freeBlocks(root);
        if (conf) freeConfResult(conf);
    }

    confBlock *newBlock() {
        auto *b = static_cast<confBlock *>(calloc(1, sizeof(confBlock)));
        if (!b) {
            qm_log(CONF_LOG_ERR, "%s: %s(%d) failed.", kFn, "malloc",
                   static_cast<int>(sizeof(confBlock)));
            qmerrno = QME_NO_MEM;
        }
        return b;
    }

    bool flushText() {
        // Turns the gathered lines into one text block linked after current; with no gathered
        // lines nothing is made. When linkBlock finds the slot taken, the block and its lines are
        // dropped and reading goes on.
        if (text.empty()) return true;
        confBlock *b = newBlock();
        if (!b) return false;
        b->lineNum = textStart;
        if (!linkBlock(&root, current, b)) {
            free(b);
            text.clear();
            return true;
        }
        current = b;
        // The block is already in the tree, so on a failure below freeBlocks from root frees it
        // along with the numLines lines copied so far.
        b->lines = static_cast<char **>(calloc(text.size(), sizeof(char *)));
        if (!b->lines) {
            qm_log(CONF_LOG_ERR, "%s: %s(%d) failed.", kFn, "malloc",
                   static_cast<int>(text.size() * sizeof(char *)));
            qmerrno = QME_NO_MEM;
            return false;
        }
        for (const std::string &line : text) {
            b->lines[b->numLines] = strdup(line.c_str());
            if (!b->lines[b->numLines]) {
                qmerrno = QME_NO_MEM;
                return false;
            }
            b->numLines++;
        }
        text.clear();
        return true;
    }

    // A block for an #if or #elif condition; false, with the block freed, when either allocation
    // fails.
    bool conditionBlock(const std::string &cond, confBlock **out) {
        confBlock *b = newBlock();
        if (!b) return false;
        b->condition = strdup(cond.c_str());
        *out = b;
        if (!b->condition) {
            free(b);
            qmerrno = QME_NO_MEM;
            return false;
        }
        return true;
    }
};

// Logs the failed call and sets QME_NO_MEM; returns false so directive can return its result
// directly.
bool noMemory(const char *call) {
    qm_log(CONF_LOG_ERR, "%s: %s() failed.", kFn, call);
    qmerrno = QME_NO_MEM;
    return false;
}

// Handles one directive; false ends the read.
bool directive(Reader &r, const std::string &name, const char *rest, const char *path, int line) {
    // Gathered text is flushed first so it lands in the branch that was current before this
    // directive changes it.
    if (!r.flushText()) return false;
    if (name == "define") {
        std::string body = rest;
        char *cursor = body.data();
        // The first word is the macro name and the rest, cut at '#', its condition; both are
        // required.
        char *macro = nextWord_(&cursor);
        if (!macro) {
            qm_log(CONF_LOG_ERR, "%s: %s(%d): %s.", kFn, path, line,
                   "Both macro and condition name expected after #define");
            return false;
        }
        std::string m = macro;
        std::string cond = conditionText(cursor);
        if (cond.empty()) {
            qm_log(CONF_LOG_ERR, "qm_getconf: %s(%d): %s", path, line,
                   "Both macro and condition name expected after #define.");
            return false;
        }
        r.macros.push_back({m, expand(r.macros, cond)});
        return true;
    }
    if (name == "if" || name == "elif") {
        if (name == "elif" && !peek(r.open)) {
            qm_log(CONF_LOG_ERR, "qm_getconf: %s(%d): If-less elif.", path, line);
            return false;
        }
        std::string cond = conditionText(rest);
        if (cond.empty()) {
            qm_log(CONF_LOG_ERR, "qm_getconf: %s(%d): %s.", path, line,
                   name == "if" ? "Condition name expected after #if."
                                : "Condition name expected after #elif.");
            return false;
        }
        cond = expand(r.macros, cond);
        // Every condition is registered with value 0 while reading, so the caller can find it in
        // the result and set it before walking.
        if (!addCondition(r.conf, cond.c_str())) return noMemory("addCondition");
        if (name == "elif" && peek(r.branch)->state == 1) {
            // A branch after the #else would replace it and lose its lines.
            qm_log(CONF_LOG_ERR, "qm_getconf: %s(%d): elif after else.", path, line);
            return false;
        }
        confBlock *b;
        if (!r.conditionBlock(cond, &b)) return noMemory("malloc");
        // An #if links into the current place and opens a level. An #elif becomes the else part of
        // the branch before it, which is marked as being in its else part.
        if (name == "if") {
            if (!linkBlock(&r.root, r.current, b)) {
                free(b->condition);
                free(b);
                return noMemory("linkBlock");
            }
            if (!push(r.open, b)) return noMemory("realloc");
        } else {
            // prev is the #if or the previous #elif, so "if A / elif B / elif C" chains A's
            // elseChild to B and B's elseChild to C; the branch stack keeps one entry per open
            // #if.
            confBlock *prev = pop(r.branch);
            prev->state = 1;
            prev->elseChild = b;
        }
        r.current = b;
        if (!push(r.branch, b)) return noMemory("realloc");
        return true;
    }
    if (name == "else") {
        if (!peek(r.open)) {
            qm_log(CONF_LOG_ERR, "qm_getconf: %s(%d): If-less else.", path, line);
            return false;
        }
        confBlock *b = peek(r.branch);
        if (b->state == 1) {
            qm_log(CONF_LOG_ERR, "qm_getconf: %s(%d): else after else.", path, line);
            return false;
        }
        // Text that follows now links into this branch's elseChild.
        b->state = 1;
        r.current = b;
        return true;
    }
    // endif
    if (!peek(r.open)) {
        qm_log(CONF_LOG_ERR, "qm_getconf: %s(%d): If-less endif.", path, line);
        return false;
    }
    // The #if is closed (state 2) and becomes current, so text that follows links to its next; its
    // latest branch is dropped from the branch stack.
    confBlock *b = pop(r.open);
    b->state = 2;
    r.current = b;
    pop(r.branch);
    return true;
}

// After block b is used up: its next block, or the next block of the enclosing conditions.
void advance(confFile *cf, confBlock *b) {
    // Climbs out through the condition blocks pushed on visits. The first block on the way that
    // has a next is where the walk resumes, and an empty visits stack ends the walk with current
    // null; each condition passed is marked closed.
    for (;;) {
        if (b->next) {
            cf->current = b->next;
            cf->lineIndex = 0;
            return;
        }
        confBlock *outer = pop(cf->visits);
        if (!outer) {
            cf->current = nullptr;
            return;
        }
        outer->state = 2;
        b = outer;
    }
}

char *nextRawCondLine(confFile *cf, unsigned int *lineNum) {
    // Text blocks hand out their lines one by one with the number of the file line they came from
    // (block lineNum plus index). A condition block is evaluated when it is reached: its then or
    // else child is entered and the block is pushed on visits so advance can come back to its
    // next. When the chosen side has no child, the block is skipped.
    while (confBlock *b = cf->current) {
        if (!b->condition) {
            if (cf->lineIndex < b->numLines) {
                if (lineNum) *lineNum = b->lineNum + static_cast<unsigned int>(cf->lineIndex);
                return b->lines[cf->lineIndex++];
            }
            advance(cf, b);
            continue;
        }
        confBlock *child = conditionValue(cf->conds, b->condition) ? b->thenChild : b->elseChild;
        if (!child) {
            advance(cf, b);
            continue;
        }
        b->state = 3;
        // A failed push ends the walk early with null.
        if (!push(cf->visits, b)) return nullptr;
        cf->current = child;
        cf->lineIndex = 0;
    }
    return nullptr;
}

}  // namespace

bool addCondition(condConf *conf, const char *name) {
    // A name already present is left unchanged, value included.
    for (int i = 0; i < conf->numConds; i++)
        if (strcmp(conf->names[i], name) == 0) return true;
    // Each array grows by one entry; when a realloc fails the old array stays in place, numConds
    // is unchanged and false is returned.
    auto *names = static_cast<char **>(realloc(conf->names, sizeof(char *) * (conf->numConds + 1)));
    if (names) conf->names = names;
    auto *values = static_cast<int *>(realloc(conf->values, sizeof(int) * (conf->numConds + 1)));
    if (values) conf->values = values;
    char *copy = names && values ? strdup(name) : nullptr;
    if (!copy) return false;
    conf->names[conf->numConds] = copy;
    conf->values[conf->numConds] = 0;
    conf->numConds++;
    return true;
}

bool conditionValue(condConf *conf, const char *name) {
    // A null conf or name, and a name never registered, count as false.
    if (!conf || !name) return false;
    for (int i = 0; i < conf->numConds; i++)
        if (strcmp(conf->names[i], name) == 0) return conf->values[i] != 0;
    return false;
}

void freeConfResult(condConf *conf) {
    if (!conf) return;
    // Frees the file's line tree and walk state along with the conditions; a null conf is ignored.
    if (confFile *cf = conf->file) {
        freeBlocks(cf->root);
        free(cf->fname);
        freeStack(cf->visits);
        free(cf->lastLine);
        free(cf);
    }
    for (int i = 0; i < conf->numConds; i++) free(conf->names[i]);
    free(conf->names);
    free(conf->values);
    free(conf);
}

condConf *qm_getconf(const char *path) {
    // qmerrno starts as no error and a syntax error only logs, so it stays QME_NO_ERR in that
    // case.
    qmerrno = QME_NO_ERR;
    if (!path) {
        qm_log(CONF_LOG_ERR, "%s: %s.", kFn, "Null filename");
        qmerrno = QME_NO_FILE;
        return nullptr;
    }
    // The Reader destructor frees everything made here on any return that does not hand over the
    // result.
    Reader r;
    r.conf = static_cast<condConf *>(calloc(1, sizeof(condConf)));
    r.open = newStack();
    r.branch = newStack();
    if (!r.conf || !r.open || !r.branch) {
        qm_log(CONF_LOG_ERR, "%s: %s(%d) failed, %m.", kFn, "malloc",
               static_cast<int>(sizeof(condConf)));
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    // The "e" flag is the glibc extension that opens the file close-on-exec.
    FILE *fp = fopen(path, "re");
    if (!fp) {
        qm_log(CONF_LOG_ERR, "%s: %s <%s>.", kFn, "Can't open configuration file", path);
        qmerrno = QME_NO_FILE;
        return nullptr;
    }
    int count = 0;
    bool ok = true;
    while (ok) {
        // count is the number of the line just read and goes to directive for its messages.
        // Non-directive lines, including '#' lines with other words, collect in r.text until the
        // next directive.
        char *line = readLine_(fp, &count, 0);
        if (!line) break;
        const char *rest = nullptr;
        std::string name = directiveOf(line, &rest);
        if (name.empty()) {
            if (r.text.empty()) r.textStart = static_cast<unsigned int>(count);
            r.text.emplace_back(line);
            continue;
        }
        ok = directive(r, name, rest, path, count);
    }
    fclose(fp);
    // After a failed directive nothing more is read, and the Reader destructor frees everything.
    if (!ok) return nullptr;
    if (!r.flushText()) return nullptr;
    // An #if still open at end of file is an error, reported with the last line number.
    if (peek(r.open)) {
        qm_log(CONF_LOG_ERR, "qm_getconf: %s(%d): %s endif.", path, count, "Missing");
        return nullptr;
    }
    auto *cf = static_cast<confFile *>(calloc(1, sizeof(confFile)));
    blockStack *visits = newStack();
    char *fname = strdup(path);
    if (!cf || !visits || !fname) {
        free(cf);
        freeStack(visits);
        free(fname);
        qm_log(CONF_LOG_ERR, "%s: %s(%d) failed.", kFn, "malloc",
               static_cast<int>(sizeof(confFile)));
        qmerrno = QME_NO_MEM;
        return nullptr;
    }
    // Ownership moves to the result: r.root and r.conf are nulled, so the Reader destructor frees
    // only the two stacks.
    cf->root = r.root;
    cf->fname = fname;
    cf->current = r.root;
    cf->visits = visits;
    cf->conds = r.conf;
    r.conf->file = cf;
    r.root = nullptr;
    condConf *result = r.conf;
    r.conf = nullptr;
    return result;
}

char *nextCondLine(confFile *cf, unsigned int *lineNum, int mode) {
    // The line returned by the previous call is freed first, so each returned pointer lasts only
    // until the next call.
    if (!cf) return nullptr;
    free(cf->lastLine);
    cf->lastLine = nullptr;
    // Mode 0 skips empty raw lines and returns a copy of the next one.
    if (mode == 0) {
        while (char *raw = nextRawCondLine(cf, lineNum)) {
            if (*raw) {
                cf->lastLine = strdup(raw);
                return cf->lastLine;
            }
        }
        return nullptr;
    }
    // Any other mode builds one logical line. A '#' starts a comment, a backslash at the end joins
    // the next raw line, a backslash before a blank drops both, and each other blank becomes a
    // space. For the raw lines "a<tab>b \" and "c # x" the result is "a b c". An empty result is
    // skipped unless it came from a join, and a walk ending in mid-join returns null.
    std::string out;
    bool continued = false;
    for (;;) {
        // lineNum is set by every raw line read, so a joined line reports the number of its last
        // part.
        char *raw = nextRawCondLine(cf, lineNum);
        if (!raw) return nullptr;
        bool joins = false;
        const size_t len = strlen(raw);
        for (size_t i = 0; i < len; i++) {
            const char c = raw[i];
            // A two-byte character is copied whole, so its second byte is never taken as '#' or a
            // backslash.
            if (isMultiByteChar(raw + i) && i + 1 < len) {
                out += c;
                out += raw[++i];
                continue;
            }
            if (c == '#') break;
            if (c == '\\') {
                if (i + 1 == len) {
                    joins = true;
                    break;
                }
                if (isspace(static_cast<unsigned char>(raw[i + 1]))) {
                    i++;
                    continue;
                }
            }
            out += isspace(static_cast<unsigned char>(c)) ? ' ' : c;
        }
        if (joins) {
            continued = true;
            continue;
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        if (out.empty() && !continued) continue;
        break;
    }
    cf->lastLine = strdup(out.c_str());
    return cf->lastLine;
}

char *nextCondLineNoCount(confFile *cf, int mode) {
    return nextCondLine(cf, nullptr, mode);
}

char *nextBeginLine_conf(confFile *cf, unsigned int *lineNum) {
    // Walks logical lines; lines where nextWord_ finds no word are skipped without a message. The
    // returned pointer is the text after "Begin" (any case) inside the line the confFile owns.
    while (char *line = nextCondLine(cf, lineNum, 1)) {
        char *cursor = line;
        char *word = nextWord_(&cursor);
        if (!word) continue;
        if (strcasecmp(word, "begin") == 0) return cursor;
        qm_log(CONF_LOG_ERR,
               "Line %d file %s <%s%s> is incorrect, expect 'Begin' keyword, ignored.",
               lineNum ? static_cast<int>(*lineNum) : 0, cf->fname, word, cursor);
    }
    return nullptr;
}

void doSkipSection_conf(confFile *cf, unsigned int *lineNum, const char *fname,
                        const char *section) {
    // Skips the section through the logical lines of the selected branches, using the shared skip
    // logic.
    skipSectionFrom_([&] { return nextCondLine(cf, lineNum, 1); }, lineNum, fname, section,
                     "doSkipSection_conf");
}
