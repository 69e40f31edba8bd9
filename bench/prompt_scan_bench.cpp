// The watcher's scan costs: the idle scan (process search, no prompt) with the /proc search
// against a `pgrep -x` child over this machine's real process list, and the scan of a real
// zenity password dialog over AT-SPI in a private desktop session, once as a known prompt (one
// window-list read) and once as a new one (its whole tree read and judged).
//
// The CPU figures are the whole process's user and system time plus that of the children it
// waited for, per scan, reported as the manual time (so `real_time` is CPU time here) for the
// idle scans. The AT-SPI scans report wall-clock time and this process's CPU time in the
// counter "process_cpu_us"; the dialog's own work is in another process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "linux/atspi_accessibility.h"
#include "linux/proc_process_search.h"
#include "linux/testing/desktop_session.h"
#include "prompts/prompt_watcher.h"

extern char** environ;

namespace norvanta {
namespace {

// User and system time of this process and its waited-for children, in seconds.
double cpuSeconds() {
    auto seconds = [](const rusage& usage) {
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    rusage self{};
    rusage children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self) + seconds(children);
}

// The process search as a child process: "/usr/bin/pgrep" "-x" with the names joined by "|",
// standard output read to its end, exit status 0 or 1 accepted, one pid per line.
std::vector<std::int32_t> pgrep(const std::vector<std::string>& names, bool& worked) {
    std::string pattern;
    for (const auto& name : names) pattern += (pattern.empty() ? "" : "|") + name;
    int out[2];
    worked = false;
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string tool = "/usr/bin/pgrep";
    std::string option = "-x";
    char* argv[] = {tool.data(), option.data(), pattern.data(), nullptr};
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    if (spawned == 0) {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(out[0]);
    if (spawned != 0) return {};
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return {};
    worked = true;
    std::vector<std::int32_t> pids;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::int32_t value = 0;
        auto [at, error] = std::from_chars(text.data() + start, text.data() + end, value);
        if (error == std::errc() && at == text.data() + end && end > start) pids.push_back(value);
        start = end + 1;
    }
    return pids;
}

void BM_IdleScan_ProcSearch(benchmark::State& state) {
    ProcProcessSearch search;
    const auto& names = PromptWatcher::defaultWatchedProcessNames();
    for (auto _ : state) {
        double before = cpuSeconds();
        auto matches = search.processesNamed(names);
        benchmark::DoNotOptimize(matches);
        state.SetIterationTime(cpuSeconds() - before);
    }
}
BENCHMARK(BM_IdleScan_ProcSearch)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_IdleScan_PgrepChild(benchmark::State& state) {
    const auto& names = PromptWatcher::defaultWatchedProcessNames();
    for (auto _ : state) {
        double before = cpuSeconds();
        bool worked = false;
        auto pids = pgrep(names, worked);
        benchmark::DoNotOptimize(pids);
        if (!worked) state.SkipWithError("pgrep did not run");
        state.SetIterationTime(cpuSeconds() - before);
    }
}
BENCHMARK(BM_IdleScan_PgrepChild)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One private desktop with one zenity password dialog, for all AT-SPI benchmarks.
struct ZenityDesktop {
    testing::DesktopSession session;
    std::string error;
    pid_t dialog = -1;
    std::shared_ptr<AtspiAccessibility> ax;

    ZenityDesktop() {
        if (auto missing = testing::DesktopSession::missingPrograms(); !missing.empty()) {
            error = "missing " + missing;
            return;
        }
        error = session.start();
        if (!error.empty()) return;
        dialog = session.spawn({"/usr/bin/zenity", "--password", "--title=Unlock"}, "zenity");
        ax = std::make_shared<AtspiAccessibility>();
        bool shown = testing::DesktopSession::pollUntil(std::chrono::seconds(90), [&] {
            return !promptContainers(*ax, dialog, false).elements.empty();
        });
        if (!shown) error = "zenity never showed its window on the accessibility bus";
    }
};

// Made by the first AT-SPI benchmark that runs, ended by main.
ZenityDesktop* desktopInstance = nullptr;

ZenityDesktop& desktop() {
    if (!desktopInstance) desktopInstance = new ZenityDesktop;
    return *desktopInstance;
}

// The reads that judge a new container: its whole tree, each element's subrole and value,
// and the summary.
std::size_t judge(Accessibility& ax, const AccessibilityElement& container) {
    ElementsRead tree = descendants(ax, container);
    std::size_t secureFields = 0;
    for (const auto& element : tree.elements) {
        auto subrole = stringAttribute(ax, element, ax::subrole);
        if (subrole && *subrole == ax::secureTextFieldSubrole) {
            ++secureFields;
            continue;
        }
        benchmark::DoNotOptimize(stringAttribute(ax, element, ax::value));
    }
    benchmark::DoNotOptimize(promptSummary(ax, tree.elements));
    return secureFields;
}

void atspiScan(benchmark::State& state, bool isNew) {
    ZenityDesktop& d = desktop();
    if (!d.error.empty()) {
        state.SkipWithError(d.error.c_str());
        return;
    }
    ProcProcessSearch search(defaultTrustedPrograms(), {"/usr/bin/zenity"});
    double cpu = 0;
    for (auto _ : state) {
        double before = cpuSeconds();
        auto matches = search.processesNamed({"zenity"});
        for (auto pid : matches.pids) {
            ElementsRead containers = promptContainers(*d.ax, pid, false);
            if (containers.elements.empty()) state.SkipWithError("the dialog is gone");
            if (isNew) {
                for (const auto& container : containers.elements) {
                    if (judge(*d.ax, container) != 1) state.SkipWithError("no single secure field");
                }
            }
        }
        cpu += cpuSeconds() - before;
    }
    state.counters["process_cpu_us"] =
        benchmark::Counter(cpu * 1e6 / static_cast<double>(state.iterations()));
}

void BM_AtspiScan_KnownPrompt(benchmark::State& state) {
    atspiScan(state, false);
}
BENCHMARK(BM_AtspiScan_KnownPrompt)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AtspiScan_NewDialog(benchmark::State& state) {
    atspiScan(state, true);
}
BENCHMARK(BM_AtspiScan_NewDialog)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace norvanta

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Ends the desktop session and everything it started.
    delete norvanta::desktopInstance;
    return 0;
}
