// A private graphical session for tests and benchmarks: Xvfb on a display it picks itself, a
// D-Bus session bus of its own and the accessibility bus (at-spi-bus-launcher, started here,
// which starts the accessibility bus daemon and, on demand, the registry). The variables of this
// process point at it (DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR in a temporary folder),
// so that programs started afterwards, and libatspi, use it.
//
// Header-only. This process becomes the reaper of everything it starts: `stop` (also run by
// the destructor, so on failure too) ends the programs it started, then every process left
// behind that was reparented here (the bus daemons, the registry), and reaps them all, and
// removes the temporary folder. Waits poll with generous limits: CI machines are slow.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace norvanta::testing {

class DesktopSession {
public:
    DesktopSession() = default;
    ~DesktopSession() { stop(); }
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // The programs a session needs; empty when all are there, else the missing ones.
    static std::string missingPrograms() {
        std::string missing;
        for (const char* program :
             {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/bin/dbus-send", launcherPath,
              "/usr/bin/zenity", "/usr/lib/python3/dist-packages/gi/__init__.py"}) {  // python3-gi
            if (::access(program, std::string_view(program).ends_with(".py") ? R_OK : X_OK) != 0)
                missing += std::string(missing.empty() ? "" : " ") + program;
        }
        return missing;
    }

    // Empty on success, else why not.
    std::string start() {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        char pattern[] = "/tmp/norvanta-desktop-XXXXXX";
        if (!::mkdtemp(pattern)) return "no temporary folder";
        runtime_ = pattern;

        // Xvfb picks a free display and writes its number.
        auto display = startAndRead({"/usr/bin/Xvfb", "-displayfd", "%FD%", "-nolisten", "tcp",
                                     "-screen", "0", "1024x768x24"},
                                    "xvfb");
        if (!display) return "Xvfb did not report a display";
        ::setenv("DISPLAY", (":" + *display).c_str(), 1);

        // A session bus that activates nothing: every service of the session is started, and
        // so stopped, here.
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        const std::string config = runtime_ + "/session.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus "
                                 "Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/"
                                 "busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:dir="
                              << runtime_
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                 "</busconfig>\n";
        auto address = startAndRead({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork",
                                     "--nopidfile", "--print-address=%FD%"},
                                    "dbus");
        if (!address) return "the session bus did not report its address";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("NO_AT_BRIDGE", "0", 1);
        ::setenv("GTK_MODULES", "gail:atk-bridge", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);

        // The launcher is ours, not activated, so that it and the accessibility bus daemon it
        // starts keep their files in the temporary folder and are stopped with the session.
        if (spawn({launcherPath, "--launch-immediately", "--a11y=1"}, "at-spi-bus-launcher") <= 0) {
            return "cannot start the accessibility bus launcher";
        }
        // Ready once the launcher answers with the accessibility bus's address and the
        // registry on that bus answers (the bus starts it; a registry that dies on start-up is
        // started again by the next call).
        std::string a11yAddress;
        bool ready = pollUntil(std::chrono::seconds(60), [&] {
            auto reply =
                runAndRead({"/usr/bin/dbus-send", "--session", "--print-reply=literal",
                            "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"});
            if (!reply) return false;
            auto begin = reply->find_first_not_of(" \t\n");
            auto end = reply->find_last_not_of(" \t\n");
            if (begin == std::string::npos) return false;
            a11yAddress = reply->substr(begin, end - begin + 1);
            return true;
        });
        if (!ready) return "the accessibility bus did not start";
        ready = pollUntil(std::chrono::seconds(60), [&] {
            return run({"/usr/bin/dbus-send", "--bus=" + a11yAddress, "--print-reply",
                        "--dest=org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                        "org.a11y.atspi.Accessible.GetChildren"}) == 0;
        });
        if (!ready) return "the accessibility registry did not start";
        // Toolkits expose their trees when accessibility is on.
        run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
             "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status",
             "string:IsEnabled", "variant:boolean:true"});
        return {};
    }

    // Starts a program of the test; its standard output goes to `*stdoutFd` when given.
    pid_t spawn(const std::vector<std::string>& args, const std::string& name,
                int* stdoutFd = nullptr) {
        int out[2] = {-1, -1};
        if (stdoutFd && ::pipe2(out, O_CLOEXEC) != 0) return -1;
        pid_t pid = launch(args, name, out[1], -1);
        if (stdoutFd) {
            ::close(out[1]);
            *stdoutFd = out[0];
        }
        if (pid > 0) started_.push_back(pid);
        return pid;
    }

    // Ends one program started here and reaps it; its exit status, or -1.
    int terminate(pid_t pid, int signal = SIGTERM) {
        // Only a program still ours: a reaped pid may belong to someone else by now.
        if (std::find(started_.begin(), started_.end(), pid) == started_.end()) return -1;
        ::kill(pid, signal);
        return reap(pid, std::chrono::seconds(10));
    }

