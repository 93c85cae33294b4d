// Small checks of the start-up: where the configuration lives, paths, ports
// and free disk space, and the lines that only the configuration check shows.
#pragma once

// The environment directory: `value` (from -d) when given, else TAV_ENVDIR,
// else TAV_CONFDIR, else "/etc"; logged with where it came from.
const char *getEnvDir(const char *name, const char *value);
// 1 when `path` exists (and is a directory when `isDir`), else 0, logged.
int checkPath(const char *name, const char *path, int isDir, int complain);
// 1 when 1 <= port <= 65535, else 0, logged.
int validPort(const char *name, int port, const char *key);
// 0 when the file system of `path` has less than `megabytes` free for
// ordinary users (logged as a warning), else 1 (also when it cannot be told).
int checkFreeDiskSpace(const char *path, int megabytes);
void reportNoMemory(const char *name, const char *what);
void checkSettingMsg(const char *name, const char *key);
// Logs at info level only under the configuration check (-C).
void confCheckLog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
