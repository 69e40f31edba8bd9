/*
 * Keeps an in-memory desktop of processes, windows and interface nodes and answers accessibility
 * calls against it, with errors, time-outs and dialogs that a scenario can set up. An element
 * carries a desktop pointer, a node id and a time-out, so reads, sets and presses look the node up
 * again and pass admit() before they touch it. Pressing a prompt's OK button hands the typed text
 * to the directory, whose verdict either closes the prompt or empties the field. Closing marks
 * nodes as no longer open instead of erasing them, and wakes threads blocked in waitForAnswer().
 * All state sits behind mutex_, which must be recursive because some methods lock it again while
 * holding it.
 */
#include "sim/sim_desktop.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>

#include "base/bytes.h"

namespace norvanta {

namespace {

// The simulated element: a node of one desktop, reached through an application element with a
// messaging time-out.
class SimHandle final : public AccessibilityElement::Handle {
public:
    SimHandle(const void* desktop, SimDesktop::NodeId node, double timeoutSeconds)
        : desktop(desktop), node(node), timeoutSeconds(timeoutSeconds) {}

    // The time-out is not part of the identity: two handles to one node with 1 and 5 seconds are
    // the same element. A handle of another class fails the cast and compares unequal.
    bool isSameElement(const Handle& other) const override {
        auto* sim = dynamic_cast<const SimHandle*>(&other);
        return sim && sim->desktop == desktop && sim->node == node;
    }

    // Serves as an identity only and is compared by address, so equal node ids on two desktops
    // stay distinct.
    const void* desktop;
    SimDesktop::NodeId node;
    double timeoutSeconds;
};

// Decodes UTF-8, replacing each invalid sequence by U+FFFD as the platform's decoder does.
std::string replacingInvalidUtf8(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        // The high bits of the lead byte give the length: 0xE2 >> 4 is 14, so three bytes.
        // Continuation bytes (0x80 to 0xBF) and bytes from 0xF8 up match no case and get 0, which
        // marks them invalid.
        std::size_t length = c < 0x80         ? 1
                             : (c >> 5) == 6  ? 2
                             : (c >> 4) == 14 ? 3
                             : (c >> 3) == 30 ? 4
                                              : 0;
        // A sequence cut off by the end of the input is rejected here, before the loop below could
        // read past the end.
        bool valid = length != 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 2;
        }
        if (valid && length > 1) {
            // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2,
            // 3 and 4. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
            std::uint32_t cp = c & (0xFF >> (length + 1));
            for (std::size_t k = 1; k < length; ++k) {
                cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
            }
            // Indexed by length, to refuse overlong forms: C0 80 decodes to 0, below the 0x80 that
            // two bytes must reach. Surrogates and values above 0x10FFFF are refused as well.
            static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = cp >= minimum[length] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            // Skips one byte, not the whole announced length, so a good character after a broken
            // sequence survives: E2 82 41 becomes two replacement characters and then "A".
            ++i;
        }
    }
    return out;
}

// A secure field passes too, because its role is also AXTextField and only its subrole differs.
// setAttribute() relies on this to accept a password.
template <class NodeT>
bool isTextField(const NodeT& node) {
    auto role = node.attributes.find("AXRole");
    return role != node.attributes.end() && std::holds_alternative<std::string>(role->second) &&
           std::get<std::string>(role->second) == "AXTextField";
}

}  // namespace

// Status 0 and status 1 both count as a search that worked, the latter normally with no pids. For
// other statuses it returns before searchWorked is set, so a failed search can be told from an
// empty one.
ProcessMatches parseProcessSearchOutput(int exitStatus, std::string_view output) {
    ProcessMatches matches;
    if (exitStatus != 0 && exitStatus != 1) return matches;
    matches.searchWorked = true;
    const std::string text = replacingInvalidUtf8(output);
    std::size_t start = 0;
    // For "12\n34" the lines are [0,2) and [3,5), then start becomes 6 and the loop ends. Empty
    // text or a trailing newline yields one empty line, which is skipped below.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\n\r\v\f", start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        std::int32_t pid = 0;
        if (!line.empty()) {
            auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), pid);
            // The number must fill the line: "12x", "12 " and " 12" are dropped, as is a value too
            // large for 32 bits.
            if (error == std::errc() && rest == line.data() + line.size()) {
                matches.pids.push_back(pid);
            }
        }
        start = end + 1;
    }
    return matches;
}

