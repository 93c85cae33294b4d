// Service definition files: documents to reasons in both modes, the values the
// reader derives, the 1.2 writer, the services directory at start-up, and
// documents that try to reach other files.
#include "tavsc/main/tsc_sdef.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tavsc/main/tsc_main.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text.h"

namespace {

// Every valid definition in this file names this resource type; the "resource type" case swaps in
// another URI to get a refusal.
const char kCe[] = "http://tav.example.org/tav/2005/05/schema/ce";

// A valid version 1.2 definition, taken apart so that each case changes one
// piece.
struct Sd {
    // Each field is a raw XML fragment spliced in as is, so a case can empty it, replace it or
    // append extra elements after it.
    std::string nameAttr = "ServiceName=\"web\"";
    std::string version = "<Version>1.2</Version>";
    std::string scalars = "<MinInstances>1</MinInstances><MaxInstances>2</MaxInstances>";
    std::string policy = "<StartType>AUTOMATIC</StartType>";
    std::string consumer = "<ConsumerID>/apps</ConsumerID>";
    // Only the attribute value is held here; text() adds the ResourceType quoting around it.
    std::string resourceType = kCe;
    std::string resources = "<ResourceGroupName>rg</ResourceGroupName>";
    std::string attribute = "<Attribute name=\"hostType\" type=\"xsd:string\">all</Attribute>";
    std::string spec = "<Command>/bin/true</Command>";
    // Together with specTag, lets a case use the 1.0 element names (ContainerDescription,
    // ContainerSpecification) in place of the 1.2 ones.
    std::string activity = "ActivityDescription";
    std::string specTag = "ActivitySpecification";
    // Clearing one of these leaves out its whole section, not just its contents, to test
    // definitions that lack it.
    bool withPolicy = true, withAlloc = true, withActivity = true;

    // Builds the document in a fixed order: name attribute, Version, the scalar elements, then
    // policy, allocation and activity. The result has no namespace prefixes, as a hand-written
    // file would.
    std::string text() const {
        std::string s =
            "<?xml version=\"1.0\"?>\n<ServiceDefinition " + nameAttr + ">" + version + scalars;
        if (withPolicy) s += "<ControlPolicy>" + policy + "</ControlPolicy>";
        if (withAlloc)
            s += "<AllocationSpecification>" + consumer + "<ResourceSpecification ResourceType=\"" +
                 resourceType + "\">" + resources +
                 "</ResourceSpecification></AllocationSpecification>";
        if (withActivity)
            s += "<" + activity + ">" + attribute + "<" + specTag + ">" + spec + "</" + specTag +
                 "></" + activity + ">";
        // The trailing newline makes the text end like a file written by hand; the reader is not
        // expected to depend on it.
        return s + "</ServiceDefinition>\n";
    }
};

// Chosen outside the range of reason numbers used in the tables, so a successful load cannot be
// mistaken for a refusal.
constexpr int kOk = -1;          // the definition loads
// outcome() stores this in the error slot before loading, so an error still equal to it afterwards
// shows the loader set no reason.
constexpr int kUnchanged = 999;  // refused without a reason number

// The loader and findService work through the global tsc context, so each test gets a fresh
// service table and service list and points tsc at them.
class TscSdef : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx_.services = hashmake(101);
        ctx_.sbList = listmake("service");
        // The code under test reaches the context only through this global; it is reset to null in
        // TearDown so nothing outlives the fixture.
        tsc = &ctx_;
    }
    // Services go first because they are still linked into sbList and keyed in the hash; only then
    // are the two containers freed.
    void TearDown() override {
        clearServices();
        listfree(ctx_.sbList, nullptr);
        hashdestroy(ctx_.services);
        tsc = nullptr;
    }

    // Drains the list one service at a time, removing each from the name table before freeing it,
    // so neither container keeps a pointer to freed memory.
    void clearServices() {
        while (auto *s = static_cast<tsc_service_t *>(listdeque(ctx_.sbList))) {
            // The links still point into the list after listdeque; they are cleared so serviceFree
            // sees a service that is no longer linked.
            s->forw = s->back = nullptr;
            hashremove(ctx_.services, s->definition->name);
            serviceFree(s);
        }
    }
    // Strict: from a text. Lenient: from a file.
    tsc_service_t *load(const std::string &xml, bool strict, int *error) {
        // In strict mode the first argument is the document text itself, with flag 1.
        if (strict) return loadServiceDefinition(xml.c_str(), 1, error);
        // Lenient mode reads from a path, so the text is written to one fixed file in the scratch
        // directory, replaced on each call.
        std::string path = dir_.write("def.xml", xml);
        return loadServiceDefinition(path.c_str(), 0, error);
    }
    // Returns the reason number on refusal, kUnchanged for a refusal without one, and kOk for a
    // clean load.
    int outcome(const std::string &xml, bool strict) {
        int error = kUnchanged;
        tsc_service_t *s = load(xml, strict, &error);
        if (s == nullptr) return error;
        serviceFree(s);
        // A load that succeeds yet sets a reason, e.g. 47, comes back as -147, which matches no
        // expected value and so fails the case.
        return error == kUnchanged ? kOk : -100 - error;  // a reason beside success is a fault
    }
    // loadServices is given the conf directory and reads the definitions from its services
    // subdirectory, as the directory tests show.
    std::string servicesDir() const { return dir_.file("conf/services"); }

    tsc_t ctx_{};
    ScratchDir dir_;
};

