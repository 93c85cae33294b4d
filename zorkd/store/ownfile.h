// Files and folders the daemon writes under its work directory. The files hold
// container environments with credentials, so they are the owner's alone
// (0600, folders 0700), and nothing planted there beforehand (a symbolic link,
// a hard link to another file, a pipe) is ever written through.
#pragma once

#include <sys/types.h>

#include "shared/misc/token_file.h"

constexpr mode_t kStoreFileMode = 0600;
constexpr mode_t kStoreDirMode = 0700;

// open(2) of a file the daemon writes: `flags` as given plus O_NOFOLLOW and
// O_CLOEXEC, then checked on the descriptor to be a regular file with one link,
// and narrowed to `mode` when its mode allows more (a file of ours). With O_CREAT|O_EXCL (a
// temporary file) whatever stands at `path` is removed first, logged when it
// was not a plain file. The descriptor, or -1 with errno: ELOOP for a symbolic
// link, EMLINK for a file with other links, EINVAL for anything not a regular
// file.
int openStoreFile(const char *path, int flags, mode_t mode);

// A lexer writing through openStoreFile; `stdioMode` is the stream's mode for
// fdopen ("w", "a+"). Null with zor_errno 31 (errno kept) or 2.
lexer_t *openStoreLexer(const char *path, int flags, mode_t mode, const char *stdioMode);

// Makes the folder `path` (kStoreDirMode) or takes the one there, narrowed to
// kStoreDirMode; a symbolic link is refused. 0, or -1 with errno (ENOTDIR for
// something that is not a folder).
int ensureStoreDir(const char *path);

// Narrows what an older run left at `path` and, when `below`, under it (not
// following links): folders to 0700 and files to 0600, each one logged by
// `fname`. Only entries the daemon's user owns are changed. The number narrowed.
int narrowStoreModes(const char *fname, const char *path, bool below = true);
