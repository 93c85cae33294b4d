// The calendar language: what the parser accepts and builds, its validation messages and error
// codes, and calendar references through the lookup hook.
#include "base/conf/calendar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "base/conf/lang_runtime.h"

namespace {

// Renders a range as "(start-end/step)". A null range gives an empty string, so an item with no
// range prints only its kind number.
std::string rangeText(const struct calNewRange *r) {
    if (!r) return "";
    return "(" + std::to_string(r->start) + "-" + std::to_string(r->end) + "/" +
           std::to_string(r->step) + ")";
}

// Walks a linked list through next and joins the items with commas, each as its kind number
// followed by its range. The if constexpr branch is chosen at compile time, so only day items need
// the spec and name members. Year and month items print their range field instead.
template <class Item>
std::string itemsText(const Item *item) {
    std::string out;
    for (; item; item = item->next) {
        if (!out.empty()) out += ",";
        out += std::to_string(item->kind);
        if constexpr (std::is_same_v<Item, calDayItem>) {
            out += rangeText(item->spec);
            // A named day item, such as a calendar reference, shows its name in angle brackets
            // after its range.
            if (item->name) out += std::string("<") + item->name + ">";
        } else {
            out += rangeText(item->range);
        }
    }
    return out;
}

// A compact picture of a tree: {years;months;days}, !(x), (a & b), (a | b), <dates>.
std::string treeText(const calExpr *e) {
    // A missing child prints "null", so a broken tree shows up in the picture instead of being
    // dereferenced.
    if (!e) return "null";
    switch (e->kind) {
        case CAL_EXPR_LEAF:
            // The three lists are separated by semicolons, and an empty list prints nothing. So
            // "{;;1}" is a leaf with no year or month items and one day item.
            return "{" + itemsText(e->leaf->years) + ";" + itemsText(e->leaf->months) + ";" +
                   itemsText(e->leaf->days) + "}";
        case CAL_EXPR_NOT:
            return "!(" + treeText(e->left) + ")";
        case CAL_EXPR_AND:
            return "(" + treeText(e->left) + " & " + treeText(e->right) + ")";
        case CAL_EXPR_OR:
            return "(" + treeText(e->left) + " | " + treeText(e->right) + ")";
        case CAL_EXPR_DATES: {
            std::string out = "<";
            for (const timeSet *s = e->dates; s; s = s->next)
                out += (out.size() > 1 ? "," : "") + std::to_string(s->value);
            return out + ">";
        }
    }
    // Reached only for a kind outside the five handled above.
    return "?";
}

class CalendarParse : public ::testing::Test {
  protected:
    // Clearing the global hook keeps a test that installs one from affecting the next test.
    // timFreeSetPool runs after every test.
    void TearDown() override {
        calLookupHook = nullptr;
        timFreeSetPool();
    }
};

// Traced results: "20-" gets the open end 2147483647, and "1-5, 20-" lists its items in reverse
// order of the text. "mon-" becomes the range 2-7. "mon and tue or wed" groups as mon & (tue |
// wed), and "! mon and tue" negates the whole conjunction. In "(05/2/29, 2006/1/1, 05/2/29)" the
// year 05 becomes 1905, the month is stored one less than written (2006/1/1 → 20060001), and the
// repeated date appears once.
TEST_F(CalendarParse, TreesOfAcceptedTexts) {
    struct {
        const char *text;
        const char *tree;
    } cases[] = {
        {"monday", "{;;1}"},
        {"Sun(-1), sat(2,-1,2)", "{;;0(-1--1/1),6(2--1/2)}"},
        {"mon-", "{;;8(2-7/1)}"},
        {"sun-sat", "{;;8(1-7/1)}"},
        {"*", "{;;10}"},
        {"1-5, 20-", "{;;7(20-2147483647/1),7(1-5/1)}"},
        {"day(*), day", "{;;9(2147483647-2147483647/1),9}"},
        {"(05/2/29, 2006/1/1, 05/2/29)", "<19050129,20060001>"},
        {"2006:mon", "{2(2006-2006/1);;1}"},
        {"*, 2005-2006, year(2010), fyear, fyear(*) : tue",
         "{3,2(2005-2006/1),2(2010-2010/1),4,4;;2}"},
        {"fyear(2006):*:day", "{1(2006-2006/1);15;9}"},
        {"year(*):1-12,3:*", "{3;14(3-3/1),14(1-12/1);10}"},
        {"2006:jan,mar-,jun-aug:1", "{2(2006-2006/1);0(1-1/1),14(3-12/1),14(6-8/1);7(1-1/1)}"},
        {"2006:week(1), week(-1):mon", "{2(2006-2006/1);12(1-1/1),12(-1--1/1);1}"},
        {"2006:quarter:day(1)", "{2(2006-2006/1);16;9(1-1/1)}"},
        {"2006:month(2,*,3):sun", "{2(2006-2006/1);13(2-2147483647/3);0}"},
        {"daterange(2006/1/1, 2006/3/31):sun", "{5(20060001-20060231/1);;0}"},
        {"2005, daterange(2006/1/1):sun", "{2(2005-2005/1),5(20060001-2147483647/1);;0}"},
        {"mon and tue or wed", "({;;1} & ({;;2} | {;;3}))"},
        {"! mon and tue", "!(({;;1} & {;;2}))"},
        {"(mon or tue) and !(2006/1/2)", "(({;;1} | {;;2}) & !(<20060002>))"},
        {"(1-5) or (3)", "({;;7(1-5/1)} | {;;7(3-3/1)})"},
    };
    for (const auto &c : cases) {
        // The second argument is the user name. CalendarReferences shows it being appended as
        // "name@alice" when calendar names are looked up.
        calExpr *tree = calParseText(c.text, "alice");
        // yyerr is streamed so that a failing case prints the parser's message.
        EXPECT_EQ(0, calerrno) << c.text << ": " << yyerr;
        EXPECT_EQ(c.tree, treeText(tree)) << c.text;
        calFreeExpr(tree);
        // Every block the parse allocated is tracked on calAllocHead. After calFreeExpr the head
        // must be null again, or something leaked from the tracking list.
        EXPECT_EQ(nullptr, calAllocHead);
    }
}

// Each text must return null, set calerrno to the given code, and leave a matching yyerr. The
// codes seen are 1 for year, 2 for month, 3 for day and week day, 4 for a calendar reference, and
// 5 for a reversed year range and for syntax. Month names are reported zero-based, so "dec-mar"
// appears as <11-2>.
TEST_F(CalendarParse, ValidationMessagesAndSyntaxErrors) {
    struct {
        const char *text;
        int code;
        const char *error;  // the whole yyerr, or with a leading '~' a part of it
    } cases[] = {
        {"(2006/13/1)", 2, " month error <13>"},
        {"(2006/13/32)", 3, " day error <32>"},
        {"(2006/0/0)", 3, " day error <0>"},
        {"(999999/1/1)", 1, "Invalid Year spec 999999 "},
        {"1899-2005:mon", 1, "Invalid Year spec 1899-2005 \n"},
        {"2005-2003:mon", 5, " range error <2005-2003>"},
        {"year(1899):mon", 1, "Invalid Year spec 1899 "},
        {"year(1800,1700,1):mon", 1, "Invalid Year spec 1700 "},
        {"2006:0:mon", 2, " month error <0>"},
        {"2006:13:mon", 2, " month error <13>"},
        {"2006:5-3:mon", 2, " month error <5-3>"},
        {"2006:dec-mar:mon", 2, " month error <11-2>"},
        {"fri-mon", 3, " week day error <5-1>"},
        {"0", 3, " day error <0>"},
        {"5-3", 3, " day error <5-3>"},
        {"1-32", 3, " day error <1-32>"},
        {"holidays", 4, "calendar invalid/non-exist <holidays>"},
        {"mon and", 5, "~[error 1]  line 0:  syntax error"},
        {"mon tue", 5, "~near \"tue\":  syntax error"},
        {"(mon", 5, "~syntax error"},
        {"2006:", 5, "~syntax error"},
        {"2006:jan:", 5, "~syntax error"},
        {"1, mon", 5, "~syntax error"},
        {"2006:week,month:mon", 5, "~syntax error"},
        {"mon, day", 5, "~syntax error"},
        {"daterange(2006/1/1), 2005:mon", 5, "~syntax error"},
        {"", 5, "~syntax error"},
        {"mon $", 5, "~syntax error"},
        {"(2006/1/1", 5, "~syntax error"},
        {"duration", 5, "~syntax error"},
    };
    for (const auto &c : cases) {
        calExpr *tree = calParseText(c.text, "alice");
        EXPECT_EQ(nullptr, tree) << c.text;
        EXPECT_EQ(c.code, calerrno) << c.text;
        // A leading '~' marks a substring check, and c.error + 1 skips the marker itself.
        if (c.error[0] == '~')
            EXPECT_NE(nullptr, strstr(yyerr, c.error + 1)) << c.text << ": " << yyerr;
        else
            EXPECT_STREQ(c.error, yyerr) << c.text;
        // A refused parse must also leave nothing on the tracking list.
        EXPECT_EQ(nullptr, calAllocHead) << c.text;
    }

    // Nesting beyond the parser's depth is refused, not followed.
    std::string deep = std::string(400, '(') + "mon" + std::string(400, ')');
    // 400 nested parentheses exceed the parser's stack and fail with "yacc stack overflow" instead
    // of being followed. A null user name is accepted here.
    EXPECT_EQ(nullptr, calParseText(deep.c_str(), nullptr));
    EXPECT_NE(nullptr, strstr(yyerr, "yacc stack overflow"));
    std::string nots;
    for (int i = 0; i < 400; i++) nots += "! ";
    // A chain of 400 prefix "!" operators hits the same stack limit.
    EXPECT_EQ(nullptr, calParseText((nots + "mon").c_str(), nullptr));
    EXPECT_NE(nullptr, strstr(yyerr, "yacc stack overflow"));

    // A check without building accepts the same texts.
    std::string text = "2006:jan:mon or tue";
    // calParse reads the global yybuff directly, which points into text, so the string must stay
    // alive during the call. With 0 as the second argument it checks syntax without storing a
    // tree. It returns 0 on acceptance and 1 on a syntax error.
    yybuff = text.data();
    calExpr *tree = nullptr;
    EXPECT_EQ(0, calParse(&tree, 0));
    EXPECT_EQ(nullptr, tree);
    text = "2006:jan:";
    yybuff = text.data();
    EXPECT_EQ(1, calParse(&tree, 0));
    // Clears the pointer into the local string before the string goes away.
    yybuff = nullptr;
}

// Calendars the hook knows, and the names it was asked for.
std::map<std::string, calRecord> known;
// Every name the hook receives, in call order, so the test can check the fallback sequence.
std::vector<std::string> asked;
// Counts release calls. Each test section resets it before use.
int released = 0;

// Returns the address of a std::map element, which stays fixed while other keys are added. An
// unknown name yields null, which the parser reports as error 4.
calRecord *lookup(const char *name) {
    asked.push_back(name);
    auto it = known.find(name);
    return it == known.end() ? nullptr : &it->second;
}
void release(calRecord *r) {
    // Undoes the reference count the parser added for this record, and counts the call.
    r->refCount--;
    released++;
}
// The lookup and release pair the parser uses once calLookupHook points at it.
calHook hook{lookup, release};

TEST_F(CalendarParse, CalendarReferences) {
    known.clear();
    known["work@alice"] = calRecord{};
    known["rest@SYS"] = calRecord{};
    known["bad"] = calRecord{};
    // "bad" exists, but its status of -1 gets it refused with the same message as a name the hook
    // does not know.
    known["bad"].status = -1;
    known["a@b@alice"] = calRecord{};
    calLookupHook = &hook;
    released = 0;

    asked.clear();
    calExpr *tree = calParseText("work(1), rest", "alice");
    ASSERT_NE(nullptr, tree) << yyerr;
    EXPECT_EQ("{;;11(1-1/1)<work>,11<rest>}", treeText(tree));
    // Lookup order traced: "work" is tried bare, then as "work@alice", where it is found. "rest"
    // goes on past "rest@alice" to "rest@SYS". Lookup stops at the first hit.
    EXPECT_EQ((std::vector<std::string>{"work", "work@alice", "rest", "rest@alice", "rest@SYS"}),
              asked);
    EXPECT_EQ(&known["work@alice"], tree->leaf->days->record);
    // The parser raises refCount by one for each reference it keeps.
    EXPECT_EQ(1, known["work@alice"].refCount);
    EXPECT_EQ(1, known["rest@SYS"].refCount);
    calFreeExpr(tree);
    // Freeing the tree calls release once per referenced record: two here.
    EXPECT_EQ(2, released);
    EXPECT_EQ(0, known["work@alice"].refCount);

    asked.clear();
    tree = calParseText("a@b", "alice");
    EXPECT_NE(nullptr, tree);
    // A name that already contains "@" is still tried with "@alice" appended after the bare lookup
    // misses.
    EXPECT_EQ((std::vector<std::string>{"a@b", "a@b@alice"}), asked);
    calFreeExpr(tree);

    struct {
        const char *text;
    } refused[] = {{"missing"}, {"bad"}};
    for (const auto &c : refused) {
        EXPECT_EQ(nullptr, calParseText(c.text, "alice")) << c.text;
        EXPECT_EQ(4, calerrno);
        // Both a null from the hook and a record with negative status give code 4 and the same
        // message.
        EXPECT_EQ("calendar invalid/non-exist <" + std::string(c.text) + ">", yyerr);
    }

    // References taken before a syntax error are given back.
    released = 0;
    EXPECT_EQ(nullptr, calParseText("work and", "alice"));
    // The reference taken for "work" before the trailing syntax error is released by the failed
    // parse, which brings refCount back to 0.
    EXPECT_EQ(1, released);
    EXPECT_EQ(0, known["work@alice"].refCount);
    // ... as are those of a tree refused for a bad value.
    released = 0;
    EXPECT_EQ(nullptr, calParseText("work or 2006:13:mon", "alice"));
    // A value refused after parsing, month 13 here, also releases the reference already taken.
    EXPECT_EQ(1, released);
}

}  // namespace
