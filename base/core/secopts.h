// Parsers of transport-security option strings: NAME[key=value,...] and the SERVER_AUTH value.
#pragma once

// Describes an option string: the name that opens it and the keys it may hold.
struct optionMeta {
    const char *name;
    const char *const *keys;  // null-terminated
};

// The transport-security descriptor: "SSL" with its seven keys.
extern const optionMeta SSLMeta;

// How a client checks the name in the server's certificate.
enum {
    SERVER_AUTH_NONE = 0,  // not compared
    SERVER_AUTH_HOST = 1,  // must be a name of the server's host
    SERVER_AUTH_NAME = 2,  // must equal value
};

struct serverAuthSpec {
    int type;
    char value[1024];
};

// Copies the value of key out of option into value (size bytes); absent key or null option
// give the empty text. Without a key (and buffer) only validates the whole string. meta may be
// null to skip the name and key checks. 0, or -1 for a malformed string, a key not in meta,
// a key asked without a usable buffer, or a value that does not fit.
int getOptionValue_(const char *option, const optionMeta *meta, const char *key, char *value,
                    int size);

// Interprets a SERVER_AUTH value ("NONE", "HOST", or [{default}]name{value}... pairs) for the
// peer called name. Without spec only checks the syntax. 0, or -1 when the value is null or
// malformed or, with spec, no value applies to name.
int parseServerAuth_(const char *value, const char *name, serverAuthSpec *spec);
