#include "linux/proc_process_search.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace norvanta {
namespace {

namespace fs = std::filesystem;

// A copy of a harmless program under a chosen name in a folder of the test's own, run for the
// length of the test and then ended.
class Program {
public:
    Program(const fs::path& path) : path_(path) {
        std::string file = path.string();
        char arg[] = "60";
        char* argv[] = {file.data(), arg, nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, file.c_str(), nullptr, nullptr, argv, environ), 0);
        // Wait until the kernel shows the new image and its command line (set up a moment after
        // the image itself).
        const std::string proc = "/proc/" + std::to_string(pid_);
        for (int i = 0; i < 200; ++i) {
            std::error_code error;
            std::ifstream cmdline(proc + "/cmdline");
            if (fs::read_symlink(proc + "/exe", error) == path && cmdline.peek() != EOF) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~Program() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }

private:
    fs::path path_;
    pid_t pid_ = 0;
};

bool onlyRootWritableChain(fs::path dir) {
    for (;; dir = dir.parent_path()) {
        struct stat info {};
        if (::stat(dir.c_str(), &info) != 0 || info.st_uid != 0 ||
            (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return false;
        }
        if (dir == dir.parent_path()) return true;
    }
}

class Folder {
public:
    Folder() {
        std::string pattern = rootOnlyParent().string() + "/norvanta-proc-XXXXXX";
        path_ = ::mkdtemp(pattern.data());
        ::chmod(path_.c_str(), 0755);
    }
    ~Folder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    fs::path install(const std::string& name) const {
        fs::path target = path_ / name;
        fs::copy_file("/usr/bin/sleep", target);
        ::chmod(target.c_str(), 0755);
        return target;
    }

private:
    // Not under /tmp: a folder that everyone may write to anywhere above the program makes it
    // untrusted, and the positive cases need a chain that only root can write. The build folder
    // serves when the checkout lies in such a chain; /run (root's, 0755) otherwise.
    static fs::path rootOnlyParent() {
        if (onlyRootWritableChain(fs::current_path())) return fs::current_path();
        return "/run";
    }

    fs::path path_;
};

const std::string agentName = "polkit-gnome-authentication-agent-1";  // longer than 15 bytes

TEST(ProcProcessSearch, FindsATrustedAgentByItsFullNamePastTheKernelsCut) {
    ASSERT_EQ(::geteuid(), 0u) << "the trust rule needs root-owned files to pass";
    Folder folder;
    ASSERT_TRUE(onlyRootWritableChain(folder.path())) << "no folder that only root can write";
    fs::path agent = folder.install(agentName);
    Program running(agent);
    ProcProcessSearch search(TrustedPrograms{}, {agent.string()});
    EXPECT_EQ(search.processName(running.pid()), agentName);
    EXPECT_EQ(search.trust(running.pid(), false), ProcessTrust::trusted);
    auto matches = search.processesNamed({"gcr-prompter", agentName});
    EXPECT_TRUE(matches.searchWorked);
    EXPECT_EQ(matches.pids, std::vector<std::int32_t>{running.pid()});
    // Trusted as an agent is not trusted as the settings application.
    EXPECT_EQ(search.trust(running.pid(), true), ProcessTrust::untrusted);
    EXPECT_TRUE(search.processesNamed({"polkit-gnome-au"}).pids.empty());
}

struct SpoofCase {
    const char* name;
    // Changes the installed program or its folder before (or, with `afterStart`, after) it runs.
    std::function<void(const fs::path& program)> change;
    bool afterStart;
    bool listed;  // whether the trusted paths name the program's path
};

TEST(ProcProcessSearch, IgnoresProcessesThatOnlyCarryAnAgentsName) {
    ASSERT_EQ(::geteuid(), 0u);
    const std::vector<SpoofCase> cases{
        {"a renamed copy in a user-writable folder, path not trusted",
         [](const fs::path& p) { ::chmod(p.parent_path().c_str(), 01777); }, false, false},
        {"the same copy even when its path is configured",
         [](const fs::path& p) { ::chmod(p.parent_path().c_str(), 01777); }, false, true},
        {"a folder writable by its group",
         [](const fs::path& p) { ::chmod(p.parent_path().c_str(), 0775); }, false, true},
        {"a program not owned by root",
         [](const fs::path& p) { EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0); }, false, true},
        {"deleted after it started", [](const fs::path& p) { fs::remove(p); }, true, true},
        {"replaced after it started",
         [](const fs::path& p) {
             fs::remove(p);
             fs::copy_file("/usr/bin/sleep", p);
         },
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        // Otherwise every case would be refused for the folder alone.
        ASSERT_TRUE(onlyRootWritableChain(folder.path()));
        fs::path agent = folder.install(agentName);
        if (!c.afterStart) c.change(agent);
        Program running(agent);
        if (c.afterStart) c.change(agent);
        ProcProcessSearch search(TrustedPrograms{}, c.listed
                                                        ? std::vector<std::string>{agent.string()}
                                                        : std::vector<std::string>{});
        EXPECT_EQ(search.processName(running.pid()), agentName);
        EXPECT_EQ(search.trust(running.pid(), false), ProcessTrust::untrusted);
        auto matches = search.processesNamed({agentName});
        EXPECT_TRUE(matches.searchWorked);
        EXPECT_TRUE(matches.pids.empty());
    }
}

TEST(ProcProcessSearch, TellsAnAgentsKindByItsTrustedExecutable) {
    ASSERT_EQ(::geteuid(), 0u);
    Folder folder;
    ASSERT_TRUE(onlyRootWritableChain(folder.path()));
    fs::path polkit = folder.install(agentName);
    fs::path prompter = folder.install("gcr-prompter");
    fs::path plain = folder.install("zenity");
    // Named like the keyring prompter, configured as an authentication agent: the path decides.
    fs::path renamed = folder.install("pinentry-gnome3");
    fs::path untrusted = folder.install("lxpolkit");
    Program runningPolkit(polkit), runningPrompter(prompter), runningPlain(plain),
        runningRenamed(renamed), runningUntrusted(untrusted);
    ProcProcessSearch search(
        TrustedPrograms{{polkit.string(), renamed.string()}, {prompter.string()}, {}, {}},
        {plain.string()});
    EXPECT_EQ(search.agentKind(runningPolkit.pid()), AgentKind::authorization);
    EXPECT_EQ(search.agentKind(runningRenamed.pid()), AgentKind::authorization);
    EXPECT_EQ(search.agentKind(runningPrompter.pid()), AgentKind::keyring);
    EXPECT_EQ(search.agentKind(runningPlain.pid()), AgentKind::unknown);
    EXPECT_EQ(search.agentKind(runningUntrusted.pid()), AgentKind::unknown);
    // Every agent of a kind is trusted and found like the others.
    auto matches = search.processesNamed({agentName, "gcr-prompter", "zenity", "lxpolkit"});
    EXPECT_EQ(matches.pids.size(), 3u);

    // A kind is never given to a process that no longer passes the trust rule.
    fs::remove(prompter);
    fs::copy_file("/usr/bin/sleep", prompter);
    EXPECT_EQ(search.agentKind(runningPrompter.pid()), AgentKind::unknown);
}

TEST(ProcProcessSearch, AnEndedProcessIsGone) {
    Folder folder;
    fs::path agent = folder.install("gcr-prompter");
    pid_t pid = 0;
    {
        Program running(agent);
        pid = running.pid();
    }
    ProcProcessSearch search(TrustedPrograms{}, {agent.string()});
    EXPECT_EQ(search.trust(pid, false), ProcessTrust::gone);
}

TEST(ProcProcessSearch, DefaultListTrustsNoGenericDialogTool) {
    ProcProcessSearch search;
    for (const auto& path : search.agentPaths()) {
        EXPECT_EQ(path.find("zenity"), std::string::npos);
        EXPECT_EQ(path.find("python"), std::string::npos);
    }
    EXPECT_FALSE(search.shortUserName().empty());
}

}  // namespace
}  // namespace norvanta
