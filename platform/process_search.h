// ProcessSearch: which processes may be showing a password prompt, and who the user is.
//
// The prompt watcher asks it once per scan for the processes of the watched programs and of the
// settings application; the filler asks it again right before it types.
//
// Trust rule. On Linux a process can give itself any name, and a generic dialog tool can show
// any text, so a name is never enough to receive the account password. A process is listed
// (and `trust` answers `trusted`) only when all of these hold:
// - its pid comes from the system (the process table, or the pid the accessibility bus reports
//   for the application's connection), never from what the process says about itself;
// - its executable is known: the full path that /proc/PID/exe names is one of the trusted
//   programs, compared as text, after no symbolic link of the process's own choosing;
// - that executable file is owned by root, and the directory holding it is owned by root and
//   writable by nobody else (no group or other write bit);
// - the executable was not deleted or replaced since the process started (the kernel marks a
//   deleted image; the file at the path still has the inode and device of the running image);
// - the process is seen through the same mount namespace as this one (a sandboxed process sees
//   another file system, where the path could name anything).
// Generic dialog tools are never trusted by default; a setting adds programs by full path, and
// the application logs at start-up which extra programs it trusts.
//
// The watched programs, by name, are the callers' list; the trusted executables are the
// implementation's configuration, and so is what each of them asks for: an authentication agent
// only ever asks for an administrator's password, a keyring prompter only for a keychain's.
//
// Thread-safety: calls may come from any thread; the watcher calls from its queue, the filler
// from its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norvanta {

struct ProcessMatches {
    // In the order the search found them.
    std::vector<std::int32_t> pids;
    // False when the search itself failed; the list is then empty and says nothing.
    bool searchWorked = false;
};

// What every prompt of a trusted agent program asks for, as its program tells.
enum class AgentKind {
    unknown,        // no fixed kind: its prompts are told apart by their fields
    authorization,  // an authentication agent: an administrator's password
    keyring,        // a keyring or key prompter: a keychain's password
};

enum class ProcessTrust {
    trusted,
    untrusted,  // the process runs, but breaks the trust rule
    gone,       // no such process
};

class ProcessSearch {
public:
    virtual ~ProcessSearch() = default;

    // Trusted processes whose name is exactly one of `names`.
    virtual ProcessMatches processesNamed(const std::vector<std::string>& names) = 0;
    // Trusted processes of the settings application.
    virtual std::vector<std::int32_t> settingsApplications() = 0;
    // The trust rule above, applied to one process now; `isSettings` selects the settings
    // application's programs instead of the prompt agents'.
    virtual ProcessTrust trust(std::int32_t pid, bool isSettings) = 0;
    // The kind of the trusted agent program that process `pid` runs now; `unknown` for a
    // program of no fixed kind and for a process that is no trusted agent.
    virtual AgentKind agentKind(std::int32_t pid) = 0;

    // The user's full name ("Anna de Vries") and short name ("anna"); empty when unknown.
    virtual std::string fullUserName() = 0;
    virtual std::string shortUserName() = 0;
};

}  // namespace norvanta
