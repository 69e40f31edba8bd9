// SimDesktop: the simulated computer's desktop, as the accessibility facility and the process
// search see it.
//
// Owned by whoever builds the simulated computer (tests, the fuzz target, the demo). It holds
// processes with names and executables, their windows, and each window's element tree, and it
// serves the reads, writes and actions of platform/accessibility.h and the searches of
// platform/process_search.h over them, with the behaviour of the real facilities:
// - elements of a window that closed (or of a process that exited) fail with
//   AXError::invalidElement;
// - a hidden application lists no windows until its "AXHidden" is set to false;
// - an element stays in the tree while it is hidden (`setShown`), as toolkits keep hidden
//   widgets there; its "AXShowing" is true only while it and every element above it are shown
//   (the element above a node is the first it was appended under);
// - a process that does not answer lets every call wait for the messaging time-out and then
//   fails with AXError::cannotComplete; the time waited is added up (`waitedSeconds`), since a
//   simulated wait cannot block the virtual clock;
// - any call can be made to fail with a chosen AXError (any number), on demand;
// - the process search writes the text a process-search tool prints and exits with its status
//   (0 found, 1 nothing found), or fails to launch, or exits with status 2; its output is read
//   back under the tool's parsing rules (`parseProcessSearchOutput`), and only processes that
//   pass the trust rule are listed (`launch` says whether a process passes it);
// - the prompts it shows behave like the system's: pressing the default button of a password
//   prompt checks the typed password against the simulated directory; the window closes when
//   the directory accepts it, and the field is cleared when it refuses;
// - while this process is not trusted (`setTrusted(false)`), every call fails with
//   AXError::apiDisabled;
// - another thread can wait for a prompt to be answered (`waitForAnswer`), as the process that
//   asked for an authorization waits for the agent's prompt.
// The tree may be built with cycles, any depth, any number of children, texts that are not
// UTF-8 and values of any type, as another process could present it.
//
// Every value set and every action performed is recorded with the virtual time it happened at.
// Thread-safe; the directory answers on its own queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/accessibility.h"
#include "platform/dispatch.h"
#include "platform/process_search.h"
#include "sim/sim_directory.h"

namespace norvanta {

// The tool's parsing rules: exit status 0 or 1 → the lines that parse as signed 32-bit decimal
// numbers (invalid UTF-8 replaced, empty lines dropped) and searchWorked; any other status →
// nothing and not worked.
ProcessMatches parseProcessSearchOutput(int exitStatus, std::string_view output);

class SimDesktop final : public Accessibility, public ProcessSearch {
public:
    // A node of the simulated tree; 0 is no node.
    using NodeId = int;
    struct NodeRef {
        NodeId id = 0;
        friend bool operator==(const NodeRef&, const NodeRef&) = default;
    };
    struct NodeList {
        std::vector<NodeId> ids;
        friend bool operator==(const NodeList&, const NodeList&) = default;
    };
    // What an attribute holds in the model: nodes are referred to by id, so any graph (a cycle
    // included) can be built.
    using Value = std::variant<std::monostate, NodeList, NodeRef, std::string, bool, double>;

    enum class CallKind { read, set, action };

    struct Event {
        CallKind kind = CallKind::set;
        NodeId node = 0;
        std::string name;       // attribute or action
        Value value;            // what was set
        std::error_code error;  // empty: the call did what was asked
        double at = 0;          // monotonic virtual seconds

        friend bool operator==(const Event&, const Event&) = default;
    };

    enum class SearchFailure { none, launchFails, exitStatus2 };

    // How a prompt went away: its default button with the right password, its cancel button,
    // or otherwise (the window closed, the process exited).
    enum class PromptAnswer { confirmed, cancelled, closed };

    // The elements of a prompt window the desktop shows.
    struct Prompt {
        NodeId window = 0;
        NodeId nameField = 0;  // 0 for a prompt without one
        NodeId secureField = 0;
        NodeId cancelButton = 0;
        NodeId okButton = 0;
        std::vector<NodeId> texts;
    };

    SimDesktop(const Clock& clock, SimDirectory* directory, std::string fullUserName,
               std::string shortUserName);

    // Processes. `passesTrustRule` stands for everything the real rule checks of the
    // executable (path, owner, directory, not replaced, same mount namespace).
    std::int32_t launch(std::string name, bool passesTrustRule = true, bool isSettings = false);
    void exit(std::int32_t pid);
    bool isRunning(std::int32_t pid) const;
    void setHidden(std::int32_t pid, bool isHidden);
    void setAnswering(std::int32_t pid, bool isAnswering);
    // The next `count` calls of `kind` on elements of the process fail with `error`.
    void failNextCalls(std::int32_t pid, CallKind kind, int count,
                       AXError error = AXError::cannotComplete);
    void setSearchFailure(SearchFailure failure);
    // Replaces the search tool's output and exit status for the following searches.
    void setSearchOutput(std::optional<std::pair<int, std::string>> statusAndOutput);
    void setUserNames(std::string fullName, std::string shortName);

