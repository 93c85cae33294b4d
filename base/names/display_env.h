// Rewrites a local X display setting so that it names this host, for programs started on
// another one.
#pragma once

// For an entry "DISPLAY=:rest", "DISPLAY=unix:rest" or "DISPLAY=localhost:rest": the entry
// "DISPLAY=<local host name>:rest" in a static 96-byte buffer. Any other entry, or one whose
// host name is not known or would not fit, is returned itself.
const char *fixDisplayEnv_(const char *entry);