    // Waits for a program started here to exit by itself; its exit status, or -1 on timeout.
    int waitForExit(pid_t pid, std::chrono::seconds limit) {
        int status = -1;
        bool exited = pollUntil(limit, [&] {
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            return done == pid;
        });
        if (!exited) return -1;
        std::erase(started_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void stop() {
        for (pid_t pid : std::vector<pid_t>(started_)) reap(pid, std::chrono::seconds(5), true);
        started_.clear();
        // Whatever the started programs left behind was reparented here.
        pollUntil(std::chrono::seconds(10), [] {
            auto orphans = children();
            for (pid_t pid : orphans) ::kill(pid, SIGKILL);
            for (pid_t pid : orphans) ::waitpid(pid, nullptr, 0);
            return orphans.empty();
        });
        if (!runtime_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(runtime_, ignored);
            runtime_.clear();
        }
    }

    // Reads from `fd` until end of file or `limit`; what was read.
    static std::string readAll(int fd, std::chrono::seconds limit) {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 200) <= 0) continue;
            char buffer[256];
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }

    template <class Predicate>
    static bool pollUntil(std::chrono::milliseconds limit, Predicate done) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    const std::string& runtimeFolder() const { return runtime_; }

    static constexpr const char* launcherPath = "/usr/libexec/at-spi-bus-launcher";

private:
    // Child processes of this one, from the process table.
    static std::vector<pid_t> children() {
        std::vector<pid_t> found;
        const std::string self = std::to_string(::getpid());
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!stat || !std::getline(stat, line)) continue;
            auto close = line.rfind(')');
            if (close == std::string::npos || close + 4 > line.size()) continue;
            // After the name: the state, then the parent's pid.
            std::string rest = line.substr(close + 4);
            if (rest.substr(0, rest.find(' ')) == self) {
                found.push_back(static_cast<pid_t>(std::stoi(entry.path().filename())));
            }
        }
        return found;
    }

    int reap(pid_t pid, std::chrono::seconds limit, bool alreadyAsked = false) {
        if (alreadyAsked) ::kill(pid, SIGTERM);
        int status = waitForExit(pid, limit);
        if (status == -1) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            std::erase(started_, pid);
        }
        return status;
    }

    // Runs a helper to its end; its exit status, or -1.
    int run(const std::vector<std::string>& args) {
        pid_t pid = launch(args, "helper", -1, -1);
        if (pid <= 0) return -1;
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Runs a helper to its end; what it printed, or nothing when it failed.
    std::optional<std::string> runAndRead(const std::vector<std::string>& args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
        pid_t pid = launch(args, "helper", out[1], -1);
        ::close(out[1]);
        std::string text = pid > 0 ? readAll(out[0], std::chrono::seconds(30)) : "";
        ::close(out[0]);
        if (pid <= 0) return std::nullopt;
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
        return text;
    }

    // Starts a program that writes one line to the descriptor "%FD%" names; that line.
    std::optional<std::string> startAndRead(std::vector<std::string> args,
                                            const std::string& name) {
        int channel[2];
        if (::pipe2(channel, O_CLOEXEC) != 0) return std::nullopt;
        pid_t pid = launch(args, name, -1, channel[1]);
        ::close(channel[1]);
        if (pid <= 0) {
            ::close(channel[0]);
            return std::nullopt;
        }
        started_.push_back(pid);
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (line.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd entry{channel[0], POLLIN, 0};
            int ready = ::poll(&entry, 1, 500);
            // Some write the line without its end: a pause after text ends it too.
            if (ready == 0 && !line.empty()) break;
            if (ready <= 0) continue;
            char buffer[256];
            ssize_t got = ::read(channel[0], buffer, sizeof buffer);
            if (got <= 0) break;
            line.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(channel[0]);
        line = line.substr(0, line.find('\n'));
        if (line.empty()) return std::nullopt;
        return line;
    }

    // fork and exec; `stdoutFd` becomes standard output, `passFd` is kept open as descriptor 3
    // and "%FD%" in the arguments names it; standard error goes to a log in the runtime folder.
    pid_t launch(std::vector<std::string> args, const std::string& name, int stdoutFd, int passFd) {
        for (auto& arg : args) {
            if (auto at = arg.find("%FD%"); at != std::string::npos) arg.replace(at, 4, "3");
        }
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string log = runtime_ + "/" + name + ".log";
        int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        pid_t pid = ::fork();
        if (pid == 0) {
            int nullFd = ::open("/dev/null", O_RDWR);
            ::dup2(nullFd, 0);
            ::dup2(stdoutFd >= 0 ? stdoutFd : nullFd, 1);
            ::dup2(logFd >= 0 ? logFd : nullFd, 2);
            // dup2 onto itself would keep close-on-exec.
            if (passFd == 3) ::fcntl(3, F_SETFD, 0);
            if (passFd >= 0 && passFd != 3) ::dup2(passFd, 3);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (logFd >= 0) ::close(logFd);
        return pid;
    }

    std::string runtime_;
    std::vector<pid_t> started_;
};

}  // namespace norvanta::testing
