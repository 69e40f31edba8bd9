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
// `defaultTrustedPrograms` names the agents of the common desktops; generic dialog tools are
// never among them and can only be added through the `extraAgentPaths` setting.
//
// An agent's kind follows from its executable: the polkit authentication agents ask for an
// administrator's password whatever their dialog shows (GNOME's shows no name field when one
// administrator may answer), the keyring prompters and pinentry programs for a keychain's.
// Agents of no fixed kind (the extra paths among them) leave it to the prompt's fields.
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

// The polkit agents of GNOME, KDE, MATE and LXQt/LXDE; the GNOME keyring prompters and the
// pinentry programs, at their Debian paths; the GNOME settings application.
TrustedPrograms defaultTrustedPrograms();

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
