/*
 * Runs one byte string through each ConsumerTrees.xml reader and checks that what they return is
 * consistent. Policy trees are first parsed from the text itself; each tree's path lookups are
 * checked, its weight windows are evaluated, and it is copied and compared by node count. The same
 * bytes are then written to a memory file, and the file readers for policy trees, hierarchy,
 * cluster admins and policy parameters each read that path. All of these share one error list. The
 * reader hooks are installed only for the length of the call.
 */
#include "tests/support/consumertrees_fuzz_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "shared/tree2/consumertrees_xml.h"
#include "shared/tree2/xml_util.h"

namespace {

void check(bool ok) {
    // abort rather than a test assertion, so that a fuzzer records the input as a crash.
    if (!ok) abort();
}

int countNodes(ConsumerTree *t) {
    int n = 0;
    treewalk(
        t,
        [](ConsumerNode *node, ConsumerTree *, void *arg) {
            // Only non-null nodes are counted, so an original and its copy compare by real nodes.
            if (node) ++*static_cast<int *>(arg);
            return 0;
        },
        &n);
    return n;
}

// Every node of a tree whose tables are built is found again by its path.
void checkLookups(ConsumerTree *t) {
    treewalk(
        t,
        [](ConsumerNode *node, ConsumerTree *tree, void *) {
            // The root has no parent and is skipped; every other node must be the one its own path
            // resolves to.
            if (node && node->parent) check(nodelookup(tree, node->path) == node);
            return 0;
        },
        nullptr);
}

void evaluateWindows(ConsumerTree *t) {
    treewalk(
        t,
        [](ConsumerNode *node, ConsumerTree *, void *) {
            if (!node) return 0;
            link_t *cursor;
            initLinkWalk(node->policies, &cursor);
            while (auto *w = static_cast<weight *>(walkLink(&cursor))) {
                inwindoz(w->when);
                // A window must compare equal to itself; null windows are not compared.
                check(!w->when || cmpwindoz(w->when, w->when) == 0);
            }
            return 0;
        },
        nullptr);
}

// The bytes as a file the path readers can open.
class MemFile {
  public:
    MemFile(const uint8_t *data, size_t size) : fd_(memfd_create("consumertrees", 0)) {
        if (fd_ < 0) return;
        for (size_t done = 0; done < size;) {
            ssize_t n = write(fd_, data + done, size - done);
            // On a failed write the file keeps the bytes written so far, so the readers see a
            // prefix of the input.
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // The readers open a path, and /proc/self/fd gives one for the anonymous memfd without a
        // file on disk. If memfd_create failed, the path stays empty.
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemFile() {
        if (fd_ >= 0) close(fd_);
    }
    const char *path() const { return path_.c_str(); }

  private:
    int fd_;
    std::string path_;
};

const treeReaderHooks kHooks = {[] { return 4; }, [] { return 1; }};

}  // namespace

ConsumerTreesRun readConsumerTreesInput(const uint8_t *data, size_t size) {
    xml_setreaderhooks(&kHooks);
    // hierarchy stays 0 and admins stays -1 when their readers return null, which is how the
    // results mark a refused document.
    ConsumerTreesRun run{0, 0, -1};
    const std::string text(reinterpret_cast<const char *>(data), size);

    list_ *errors = listmake("ParseErrorList");
    // The last argument is 1 here, for reading from the text, and 0 in the call that passes the
    // memfd path.
    ConsumerTree *chain = xml_makepolicytrees(text.c_str(), errors, 1);
    listfree(errors, xmlParseErrorFree);
    for (ConsumerTree *t = chain; t; t = t->next) {
        run.policyTrees++;
        checkLookups(t);
        evaluateWindows(t);
        ConsumerTree *copy = treedup(t);
        // The copy must exist and hold as many nodes as the original; only the copy is then
        // changed by treemakeleafs and freed.
        check(copy && countNodes(copy) == countNodes(t));
        treemakeleafs(copy);
        treefree(copy);
    }
    ctxml::freePolicyChain(chain);

    MemFile file(data, size);
    errors = listmake("ParseErrorList");
    ConsumerTree *fromFile = xml_makepolicytrees(file.path(), errors, 0);
    ctxml::freePolicyChain(fromFile);
    ConsumerTree *hierarchy = xml_makehierarchytree(file.path(), errors);
    if (hierarchy) {
        run.hierarchy = countNodes(hierarchy);
        checkLookups(hierarchy);
        ctxml::freeHierarchy(hierarchy);
    }
    if (hashtab_t *admins = xml_makeclusteradmins(file.path(), errors)) {
        run.admins = admins->nentries;
        hashfree(admins, nullptr);
    }
    // The list ends with a null-named entry. Each name comes with a starting value for
    // xml_makepolicyparams to read into.
    policyparam_t params[] = {{"ShareReclaim", 1},
                              {"ReclaimBeforeBorrow", 0},
                              {"PreferReclaimAffinity", 0},
                              {nullptr, 0}};
    xml_makepolicyparams(file.path(), params, errors);
    listfree(errors, xmlParseErrorFree);
    // Resets the hooks, so that readers used outside this call do not run with them.
    xml_setreaderhooks(nullptr);
    return run;
}