// Each row changes one piece of the valid Sd and gives the expected outcome first from text in
// strict mode, then from a file in lenient mode.
TEST_F(TscSdef, DocumentsToReasonsStrictAndLenient) {
    struct Case {
        const char *name;
        std::function<void(Sd &)> change;
        int strict;
        int lenient;
    };
    const std::string rl = "<Rlimit name=\"CPU\" type=\"soft\">10</Rlimit>";
    // Where the columns differ, the lenient reader accepts or ignores what strict refuses. For
    // example, exit value 0 gives 51 strictly but loads leniently. For negative
    // MaxInstancesPerSlot the lenient reader refuses without a reason.
    const Case cases[] = {
        {"valid", [](Sd &) {}, kOk, kOk},
        {"version 1.1", [](Sd &d) { d.version = "<Version>1.1</Version>"; }, kOk, kOk},
        {"empty version", [](Sd &d) { d.version = "<Version></Version>"; }, kUnchanged, kUnchanged},
        {"version 2.0", [](Sd &d) { d.version = "<Version>2.0</Version>"; }, 50, 50},
        {"negative Priority", [](Sd &d) { d.scalars += "<Priority>-1</Priority>"; }, 47, 47},
        {"negative MaxInstancesPerSlot",
         [](Sd &d) { d.scalars += "<MaxInstancesPerSlot>-1</MaxInstancesPerSlot>"; }, 47,
         kUnchanged},
        {"negative MaxInstancesPerHost",
         [](Sd &d) { d.scalars += "<MaxInstancesPerHost>-2</MaxInstancesPerHost>"; }, 47, kOk},
        {"negative MaxRestarts", [](Sd &d) { d.policy += "<MaxRestarts>-3</MaxRestarts>"; }, 47,
         kOk},
        {"negative MaxMissedHeartbeats",
         [](Sd &d) { d.policy += "<MaxMissedHeartbeats>-1</MaxMissedHeartbeats>"; }, 47, kOk},
        {"duration without PT",
         [](Sd &d) { d.policy += "<HeartbeatInterval>1h30m</HeartbeatInterval>"; }, kUnchanged,
         kOk},
        {"unknown StartType", [](Sd &d) { d.policy = "<StartType>LATER</StartType>"; }, kUnchanged,
         kUnchanged},
        {"exit value 0",
         [](Sd &d) {
             // Appended after StartType inside ControlPolicy, so the policy is otherwise
             // unchanged.
             d.policy += "<BlockHostExitValues><ExitValue>0</ExitValue></BlockHostExitValues>";
         },
         51, kOk},
        {"exit value not a number",
         [](Sd &d) {
             d.policy += "<BlockHostExitValues><ExitValue>x</ExitValue></BlockHostExitValues>";
         },
         51, kOk},
        {"dependency type",
         [](Sd &d) { d.policy += "<Dependency type=\"OnStop\">db</Dependency>"; }, 45, 45},
        {"blank dependency", [](Sd &d) { d.policy += "<Dependency type=\"OnStart\"/>"; }, 46, 46},
        {"attribute name",
         [](Sd &d) { d.attribute = "<Attribute name=\"os\" type=\"xsd:string\">all</Attribute>"; },
         39, kOk},
        {"attribute type",
         [](Sd &d) { d.attribute = "<Attribute name=\"hostType\" type=\"int\">all</Attribute>"; },
         40, kOk},
        {"attribute without value",
         [](Sd &d) { d.attribute = "<Attribute name=\"hostType\" type=\"xsd:string\"/>"; }, 49,
         kOk},
        {"no attribute", [](Sd &d) { d.attribute = ""; }, kUnchanged, kOk},
        {"rlimit hard", [](Sd &d) { d.spec += "<Rlimit name=\"CPU\" type=\"hard\">1</Rlimit>"; },
         43, kOk},
        {"rlimit without name", [](Sd &d) { d.spec += "<Rlimit type=\"soft\">1</Rlimit>"; }, 44,
         kOk},
        {"rlimit unknown name",
         [](Sd &d) { d.spec += "<Rlimit name=\"FOO\" type=\"soft\">1</Rlimit>"; }, 44, kOk},
        {"rlimit kernel name",
         [](Sd &d) { d.spec += "<Rlimit name=\"ZOR_RLIMIT_CPU\" type=\"soft\">1</Rlimit>"; }, 44,
         kOk},
        {"rlimit value",
         [](Sd &d) { d.spec += "<Rlimit name=\"nofile\" type=\"soft\">many</Rlimit>"; }, 42, 42},
        {"rlimit valid", [&](Sd &d) { d.spec += rl; }, kOk, kOk},
        {"wait period too long",
         [](Sd &d) {
             // The wait period is refused with a job controller present, here at two hours, and
             // also without one in the next case, both with the same reason.
             d.spec +=
                 "<JobController>/bin/jc</JobController><ControlWaitPeriod>PT2H</"
                 "ControlWaitPeriod>";
         },
         37, 37},
        {"wait period without controller",
         [](Sd &d) { d.spec += "<ControlWaitPeriod>PT10S</ControlWaitPeriod>"; }, 37, 37},
        {"activity name", [](Sd &d) { d.spec += "<ActivityName>x</ActivityName>"; }, 48, 48},
        {"activity name NoName", [](Sd &d) { d.spec += "<ActivityName>NoName</ActivityName>"; },
         kOk, kOk},
        {"no command", [](Sd &d) { d.spec = "<WorkingDirectory>/</WorkingDirectory>"; }, kUnchanged,
         kUnchanged},
        {"umask out of range", [](Sd &d) { d.spec += "<Umask>01000</Umask>"; }, kUnchanged,
         kUnchanged},
        {"MinInstances 0",
         [](Sd &d) { d.scalars = "<MinInstances>0</MinInstances><MaxInstances>2</MaxInstances>"; },
         38, 38},
        {"MaxInstances below MinInstances",
         [](Sd &d) { d.scalars = "<MinInstances>3</MinInstances><MaxInstances>2</MaxInstances>"; },
         38, 38},
        {"MaxInstances missing", [](Sd &d) { d.scalars = "<MinInstances>1</MinInstances>"; }, 38,
         38},
        {"resource type", [](Sd &d) { d.resourceType = "urn:other"; }, 41, 41},
        {"no consumer", [](Sd &d) { d.consumer = ""; }, kUnchanged, kUnchanged},
        {"no ServiceName", [](Sd &d) { d.nameAttr = ""; }, kUnchanged, kUnchanged},
        {"name of 41 characters",
         [](Sd &d) { d.nameAttr = "ServiceName=\"" + std::string(41, 'a') + "\""; }, kUnchanged,
         kUnchanged},
        {"name of 40 characters",
         [](Sd &d) { d.nameAttr = "ServiceName=\"" + std::string(40, 'a') + "\""; }, kOk, kOk},
        {"name -web1", [](Sd &d) { d.nameAttr = "ServiceName=\"-web1\""; }, kOk, kOk},
        {"name 1web", [](Sd &d) { d.nameAttr = "ServiceName=\"1web\""; }, kUnchanged, kUnchanged},
        {"no ControlPolicy", [](Sd &d) { d.withPolicy = false; }, kUnchanged, kUnchanged},
        {"no AllocationSpecification", [](Sd &d) { d.withAlloc = false; }, kUnchanged, kUnchanged},
        {"no activity", [](Sd &d) { d.withActivity = false; }, kUnchanged, kUnchanged},
        {"1.2 with the 1.0 element names",
         [](Sd &d) {
             // Version 1.2 paired with the older names is refused, while the next case accepts the
             // same names under Version 1.0: the names allowed depend on the Version element.
             d.activity = "ContainerDescription";
             d.specTag = "ContainerSpecification";
         },
         kUnchanged, kUnchanged},
        {"1.0 with its element names",
         [](Sd &d) {
             d.version = "<Version>1.0</Version>";
             d.activity = "ContainerDescription";
             d.specTag = "ContainerSpecification";
         },
         kOk, kOk},
    };
    // A fresh Sd is built for each case, so no change leaks into the next row.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sd d;
        c.change(d);
        // text() is called again for the lenient run; the same document goes through both modes.
        EXPECT_EQ(outcome(d.text(), true), c.strict);
        EXPECT_EQ(outcome(d.text(), false), c.lenient);
    }
    // Empty input, non-XML text, a different root element and an unclosed root tag are all refused
    // without a reason in both modes.
    const char *notDefinitions[] = {"", "not xml", "<Other/>", "<ServiceDefinition"};
    for (const char *text : notDefinitions) {
        SCOPED_TRACE(text);
        EXPECT_EQ(outcome(text, true), kUnchanged);
        EXPECT_EQ(outcome(text, false), kUnchanged);
    }
}

