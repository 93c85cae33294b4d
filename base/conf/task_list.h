// The task lists: which commands may run on another host (remote tasks, with options) and
// which must stay local, loaded from the system, cluster and user task files in that order,
// with lookups, changes, sorted listings and a writer of task files.
//
// A task text is a name, optionally followed by the separator (the first character of QMT_TRS,
// "/" when it is unset) and options. Task texts longer than QM_TASK_TEXT_MAX are refused.
#pragma once

#include "base/core/htab.h"

inline constexpr int QM_TASK_TEXT_MAX = 511;

// Task name -> options text (owned) or null.
extern hTab rtask_table;
extern hTab ltask_table;

// The options of a remote task in a static buffer ("" without options); null when the task is
// not remote or the tables cannot be loaded.
char *remoteTaskOptions(const char *task);
// 1 when the task may run remotely (mode 2: unless it is local; mode 1: only when it is remote),
// with its options copied into options (QM_TASK_TEXT_MAX + 1 bytes); else 0. Without QMT_TRS
// the task is looked up by its base name.
int lookupTask(const char *task, char *options, int mode);
// 0, or -1 (the options refused by the ldm, a bad text, or no tables).
int addRemoteTask(const char *taskText);
int addLocalTask(const char *taskText);
// 0, or -1 with qmerrno 3 when the task is not in the table.
int deleteRemoteTask(const char *taskText);
int deleteLocalTask(const char *taskText);
// The number of tasks, *list set to a null-ended static array valid until the next listing;
// 0 for an empty table (list untouched), -1 when the tables cannot be loaded.
int listRemoteTasks(char ***list, int sort);
int listLocalTasks(char ***list, int sort);
// Frees both tables; the next call loads them again.
int freeTaskTables_();

// Applies one task file to the tables: "+" adds, "-" removes (with keep, a task that was not
// there goes into the removed table). 0, or -1 with qmerrno 69, 9 or 21.
int readTaskFile(const char *path, hTab *removedLocal, hTab *removedRemote, hTab *local,
                 hTab *remote, int keep);
// Writes the tables as a task file; -1 with qmerrno 69 when it cannot be written.
int writeTaskFile(const char *path, hTab *removedLocal, hTab *removedRemote, hTab *local,
                  hTab *remote);
