/*
 * Implements sorted singly linked integer sets built from one process-wide pool of nodes, then the
 * time-list and index-list parsers and the clock-text splitters. timSetNode takes pooled nodes
 * before calling calloc, and every operation that drops nodes hands them back through
 * timSetRelease, so nodes are only freed by timFreeSetPool. Intersect and subtract write kMarked
 * into the nodes to discard and let dropMarked unlink them in one pass. The parsers read yybuff
 * through a langparse Cursor and allocate through the tracked allocator, so a ParseError can undo
 * partial records; on success yyTrackedForget leaves the result to the caller. timListParse wraps
 * timParse and turns its hour and minute lists into sorted, count-prefixed int arrays.
 */
#include "base/conf/time_sets.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/conf/lang_cursor.h"
#include "base/conf/lang_runtime.h"
#include "base/core/misc.h"

// ---- Time sets -------------------------------------------------------------------------------

namespace {

// Used as a stack: release pushes on the front and timSetNode pops from it, so the node released
// last is reused first.
timeSet *FreeSet = nullptr;  // released nodes, reused before new ones are allocated

// The mark intersect and subtract write over a value; dropMarked removes every node holding it.
constexpr int64_t kMarked = -1;

// Unlinks and releases the nodes marked for removal; the head last.
timeSet *dropMarked(timeSet *list) {
    // The loop walks links to next, so inner nodes are unlinked with no previous pointer; the head
    // is passed over and dropped after the loop. Example: 3(marked), 5, 7(marked): the loop drops
    // 7, then the head 3 goes and 5 is returned.
    timeSet **link = &list;
    while (*link) {
        if ((*link)->value == kMarked && *link != list) {
            timeSet *gone = *link;
            *link = gone->next;
            gone->next = nullptr;
            timSetRelease(gone);
        } else {
            link = &(*link)->next;
        }
    }
    if (list && list->value == kMarked) {
        timeSet *gone = list;
        list = list->next;
        gone->next = nullptr;
        timSetRelease(gone);
    }
    return list;
}

}  // namespace

// A pooled node still holds its old value and link, so both are reset whichever way the node was
// obtained.
timeSet *timSetNode(int64_t value) {
    timeSet *node = FreeSet;
    if (node) {
        FreeSet = node->next;
    } else {
        node = static_cast<timeSet *>(calloc(1, sizeof(timeSet)));
        if (!node) return nullptr;
    }
    node->value = value;
    node->next = nullptr;
    return node;
}

// Nothing is freed: each node, null ends the walk, is pushed onto the pool.
void timSetRelease(timeSet *list) {
    while (list) {
        timeSet *next = list->next;
        list->next = FreeSet;
        FreeSet = list;
        list = next;
    }
}

// Only pooled nodes are freed; nodes still in lists are not touched.
void timFreeSetPool() {
    while (FreeSet) {
        timeSet *next = FreeSet->next;
        free(FreeSet);
        FreeSet = next;
    }
}

// link stops at the first node not below value; an equal node there means the value is present and
// the list comes back unchanged. Example: 2, 5, 9 plus 6 stops at 9 and links the new node before
// it. On a failed allocation null is returned and the nodes stay as they were.
timeSet *timSetAdd(int64_t value, timeSet *list) {
    timeSet **link = &list;
    while (*link && (*link)->value < value) link = &(*link)->next;
    if (*link && (*link)->value == value) return list;
    timeSet *node = timSetNode(value);
    if (!node) return nullptr;
    node->next = *link;
    *link = node;
    return list;
}

// A plain linear scan; it does not use the order to stop early.
int timSetHas(int64_t value, const timeSet *list) {
    for (; list; list = list->next)
        if (list->value == value) return 1;
    return 0;
}

// Only the first equal node is removed; its next is cleared so that timSetRelease returns that one
// node and not the rest of the list.
timeSet *timSetRemove(int64_t value, timeSet *list) {
    for (timeSet **link = &list; *link; link = &(*link)->next) {
        if ((*link)->value == value) {
            timeSet *gone = *link;
            *link = gone->next;
            gone->next = nullptr;
            timSetRelease(gone);
            break;
        }
    }
    return list;
}

