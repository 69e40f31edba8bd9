// ProcProcessSearch: the process search of Linux, read straight from /proc.
//
// A process's name is its kernel name (/proc/PID/comm); the kernel cuts that to 15 bytes, so
// a name that fills all 15 is taken from the first word of the command line instead (its last
// path component). Names match exactly. A scan reads /proc in one pass instead of starting a
// process-search tool every 400 ms, which costs far more and whose exact match never sees names
// longer than 15 bytes.
//
// Only processes that pass the trust rule of platform/process_search.h are listed. The trusted
// programs are full executable paths, resolved once at construction (a path that does not
// exist is dropped); the settings application's programs are trusted the same way, separately.
//
// Nothing is trusted by default. Reading a window through the accessibility bus cannot tell who
// receives what is typed into it: the bus credits a connection to the process that opened it,
// so a program that opens one and then executes a trusted program can serve its own dialog on
// it under the trusted program's pid, with the text of its choice. Generic prompters (pinentry,
// the keyring prompter) are worse still: whoever starts one chooses its text and receives its
// answer. Administrator prompts therefore reach the phones through this program being the
// session's authentication agent; the accessibility road is for programs the person names
// (`extraAgentPaths`, the `extraTrustedPrograms` setting) and, on desktops whose own agent keeps
// the session, for that agent when the person chooses to trust it (`desktopAgentPrograms`, the
// `trustDesktopAgent` setting), knowing that the attack above then works.
//
// An agent's kind follows from its executable: the polkit authentication agents ask for an
// administrator's password whatever their dialog shows (GNOME's shows no name field when one
// administrator may answer). Agents of no fixed kind (the extra paths among them) leave it to
// the prompt's fields.
//
// Thread-safe: no state changes after construction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process_search.h"

namespace norvanta {

struct TrustedPrograms {
    // The agents, by kind.
    std::vector<std::string> authorizationAgentPaths;
    std::vector<std::string> keyringPrompterPaths;
    std::vector<std::string> agentPathsOfNoKind;
    std::vector<std::string> settingsPaths;
};

// What is trusted without a setting: nothing.
TrustedPrograms defaultTrustedPrograms();
// The stand-alone polkit agents of GNOME, KDE, MATE and LXQt/LXDE at their Debian paths, as
// trusted when the person chooses to trust the desktop's own agent.
TrustedPrograms desktopAgentPrograms();

class ProcProcessSearch final : public ProcessSearch {
public:
    // `extraAgentPaths` are trusted as agents of no fixed kind, in addition to `programs`.
    explicit ProcProcessSearch(TrustedPrograms programs = defaultTrustedPrograms(),
                               std::vector<std::string> extraAgentPaths = {},
                               std::string procRoot = "/proc");

    // The resolved paths that are trusted as agents, extras included.
    const std::vector<std::string>& agentPaths() const { return agentPaths_; }

    ProcessMatches processesNamed(const std::vector<std::string>& names) override;
    std::vector<std::int32_t> settingsApplications() override;
    ProcessTrust trust(std::int32_t pid, bool isSettings) override;
    AgentKind agentKind(std::int32_t pid) override;
    std::string fullUserName() override;
    std::string shortUserName() override;

    // The process's name under the rule above; empty when it cannot be read.
    std::string processName(std::int32_t pid) const;

private:
    std::vector<std::string> agentPaths_;
    std::vector<std::string> authorizationAgentPaths_;
    std::vector<std::string> keyringPrompterPaths_;
    std::vector<std::string> settingsPaths_;
    std::vector<std::string> settingsNames_;
    std::string proc_;
};

}  // namespace norvanta
