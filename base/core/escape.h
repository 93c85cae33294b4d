// Text that did not come from the program itself (a peer's name or token, a request's field, a
// name from the network or from a file another user may write) made safe for one line of a log
// or an audit file.
#pragma once

#include <cstddef>

// Copies text into out (size bytes) with every control character other than tab (bytes 0x01 to
// 0x1f, and 0x7f) written as "\xHH", so that the text can neither end the line it is written on
// nor start another. The copy is cut where out is full, never inside an escape; out is always
// terminated when size is above 0. A null text copies as "". Returns out.
char *escapeControls_(const char *text, char *out, size_t size);

// The same for a whole formatted log message, whose arguments may bring control characters: the
// newline that closes some of the program's own messages stays.
char *escapeLogMessage_(const char *text, char *out, size_t size);