// Each case is loaded in both modes and the same check must hold for each, so the strict and
// lenient readers are required to derive identical values.
TEST_F(TscSdef, ReaderDerivesValuesAndDefaults) {
    struct Case {
        const char *name;
        std::function<void(Sd &)> change;
        std::function<void(const tsc_service_t *)> check;
    };
    const Case cases[] = {
        {"defaults", [](Sd &) {},
         [](const tsc_service_t *s) {
             const tsc_service_context *d = s->definition;
             EXPECT_EQ(s->state, SVC_DEFINED);
             EXPECT_STREQ(d->description, "NO DESCRIPTION");
             EXPECT_EQ(d->priority, 1);
             EXPECT_EQ(d->maxInstancesPerSlot, 1);
             EXPECT_EQ(d->maxInstancesPerHost, -1);
             EXPECT_EQ(d->needCredential, 0);
             EXPECT_STREQ(d->allocReq->name, "web");
             EXPECT_STREQ(d->allocReq->consumer, "/apps");
             EXPECT_STREQ(d->allocReq->resourceGroup, "rg");
             EXPECT_STREQ(d->allocReq->resreq, "");
             // Only the first activity is checked; the valid Sd has exactly one.
             const zor_container_spec_t *spec = d->activities[0]->containerSpec;
             // 511 is octal 0777, the default when no Umask is given; the writer prints it as
             // 0777.
             EXPECT_EQ(spec->umask, 511);
             EXPECT_STREQ(spec->execCwd, "");
             // -1 here and for heartbeatInterval stands for a value not set, while
             // maxInstancesPerHost also defaults to -1.
             EXPECT_EQ(s->policy->maxRestarts, -1);
             EXPECT_EQ(s->policy->heartbeatInterval, -1);
             ASSERT_NE(s->xmlText, nullptr);
             // The loaded service keeps its document text, the same text the query replies and the
             // writer's round trip compare against.
             EXPECT_NE(strstr(s->xmlText, "<Command>/bin/true</Command>"), nullptr);
         }},
        {"slots with a per-host limit",
         [](Sd &d) {
             d.scalars =
                 "<MinInstances>1</MinInstances><MaxInstances>10</MaxInstances>"
                 "<MaxInstancesPerSlot>3</MaxInstancesPerSlot>"
                 "<MaxInstancesPerHost>4</MaxInstancesPerHost>";
         },
         [](const tsc_service_t *s) {
             // MaxInstances 10, three per slot and four per host give multiple 2, max 6 and min 0.
             // The next case shows the effect of dropping the per-host limit.
             EXPECT_EQ(s->definition->allocReq->multiple, 2);
             EXPECT_EQ(s->definition->allocReq->max, 6);
             EXPECT_EQ(s->definition->allocReq->min, 0);
         }},
        {"slots without a per-host limit",
         [](Sd &d) {
             d.scalars =
                 "<MinInstances>1</MinInstances><MaxInstances>5</MaxInstances>"
                 "<MaxInstancesPerSlot>2</MaxInstancesPerSlot>";
         },
         [](const tsc_service_t *s) {
             // Without MaxInstancesPerHost there is no multiple, and five instances at two per
             // slot need max 3 slots, i.e. 5/2 rounded up.
             EXPECT_EQ(s->definition->allocReq->multiple, 0);
             EXPECT_EQ(s->definition->allocReq->max, 3);
         }},
        {"ServiceDirector keeps one instance",
         [](Sd &d) {
             d.nameAttr = "ServiceName=\"ServiceDirector\"";
             d.scalars = "<MinInstances>2</MinInstances><MaxInstances>3</MaxInstances>";
         },
         [](const tsc_service_t *s) {
             // A service under this name is held to exactly one instance whatever the document
             // asks; here 2 and 3 both become 1.
             EXPECT_EQ(s->definition->minInstances, 1);
             EXPECT_EQ(s->definition->maxInstances, 1);
         }},
        {"umask 0 then 022", [](Sd &d) { d.spec += "<Umask>0</Umask><Umask>022</Umask>"; },
         [](const tsc_service_t *s) {
             // 18 is octal 022. The earlier Umask of 0 does not win, so the first-of-repeated rule
             // does not cover this element.
             EXPECT_EQ(s->definition->activities[0]->containerSpec->umask, 18);
         }},
        {"durations and restarts",
         [](Sd &d) {
             d.policy +=
                 "<MaxRestarts>4</MaxRestarts><HeartbeatInterval>PT1H30M</HeartbeatInterval>"
                 "<HostFailoverInterval>PT1.9S</HostFailoverInterval>"
                 "<BlockHostExitValues><ExitValue>3</ExitValue><ExitValue>3</ExitValue>"
                 "<ExitValue>0x10</ExitValue></BlockHostExitValues>";
         },
         [](const tsc_service_t *s) {
             EXPECT_EQ(s->policy->maxRestarts, 4);
             // PT1H30M is 3600 + 1800 = 5400 seconds.
             EXPECT_EQ(s->policy->heartbeatInterval, 5400);
             // PT1.9S gives 1: the fraction is dropped, not rounded.
             EXPECT_EQ(s->policy->hostFailoverInterval, 1);
             // The repeated 3 is kept once, so three ExitValue elements give two values; 0x10 is
             // read as hex, hence exitValues[1] is 16.
             ASSERT_EQ(s->policy->numExitValues, 2);
             EXPECT_EQ(s->policy->exitValues[1], 16);
         }},
        {"NeedCredential yes", [](Sd &d) { d.scalars += "<NeedCredential>yes</NeedCredential>"; },
         [](const tsc_service_t *s) { EXPECT_EQ(s->definition->needCredential, 1); }},
        {"NeedCredential empty", [](Sd &d) { d.scalars += "<NeedCredential/>"; },
         [](const tsc_service_t *s) { EXPECT_EQ(s->definition->needCredential, 1); }},
        {"NeedCredential false",
         [](Sd &d) { d.scalars += "<NeedCredential>false</NeedCredential>"; },
         [](const tsc_service_t *s) { EXPECT_EQ(s->definition->needCredential, 0); }},
        {"environment, limits and the first of repeated texts",
         [](Sd &d) {
             d.scalars += "<Description>one</Description><Description>two</Description>";
             d.spec +=
                 "<EnvironmentVariable name=\"A\">1=2</EnvironmentVariable>"
                 "<EnvironmentVariable name=\"B\"/><EnvironmentVariable>lost</EnvironmentVariable>"
                 "<Command>/bin/false</Command><RunAsOSUser>u1</RunAsOSUser>"
                 "<ExecutionUser>u2</ExecutionUser>"
                 "<Rlimit name=\"vmem\" type=\"soft\">1</Rlimit>"
                 "<Rlimit name=\"VMEM\" type=\"soft\">9223372036854775807</Rlimit>";
         },
         [](const tsc_service_t *s) {
             EXPECT_STREQ(s->definition->description, "one");
             const zor_container_spec_t *spec = s->definition->activities[0]->containerSpec;
             // The name-less variable holding "lost" is dropped. A named one without text becomes
             // just its name, and one whose value contains "=" keeps it whole, giving "A=1=2".
             ASSERT_EQ(spec->envCount, 2);
             EXPECT_STREQ(spec->env[0], "A=1=2");
             EXPECT_STREQ(spec->env[1], "B");
             // The second Command does not replace the first, like the second Description above.
             EXPECT_STREQ(spec->command, "/bin/true");
             // RunAsOSUser and ExecutionUser both fill execUser; the first in the document, u1, is
             // kept.
             EXPECT_STREQ(spec->execUser, "u1");
             // Index 7 ends at LLONG_MAX, the value of the uppercase VMEM element, so the earlier
             // lowercase one does not stay; index 0 was never set and stays -1.
             EXPECT_EQ(spec->rlimits[7].rlim_cur, LLONG_MAX);
             EXPECT_EQ(spec->rlimits[0].rlim_cur, -1);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sd d;
        c.change(d);
        // A fresh service is loaded per mode and freed after its check, so the two runs share no
        // state.
        for (bool strict : {true, false}) {
            int error = kUnchanged;
            tsc_service_t *s = load(d.text(), strict, &error);
            ASSERT_NE(s, nullptr);
            c.check(s);
            serviceFree(s);
        }
    }
}

// Every field the writer knows, in a version 1.0 file.
const char kVersion10[] = R"(<?xml version="1.0"?>
<ServiceDefinition ServiceName="full">
  <!-- a comment the reader skips -->
  <Description>all fields &amp; more</Description>
  <MinInstances>2</MinInstances>
  <MaxInstances>0x8</MaxInstances>
  <Priority>7</Priority>
  <MaxInstancesPerSlot>2</MaxInstancesPerSlot>
  <MaxInstancesPerHost>3</MaxInstancesPerHost>
  <NeedCredential>FALSE</NeedCredential>
  <ControlPolicy>
    <StartType>manual</StartType>
    <MaxRestarts>5</MaxRestarts>
    <BlockHostExitValues><ExitValue>7</ExitValue><ExitValue>-9</ExitValue></BlockHostExitValues>
    <HostFailoverInterval>PT90S</HostFailoverInterval>
    <HeartbeatInterval>1h30m</HeartbeatInterval>
    <MaxMissedHeartbeats>3</MaxMissedHeartbeats>
    <Dependency type="OnStart">db</Dependency>
    <Dependency type="OnStart">cache</Dependency>
  </ControlPolicy>
  <AllocationSpecification>
    <ConsumerID>/apps/web</ConsumerID>
    <ResourceSpecification ResourceType="http://tav.example.org/tav/2005/05/schema/ce">
      <ResourceGroupName>rg1</ResourceGroupName>
      <ResourceRequirement>select(mem &gt; 100)</ResourceRequirement>
    </ResourceSpecification>
  </AllocationSpecification>
  <ContainerDescription>
    <Attribute name="hostType" type="xsd:string">X86_64</Attribute>
    <ContainerSpecification>
      <Command>/usr/bin/web --port 80</Command>
      <RunAsOSUser>www</RunAsOSUser>
      <JobController>/usr/bin/jc</JobController>
      <ControlWaitPeriod>PT1M</ControlWaitPeriod>
      <EnvironmentVariable name="LANG">C</EnvironmentVariable>
      <EnvironmentVariable name="FLAG"/>
      <WorkingDirectory>/srv</WorkingDirectory>
      <Umask>022</Umask>
      <Rlimit name="NOFILE" type="soft">1024</Rlimit>
      <Rlimit name="CORE" type="soft">0</Rlimit>
    </ContainerSpecification>
  </ContainerDescription>
  <ContainerDescription>
    <ContainerSpecification><Command>/bin/other</Command></ContainerSpecification>
  </ContainerDescription>
</ServiceDefinition>
)";

// A 1.0 file found by loadServices is rewritten in place as 1.2. Loading and saving the rewritten
// file must give it back byte for byte, and a later start must leave it untouched.
TEST_F(TscSdef, Version10IsRewrittenAs12AndLoadsBackToTheSameBytes) {
    std::string path = dir_.write("conf/services/full.xml", kVersion10);
    // Loading the directory is what triggers the rewrite; no explicit save is called here.
    ASSERT_EQ(loadServices(&ctx_, dir_.file("conf").c_str()), 0);
    tsc_service_t *s = findService("full");
    ASSERT_NE(s, nullptr);
    const std::string written = readFile(path);
    // The rewrite leaves no backup beside the file once it has succeeded.
    EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
    // The fragments show what the writer changes: 0x8 becomes 8 and "manual" becomes MANUAL. PT90S
    // becomes PT1M30S, the lenient 1h30m becomes PT1H30M0S, and RunAsOSUser becomes ExecutionUser.
    // The second activity, given only a Command, gets the default Attribute and Umask 0777.
    const char *expected[] = {
        "<sc:ServiceDefinition xmlns:sc=\"http://tav.example.org/tav/2005/05/schema/sc\" "
        "xmlns:tav=\"http://tav.example.org/tav/2005/05/schema\"",
        "xsi:schemaLocation=\"http://tav.example.org/tav/2005/05/schema/sc ../sc.xsd "
        "http://tav.example.org/tav/2005/05/schema ../tav.xsd\" ServiceName=\"full\">",
        "<sc:Version>1.2</sc:Version>",
        "<sc:Description>all fields &amp; more</sc:Description>",
        "<sc:MaxInstances>8</sc:MaxInstances>",
        "<sc:NeedCredential>FALSE</sc:NeedCredential>",
        "<sc:StartType>MANUAL</sc:StartType>",
        "<sc:ExitValue>-9</sc:ExitValue>",
        "<sc:HostFailoverInterval>PT1M30S</sc:HostFailoverInterval>",
        "<sc:HeartbeatInterval>PT1H30M0S</sc:HeartbeatInterval>",
        "<sc:Dependency type=\"OnStart\">cache</sc:Dependency>",
        "<!--The ResourceType specifies a \"compute element\" identified by the URI used below-->",
        "<tav:ResourceRequirement>select(mem &gt; 100)</tav:ResourceRequirement>",
        "<sc:ActivityDescription>",
        "<tav:Attribute name=\"hostType\" type=\"xsd:string\">X86_64</tav:Attribute>",
        "<tav:ActivitySpecification>",
        "<tav:ExecutionUser>www</tav:ExecutionUser>",
        "<tav:ControlWaitPeriod>PT1M0S</tav:ControlWaitPeriod>",
        "<tav:EnvironmentVariable name=\"FLAG\"/>",
        "<tav:Umask>0022</tav:Umask>",
        "<tav:Umask>0777</tav:Umask>",
        "<tav:Rlimit name=\"CORE\" type=\"soft\">0</tav:Rlimit>",
        "<tav:Attribute name=\"hostType\" type=\"xsd:string\">all</tav:Attribute>",
    };
    // Substring checks only: the order of the fragments and the whitespace between them are not
    // pinned here.
    for (const char *line : expected) EXPECT_NE(written.find(line), std::string::npos) << line;
    // No 1.0 element name, no RunAsOSUser and no "1.0<" may survive the rewrite.
    for (const char *gone : {"Container", "RunAsOSUser", "1.0<"})
        EXPECT_EQ(written.find(gone), std::string::npos) << gone;

    // Loaded from the rewritten file and written again: the same bytes.
    int error = kUnchanged;
    // The rewritten file is read back in lenient mode to begin the round trip.
    tsc_service_t *again = loadServiceDefinition(path.c_str(), 0, &error);
    ASSERT_NE(again, nullptr);
    // Saving again must reproduce the file exactly, and the service's in-memory text must equal
    // it, so the writer's output is a fixed point.
    ASSERT_EQ(saveServiceDefinition(again, 1), 0);
    EXPECT_EQ(readFile(path), written);
    EXPECT_EQ(std::string(again->xmlText), written);
    // The written document also passes the strict reader.
    tsc_service_t *strict = loadServiceDefinition(written.c_str(), 1, &error);
    // The strict reader takes the written text with no reason set, so the writer's output meets
    // the strict rules as well.
    EXPECT_NE(strict, nullptr);
    EXPECT_EQ(error, kUnchanged);
    serviceFree(strict);
    serviceFree(again);

    // The next start finds the file in its current form and leaves it be.
    struct stat before {
    }, after{};
    // The inode is recorded because a rewrite replaces the file by moving a new one into place,
    // which would change it.
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    clearServices();
    // The services are cleared first so the second load does not meet "full" already in the table
    // as a duplicate.
    ASSERT_EQ(loadServices(&ctx_, dir_.file("conf").c_str()), 0);
    ASSERT_NE(findService("full"), nullptr);
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The same inode shows this start found a 1.2 file and did not rewrite it.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// The list must come out by descending Priority, whatever order the directory lists the files in.
// Only files ending in .xml in any case are read, and broken files, directories and a second
// service of the same name are skipped.
TEST_F(TscSdef, ServicesDirectoryLoadsDefinitionFilesInPriorityOrder) {
    auto def = [](const char *name, int priority) {
        Sd d;
        d.nameAttr = std::string("ServiceName=\"") + name + "\"";
        d.scalars += "<Priority>" + std::to_string(priority) + "</Priority>";
        return d.text();
    };
    // The uppercase extension is still read; "low" appearing in the order below proves it.
    dir_.write("conf/services/a.XML", def("low", 1));
    dir_.write("conf/services/b.xml", def("high", 9));
    dir_.write("conf/services/c.xml", def("mid", 5));
    // Same service name as c.xml with another priority: only one of the two may load, and which
    // depends on the directory's listing order.
    const std::string dupPath = dir_.write("conf/services/d.xml", def("mid", 6));
    const std::string dupText = readFile(dupPath);
    // A trailing "~" takes the file out of the .xml set, so "backup" never loads.
    dir_.write("conf/services/e.xml~", def("backup", 1));
    // An unclosed root is refused, and the load of the directory still returns 0.
    dir_.write("conf/services/f.xml", "<ServiceDefinition ServiceName=\"broken\">");
    // A directory whose name ends in .xml is passed over, not opened as a definition.
    std::filesystem::create_directories(servicesDir() + "/g.xml");

    ASSERT_EQ(loadServices(&ctx_, dir_.file("conf").c_str()), 0);
    std::vector<std::string> order;
    // sbList is a circular list whose head is its own sentinel, so the walk stops on returning to
    // it; each node is cast back to its service.
    for (list_ *p = ctx_.sbList->forw; p != ctx_.sbList; p = p->forw)
        order.push_back(reinterpret_cast<tsc_service_t *>(p)->definition->name);
    // One of the two "mid" files lost, whichever the directory listed second.
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], "high");
    EXPECT_EQ(order[1], "mid");
    EXPECT_EQ(order[2], "low");
    int kept = findService("mid")->definition->priority;
    // The kept priority tells which file lost: 5 means d.xml was skipped, anything else means
    // c.xml was.
    const std::string skipped = kept == 5 ? dupPath : servicesDir() + "/c.xml";
    if (kept == 5) {
        EXPECT_EQ(readFile(skipped), dupText);  // the skipped one is not rewritten
    }
    // Whichever file was skipped was not rewritten to 1.2.
    EXPECT_EQ(readFile(skipped).find("sc:Version"), std::string::npos);
    // No rewrite may leave a backup behind, including those of the files that loaded.
    for (const auto &e : std::filesystem::directory_iterator(servicesDir()))
        EXPECT_NE(e.path().extension(), ".bak") << e.path();
}

