// The common XDR records and routines of the ldm protocol: sized elements, strings of every
// kind, the authentication block, the debug request, process and parameter lists and small
// fixed records. Each routine codes in the stream's mode (encode, decode allocating what it
// reads, free) and returns 1 or 0. Decoders refuse negative counts and counts or lengths larger
// than the bytes left before they allocate, and never fill a fixed field past its end.
#pragma once

#include <cstdint>

#include "base/net/qm_header.h"

// ---- Sized elements: a length word counted from its own start, then the element, so that a
// reader resumes after the element whatever it understood of it. ------------------------------

namespace qm_xdr_detail {
bool_t sizedElement(XDR *xdrs, const Body &body, qmHeader *header);
}

template <class T>
bool_t xdr_sizedElement(XDR *xdrs, T *record, qmHeader *header, qmXdrCoder_t<T> coder) {
    return qm_xdr_detail::sizedElement(xdrs, qm_xdr_detail::body<T>(record, coder), header);
}
template <class T>
bool_t xdr_sizedElement(XDR *xdrs, T *record, qmHeader *header, qmXdrPlainCoder_t<T> coder) {
    return qm_xdr_detail::sizedElement(xdrs,
                                       {record, qm_xdr_detail::callPlain<T>,
                                        reinterpret_cast<qm_xdr_detail::AnyFn>(coder), nullptr},
                                       header);
}
// With an extra argument: the coder runs as (stream, record, header, extra).
template <class T, class E>
bool_t xdr_sizedElement(XDR *xdrs, T *record, qmHeader *header, qmXdrExtraCoder_t<T, E> coder,
                        E *extra) {
    return qm_xdr_detail::sizedElement(xdrs,
                                       {record, qm_xdr_detail::callExtra<T, E>,
                                        reinterpret_cast<qm_xdr_detail::AnyFn>(coder), extra},
                                       header);
}

// ---- Strings ---------------------------------------------------------------------------------

// A text in the caller's buffer of maxLen bytes (its capacity): at most maxLen - 1 characters.
struct stringLen {
    char *text;
    int maxLen;
};
// A text in the caller's buffer of capacity bytes; texts over 255 characters travel in the
// extension list for peers of version 17 and later.
struct longString {
    char *text;
    int capacity;
};

inline constexpr int EXT_LIST_MAX = 30;
inline constexpr int EXT_TAG_LONG_STRING = 20;
inline constexpr int LONG_STRING_SLOT_MAX = 255;
struct extItem {
    int tag;
    char *text;  // owned
};
struct extList {
    int count;
    extItem items[EXT_LIST_MAX];
};

// count strings of at most maxLen (below 512) characters; decoding makes owned copies.
bool_t xdr_stringArray(XDR *xdrs, char **array, int maxLen, int count);
bool_t xdr_stringLen(XDR *xdrs, stringLen *record);
// A string of any length; encoding null fails.
bool_t xdr_var_string(XDR *xdrs, char **text);
// As xdr_var_string, with a null string sent as "".
bool_t xdr_optString(XDR *xdrs, char **text);
bool_t xdr_longString(XDR *xdrs, longString *record, qmHeader *header);
bool_t xdr_extList(XDR *xdrs, extList *list);
// Appends tag with a copy of text; 0 when the list is full or the copy cannot be made.
int pushExtItem_(extList *list, int tag, const char *text);
void freeExtList_(extList *list);
// XDR size of a string; 4 for null.
int xdrStringSize_(const char *text);

// ---- Small fields ----------------------------------------------------------------------------

bool_t xdr_longWrap(XDR *xdrs, long *value, qmHeader *header);
bool_t xdr_floatWrap(XDR *xdrs, float *value, qmHeader *header);
bool_t xdr_fourWords(XDR *xdrs, uint32_t words[4]);
// A port or IPv4 address kept in network order, as counted opaques of 2 and 4 bytes.
bool_t xdr_portBytes(XDR *xdrs, uint16_t *port);
bool_t xdr_addrBytes(XDR *xdrs, uint32_t *addr);
inline constexpr u_int SHORT_BYTES_MAX = 65;
// Decoding allocates when *bytes is null; a buffer given instead must hold SHORT_BYTES_MAX.
bool_t xdr_shortBytes(XDR *xdrs, char **bytes, u_int *count);
// Low 32 bits, then high 32 bits.
bool_t xdr_uint64Words(XDR *xdrs, uint64_t *value);
// The high word, then the low word; decoding clamps to the 32-bit range.
bool_t xdr_longClamped(XDR *xdrs, int64_t *value);

