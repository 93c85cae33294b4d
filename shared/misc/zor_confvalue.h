// Single-key reader of tav.conf for the kernel client library.
#pragma once

#include <string>

// The tav.conf a client program reads: `path` when given, else the one of
// TAV_ENVDIR, else of TAV_CONFDIR; empty when none of them is set.
std::string zor_clientconfpath(const char *path);

// A new copy (free()) of the value of `key` in the tav.conf at `path` (null:
// the one of TAV_ENVDIR, else TAV_CONFDIR, else /etc), an environment
// variable of that name overriding it. Null with zor_errno 1 (no key), the
// reader's error when the file cannot be read, or 48 (the key has no value).
char *zor_getconfvalue(const char *key, const char *path);
