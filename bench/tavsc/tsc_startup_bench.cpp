// Controller start-up to registration with 1,000 and 5,000 service definition
// files, beside a start with none: with every file in the old form, so that
// each is rewritten, and with every file in the current form already.
// The program is the real `tavsc` of this build against the scripted kernel.
// Figures: milliseconds per definition file (the start without files taken
// off) and, on the 5,000 row, its ratio to the 1,000 row: near 1 when loading
// stays linear in the number of services. Priorities vary, so an ordered
// insert that walked the service list would show here. Reproduce with:
//   build/bench/tsc_startup_bench
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_kernel.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string definition(int i) {
    return "<?xml version=\"1.0\"?>\n<ServiceDefinition ServiceName=\"svc" + std::to_string(i) +
           "\"><Version>1.0</Version><Description>benchmark service</Description>"
           "<MinInstances>1</MinInstances><MaxInstances>4</MaxInstances><Priority>" +
           std::to_string(i * 7919 % 997 + 1) +
           "</Priority><ControlPolicy><StartType>MANUAL</StartType><MaxRestarts>3</MaxRestarts>"
           "<HeartbeatInterval>PT30S</HeartbeatInterval></ControlPolicy>"
           "<AllocationSpecification><ConsumerID>/bench</ConsumerID><ResourceSpecification "
           "ResourceType=\"http://tav.example.org/tav/2005/05/schema/ce\"><ResourceGroupName>rg"
           "</ResourceGroupName></ResourceSpecification></AllocationSpecification>"
           "<ContainerDescription><Attribute name=\"hostType\" type=\"xsd:string\">all</Attribute>"
           "<ContainerSpecification><Command>/bin/sleep 600</Command>"
           "<EnvironmentVariable name=\"N\">" +
           std::to_string(i) +
           "</EnvironmentVariable><Umask>022</Umask></ContainerSpecification>"
           "</ContainerDescription></ServiceDefinition>\n";
}

int registrations(const std::vector<ReceivedMessage> &got) {
    int n = 0;
    for (const ReceivedMessage &m : got)
        n += m.header.opcode == ZOR_CLIENT_REGISTER || m.header.opcode == ZOR_CLIENT_REGISTER_EXT;
    return n;
}

ScriptedKernel &kernel() {
    static ScriptedKernel k({"127.0.0.1"});
    return k;
}

// Milliseconds per start by rewrite mode and number of files.
std::map<std::pair<bool, int>, double> msPerStart;

void writeDefinitions(const ScratchDir &dir, int files) {
    for (int i = 0; i < files; i++)
        std::ofstream(dir.file("tsc/conf/services/svc" + std::to_string(i) + ".xml"))
            << definition(i);
}

// Starts the controller and waits for its registration: seconds, or -1.
double startToRegistration(const std::string &confDir) {
    static const std::string program = std::string(ZOR_BINARY_DIR) + "/bin/tavsc";
    const int before = registrations(kernel().received());
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        setenv("TAV_ENVDIR", confDir.c_str(), 1);
        execl(program.c_str(), program.c_str(), nullptr);
        _exit(127);
    }
    bool ok = false;
    // Each wait is bounded by the kernel's patience; a big start takes longer.
    for (int i = 0; i < 60 && !ok; i++)
        ok = kernel().waitFor(
            [&](const std::vector<ReceivedMessage> &got) { return registrations(got) > before; });
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return ok ? seconds : -1;
}

// Arguments: number of files; 1 when every file is in the old form, so each
// start rewrites each (a synced write and a rename), 0 when they are in the
// current form already.
void BM_StartToRegistration(benchmark::State &state) {
    const int files = static_cast<int>(state.range(0));
    const bool rewrite = state.range(1) != 0;
    ScratchDir dir;
    std::ofstream(dir.file("tav.conf"))
        << "TAV_ESRVDIR=" << dir.path()
        << "\nTAV_MASTER_LIST=localhost\nTAV_KD_PORT=" << kernel().port() << "\n";
    dir.write(
        "tsc/conf/tavsc_conf.xml",
        "<ServiceControllerConfiguration><TSC_PORT>" + std::to_string(E2eCluster::freePort()) +
            "</TSC_PORT><TSC_LOGDIR>" + dir.path() +
            "</TSC_LOGDIR><TSC_LOGMASK>LOG_ERR</TSC_LOGMASK></ServiceControllerConfiguration>");
    std::filesystem::create_directories(dir.file("tsc/conf/services"));
    writeDefinitions(dir, files);
    if (!rewrite && startToRegistration(dir.path()) < 0) {  // brings them to the current form
        state.SkipWithError("tavsc did not register");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        if (rewrite) writeDefinitions(dir, files);
        double seconds = startToRegistration(dir.path());
        if (seconds < 0) {
            state.SkipWithError("tavsc did not register");
            return;
        }
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double ms = total * 1000.0 / static_cast<double>(state.iterations());
    msPerStart[{rewrite, files}] = ms;
    state.counters["ms_per_start"] = ms;
    auto perFile = [&](int n) {
        auto it = msPerStart.find({rewrite, n});
        auto none = msPerStart.find({true, 0});
        return it == msPerStart.end() || none == msPerStart.end() ? 0.0
                                                                  : (it->second - none->second) / n;
    };
    if (files > 0) state.counters["ms_per_file"] = perFile(files);
    if (files == 5000 && perFile(1000) > 0)
        state.counters["ratio_5000_to_1000"] = perFile(5000) / perFile(1000);
}

// Rows in this order: each figure needs the rows before it.
BENCHMARK(BM_StartToRegistration)
    ->Args({0, 1})
    ->Args({1000, 1})
    ->Args({5000, 1})
    ->Args({1000, 0})
    ->Args({5000, 0})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
