// Resource requirements: "select(...) order(...) rusage(...)" texts that say
// which hosts qualify, which come first and which shared resources a slot
// uses. A text is compiled once into postfix expressions and evaluated per
// host against symbol tables built from the cluster information and the host
// table. Everything here is process-wide state of the daemon's one thread:
// neither compiling nor evaluating is re-entrant.
#pragma once

#include <string>
#include <vector>

#include "base/ldm/ldm_records.h"
#include "shared/rt/hash.h"

struct HostRecord;

// One term of a compiled expression.
struct ResReqTerm {
    std::string text;  // the token as normalised
    double value = 0;  // a number's value, or what the last evaluation gave this operand
    int code = 0;      // operator code 1..14, 0 for an operand
    int flags = -1;    // -1 number, host name or type; else the bit 2 marks a dynamic term

    // How the operand resolves under the current symbol tables, renewed after
    // each rebuild so that an evaluation looks up instead of walking.
    unsigned gen = 0;
    int loadIndex = -1;  // its load-index position, or -1
    bool isHostType = false;
    double number = 0;                  // the text read as a number (0 when it is none)
    std::string nameKey;                // lower-cased up to the first '.', for same-host matches
    int attrId = -1;                    // its attribute name, or -1
    std::vector<int> attrAlternatives;  // other attribute names that are the same host
};

// A compiled expression, in postfix order.
struct ResReqQ {
    std::vector<ResReqTerm> terms;
};

struct RusageItem {
    std::string name;  // as written
    int count;         // at least 1
};

// A rusage list, in the order written, no two names equal ignoring case.
struct RusageQ {
    std::vector<RusageItem> items;
};

// A compiled requirement; each part may be absent.
struct ResReq {
    ResReqQ *select;
    ResReqQ *order;
    RusageQ *rusage;
};

// Section texts longer than this are refused.
inline constexpr size_t RESREQ_SECTION_MAX = 8191;

// Fills the operator table and builds the symbol tables; 0 or -1.
int resreqinit(qmInfo *info, hashtab_t *hosts);
void opsinit();
// Builds the host types, resources, per-host symbols and load indices from
// the cluster information and the host table; on failure every table is
// released and -1 returned.
int linxinit(qmInfo *info, hashtab_t *hosts);
// Releases the four symbol tables. Compiled requirements stay valid.
void freereswrk();

// A whole requirement, or null when it is invalid or there is no host.
ResReq *compileResReq(const char *text);
// A bare expression (slot formula); null when empty or invalid.
ResReqQ *compileSelect(const char *text);
// One normalised section text; null when invalid.
ResReqQ *compileExpr(const char *text);
// A rusage section; null when invalid or empty.
RusageQ *makeRusageQ(const char *text);

// Evaluates expr for host into *value; 0, or -1 (value -2147483648) on error.
int evalQ(ResReqQ *expr, HostRecord *host, double *value);
// 1 without a select part; else its value truncated (saturated), -2147483648
// after an error or for a NaN.
int hostMatchesSelect(ResReq *req, HostRecord *host);
// The value truncated; -1 for no expression or host, an error, NaN, a
// negative value or one beyond int.
int exprValue(ResReqQ *expr, HostRecord *host);
// Sorts ascending by the order expression; hosts whose value is an error or
// NaN come first.
void sortHostsByOrder(ResReq *req, HostRecord **hosts, int n);
// 1 when the select part holds a load index, freeslot or dynamic resource.
int isDynamicResReq(ResReq *req);
// The named load index of the host truncated (saturated); 0 when the name is
// no load index, the host lacks it, or it is NaN.
int hostLoadIndex(HostRecord *host, const char *name);

// Releases select, order and the record, and clears *req; the rusage list is
// released by freeRusageQ.
void freeResReq(ResReq **req);
void freeRusageQ(RusageQ *list);
void freeResReqQ(ResReqQ *expr);
// Releases a whole requirement, its rusage list too; null is ignored.
void releaseResReq(ResReq *req);
// The i-th rusage item of a requirement: 1 with its name and amount per
// slot, 0 past the end or without a rusage list.
int rusageItem(const ResReq *req, int i, const char **name, int *amount);

// Debug log of the postfix forms, and of one host's load and attributes.
void presreq(ResReq *req);
void pindex(HostRecord *host);

// The scanner: splits resreqInput into the section texts; 0, or -1 when a
// section would exceed RESREQ_SECTION_MAX.
int resreqScan();