// Builds behind a stack dummy head; the strict comparison picks a on ties. Example: a 1, 4 and b
// 2, 4 give 1, 2, 4 (a), 4 (b), and the remaining tail is linked on whole.
timeSet *timSetMerge(timeSet *a, timeSet *b) {
    timeSet head{0, nullptr};
    timeSet *tail = &head;
    while (a && b) {
        timeSet **from = b->value < a->value ? &b : &a;
        tail->next = *from;
        tail = *from;
        *from = (*from)->next;
    }
    tail->next = a ? a : b;
    return head.next;
}

// pb only moves forward, and a match consumes its b node, so each b node keeps one a node.
// Example: a 1, 3, 3, 5 and b 3, 5: 1 and the second 3 are marked, leaving 3, 5. All of b goes to
// the pool.
timeSet *timSetIntersect(timeSet *a, timeSet *b) {
    timeSet *pb = b;
    for (timeSet *pa = a; pa; pa = pa->next) {
        while (pb && pb->value < pa->value) pb = pb->next;
        if (pb && pb->value == pa->value) {
            pb = pb->next;
        } else {
            pa->value = kMarked;
        }
    }
    timSetRelease(b);
    return dropMarked(a);
}

// An empty a still consumes b. Equal pairs mark a's node and advance both, so a 2, 4, 4 minus b 4
// leaves 2, 4.
timeSet *timSetSubtract(timeSet *a, timeSet *b) {
    if (!a) {
        timSetRelease(b);
        return nullptr;
    }
    timeSet *pa = a, *pb = b;
    while (pa && pb) {
        if (pa->value == pb->value) {
            pa->value = kMarked;
            pa = pa->next;
            pb = pb->next;
        } else if (pa->value < pb->value) {
            pa = pa->next;
        } else {
            pb = pb->next;
        }
    }
    timSetRelease(b);
    return dropMarked(a);
}

// An inverted range empties the list. Leading values below low are released one at a time; last
// becomes the final node not above high, and everything after it is released. Example: 1, 3, 5, 8
// clipped to 2..6 gives 3, 5.
timeSet *timSetClip(int64_t low, int64_t high, timeSet *list) {
    if (high < low) {
        timSetRelease(list);
        return nullptr;
    }
    while (list && list->value < low) {
        timeSet *gone = list;
        list = list->next;
        gone->next = nullptr;
        timSetRelease(gone);
    }
    timeSet *last = nullptr;
    for (timeSet *p = list; p && p->value <= high; p = p->next) last = p;
    // last stays null when nothing is left or the first remaining value is already above high.
    if (!last) {
        timSetRelease(list);
        return nullptr;
    }
    timSetRelease(last->next);
    last->next = nullptr;
    return list;
}

// Walks both in step: equal only when every value matches and both end together.
int timSetEqual(const timeSet *a, const timeSet *b) {
    for (; a && b; a = a->next, b = b->next)
        if (a->value != b->value) return 0;
    return !a && !b;
}

// The chain is only read; when a node cannot be had, the part already copied goes back to the
// pool.
timeSet *timSetFromChain(const timeSet *chain) {
    timeSet head{0, nullptr};
    timeSet *tail = &head;
    for (; chain; chain = chain->next) {
        tail->next = timSetNode(chain->value);
        if (!tail->next) {
            timSetRelease(head.next);
            return nullptr;
        }
        tail = tail->next;
    }
    return head.next;
}

// Counts from 1; a position of 0 or less, or one past the end, gives 0, and the 64-bit value is
// cast to int.
int timSetNth(int position, const timeSet *list) {
    if (position <= 0) return 0;
    for (int i = 1; list; list = list->next, i++)
        if (i == position) return static_cast<int>(list->value);
    return 0;
}