// The directory may be null; confirm() then treats each confirmation as rejected.
SimDesktop::SimDesktop(const Clock& clock, SimDirectory* directory, std::string fullUserName,
                       std::string shortUserName)
    : clock_(clock),
      directory_(directory),
      fullName_(std::move(fullUserName)),
      shortName_(std::move(shortUserName)) {}

std::int32_t SimDesktop::launch(std::string name, bool passesTrustRule, bool isSettings) {
    std::lock_guard lock(mutex_);
    const std::int32_t pid = nextPid_++;
    Process process;
    process.name = std::move(name);
    process.passesTrustRule = passesTrustRule;
    process.isSettings = isSettings;
    process.application = nextNode_++;
    // Only the pid is filled in. A window of 0 is how the other methods recognise an application
    // node, so it must stay unset.
    nodes_[process.application].pid = pid;
    processes_[pid] = std::move(process);
    return pid;
}

void SimDesktop::exit(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    auto found = processes_.find(pid);
    if (found == processes_.end()) return;
    for (NodeId window : found->second.windows) closeLocked(window);
    // The process and its nodes stay in their maps, so elements handed out earlier still resolve
    // and get a proper error from admit().
    found->second.isRunning = false;
    // The application node belongs to no window, so closing windows never reaches it.
    nodes_[found->second.application].isOpen = false;
    noteClosed();
}

bool SimDesktop::isRunning(std::int32_t pid) const {
    std::lock_guard lock(mutex_);
    auto found = processes_.find(pid);
    return found != processes_.end() && found->second.isRunning;
}

// Throws std::out_of_range for a pid that was never launched, as do the two setters below; exit()
// ignores such a pid.
void SimDesktop::setHidden(std::int32_t pid, bool isHidden) {
    std::lock_guard lock(mutex_);
    processes_.at(pid).isHidden = isHidden;
}

// While false, admit() fails calls to this process with cannotComplete and charges their time-out
// to waited_ instead of sleeping.
void SimDesktop::setAnswering(std::int32_t pid, bool isAnswering) {
    std::lock_guard lock(mutex_);
    processes_.at(pid).isAnswering = isAnswering;
}

// Holds one entry per call kind, so a second call replaces whatever count was left. With a count
// of 2, the next two calls of that kind that pass the other checks in admit() fail and the third
// succeeds.
void SimDesktop::failNextCalls(std::int32_t pid, CallKind kind, int count, AXError error) {
    std::lock_guard lock(mutex_);
    processes_.at(pid).failures[kind] = {count, error};
}

void SimDesktop::setSearchFailure(SearchFailure failure) {
    std::lock_guard lock(mutex_);
    searchFailure_ = failure;
}

// Replaces the output that processesNamed() would build from the running processes; nullopt brings
// that back. The trust filter still applies to the pids given here.
void SimDesktop::setSearchOutput(std::optional<std::pair<int, std::string>> statusAndOutput) {
    std::lock_guard lock(mutex_);
    searchOutput_ = std::move(statusAndOutput);
}

void SimDesktop::setUserNames(std::string fullName, std::string shortName) {
    std::lock_guard lock(mutex_);
    fullName_ = std::move(fullName);
    shortName_ = std::move(shortName);
}

SimDesktop::NodeId SimDesktop::addWindow(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    const NodeId id = nextNode_++;
    Node& node = nodes_[id];
    node.pid = pid;
    // A window is its own window. closeLocked() thereby closes it together with its contents, and
    // appendChild() and confirm() can tell it from a node inside it.
    node.window = id;
    node.attributes["AXRole"] = std::string("AXWindow");
    processes_.at(pid).windows.push_back(id);
    return id;
}

SimDesktop::NodeId SimDesktop::addNode(NodeId window, std::string role, std::string subrole) {
    std::lock_guard lock(mutex_);
    const Node& owner = nodes_.at(window);
    const NodeId id = nextNode_++;
    Node& node = nodes_[id];
    node.pid = owner.pid;
    // Taken from the owner, not from the argument, so a node inside a window may be passed as
    // well. The new node appears in no child list until appendChild() is called.
    node.window = owner.window;
    node.attributes["AXRole"] = std::move(role);
    if (!subrole.empty()) node.attributes["AXSubrole"] = std::move(subrole);
    return id;
}