TEST_F(TscSdef, ServicesDirectoryFaults) {
    // A conf directory that does not exist gives -1.
    EXPECT_EQ(loadServices(&ctx_, dir_.file("none").c_str()), -1);
    // A plain file where the services directory should be also gives -1, and nothing enters the
    // list.
    dir_.write("conf/services", "a file");
    EXPECT_EQ(loadServices(&ctx_, dir_.file("conf").c_str()), -1);
    EXPECT_EQ(ctx_.sbList->num, 0);
}

// A definition that cannot be written back is not loaded; a failed write or
// move leaves neither a ".bak" file nor a changed definition file, and no
// link at the ".bak" name is written through.
TEST_F(TscSdef, WriteFailuresLeaveTheFileAsItWas) {
    int error = kUnchanged;
    // The service comes from text, so it has no path until one is set below.
    tsc_service_t *s = loadServiceDefinition(Sd().text().c_str(), 1, &error);
    ASSERT_NE(s, nullptr);
    // A path under directories that do not exist: the save fails with -1 and must not create them.
    s->path = strdup(dir_.file("missing/dir/web.xml").c_str());
    // With flag 0 this failure is -1; the directory case below, with flag 1, is -2.
    EXPECT_EQ(saveServiceDefinition(s, 0), -1);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("missing")));
    // A directory in the file's place: the move fails.
    std::filesystem::create_directories(dir_.file("web.xml"));
    free(s->path);
    s->path = strdup(dir_.file("web.xml").c_str());
    const std::string textBefore = s->xmlText;
    // The failed move must leave no backup and must not change the in-memory text.
    EXPECT_EQ(saveServiceDefinition(s, 1), -2);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("web.xml.bak")));
    EXPECT_EQ(std::string(s->xmlText), textBefore);
    // Links planted at the ".bak" name are not written through.
    std::filesystem::remove(dir_.file("web.xml"));
    dir_.write("target", "keep");
    // A symbolic link at the backup name must not send the write to its target.
    std::filesystem::create_symlink(dir_.file("target"), dir_.file("web.xml.bak"));
    EXPECT_EQ(saveServiceDefinition(s, 0), 0);
    // The same holds for a hard link, which shares the target's inode rather than pointing at it.
    std::filesystem::create_hard_link(dir_.file("target"), dir_.file("web.xml.bak"));
    EXPECT_EQ(saveServiceDefinition(s, 0), 0);
    // Both saves succeeded, yet the target still holds "keep" and the definition file got the new
    // text.
    EXPECT_EQ(readFile(dir_.file("target")), "keep");
    EXPECT_NE(readFile(dir_.file("web.xml")).find("ServiceName=\"web\""), std::string::npos);
    serviceFree(s);
}