int timSetCount(const timeSet *list) {
    int n = 0;
    for (; list; list = list->next) n++;
    return n;
}

// calloc leaves the slot null, which is an empty list.
timeSet **timHeadNew() {
    return static_cast<timeSet **>(calloc(1, sizeof(timeSet *)));
}

timeSet *timHeadSet(timeSet **head, timeSet *node) {
    *head = node;
    return node;
}

// Guards the null head and the empty list, which timHeadPopUnchecked requires the caller to
// exclude.
timeSet *timHeadPop(timeSet **head) {
    if (!head || !*head) return nullptr;
    return timHeadPopUnchecked(head);
}

timeSet *timHeadPopUnchecked(timeSet **head) {
    timeSet *first = *head;
    *head = first->next;
    return first;
}

void timHeadClear(timeSet **head) {
    if (head) *head = nullptr;
}

// Only the slot is freed; the nodes it pointed to are not released.
void timHeadFree(timeSet **head) {
    timHeadClear(head);
    free(head);
}

timeSet *timHeadNone() {
    return nullptr;
}

// ---- Time lists ------------------------------------------------------------------------------

int timmaxdepth = 300;
// Reset at the start of every idxParse; parseIdxRange sets 1 and idxParse sets 2.
int idxerrno = 0;
int idxmaxdepth = 300;

namespace {

using langparse::Cursor;
using langparse::ParseError;

// Appends the values of one element; the whole range absorbs everything.
void joinValues(timNumList &list, const timNumList &element) {
    // Once either side is the whole range, the result stays the whole range and later values are
    // ignored; values past TIM_MAXVALUES are dropped.
    if (list.count == TIM_ALL || element.count == TIM_ALL) {
        list.count = TIM_ALL;
        return;
    }
    for (int i = 0; i < element.count && list.count < TIM_MAXVALUES; i++)
        list.values[list.count++] = element.values[i];
}

// Reads comma-separated elements, each "*", a number, or "n-m" expanded to every value from n to
// m. Example: "1-3,7" gives 1, 2, 3, 7. A reversed range adds nothing, and v is long long so v++
// cannot overflow when last is INT_MAX.
timNumList parseNumList(Cursor &c) {
    timNumList list{};
    do {
        timNumList element{};
        if (c.accept('*')) {
            element.count = TIM_ALL;
        } else {
            const int first = c.number();
            int last = first;
            if (c.accept('-')) last = c.number();
            for (long long v = first; v <= last && element.count < TIM_MAXVALUES; v++)
                element.values[element.count++] = static_cast<int>(v);
        }
        joinValues(list, element);
    } while (c.accept(','));
    return list;
}

// Tracked memory is freed with the rest when the parse fails; a failed allocation becomes a
// ParseError without a message.
char *trackedText(yyAllocNode **head, const std::string &text) {
    auto *out = static_cast<char *>(yyTrackedAlloc(head, text.size() + 1));
    if (!out) throw ParseError{nullptr};
    memcpy(out, text.data(), text.size());
    return out;
}

}  // namespace

void timFreeList(timeList *list) {
    if (!list) return;
    free(list->name);
    free(list);
}

// A leading name token makes "name:" a prefix; then hours, ":", minutes and an optional duration
// in minutes (default 1, an hours unit multiplied by 60). Example: "8-9:0,30 duration 2 hours"
// gives hours 8, 9, minutes 0, 30 and duration 120. Leftover tokens fail the parse, and with a
// null result the record is freed after tracking is dropped.
int timParse(timeList **result) {
    timnerrs = 0;
    try {
        Cursor c;
        auto *rec = static_cast<timeList *>(yyTrackedAlloc(&timAllocHead, sizeof(timeList)));
        if (!rec) throw ParseError{nullptr};
        if (c.tok() == TOK_NAME) {
            rec->name = trackedText(&timAllocHead, c.name());
            c.expect(':');
        }
        rec->hours = parseNumList(c);
        c.expect(':');
        rec->minutes = parseNumList(c);
        rec->duration = 1;
        if (c.accept(TOK_DURATION)) {
            long long d = c.number();
            if (c.accept(TOK_HOURS))
                d *= 60;
            else
                c.accept(TOK_MINUTES);
            rec->duration = d > INT_MAX ? -1 : static_cast<int>(d);
        }
        if (!c.atEnd()) Cursor::fail();
        yyTrackedForget(&timAllocHead);
        if (result)
            *result = rec;
        else
            timFreeList(rec);
        return 0;
    } catch (const ParseError &e) {
        return langparse::failParse(e, timReportError, timnerrs, &timAllocHead);
    }
}