struct countedBytes {
    int len;
    char *data;  // owned; null when len is 0
};
bool_t xdr_countedBytes(XDR *xdrs, countedBytes *record);

inline constexpr int KTEXT_MAX = 1250;
struct ktext {
    int length;
    unsigned char data[KTEXT_MAX];
    uint64_t mbz;  // must be zero
};
bool_t xdr_ktext(XDR *xdrs, ktext *record);

// Eight 64-bit and three 32-bit counters.
struct counterRecord {
    int64_t c1, c2, c3;
    int32_t c4, c5, c6;
    int64_t c7, c8, c9, c10, c11;
};
bool_t xdr_counterRecord(XDR *xdrs, counterRecord *record);

inline constexpr int DOUBLE_RECORD_COUNT = 19;
bool_t xdr_doubleRecord19(XDR *xdrs, double *values);

// ---- Authentication block --------------------------------------------------------------------

inline constexpr int QM_AUTH_NAME_SIZE = 40;
// Kinds: 0 plain, 1 ident, 3 external credential; 2 to 4 carry credential bytes.
enum { QM_AUTH_PLAIN = 0, QM_AUTH_IDENT = 1, QM_AUTH_YAUTH = 3 };
struct qmtAuth {
    int uid;
    int gid;
    char userName[QM_AUTH_NAME_SIZE];
    int kind;
    int credLen;  // credential bytes, or the one integer credential of the other kinds
    char *cred;   // owned after decoding; a NUL follows the credLen bytes
    int trailer;  // 2 from current senders, -1 when the peer's version is 5 or less
};
bool_t xdr_qmtAuth(XDR *xdrs, qmtAuth *auth, qmHeader *header);
int qmtAuthSize_(const qmtAuth *auth);

// ---- Debug request ---------------------------------------------------------------------------

inline constexpr int DEBUG_HOST_SIZE = 64;
inline constexpr int DEBUG_LOGFILE_SIZE = 4096;
struct debugReq {
    int opCode;
    int level;
    int logClass;
    int options;
    char *hostName;  // after decoding: the library's buffer of DEBUG_HOST_SIZE bytes
    char logFileName[DEBUG_LOGFILE_SIZE];
    char *extraText;  // after decoding: kept by the library until the next decode
};
bool_t xdr_debugReq(XDR *xdrs, debugReq *request, qmHeader *header);

// ---- Process lists ---------------------------------------------------------------------------

struct pidInfo {
    int pid;
    int ppid;
    int pgid;
    int sid;
};
struct pidList {
    int fields[4];
    int pidCount;
    pidInfo *pids;  // owned
    int intCount;
    int *ints;  // owned
    int trailer;
};
bool_t xdr_pidInfo(XDR *xdrs, pidInfo *info);
bool_t xdr_pidList(XDR *xdrs, pidList *list, qmHeader *header);
// xdr_pidList and the trailer, unless the header's version is 12 or less.
bool_t xdr_pidListV(XDR *xdrs, pidList *list, qmHeader *header);
int pidInfoSize_(const pidInfo *info);
int pidListSize_(const pidList *list);

// ---- Parameter lists -------------------------------------------------------------------------

enum { PARAM_HAS_VALUE = 0x1, PARAM_HAS_EXTRA = 0x2 };
struct paramEntry {
    int flags;
    char *name;   // owned
    char *value;  // owned or null
    char *extra;  // owned or null
};
struct paramList {
    int count;
    char *name;           // owned
    paramEntry *entries;  // owned
};
bool_t xdr_param_entry(XDR *xdrs, paramEntry *entry);
bool_t xdr_paramList(XDR *xdrs, paramList *list, qmHeader *header);
int paramEntrySize_(const paramEntry *entry);
int paramListSize_(const paramList *list);