// The credential goes into every activity's environment at load and never
// into the file, and no variable of the user's is lost with it.
TEST_F(TscSdef, CredentialIsAddedInMemoryAndNeverWritten) {
    // One round with a credential in the context and one without; the null round shows no variable
    // is added when there is none.
    for (const char *credential : {"tav1:Admin:secret", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(credential ? "with a credential" : "without one");
        // A strdup'd copy, since the context frees it with free() at the end of each round.
        ctx_.credential = credential ? strdup(credential) : nullptr;
        Sd d;
        d.scalars += "<NeedCredential>TRUE</NeedCredential>";
        d.spec +=
            "<EnvironmentVariable name=\"A\">1</EnvironmentVariable>"
            "<EnvironmentVariable name=\"LAST\">2</EnvironmentVariable>";
        std::string path = dir_.write("conf/services/web.xml", d.text());
        int error = kUnchanged;
        tsc_service_t *s = loadServiceDefinition(path.c_str(), 0, &error);
        ASSERT_NE(s, nullptr);
        const zor_container_spec_t *spec = s->definition->activities[0]->containerSpec;
        // The credential is added as one more variable, so the two user variables give 3, or 2
        // without it.
        ASSERT_EQ(spec->envCount, credential ? 3 : 2);
        if (credential) {
            // It comes after the user's variables, so LAST at index 1 is not displaced.
            EXPECT_STREQ(spec->env[2], "SYN_HBLJGIX_OOYAXCRWRP=tav1:Admin:secret");
        }
        // Two saves in a row check that the first save does not leave the credential in a state
        // the second would write.
        for (int round = 0; round < 2; round++) {
            ASSERT_EQ(saveServiceDefinition(s, 0), 0);
            const std::string written = readFile(path);
            EXPECT_EQ(written.find("SYN_HBLJGIX"), std::string::npos);
            EXPECT_NE(written.find("<tav:EnvironmentVariable name=\"LAST\">2<"), std::string::npos);
            EXPECT_NE(written.find("<tav:EnvironmentVariable name=\"A\">1<"), std::string::npos);
        }
        serviceFree(s);
        free(ctx_.credential);
        ctx_.credential = nullptr;
    }
}

// No document reaches another file or the network, and entity expansion is
// bounded: a request's text must not pull local files into query replies.
TEST_F(TscSdef, DocumentsCannotReachOtherFiles) {
    // The files hold markers; any marker found in a loaded service's text means a reference
    // reached a file.
    const std::string secret = dir_.write("secret.txt", "SECRET-MARKER");
    const std::string dtd =
        dir_.write("evil.dtd", "<!ENTITY leak \"DTD-MARKER\"><!ENTITY % p \"DTD-MARKER\">");
    // An internal subset declares an entity whose text comes from a local file by URL.
    Sd external;
    external.spec = "<Command>/bin/echo &ext;</Command>";
    std::string withExternal = external.text();
    withExternal.insert(
        withExternal.find("<ServiceDefinition"),
        "<!DOCTYPE ServiceDefinition [<!ENTITY ext SYSTEM \"file://" + secret + "\">]>\n");
    // The document names an external DTD that declares the entity it uses.
    Sd subset;
    subset.spec = "<Command>/bin/echo &leak;</Command>";
    std::string withSubset = subset.text();
    withSubset.insert(withSubset.find("<ServiceDefinition"),
                      "<!DOCTYPE ServiceDefinition SYSTEM \"file://" + dtd + "\">\n");
    // Ten levels b to k, each ten references to the one before; with a at 20 characters, k would
    // expand to 20 × 10^10 = 2×10^11 characters.
    std::string laughs = "<!DOCTYPE ServiceDefinition [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaa\">";
    // c - 1 names the level before, so b refers to a, c to b, and so on up to k.
    for (char c = 'b'; c <= 'k'; c++) {
        laughs += cat("<!ENTITY ", c, " \"");
        for (int i = 0; i < 10; i++) laughs += cat("&", static_cast<char>(c - 1), ";");
        laughs += "\">";
    }
    laughs += "]>\n";
    Sd bomb;
    bomb.spec = "<Command>/bin/echo &k;</Command>";
    std::string withBomb = bomb.text();
    withBomb.insert(withBomb.find("<ServiceDefinition"), laughs);

    int loaded = 0;
    // Three documents, each in both modes, for six loads in all.
    for (const std::string &doc : {withExternal, withSubset, withBomb}) {
        for (bool strict : {true, false}) {
            int error = kUnchanged;
            tsc_service_t *s = load(doc, strict, &error);
            // Refusal is accepted; a document that does load must satisfy the checks below.
            if (s == nullptr) continue;  // refusing is as good
            loaded++;
            const std::string command = s->definition->activities[0]->containerSpec->command;
            // The reference expands to nothing, leaving the space that came before it.
            EXPECT_EQ(command, "/bin/echo ");
            EXPECT_EQ(std::string(s->xmlText).find("MARKER"), std::string::npos);
            // The bound shows the entities were not expanded into the stored text; a full
            // expansion would be far larger.
            EXPECT_LT(strlen(s->xmlText), 8192u);
            serviceFree(s);
        }
    }
    // At least the two file-reference documents must load in both modes; the expansion document
    // may be refused.
    EXPECT_GE(loaded, 4);  // the first two load, their references left empty
}

// Tests the text helpers on their own, without any service context.
TEST(TscSdefText, DurationsAndNumbers) {
    char buf[64];
    // Minutes are left out when zero, but seconds are always written, so 3600 gives PT1H0S and -1
    // gives PT-1S.
    const std::pair<int, const char *> durations[] = {
        {0, "PT0S"}, {3600, "PT1H0S"}, {90, "PT1M30S"}, {5400, "PT1H30M0S"}, {-1, "PT-1S"}};
    for (const auto &[seconds, text] : durations) {
        durationText(seconds, buf, sizeof buf);
        EXPECT_STREQ(buf, text);
    }
    struct Conv {
        const char *text;
        int base;
        long value;
        int used;  // characters taken
        bool range;
    };
    // Base 0 takes a 0x prefix only in lowercase: "0X1f" stops after the 0. A leading 0 means
    // octal, so 017 is 15. Leading spaces are skipped, so "  42z" uses 4 characters. In base 36,
    // "+zz" is 35×36 + 35 = 1295. Overflow saturates at LONG_MAX or LONG_MIN with ERANGE, and
    // still uses every digit.
    const Conv convs[] = {
        {"  42z", 0, 42, 4, false},
        {"-0x1f", 0, -31, 5, false},
        {"0X1f", 0, 0, 1, false},
        {"017", 0, 15, 3, false},
        {"0", 0, 0, 1, false},
        {"", 10, 0, 0, false},
        {"+zz", 36, 1295, 3, false},
        {"99999999999999999999", 10, LONG_MAX, 20, true},
        {"-99999999999999999999", 10, LONG_MIN, 21, true},
        {"x", 0, 0, 0, false},
    };
    for (const Conv &c : convs) {
        SCOPED_TRACE(c.text);
        char *end = nullptr;
        errno = 0;
        // errno is cleared first because only an overflow sets it; otherwise a leftover value
        // would look like a range error.
        EXPECT_EQ(strToLong(c.text, &end, c.base), c.value);
        EXPECT_EQ(end - c.text, c.used);
        EXPECT_EQ(errno == ERANGE, c.range);
    }
    // The null-named entry ends the table, and its value, -1, is what a failed lookup returns.
    const tsc_keyword table[] = {{"ON", 1}, {"OFF", 0}, {nullptr, -1}};
    // Lookup by name ignores case, so "off" finds OFF.
    EXPECT_EQ(keywordValue(table, "off"), 0);
    EXPECT_EQ(keywordValue(table, "maybe"), -1);
    EXPECT_STREQ(keywordName(table, 1), "ON");
    // A value missing from the table gives an empty string rather than null.
    EXPECT_STREQ(keywordName(table, 2), "");
}

}  // namespace
