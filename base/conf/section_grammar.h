// The grammar of the Begin/End section files: finding a section, telling its end, matching a
// vertical section's keyword line and splitting its value lines into columns, reading a
// horizontal section's key = value lines, skipping a section, and the administrator list.
//
// Lines are read in configuration mode; the caller's line counter counts physical lines, so a
// message quotes the line just read. Every faulty line or section is logged and skipped.
#pragma once

#include <cstdio>

// One keyword (one column of a vertical section).
struct keyEntry {
    const char *key;  // compared without regard to case; null ends a table
    char *val;        // owned; null when the line gave none
    int position;     // column of the key in the keyword line, -1 when not named
};

// Users collected from an administrator section; entry i of the arrays is one user.
struct adminList {
    int nAdmins;
    int *adminIds;
    int *adminGIds;
    char **adminNames;
};

// The rest of the next line whose first word is "Begin" (any case), or null at the end.
char *nextBeginLine(FILE *fp, unsigned int *lineNum);
// As nextBeginLine, warning about each skipped line that does not start with "#".
char *getBeginLineWarning(FILE *fp, unsigned int *lineNum, const char *fname);

// Numbers the words of a keyword line into the table's positions. False for an unknown word,
// a key named twice, or (exact) a key left out.
bool matchKeyLine(keyEntry *keys, char *line, int exact);

// Gives value i of the line to the key at position i ("-" is the empty text); -1 (all values
// freed) unless every positioned key got exactly one value.
int splitColumnValues(keyEntry *keys, char *line);

// Whether the line is the End line of the section; warns about a missing or wrong name.
bool checkSectionEnd(char *line, const char *fname, unsigned int *lineNum, const char *section);

// Reads a horizontal section from its first line (already read) through its End line.
// 0, or -1 at a premature end or (exact) when a key got no value, all values then freed.
int readHvalues(keyEntry *keys, char *line, FILE *fp, const char *fname, unsigned int *lineNum,
                int exact, const char *section);

// Reads up to and including the next End line.
void doSkipSection(FILE *fp, unsigned int *lineNum, const char *fname, const char *section);

// Adds one user to the list (capacity held by the caller, doubled as needed); a name already
// there is refused with a warning. -1 (list emptied, qmerrno 23) when memory runs out.
int putInLists(const char *name, adminList *list, int *capacity, const char *note);

// Frees every value of the table.
void freeKeyValues(keyEntry *keys);
// Frees the list's names and arrays and empties it.
void freeAdminList(adminList *list);