void SimDesktop::appendChild(NodeId parent, NodeId child) {
    std::lock_guard lock(mutex_);
    auto& slot = nodes_.at(parent).attributes["AXChildren"];
    // A value of another type under AXChildren is discarded here, since std::get below would throw
    // on it.
    if (!std::holds_alternative<NodeList>(slot)) slot = NodeList{};
    std::get<NodeList>(slot).ids.push_back(child);
    // A widget has one parent; a window has none, whatever lists it.
    Node& added = nodes_.at(child);
    // The first parent wins: appending the same node elsewhere adds it to that list too but leaves
    // the link that isShowingLocked() follows. Application nodes, with window 0, get no parent
    // either.
    if (added.parent == 0 && added.window != child && added.window != 0) added.parent = parent;
}

void SimDesktop::setShown(NodeId node, bool isShown) {
    std::lock_guard lock(mutex_);
    nodes_.at(node).isShown = isShown;
}

// A node shows only if it and its ancestors up to parent 0 are all shown, so hiding a group hides
// what is in it. The caller holds the mutex.
bool SimDesktop::isShowingLocked(NodeId node) const {
    // Bounded: the parent links of a hostile tree may form a cycle.
    for (std::size_t steps = 0; node != 0 && steps <= nodes_.size(); ++steps) {
        const Node& data = nodes_.at(node);
        if (!data.isShown) return false;
        node = data.parent;
    }
    // Also reached when the bound runs out. By then each node of a cycle has been visited and none
    // was hidden.
    return true;
}

// Writes straight to the node without admit() and without an event, so a scene can be built while
// trust is off or the process is not answering.
void SimDesktop::setValue(NodeId node, std::string attribute, Value value) {
    std::lock_guard lock(mutex_);
    nodes_.at(node).attributes[std::move(attribute)] = std::move(value);
}

std::optional<SimDesktop::Value> SimDesktop::value(NodeId node, std::string_view attribute) const {
    std::lock_guard lock(mutex_);
    const auto& attributes = nodes_.at(node).attributes;
    auto found = attributes.find(attribute);
    if (found == attributes.end()) return std::nullopt;
    return found->second;
}

void SimDesktop::closeWindow(NodeId window) {
    std::lock_guard lock(mutex_);
    closeLocked(window);
}

// Nodes are matched by their window field, not by walking child lists, so nodes never appended to
// a parent are closed too. The caller holds the mutex.
void SimDesktop::closeLocked(NodeId window) {
    for (auto& [id, node] : nodes_) {
        if (node.window == window) node.isOpen = false;
    }
    for (auto& [pid, process] : processes_) {
        std::erase(process.windows, window);
    }
    noteClosed();
}

void SimDesktop::noteClosed() {
    closed_.notify_all();
}

// Waits for the prompt to stop being live, not for an answer to appear, so an exiting process also
// ends the wait; with no recorded answer the result is closed. Call it without holding the mutex:
// the wait must release it for another thread to press a button.
SimDesktop::PromptAnswer SimDesktop::waitForAnswer(const Prompt& prompt) {
    std::unique_lock lock(mutex_);
    closed_.wait(lock, [&] { return !isLive(prompt.window); });
    auto found = answers_.find(prompt.window);
    return found != answers_.end() ? found->second : PromptAnswer::closed;
}

void SimDesktop::setTrusted(bool isTrusted) {
    std::lock_guard lock(mutex_);
    isTrusted_ = isTrusted;
}

bool SimDesktop::isProcessTrusted() {
    std::lock_guard lock(mutex_);
    return isTrusted_;
}

bool SimDesktop::isOpen(NodeId window) const {
    std::lock_guard lock(mutex_);
    return isLive(window);
}

void SimDesktop::setReadHook(std::function<void(NodeId, std::string_view)> hook) {
    std::lock_guard lock(mutex_);
    readHook_ = std::move(hook);
}

