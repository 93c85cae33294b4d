// The checks that let a reader tell a whole status or event file from a
// damaged one, and what it does then.
//
// Status file (version 3): the header line, the records, and a closing line
// "#end <records> <crc32>", the CRC-32 of every byte before that line. An
// older file has no closing line; it is read as it is and gets one at its
// next write. The file it replaces is kept beside it as "status.old".
//
// Event file (version 3): each record line ends with " #<crc32>" (eight hex
// digits, the CRC-32 of the line before it); the header's reserved space
// holds "n=<records> h=<crc32 of the header before it>", the count rewritten
// in place after each record.
//
// A file failing its check is logged at error level and renamed aside
// ("<file>.bad.<time>"); a missing or damaged status file is replaced by its
// previous copy when that one checks. Lines starting with '#' are comments to
// the record readers, so the closing line needs no reader of its own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/misc/token_file.h"

enum { STATUS_CHECKED_VERSION = 3, EVENT_CHECKED_VERSION = 3 };

uint32_t frameCrc32(uint32_t crc, const void *data, size_t n);

// ---- Status files ----

// Appends the closing line to a status file written through `lx` at `path`
// (flushed first): 0, or -1 with errno set.
int appendStatusTrailer(lexer_t *lx, const char *path);

enum FrameCheck {
    FRAME_OK,         // checked and whole
    FRAME_UNCHECKED,  // an older version without a check
    FRAME_MISSING,
    FRAME_DAMAGED,
};
// Checks a status file; `why` receives the reason when it is damaged.
FrameCheck checkStatusFile(const char *path, std::string *why);

// "<path>.old": the copy the last write replaced.
std::string previousCopy(const char *path);
// Copies a status file to its previous copy (synced): 0, or -1 with errno.
int copyStatusFile(const char *path);
// Renames a file aside as "<path>.bad.<time>" and logs it at error level with
// `why`; the new name, or "" when it could not be moved.
std::string keepFileAside(const char *fname, const char *path, const std::string &why);

// Looks at the work directory before this run touches it: zorkdDir.ranBefore.
void noteEarlierRun(const char *path);

// Picks the file recovery reads in place of `path` and logs what it finds: a
// damaged file is kept aside; the previous copy stands in for a missing or
// damaged one when it checks; a status file interrupted between its two
// renames (status gone, "status.tmp" whole) is finished first. `expected`:
// the kind always has a status file after a run. The path to read, or "" when
// there is none (*lost set when one was there and no good copy is left).
std::string statusFileToRead(const char *fname, const char *word, const char *path, bool expected,
                             bool *lost);

// ---- Event files ----

// "<event file>.open": made with the event file and removed before its
// retirement, so an event file missing while it is there was lost. An older
// run made none: its missing event file stays quiet.
std::string eventOpenMark(const char *eventPath);

// The header of a new event file, reserved space included (no newline).
std::string eventHeaderText(int time, const char *extra);
// Writes `line` (a record without its newline) with its check, then the
// record count into the header of the file at `path`. 0, or -1.
int appendCheckedRecord(lexer_t *lx, const char *path, const std::string &line);
// Forgets what appendCheckedRecord keeps for an event file being closed.
void forgetEventFile(lexer_t *lx);

// A record line's check: strips a valid " #<crc>" ending (true), leaves a
// line without one (true, *checked false), false for a wrong one.
bool stripRecordCheck(char *line, bool *checked);

// What a scan of an event file found.
struct EventScan {
    bool missing = false;
    bool checked = false;   // version 3: records and header carry checks
    long good = 0;          // records before the first bad line
    long lines = 0;         // record lines in all
    long counted = -1;      // the header's count (-1: none)
    off_t goodBytes = 0;    // where the good records end
    std::string damage;     // why the file fails its check ("" when it does not)
    bool lastOnly = false;  // only a last line beyond the count is bad: an unfinished write
};
EventScan scanEventFile(const char *path);
