// Saving a configuration document without ever leaving a half-written file:
// the text goes to "<path>.tmp" (made afresh, never through a link), is
// synced, renamed over the target, and the directory is synced.
#pragma once

#include <libxml/tree.h>

// 0; 2 when the document cannot be turned into text; 31 when the file cannot
// be written or renamed (the old file stays, no ".tmp" is left). `fn` prefixes
// the log lines.
int saveXmlDocument(xmlDocPtr doc, const char *path, const char *fn);
// Whether XML 1.0 can carry the text: valid UTF-8 without control characters
// other than tab, newline and carriage return.
bool xmlCanCarry(const char *text);
// Copies the file `from` whole to `to` the same way ("<to>.tmp", synced,
// renamed, directory synced), with the source's permission bits. 0, or the
// errno of the step that failed (ENOENT: there is no `from`); `to` is then
// unchanged and no ".tmp" is left.
int copyFileSafely(const char *from, const char *to);