SimDesktop::Prompt SimDesktop::showPrompt(std::int32_t pid, NodeId parent, NodeId window,
                                          std::optional<std::string> nameText,
                                          std::vector<std::string> texts, bool isSheet) {
    Prompt prompt;
    // Without a sheet the window itself is the container. With one, the container is a new node
    // inside the window, and prompt.window then holds the sheet's id.
    prompt.window = parent;
    if (isSheet) {
        prompt.window = addNode(window, "AXSheet");
        appendChild(parent, prompt.window);
    }
    const NodeId container = prompt.window;
    for (auto& text : texts) {
        NodeId label = addNode(window, "AXStaticText");
        setValue(label, "AXValue", std::move(text));
        appendChild(container, label);
        prompt.texts.push_back(label);
    }
    NodeId group = addNode(window, "AXGroup");
    appendChild(container, group);
    if (nameText) {
        prompt.nameField = addNode(window, "AXTextField");
        setValue(prompt.nameField, "AXValue", std::move(*nameText));
        appendChild(group, prompt.nameField);
    }
    // Starts as an empty string rather than without a value, so a read before typing succeeds.
    prompt.secureField = addNode(window, "AXTextField", "AXSecureTextField");
    setValue(prompt.secureField, "AXValue", std::string());
    appendChild(group, prompt.secureField);
    prompt.cancelButton = addNode(window, "AXButton");
    setValue(prompt.cancelButton, "AXTitle", std::string("Cancel"));
    appendChild(container, prompt.cancelButton);
    prompt.okButton = addNode(window, "AXButton");
    setValue(prompt.okButton, "AXTitle", std::string("OK"));
    appendChild(container, prompt.okButton);
    // Stored as a NodeRef, so copyAttribute() returns a single element and not a list.
    setValue(container, "AXDefaultButton", NodeRef{prompt.okButton});
    std::lock_guard lock(mutex_);
    nodes_.at(prompt.cancelButton).cancels = true;
    // Both buttons name the container. performAction() therefore tests cancels first, or a press
    // on Cancel would go on to confirm.
    nodes_.at(prompt.cancelButton).confirmsContainer = container;
    makeConfirmButton(prompt.okButton, container, prompt.secureField);
    (void)pid;
    return prompt;
}

// A non-zero confirmsContainer is what makes a press confirm. The password is read from
// secureField at the time of the press, not now.
void SimDesktop::makeConfirmButton(NodeId button, NodeId container, NodeId secureField) {
    std::lock_guard lock(mutex_);
    nodes_.at(button).confirmsContainer = container;
    nodes_.at(button).confirmsField = secureField;
}

SimDesktop::Prompt SimDesktop::showAdminPrompt(std::int32_t pid, std::string nameText,
                                               std::vector<std::string> texts) {
    NodeId window = addWindow(pid);
    return showPrompt(pid, window, window, std::move(nameText), std::move(texts), false);
}

// Passing nullopt leaves out the name field, which is how this prompt differs from the admin
// prompt.
SimDesktop::Prompt SimDesktop::showKeychainPrompt(std::int32_t pid,
                                                  std::vector<std::string> texts) {
    NodeId window = addWindow(pid);
    return showPrompt(pid, window, window, std::nullopt, std::move(texts), false);
}

SimDesktop::Prompt SimDesktop::showSettingsSheet(std::int32_t pid, NodeId window,
                                                 std::optional<std::string> nameText,
                                                 std::vector<std::string> texts) {
    return showPrompt(pid, window, window, std::move(nameText), std::move(texts), true);
}

std::vector<SimDesktop::Event> SimDesktop::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void SimDesktop::clearEvents() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

double SimDesktop::waitedSeconds() const {
    std::lock_guard lock(mutex_);
    return waited_;
}

int SimDesktop::searchCount() const {
    std::lock_guard lock(mutex_);
    return searchCount_;
}

// Neither checks the id nor reads desktop state, so it needs no lock and can also wrap the
// negative ids made by applicationElement().
AccessibilityElement SimDesktop::element(NodeId node, double timeoutSeconds) const {
    return AccessibilityElement(std::make_shared<SimHandle>(this, node, timeoutSeconds));
}

// Gives 0 for an element of another kind or of another desktop; callers turn that into
// invalidElement.
SimDesktop::NodeId SimDesktop::nodeOf(const AccessibilityElement& element) const {
    auto* handle = element.as<SimHandle>();
    return handle && handle->desktop == this ? handle->node : 0;
}

// Looks at the node's own flag and its process, not at its ancestors. The caller holds the mutex.
bool SimDesktop::isLive(NodeId node) const {
    auto found = nodes_.find(node);
    if (found == nodes_.end() || !found->second.isOpen) return false;
    auto process = processes_.find(found->second.pid);
    return process != processes_.end() && process->second.isRunning;
}

