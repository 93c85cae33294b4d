// The execution-user check of simplified workload execution mode, on
// documents in the form the hierarchy writer produces.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <cstdlib>
#include <string>

#include "tests/shared/log_capture.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/sched/execuser.h"

namespace {

// A hierarchy /a (run as `a`) with child /a/b (run as `b`); an empty user
// leaves its ExecutionUser out.
std::string hierarchy(const std::string &a, const std::string &b,
                      const std::string &ns = "http://tav.example.org/tav/2005/05/schema") {
    // An empty user yields no ConsumerProperties element, so that consumer has no ExecutionUser at
    // all.
    auto props = [](const std::string &user) {
        return user.empty() ? std::string()
                            : "<ConsumerProperties><ExecutionUser>" + user +
                                  "</ExecutionUser></ConsumerProperties>";
    };
    // The namespace is a parameter; the first case passes another one and expects the parse
    // message with result 1.
    return "<DistributionPolicyConfiguration xmlns=\"" + ns +
           "\"><Version>1.2</Version><ConsumerHierarchy>"
           "<Consumer><ConsumerName>a</ConsumerName>" +
           props(a) + "<Consumer><ConsumerName>b</ConsumerName>" + props(b) +
           "</Consumer></Consumer></ConsumerHierarchy></DistributionPolicyConfiguration>";
}

// The fixture points zkd at a record whose clusterAdminAccount is "egoadm", the account every
// ExecutionUser is compared with. TearDown clears zkd again.
class ExecUserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        record_.clusterAdminAccount = admin_;
        zkd = &record_;
        zor_openlog_syslog("zorkd", "LOG_DEBUG");
    }
    void TearDown() override {
        zor_closelog();
        zkd = nullptr;
    }
    // The text is read from memory under the name ConsumerTrees.xml with no parser options.
    xmlDocPtr parse(const std::string &text) {
        return xmlReadMemory(text.data(), static_cast<int>(text.size()), "ConsumerTrees.xml",
                             nullptr, 0);
    }

    SyslogCapture log_;
    ZorkdRecord record_{};
    // The account text sits in the fixture so the record's pointer stays valid for the whole test.
    char admin_[8] = "egoadm";
};

TEST_F(ExecUserTest, EveryExecutionUserMustBeTheClusterAdministrator) {
    struct Case {
        std::string doc;
        int result;
        const char *logged;
    };
    // Result 1 means the check passed or found nothing to check, and 0 means a user differs. The
    // message names the first consumer path whose user is not egoadm: /a/b when only b differs, /a
    // when a already does.
    const Case cases[] = {
        {hierarchy("bob", "bob", "urn:other"), 1, "can NOT parse ConsumerTrees.xml."},
        {hierarchy("egoadm", "egoadm"), 1,
         "xmlcheckexecutionuser(): (2/2) execution user = egoadm"},
        {hierarchy("egoadm", "bob"), 0,
         "xmlcheckexecutionuser(): The execution user OS account bob of  consumer /a/b should be "
         "the same as the cluster administrator OS account egoadm."},
        {hierarchy("alice", "bob"), 0, "OS account alice of  consumer /a should be"},
        {hierarchy("", ""), 1,
         "xmlcheckexecutionuser(): xpathGetNodeSet() can NOT parse ConsumerTrees.xml."},
    };
    for (const Case &c : cases) {
        log_.clear();
        xmlDocPtr doc = parse(c.doc);
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(checkExecutionUsers(doc), c.result) << c.doc;
        EXPECT_TRUE(log_.logged(c.logged)) << c.doc;
        xmlFreeDoc(doc);
    }
    // Stops at the first difference.
    log_.clear();
    xmlDocPtr doc = parse(hierarchy("alice", "bob"));
    checkExecutionUsers(doc);
    // Consumer /a already fails here, so the "(2/2)" count line is never reached.
    EXPECT_FALSE(log_.logged("(2/2)"));
    xmlFreeDoc(doc);
}

TEST_F(ExecUserTest, ConsumerPathOfAnExecutionUser) {
    xmlDocPtr doc = parse(hierarchy("x", "y"));
    ASSERT_NE(doc, nullptr);
    // The walk through children and next depends on the generated text having no whitespace nodes.
    // The root's second child is ConsumerHierarchy. Under a, the second child is
    // ConsumerProperties, whose child is ExecutionUser, and b is the third child.
    xmlNodePtr hierarchyNode = xmlDocGetRootElement(doc)->children->next;
    xmlNodePtr a = hierarchyNode->children;
    xmlNodePtr aUser = a->children->next->children;
    xmlNodePtr b = a->children->next->next;
    xmlNodePtr bUser = b->children->next->children;
    struct Case {
        xmlNodePtr node;
        const char *path;    // or null
        const char *logged;  // or null
    };
    const Case cases[] = {
        {aUser, "/a", nullptr},
        {bUser, "/a/b", nullptr},
        {nullptr, nullptr, "getConsumerPathfromExecutionUser(): The input node is NULL."},
        {a, nullptr,
         "getConsumerPathfromExecutionUser(): The input node(<Consumer>) should be "
         "<ExecutionUser>."},
    };
    for (const Case &c : cases) {
        log_.clear();
        // The returned path is released with free(), and the failing cases return null.
        char *path = getConsumerPathfromExecutionUser(c.node);
        EXPECT_STREQ(path, c.path);
        if (c.logged) {
            EXPECT_TRUE(log_.logged(c.logged)) << c.logged;
        }
        free(path);
    }
    xmlFreeDoc(doc);

    // An ExecutionUser somewhere else than in a consumer's properties.
    doc = parse(
        "<DistributionPolicyConfiguration><Consumer><Other><X><ExecutionUser>u"
        "</ExecutionUser></X></Other></Consumer></DistributionPolicyConfiguration>");
    // The path runs root, Consumer, Other, X, ExecutionUser, so the user is not directly inside a
    // ConsumerProperties element.
    xmlNodePtr user = xmlDocGetRootElement(doc)->children->children->children->children;
    log_.clear();
    EXPECT_EQ(getConsumerPathfromExecutionUser(user), nullptr);
    EXPECT_TRUE(log_.logged("The structure of ConsumerTrees.xml has been modified."));
    xmlFreeDoc(doc);
}

TEST_F(ExecUserTest, EmptyHierarchyPassesTheStartUpCheck) {
    // Run on the name ConsumerTrees.xml, the start-up check returns 1, the same result as a parsed
    // document with no execution users.
    EXPECT_EQ(xmlcheckexecutionuser("ConsumerTrees.xml"), 1);
}

}  // namespace
