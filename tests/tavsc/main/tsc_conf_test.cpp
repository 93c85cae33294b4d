// tavsc_conf.xml: documents to settings, defaults and refusals.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tavsc/main/tsc_main.h"
#include "tests/support/entity_bomb.h"

namespace {

// Each test gets a fresh temporary root with tav.conf and tsc/conf. tsc_readconf reads tav.conf.
// TAV_LOGDIR and TAV_LIBDIR are then unset, so the expansion cases show the values come from what
// was read and not from the environment. TMPDIR points at the root, so the working directory is
// expected to equal root_.
class TscConf : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tscconf.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        confDir_ = root_ + "/tsc/conf";
        ASSERT_EQ(system(("mkdir -p " + confDir_).c_str()), 0);
        std::ofstream(root_ + "/tav.conf") << "TAV_LOGDIR=/var/log\nTAV_LIBDIR=/opt/lib\n";
        ASSERT_EQ(tsc_readconf(root_.c_str()), 0);
        unsetenv("TAV_LOGDIR");
        unsetenv("TAV_LIBDIR");
        setenv("TMPDIR", root_.c_str(), 1);
    }
    void TearDown() override {
        clear();
        (void)system(("rm -rf " + root_).c_str());
    }

    // The reader leaves its texts in the context for the process's life.
    void clear() {
        // free ignores the null fields of a fresh context; zeroing afterwards makes each load
        // start from the defaults.
        for (char *p : {ctx_.logDir, ctx_.logMask, ctx_.tsParams, ctx_.workDir}) free(p);
        ctx_ = tsc_t{};
    }
    // The configuration file is overwritten and the context cleared on each call; the result is
    // loadTSCConf's 0 or -1.
    int load(const std::string &body) {
        std::ofstream(confDir_ + "/tavsc_conf.xml") << body;
        clear();
        return loadTSCConf(&ctx_, confDir_.c_str());
    }
    static std::string doc(const std::string &inner) {
        return "<?xml version=\"1.0\"?>\n<ServiceControllerConfiguration>" + inner +
               "</ServiceControllerConfiguration>\n";
    }
    // A null text becomes "(null)", so unset fields compare as strings.
    static std::string str(const char *s) { return s ? s : "(null)"; }

    std::string root_, confDir_;
    tsc_t ctx_{};
};

