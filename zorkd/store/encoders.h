// List encodings that a status record carries inside one quoted field: the
// blocked hosts and the consumer accounting records of an allocation, and
// the lending records of a consumer. With `wrap` set (snapshots) a newline
// goes before an entry once a line grows near 500 characters; the string
// encoding writes it as a backslash-newline, so each physical line of the
// file stays short. Each encoder returns text in a buffer of its own that
// the next call reuses, or null (logged) when memory runs out.
#pragma once

#include "shared/rt/hash.h"
#include "shared/rt/link.h"
#include "shared/rt/list.h"

// Every host name of the table (its keys), each followed by a blank.
const char *encodeBlocklistHosts_(hashtab_t *blocked, int wrap);
// "<own>*<share>*<borrow>*<recalled>*<consumer path> " per accounting record
// (AcctRec) of the list.
const char *encodeConsumerList(list_ *acctRecs, int wrap);
// "<lent>*<reserve>*<borrower> " per lending record (basket) of the queue
// that has lent slots.
const char *encodeLendBaskets(link_t *lendTo, int wrap);