// The order of the checks decides which error is seen: an ended process or a closed node is
// reported even when trust is off. Scripted failures come last, so a call refused earlier does not
// use one up.
Result<void> SimDesktop::admit(NodeId node, CallKind kind, double timeoutSeconds) {
    auto found = nodes_.find(node);
    if (found == nodes_.end()) return fail(AXError::invalidElement);
    auto process = processes_.find(found->second.pid);
    if (process == processes_.end() || !process->second.isRunning) {
        // The process is gone: its application element cannot be reached, its elements are
        // invalid.
        return fail(found->second.window == 0 ? AXError::cannotComplete : AXError::invalidElement);
    }
    if (!found->second.isOpen) return fail(AXError::invalidElement);
    if (!isTrusted_) return fail(AXError::apiDisabled);
    if (!process->second.isAnswering) {
        // Time is counted, not spent: three calls with a 0.5 second time-out add 1.5. Negative,
        // infinite and NaN time-outs add nothing, which keeps the sum finite.
        waited_ += std::isfinite(timeoutSeconds) && timeoutSeconds > 0 ? timeoutSeconds : 0;
        return fail(AXError::cannotComplete);
    }
    auto failure = process->second.failures.find(kind);
    if (failure != process->second.failures.end() && failure->second.first > 0) {
        --failure->second.first;
        return fail(failure->second.second);
    }
    return {};
}

// Failed sets and presses are recorded too, with their error; reads are not. The caller holds the
// mutex.
void SimDesktop::record(CallKind kind, NodeId node, std::string_view name, Value value,
                        std::error_code error) {
    events_.push_back(
        Event{kind, node, std::string(name), std::move(value), error, clock_.monotonicSeconds()});
}

// A pid that was never launched becomes a negative node id, such as -4242 for 4242, which cannot
// clash with a real node and makes calls fail with cannotComplete. An ended process still yields
// its real application node.
AccessibilityElement SimDesktop::applicationElement(std::int32_t pid, double timeoutSeconds) {
    std::lock_guard lock(mutex_);
    auto found = processes_.find(pid);
    // An element for a pid that runs no application still exists; its reads fail.
    NodeId node = found != processes_.end() ? found->second.application : -pid;
    return element(node, timeoutSeconds);
}

Result<AccessibilityValue> SimDesktop::copyAttribute(const AccessibilityElement& element,
                                                     std::string_view attribute) {
    std::function<void(NodeId, std::string_view)> hook;
    const NodeId node = nodeOf(element);
    {
        std::lock_guard lock(mutex_);
        hook = readHook_;
    }
    // Runs on a copy and outside the lock, so the hook may wait for another thread that uses the
    // desktop, or replace itself. The node is checked only afterwards, so a window closed by the
    // hook already fails this very read.
    if (hook) hook(node, attribute);

    std::lock_guard lock(mutex_);
    auto* handle = element.as<SimHandle>();
    const double timeout = handle ? handle->timeoutSeconds : 0;
    if (node == 0) return fail(AXError::invalidElement);
    if (node < 0) return fail(AXError::cannotComplete);
    if (auto admitted = admit(node, CallKind::read, timeout); !admitted) {
        return fail(admitted.error());
    }
    const Node& data = nodes_.at(node);

    Value value;
    if (data.window == 0) {
        const Process& process = processes_.at(data.pid);
        if (attribute == ax::windows) {
            NodeList list;
            // Hiding does not make the read fail: a hidden application reports an empty window
            // list.
            if (!process.isHidden) list.ids = process.windows;
            value = list;
        } else if (attribute == ax::hidden) {
            value = process.isHidden;
        } else if (attribute == ax::role) {
            value = std::string("AXApplication");
        } else {
            return fail(AXError::attributeUnsupported);
        }
    } else {
        // Stored attributes come first, so a value set for ax::showing overrides the one computed
        // from the parent links.
        auto found = data.attributes.find(attribute);
        if (found != data.attributes.end()) {
            value = found->second;
        } else if (attribute == ax::showing) {
            value = isShowingLocked(node);
        } else {
            // A node without children supports the attribute but has nothing in it, hence a
            // different error from an unknown attribute.
            return fail(attribute == ax::children ? AXError::noValue
                                                  : AXError::attributeUnsupported);
        }
    }

    AccessibilityValue read;
    std::visit(
        [&](const auto& held) {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, NodeList>) {
                AccessibilityElements list;
                list.reserve(held.ids.size());
                // Child elements inherit the time-out of the element being read. Ids are not
                // checked for being open, so a list can contain elements whose own reads fail.
                for (NodeId id : held.ids) list.push_back(this->element(id, timeout));
                read = std::move(list);
            } else if constexpr (std::is_same_v<T, NodeRef>) {
                read = this->element(held.id, timeout);
            } else {
                read = held;
            }
        },
        value);
    if (std::holds_alternative<std::monostate>(read)) return fail(AXError::noValue);
    return read;
}