TEST_F(TscConf, DocumentsGiveSettings) {
    struct Case {
        const char *name;
        std::string inner;
        int port, interval;
        std::string logDir, logMask, tsParams;
        int audit;
    };
    const std::string defLog = "/tsc/log";  // relative to the temporary root
    // Worked values: 0x1EBE is 1·4096+14·256+11·16+14 = 7870. A zero port and an empty log
    // directory are skipped, and for the port and the log directory the first usable element wins.
    // For the audit flag the last element decides, and only an exact "ON" turns it on, so ON
    // followed by on leaves it at 0. A negative interval gives the default 5.
    const Case cases[] = {
        {"port only: defaults", "<TSC_PORT>7870</TSC_PORT>", 7870, 5, defLog, "LOG_WARNING",
         "(null)", 0},
        {"hex port, everything set",
         "<TSC_PORT>0x1EBE</TSC_PORT><TSC_CHECK_INTERVAL>9</TSC_CHECK_INTERVAL>"
         "<TSC_LOGDIR>/x/log</TSC_LOGDIR><TSC_LOGMASK>LOG_DEBUG</TSC_LOGMASK>"
         "<TSC_TS_PARAMS>p=1</TSC_TS_PARAMS><TSC_AUDIT_LOG>ON</TSC_AUDIT_LOG>",
         7870, 9, "/x/log", "LOG_DEBUG", "p=1", 1},
        {"zero port then a real one", "<TSC_PORT>0</TSC_PORT><TSC_PORT>7870</TSC_PORT>", 7870, 5,
         defLog, "LOG_WARNING", "(null)", 0},
        {"first port kept", "<TSC_PORT>7870</TSC_PORT><TSC_PORT>7871</TSC_PORT>", 7870, 5, defLog,
         "LOG_WARNING", "(null)", 0},
        {"negative interval falls back",
         "<TSC_PORT>1</TSC_PORT><TSC_CHECK_INTERVAL>-3</TSC_CHECK_INTERVAL>", 1, 5, defLog,
         "LOG_WARNING", "(null)", 0},
        {"tav.conf variable expanded",
         "<TSC_PORT>1</TSC_PORT><TSC_LOGDIR>${TAV_LOGDIR}/tsc</TSC_LOGDIR>", 1, 5, "/var/log/tsc",
         "LOG_WARNING", "(null)", 0},
        {"table variable expanded",
         "<TSC_PORT>1</TSC_PORT><TSC_LOGDIR>${TAV_LIBDIR}/tsc</TSC_LOGDIR>", 1, 5, "/opt/lib/tsc",
         "LOG_WARNING", "(null)", 0},
        {"unknown variable left as written",
         "<TSC_PORT>1</TSC_PORT><TSC_LOGDIR>${NO_SUCH_KEY}/tsc</TSC_LOGDIR>", 1, 5,
         "${NO_SUCH_KEY}/tsc", "LOG_WARNING", "(null)", 0},
        {"first log dir kept, empty ignored",
         "<TSC_PORT>1</TSC_PORT><TSC_LOGDIR></TSC_LOGDIR><TSC_LOGDIR>/a</TSC_LOGDIR>"
         "<TSC_LOGDIR>/b</TSC_LOGDIR>",
         1, 5, "/a", "LOG_WARNING", "(null)", 0},
        {"lower-case on turns the audit log off",
         "<TSC_PORT>1</TSC_PORT><TSC_AUDIT_LOG>ON</TSC_AUDIT_LOG><TSC_AUDIT_LOG>on</TSC_AUDIT_LOG>",
         1, 5, defLog, "LOG_WARNING", "(null)", 0},
        {"unknown elements and comments ignored",
         "<!-- c --><OTHER>1</OTHER><TSC_PORT>2</TSC_PORT>", 2, 5, defLog, "LOG_WARNING", "(null)",
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(load(doc(c.inner)), 0);
        EXPECT_EQ(ctx_.port, c.port);
        EXPECT_EQ(ctx_.checkInterval, c.interval);
        // The default log directory sits under the temporary root, so it is compared with root_ +
        // "/tsc/log".
        EXPECT_EQ(str(ctx_.logDir), c.logDir == defLog ? root_ + defLog : c.logDir);
        EXPECT_EQ(str(ctx_.logMask), c.logMask);
        EXPECT_EQ(str(ctx_.tsParams), c.tsParams);
        EXPECT_EQ(ctx_.audit, c.audit);
        EXPECT_EQ(str(ctx_.workDir), root_);
    }
}

TEST_F(TscConf, BadDocumentsAreRefused) {
    struct Case {
        const char *name;
        std::string body;
    };
    // A port is refused unless its whole text is a number from 1 to 65535. The external entity,
    // left unloaded, leaves the port empty.
    const Case cases[] = {
        {"no port", doc("<TSC_CHECK_INTERVAL>3</TSC_CHECK_INTERVAL>")},
        {"zero port", doc("<TSC_PORT>0</TSC_PORT>")},
        {"negative port", doc("<TSC_PORT>-1</TSC_PORT>")},
        {"port above 65535", doc("<TSC_PORT>65536</TSC_PORT>")},
        {"empty port", doc("<TSC_PORT></TSC_PORT>")},
        {"garbage port", doc("<TSC_PORT>12ab</TSC_PORT>")},
        {"wrong root", "<Other><TSC_PORT>1</TSC_PORT></Other>"},
        {"malformed", "<ServiceControllerConfiguration><TSC_PORT>1</TSC_PORT>"},
        {"empty file", ""},
        {"external entity is not loaded",
         "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>"
         "<ServiceControllerConfiguration><TSC_PORT>&e;</TSC_PORT>"
         "</ServiceControllerConfiguration>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load(c.body), -1);
    }
    // A missing file fails too.
    clear();
    // A directory without the file fails like a bad document.
    EXPECT_EQ(loadTSCConf(&ctx_, (root_ + "/none").c_str()), -1);
}

// One 50 KB entity referenced 20,000 times: read as the text around the references.
TEST_F(TscConf, AnEntityBombIsNotExpanded) {
    ASSERT_EQ(load(entityBombDoctype("ServiceControllerConfiguration") +
                   "<ServiceControllerConfiguration><TSC_PORT>12" + entityBombRefs() +
                   "34</TSC_PORT></ServiceControllerConfiguration>\n"),
              0);
    // 1234 shows the references add nothing: only "12" and "34" around them form the port.
    EXPECT_EQ(ctx_.port, 1234);
}

// A TMPDIR naming a regular file, a missing path or nothing at all falls back to "/tmp". The
// returned text is heap memory that the caller frees.
TEST_F(TscConf, WorkingDirectoryNeedsAnExistingDirectory) {
    std::ofstream(root_ + "/file") << "x";
    for (const std::string &tmp : {root_ + "/file", root_ + "/missing", std::string()}) {
        SCOPED_TRACE(tmp);
        setenv("TMPDIR", tmp.c_str(), 1);
        char *dir = defaultTmpDir();
        EXPECT_STREQ(dir, "/tmp");
        free(dir);
    }
}

}  // namespace