// array needs count + 1 slots; the whole range writes limit followed by 0 to limit-1.
void timExpandList(int *array, const timNumList *list, int limit) {
    if (list->count == TIM_ALL) {
        array[0] = limit;
        for (int i = 0; i < limit; i++) array[i + 1] = i;
        return;
    }
    array[0] = list->count;
    for (int i = 0; i < list->count; i++) array[i + 1] = list->values[i];
}

// Sorts only the count elements after the count slot.
void timSortInts(int *array) {
    if (!array) return;
    std::sort(array + 1, array + 1 + array[0]);
}

// yybuff points into a local copy and is reset before returning. Null hours, minutes or duration
// turn the call into a syntax check. Example: "*:0,30" gives hours 24, 0..23 and minutes 2, 0, 30.
int timListParse(const char *text, char **name, int **hours, int **minutes, int *duration) {
    std::string copy = text ? text : "";
    yybuff = copy.data();
    calerrno = 0;
    timeList *rec = nullptr;
    const int failed = timParse(&rec);
    yybuff = nullptr;
    if (failed) return -1;
    if (!hours || !minutes || !duration) {
        timFreeList(rec);
        return 0;
    }
    // The whole range is expanded, so its array holds the expanded values.
    auto expanded = [](const timNumList &l, int limit) {
        return l.count == TIM_ALL ? limit : l.count;
    };
    // One more int than the expanded count for the count slot.
    int *h = static_cast<int *>(malloc(sizeof(int) * (expanded(rec->hours, 24) + 1)));
    int *m = static_cast<int *>(malloc(sizeof(int) * (expanded(rec->minutes, 60) + 1)));
    bool ok = h && m && rec->duration >= 0;
    if (!h || !m) calerrno = 7;
    if (ok) {
        timExpandList(h, &rec->hours, 24);
        timExpandList(m, &rec->minutes, 60);
        // Range checks come after expansion, so "*" always passes; a duration of -1 has already
        // made ok false.
        for (int i = 1; i <= h[0]; i++) ok = ok && h[i] >= 0 && h[i] <= 24;
        for (int i = 1; i <= m[0]; i++) ok = ok && m[i] >= 0 && m[i] <= 60;
    }
    if (!ok) {
        free(h);
        free(m);
        timFreeList(rec);
        return -1;
    }
    // Nulling rec->name moves the name to the caller, so timFreeList does not free it.
    if (name) {
        *name = rec->name;
        rec->name = nullptr;
    }
    timSortInts(h);
    timSortInts(m);
    *hours = h;
    *minutes = m;
    *duration = rec->duration;
    timFreeList(rec);
    return 0;
}

// ---- Index lists -----------------------------------------------------------------------------

namespace {

// A whole decimal integer from 0 to 2147483646, else 2147483647.
int idxNumber(Cursor &c) {
    // Any token other than a number fails the parse.
    if (c.tok() != TOK_NUMBER) Cursor::fail();
    const int v = strToIntInRange_(c.text().c_str(), INFINIT_INT, -1);
    c.next();
    return v;
}

// Forms: "-e" (1 to e), "s", "s-" (open end), "s-e", each optionally ":step" (default 1). Example:
// "5-:2" gives 5 to 2147483647 step 2. A start below 1, an end before the start or a step below 1
// sets idxerrno 1.
idxRange parseIdxRange(Cursor &c) {
    idxRange r{1, 1, 1, nullptr};
    if (c.accept('-')) {
        r.end = idxNumber(c);
    } else {
        r.start = r.end = idxNumber(c);
        if (c.accept('-')) r.end = c.tok() == TOK_NUMBER ? idxNumber(c) : INFINIT_INT;
    }
    if (c.accept(':')) r.step = idxNumber(c);
    if (r.start < 1 || r.end < r.start || r.step < 1) {
        idxerrno = 1;
        throw ParseError{"boundary error"};
    }
    return r;
}

}  // namespace