Result<void> SimDesktop::setAttribute(const AccessibilityElement& element,
                                      std::string_view attribute, const AccessibilityValue& value) {
    std::lock_guard lock(mutex_);
    auto* handle = element.as<SimHandle>();
    const NodeId node = nodeOf(element);
    if (node <= 0) return fail(node == 0 ? AXError::invalidElement : AXError::cannotComplete);
    // Stays empty for anything but text or a flag, and the empty state is then refused below with
    // cannotComplete.
    Value stored;
    if (auto* text = std::get_if<std::string>(&value)) stored = *text;
    if (auto* flag = std::get_if<bool>(&value)) stored = *flag;

    // A positive node proves that the cast above succeeded, so handle is not null here.
    Result<void> result = admit(node, CallKind::set, handle->timeoutSeconds);
    Node& data = nodes_.at(node);
    if (result) {
        if (std::holds_alternative<std::monostate>(stored)) {
            result = fail(AXError::cannotComplete);
        } else if (data.window == 0 && attribute == ax::hidden &&
                   std::holds_alternative<bool>(stored)) {
            processes_.at(data.pid).isHidden = std::get<bool>(stored);
        } else if (attribute == ax::focused && std::holds_alternative<bool>(stored)) {
            // Only this node changes; focus is not taken away from another node that has it.
            data.attributes[std::string(attribute)] = stored;
        } else if (attribute == ax::value && std::holds_alternative<std::string>(stored) &&
                   isTextField(data)) {
            data.attributes[std::string(attribute)] = stored;
        } else {
            result = fail(AXError::attributeUnsupported);
        }
    }
    record(CallKind::set, node, attribute, std::move(stored),
           result ? std::error_code() : result.error());
    return result;
}

Result<void> SimDesktop::performAction(const AccessibilityElement& element,
                                       std::string_view action) {
    std::lock_guard lock(mutex_);
    auto* handle = element.as<SimHandle>();
    const NodeId node = nodeOf(element);
    if (node <= 0) return fail(node == 0 ? AXError::invalidElement : AXError::cannotComplete);
    Result<void> result = admit(node, CallKind::action, handle->timeoutSeconds);
    if (result && action != ax::pressAction) result = fail(AXError::actionUnsupported);
    // Recorded before the press takes effect, and also when it was refused. An element with no
    // positive node id has returned earlier and leaves no event.
    record(CallKind::action, node, action, {}, result ? std::error_code() : result.error());
    if (!result) return result;

    const Node& data = nodes_.at(node);
    if (data.cancels) {
        answers_[data.confirmsContainer] = PromptAnswer::cancelled;
        closeLocked(data.confirmsContainer);
    } else if (data.confirmsContainer != 0) {
        confirm(data.confirmsContainer, data.confirmsField);
    }
    // Success means that the press was delivered. Whether the password was accepted shows only in
    // the prompt closing or its field being emptied.
    return result;
}