    // Tree building. A window belongs to its process; nodes belong to the window they were
    // added under, and go invalid with it.
    NodeId addWindow(std::int32_t pid);
    NodeId addNode(NodeId window, std::string role, std::string subrole = {});
    // Appends `child` to the "AXChildren" of `parent` (any node, even an ancestor).
    void appendChild(NodeId parent, NodeId child);
    // Shows or hides a node and with it everything below it; every node is shown at first.
    void setShown(NodeId node, bool isShown);
    // Sets an attribute; a value set for "AXShowing" is answered instead of the computed one.
    void setValue(NodeId node, std::string attribute, Value value);
    std::optional<Value> value(NodeId node, std::string_view attribute) const;
    void closeWindow(NodeId window);
    bool isOpen(NodeId window) const;
    // Called (outside no lock order) before every read; a test can close windows from it to
    // make elements vanish between two reads.
    void setReadHook(std::function<void(NodeId node, std::string_view attribute)> hook);

    // Prompts as the system shows them: an administrator prompt (a field holding `nameText`),
    // a keychain prompt (no name field), a settings sheet (a sheet child of a window of a
    // settings process, with or without a name field).
    Prompt showAdminPrompt(std::int32_t pid, std::string nameText,
                           std::vector<std::string> texts = {"Enter your password to allow this."});
    Prompt showKeychainPrompt(std::int32_t pid,
                              std::vector<std::string> texts = {"Enter the keychain password."});
    Prompt showSettingsSheet(std::int32_t pid, NodeId window, std::optional<std::string> nameText,
                             std::vector<std::string> texts = {"Enter your password."});
    // A node made a sheet of a settings window, whose default button checks like a prompt's.
    void makeConfirmButton(NodeId button, NodeId container, NodeId secureField);

    // Blocks the calling thread until the prompt's window or sheet is gone; how it went.
    // Call from a thread other than the one that answers the prompt.
    PromptAnswer waitForAnswer(const Prompt& prompt);

    // Whether this process may use the accessibility calls; true at start.
    void setTrusted(bool isTrusted);

    std::vector<Event> events() const;
    void clearEvents();
    double waitedSeconds() const;
    // The element the accessibility calls use for a node.
    AccessibilityElement element(NodeId node, double timeoutSeconds = 1.0) const;
    NodeId nodeOf(const AccessibilityElement& element) const;

    // Accessibility
    AccessibilityElement applicationElement(std::int32_t pid, double timeoutSeconds) override;
    Result<AccessibilityValue> copyAttribute(const AccessibilityElement& element,
                                             std::string_view attribute) override;
    Result<void> setAttribute(const AccessibilityElement& element, std::string_view attribute,
                              const AccessibilityValue& value) override;
    Result<void> performAction(const AccessibilityElement& element,
                               std::string_view action) override;
    bool isProcessTrusted() override;

    // ProcessSearch
    ProcessMatches processesNamed(const std::vector<std::string>& names) override;
    std::vector<std::int32_t> settingsApplications() override;
    ProcessTrust trust(std::int32_t pid, bool isSettings) override;
    // The simulated agents are of no fixed kind: like one system agent that shows both
    // administrator and keychain prompts, their prompts are told apart by their fields.
    AgentKind agentKind(std::int32_t pid) override;
    std::string fullUserName() override;
    std::string shortUserName() override;

    // How many process searches ran.
    int searchCount() const;

private:
    struct Process {
        std::string name;
        bool passesTrustRule = true;
        bool isSettings = false;
        bool isRunning = true;
        bool isHidden = false;
        bool isAnswering = true;
        NodeId application = 0;
        std::vector<NodeId> windows;
        std::map<CallKind, std::pair<int, AXError>> failures;
    };
    struct Node {
        std::int32_t pid = 0;
        NodeId window = 0;  // 0 for an application node
        bool isOpen = true;
        bool isShown = true;
        NodeId parent = 0;
        std::map<std::string, Value, std::less<>> attributes;
        // Pressing checks the password of `secureField` and closes `container` when right.
        NodeId confirmsContainer = 0;
        NodeId confirmsField = 0;
        bool cancels = false;
    };

    // Checks liveness, answering and injected failures.
    Result<void> admit(NodeId node, CallKind kind, double timeoutSeconds);
    bool isLive(NodeId node) const;
    bool isShowingLocked(NodeId node) const;
    void closeLocked(NodeId window);
    void record(CallKind kind, NodeId node, std::string_view name, Value value,
                std::error_code error);
    Prompt showPrompt(std::int32_t pid, NodeId parent, NodeId window,
                      std::optional<std::string> nameText, std::vector<std::string> texts,
                      bool isSheet);
    void confirm(NodeId container, NodeId field);

    // Wakes waitForAnswer; called with the lock held whenever something closes.
    void noteClosed();

    const Clock& clock_;
    SimDirectory* directory_;
    mutable std::recursive_mutex mutex_;
    std::string fullName_;
    std::string shortName_;
    std::int32_t nextPid_ = 400;
    NodeId nextNode_ = 1;
    std::map<std::int32_t, Process> processes_;
    std::map<NodeId, Node> nodes_;
    std::vector<Event> events_;
    double waited_ = 0;
    SearchFailure searchFailure_ = SearchFailure::none;
    std::optional<std::pair<int, std::string>> searchOutput_;
    int searchCount_ = 0;
    std::function<void(NodeId, std::string_view)> readHook_;
    bool isTrusted_ = true;
    std::map<NodeId, PromptAnswer> answers_;  // by prompt container, once answered
    std::condition_variable_any closed_;
};

}  // namespace norvanta
