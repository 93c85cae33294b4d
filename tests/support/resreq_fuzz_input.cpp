/*
 * Runs resource-requirement text through three compilers on a process-wide fixture and exercises
 * each accepted result on the four named hosts. A full requirement is matched and evaluated per
 * host, then sorted, checked as dynamic, printed and freed. A select formula is evaluated per
 * host. A rusage list has each item's load index looked up on hostA. The fixture is created once
 * and never destroyed.
 */
#include "tests/support/resreq_fuzz_input.h"

#include <string>

#include "tests/support/resreq_fixture.h"

int resreqFuzzOne(const uint8_t *data, size_t size) {
    static ResReqFixture *fixture = new ResReqFixture();
    std::string text(reinterpret_cast<const char *>(data), size);
    // The text is cut at the first NUL because the compilers take a C string; "ab\0cd" becomes
    // "ab".
    text.resize(text.find('\0') == std::string::npos ? size : text.find('\0'));
    HostRecord *hosts[4];
    int accepted = 0;

    if (ResReq *req = compileResReq(text.c_str())) {
        accepted++;
        for (int i = 0; i < 4; i++) {
            hosts[i] = fixture->host[i];
            hostMatchesSelect(req, hosts[i]);
            exprValue(req->order, hosts[i]);
        }
        sortHostsByOrder(req, hosts, 4);
        isDynamicResReq(req);
        presreq(req);
        // The requirement's rusage queue is freed separately, before the requirement itself.
        freeRusageQ(req->rusage);
        freeResReq(&req);
    }
    if (ResReqQ *formula = compileSelect(text.c_str())) {
        accepted++;
        double v;
        for (HostRecord *h : fixture->host) {
            exprValue(formula, h);
            evalQ(formula, h, &v);
        }
        freeResReqQ(formula);
    }
    if (RusageQ *list = makeRusageQ(text.c_str())) {
        accepted++;
        for (const RusageItem &it : list->items) hostLoadIndex(fixture->host[0], it.name.c_str());
        freeRusageQ(list);
    }
    return accepted;
}
