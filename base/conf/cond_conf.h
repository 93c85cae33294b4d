// Configuration files whose lines are switched on and off by conditions: #if, #elif, #else and
// #endif enclose alternative groups of lines and #define gives a condition a second name. The
// file is read once into a tree of blocks; the caller sets the values of the conditions and
// then takes the lines of the selected branches, raw or as logical configuration lines.
#pragma once

struct condConf;

// A run of text lines, or a condition with its two branches.
struct confBlock {
    confBlock *thenChild;
    confBlock *elseChild;
    confBlock *next;
    char *condition;       // null for a text block
    unsigned int lineNum;  // of the block's first line
    int numLines;
    char **lines;         // a text block's
    unsigned char state;  // 0 open, 1 in its else part, 2 closed, 3 being walked
};

struct blockStack {
    int top;  // -1 when empty
    int capacity;
    confBlock **entries;
};

struct confFile {
    confBlock *root;
    char *fname;
    confBlock *current;
    int lineIndex;  // the next line of the current block
    blockStack *visits;
    condConf *conds;  // the conditions that choose the branches
    char *lastLine;   // the line returned last, freed by the next call
};

struct condConf {
    confFile *file;
    int numConds;
    char **names;  // in order of first use
    int *values;   // parallel to names, 0 (false) at first
};

// Reads the file; null (qmerrno 80, 23, or 0 after a syntax error) with one message.
condConf *qm_getconf(const char *path);
// The next line of the selected branches, or null at the end; valid until the next call.
// Mode 0: raw lines that are not empty; mode 1: logical lines without comments.
char *nextCondLine(confFile *file, unsigned int *lineNum, int mode);
char *nextCondLineNoCount(confFile *file, int mode);
// The rest of the next line whose first word is "Begin"; other lines are logged and skipped.
char *nextBeginLine_conf(confFile *file, unsigned int *lineNum);
void doSkipSection_conf(confFile *file, unsigned int *lineNum, const char *fname,
                        const char *section);
// Registers a condition (value 0); false when memory runs out.
bool addCondition(condConf *conf, const char *name);
// Whether the condition is registered with a value other than 0.
bool conditionValue(condConf *conf, const char *name);
void freeConfResult(condConf *conf);