void SimDesktop::confirm(NodeId container, NodeId field) {
    std::string typed;
    auto& attributes = nodes_.at(field).attributes;
    if (auto found = attributes.find(ax::value); found != attributes.end()) {
        if (auto* text = std::get_if<std::string>(&found->second)) typed = *text;
    }
    // Locks for itself because it runs both directly from here, with the mutex already held, and
    // from the verdict callback. The prompt may have closed before the verdict comes, hence the
    // check. It captures this, so the desktop must outlive a pending verdict.
    auto clear = [this, container, field] {
        std::lock_guard lock(mutex_);
        if (isLive(container)) nodes_.at(field).attributes["AXValue"] = std::string();
    };
    auto closeIfOpen = [this, container] {
        std::lock_guard lock(mutex_);
        if (isLive(container)) {
            // A sheet closes by leaving its window's children; an agent's window closes whole.
            const Node& sheet = nodes_.at(container);
            // A sheet carries its host's id: sheet 12 in window 5 has window 5, while window 5
            // names itself. Closing by that id would take the host window down as well, so the
            // sheet is unlinked from the child lists and closed alone.
            if (sheet.window != container) {
                for (auto& [id, node] : nodes_) {
                    auto children = node.attributes.find(ax::children);
                    if (children == node.attributes.end()) continue;
                    if (auto* list = std::get_if<NodeList>(&children->second)) {
                        std::erase(list->ids, container);
                    }
                }
                answers_[container] = PromptAnswer::confirmed;
                for (auto& [id, node] : nodes_) {
                    if (id == container) node.isOpen = false;
                }
                noteClosed();
            } else {
                answers_[container] = PromptAnswer::confirmed;
                closeLocked(container);
            }
        }
    };
    if (!directory_) {
        clear();
        return;
    }
    // The short name is only the fallback for when the directory gives no current user. The text
    // in the prompt's name field is not consulted.
    std::string user = shortName_;
    if (auto name = directory_->currentUserName()) user = *name;
    SecretBytes password(asBytes(typed));
    // Must follow the construction of password, which reads these bytes; the other way round,
    // zeros would be verified.
    secureZero(typed.data(), typed.size());
    directory_->verifyPassword(user, std::move(password),
                               [clear, closeIfOpen](Result<PasswordVerdict> verdict) {
                                   // An error from the directory counts as a rejection: the field
                                   // is emptied and the prompt stays open for another try.
                                   if (verdict && *verdict == PasswordVerdict::accepted) {
                                       closeIfOpen();
                                   } else {
                                       clear();
                                   }
                               });
}

ProcessMatches SimDesktop::processesNamed(const std::vector<std::string>& names) {
    std::lock_guard lock(mutex_);
    // Counted before the failure cases, so a search that fails to launch is included.
    ++searchCount_;
    if (searchFailure_ == SearchFailure::launchFails) return {};
    // Starts as "nothing matched" and turns 0 with the first process found, the statuses
    // parseProcessSearchOutput() expects.
    int status = 1;
    std::string output;
    if (searchFailure_ == SearchFailure::exitStatus2) {
        status = 2;
    } else if (searchOutput_) {
        status = searchOutput_->first;
        output = searchOutput_->second;
    } else {
        for (const auto& [pid, process] : processes_) {
            if (process.isRunning &&
                std::find(names.begin(), names.end(), process.name) != names.end()) {
                output += std::to_string(pid) + "\n";
                status = 0;
            }
        }
    }
    ProcessMatches matches = parseProcessSearchOutput(status, output);
    // Applied after parsing, so scripted output is filtered as well: pids that were never
    // launched, fail the trust rule or belong to a settings application are dropped.
    std::erase_if(matches.pids, [this](std::int32_t pid) {
        auto found = processes_.find(pid);
        return found == processes_.end() || !found->second.passesTrustRule ||
               found->second.isSettings;
    });
    return matches;
}

std::vector<std::int32_t> SimDesktop::settingsApplications() {
    std::lock_guard lock(mutex_);
    std::vector<std::int32_t> pids;
    for (const auto& [pid, process] : processes_) {
        // These are the processes that processesNamed() leaves out, so a settings application is
        // found only through this list.
        if (process.isRunning && process.isSettings && process.passesTrustRule) {
            pids.push_back(pid);
        }
    }
    return pids;
}

// The role must match in both directions: a settings application asked about with isSettings false
// is untrusted even if it passes the rule. Ended and never launched pids are both gone.
ProcessTrust SimDesktop::trust(std::int32_t pid, bool isSettings) {
    std::lock_guard lock(mutex_);
    auto found = processes_.find(pid);
    if (found == processes_.end() || !found->second.isRunning) return ProcessTrust::gone;
    return found->second.passesTrustRule && found->second.isSettings == isSettings
               ? ProcessTrust::trusted
               : ProcessTrust::untrusted;
}

// Answers the same for each pid, running or not, and reads no state, so it takes no lock.
AgentKind SimDesktop::agentKind(std::int32_t) {
    return AgentKind::unknown;
}

std::string SimDesktop::fullUserName() {
    std::lock_guard lock(mutex_);
    return fullName_;
}

std::string SimDesktop::shortUserName() {
    std::lock_guard lock(mutex_);
    return shortName_;
}

}  // namespace norvanta