// Accepts "[range,range...]" with an optional duration number. Nodes come from tracked memory so
// an error undoes them; *number is written only when a duration was given, and with a null result
// the chain is freed here.
int idxParse(idxRange **result, int *number) {
    idxnerrs = 0;
    idxerrno = 0;
    try {
        Cursor c;
        c.expect('[');
        idxRange *head = nullptr, **tail = &head;
        do {
            const idxRange r = parseIdxRange(c);
            auto *node = static_cast<idxRange *>(yyTrackedAlloc(&idxAllocHead, sizeof(idxRange)));
            if (!node) {
                idxerrno = 2;
                throw ParseError{"No Memory"};
            }
            *node = r;
            *tail = node;
            tail = &node->next;
        } while (c.accept(','));
        c.expect(']');
        int n = 0;
        const bool withNumber = c.accept(TOK_DURATION);
        if (withNumber) n = idxNumber(c);
        if (!c.atEnd()) Cursor::fail();
        yyTrackedForget(&idxAllocHead);
        if (withNumber && number) *number = n;
        if (result) {
            *result = head;
        } else {
            while (head) {
                idxRange *next = head->next;
                free(head);
                head = next;
            }
        }
        return 0;
    } catch (const ParseError &e) {
        idxReportError(e.message);
        idxnerrs++;
        return 1;
    }
}

// ---- Clock texts -----------------------------------------------------------------------------

namespace {

// Accepts only a whole integer text from 0 to max.
bool clockPart(const char *text, int max, int *out) {
    if (!isIntStr_(text)) return false;
    const int v = atoi(text);
    if (v < 0 || v > max) return false;
    *out = v;
    return true;
}

}  // namespace

// Splits from the right: the last colon marks minutes, the one before it hours, and the rest is
// the day. Examples: "3:14:05" gives day 3, 14, 5; "0:1:00" gives day 7; "14:30" gives day 0.
// Outputs are zeroed first, but parts read before a failing part keep their values.
int parseDayClock_(char *text, int *minutes, int *hours, int *day) {
    *minutes = *hours = *day = 0;
    if (!text) return -1;
    char *colon = strrchr(text, ':');
    if (!colon) return clockPart(text, 23, hours) ? 0 : -1;
    *colon = '\0';
    if (!clockPart(colon + 1, 59, minutes)) return -1;
    char *second = strrchr(text, ':');
    if (!second) return clockPart(text, 23, hours) ? 0 : -1;
    *second = '\0';
    if (!clockPart(second + 1, 23, hours)) return -1;
    int d = 0;
    if (!clockPart(text, INT_MAX, &d)) return -1;
    if (d == 0) d = 7;
    if (d > 7) return -1;
    *day = d;
    return 0;
}

// Adds the minutes as a fraction: "14:30" gives 14.5. The value is written and the parse result
// passed on even when the parse failed.
int clockToHours_(char *text, double *hours, int *day) {
    int m = 0, h = 0;
    const int rc = parseDayClock_(text, &m, &h, day);
    *hours = h + m / 60.0;
    return rc;
}

// The float form of clockToHours_, with the same fraction and result.
int clockToHoursF_(char *text, float *hours, int *day) {
    int m = 0, h = 0;
    const int rc = parseDayClock_(text, &m, &h, day);
    *hours = static_cast<float>(h) + static_cast<float>(m) / 60.0f;
    return rc;
}
