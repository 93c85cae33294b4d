// Service definition files: the ServiceDefinition document read from a file
// or from a request's text, checked and completed with defaults, and written
// back as a version 1.2 document.
#pragma once

#include <libxml/tree.h>

#include "tavsc/engine/tsc_service.h"

// A keyword table ends with a null name.
struct tsc_keyword {
    const char *name;
    int value;
};

// A new service record in state DEFINED, or null. fromString 0: `source` is a
// file path (kept as the record's path), read leniently; 1: it is the XML text
// of a request, read strictly. A refusal with a controller error number puts
// it in *error; other refusals leave *error as it was.
tsc_service_t *loadServiceDefinition(const char *source, int fromString, int *error);
// Writes the definition to the record's path through "<path>.bak", synced and
// renamed over it; with keepText the record's definition text becomes the new
// document. 0, -1 when it cannot be written, -2 when it cannot be renamed.
int saveServiceDefinition(tsc_service_t *service, int keepText);

// Element readers. Text: a new string, null when missing or empty. Int:
// strtol with automatic base, trailing text ignored; -1 when missing, without
// digits or out of range. Int64: the same, -2 on failure. Duration: seconds,
// -1 on failure. Keyword: the table's value, -1 when missing or unknown.
// Version: the Version child's text, "1.0" without one.
char *xmlGetText(xmlDocPtr doc, xmlNodePtr node);
int xmlGetInt(xmlDocPtr doc, xmlNodePtr node);
long long xmlGetInt64(xmlDocPtr doc, xmlNodePtr node);
int xmlGetDuration(xmlDocPtr doc, xmlNodePtr node, int strict);
int xmlGetKeyword(xmlDocPtr doc, xmlNodePtr node, const tsc_keyword *table);
char *xmlGetVersion(xmlDocPtr doc, xmlNodePtr root);
// Case-insensitive; -1 for an unknown keyword.
int keywordValue(const tsc_keyword *table, const char *name);
// "" for a value not in the table.
const char *keywordName(const tsc_keyword *table, int value);

// Seconds as "PT[<h>H][<m>M]<s>S"; a negative value as "PT-1S".
void durationText(int seconds, char *buf, int size);

// A string-to-long conversion of its own: "0x" (lower-case x) selects base 16
// for base 0 or 16, a leading "0" base 8 for base 0 or 8; ERANGE with the
// extreme value on overflow.
long strToLong(const char *text, char **end, int base);
// The digit's value when below `base`, else -1.
int digitValue(int c, int base);
