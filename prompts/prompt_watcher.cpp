/*
 * Polls the accessibility trees of a set of processes and turns the changes between two scans into
 * appearance and closing reports. A scan runs from findCandidates through promptContainers to
 * detectPrompt, and compares what it finds with State::known. Element lists carry a completeness
 * flag, because a container missing from a list that failed to read must not be taken for a closed
 * one. Tasks capture the shared State weakly, so destroying PromptWatcher ends the polling without
 * waiting for the queue.
 */
#include "prompts/prompt_watcher.h"

#include <algorithm>
#include <utility>

#include "prompts/unicode_text.h"

namespace norvanta {

namespace {

bool isListed(const AccessibilityElements& list, const AccessibilityElement& element) {
    return std::any_of(list.begin(), list.end(),
                       [&](const AccessibilityElement& other) { return other == element; });
}

// Pre-order walk; `level` is the level of `element` below the root.
void walk(Accessibility& ax, const AccessibilityElement& element, int level, ElementsRead& out) {
    // A failed read clears the flag for the whole result, but the walk goes on with the siblings,
    // so a caller that needs the full tree has to test `complete`.
    ElementsRead children = arrayAttribute(ax, element, ax::children);
    if (!children.complete) out.complete = false;
    for (auto& child : children.elements) {
        // Tested before the push: a tree of exactly 2000 elements stays complete, and the 2001st
        // clears the flag. The list never shrinks, so the outer calls stop at this same test
        // without further reads.
        if (out.elements.size() >= descendantsLimit) {
            out.complete = false;
            return;
        }
        out.elements.push_back(child);
        // The root is level 0. In the call with level 15 the test is 16 < 16, so elements at level
        // 16 are listed but their children are not read. This cut leaves `complete` as it is. It
        // also ends a cycle in the tree.
        if (level + 1 < descendantsDepth) walk(ax, child, level + 1, out);
    }
}

}  // namespace

ElementsRead arrayAttribute(Accessibility& ax, const AccessibilityElement& element,
                            std::string_view attribute) {
    Result<AccessibilityValue> read = ax.copyAttribute(element, attribute);
    if (read) {
        if (auto* list = std::get_if<AccessibilityElements>(&*read))
            return {std::move(*list), true};
        return {{}, true};
    }
    // Having no such attribute is an answer too, so these two errors give a complete, empty list.
    // After another error it is unknown what the list holds.
    return {{}, read.error() == AXError::noValue || read.error() == AXError::attributeUnsupported};
}

AccessibilityElement elementAttribute(Accessibility& ax, const AccessibilityElement& element,
                                      std::string_view attribute) {
    Result<AccessibilityValue> read = ax.copyAttribute(element, attribute);
    // A failed read and a value of another type both give a default-constructed element; the
    // caller cannot tell them apart.
    if (!read) return {};
    if (auto* found = std::get_if<AccessibilityElement>(&*read)) return *found;
    return {};
}

std::optional<std::string> stringAttribute(Accessibility& ax, const AccessibilityElement& element,
                                           std::string_view attribute) {
    Result<AccessibilityValue> read = ax.copyAttribute(element, attribute);
    if (!read) return std::nullopt;
    auto* text = std::get_if<std::string>(&*read);
    if (!text || !isValidUtf8(*text)) return std::nullopt;
    return std::move(*text);
}

ElementsRead descendants(Accessibility& ax, const AccessibilityElement& root) {
    ElementsRead result;
    walk(ax, root, 0, result);
    return result;
}

ElementsRead promptContainers(Accessibility& ax, std::int32_t pid, bool isSettings) {
    AccessibilityElement application = ax.applicationElement(pid, accessibilityMessagingTimeout);
    ElementsRead windows = arrayAttribute(ax, application, ax::windows);
    // A complete but empty list may mean that the application is hidden, so that is asked before
    // its prompts are taken to be gone. It is not asked after a failed read, which spares a second
    // wait on a process that does not answer.
    if (windows.complete && windows.elements.empty()) {
        Result<AccessibilityValue> hidden = ax.copyAttribute(application, ax::hidden);
        if (hidden && std::holds_alternative<bool>(*hidden) && std::get<bool>(*hidden)) {
            // Whether it worked shows in the windows read next.
            static_cast<void>(ax.setAttribute(application, ax::hidden, false));
            windows = arrayAttribute(ax, application, ax::windows);
        }
    }
    if (!isSettings) return windows;

    ElementsRead sheets;
    // Without this, a sheet missing because its window was not listed would look closed.
    sheets.complete = windows.complete;
    for (const auto& window : windows.elements) {
        ElementsRead children = arrayAttribute(ax, window, ax::children);
        if (!children.complete) sheets.complete = false;
        for (auto& child : children.elements) {
            auto role = stringAttribute(ax, child, ax::role);
            if (role && *role == ax::sheetRole) sheets.elements.push_back(std::move(child));
        }
    }
    return sheets;
}

std::optional<bool> isShowing(Accessibility& ax, const AccessibilityElement& element) {
    Result<AccessibilityValue> read = ax.copyAttribute(element, ax::showing);
    if (!read) {
        const std::error_code error = read.error();
        if (error == AXError::noValue || error == AXError::attributeUnsupported) return true;
        return std::nullopt;
    }
    // Nothing, rather than a guess: detectPrompt then passes over the container for this scan.
    if (!std::holds_alternative<bool>(*read)) return std::nullopt;
    return std::get<bool>(*read);
}

PromptPresence promptPresence(Accessibility& ax, const AccessibilityElement& container,
                              std::int32_t pid, bool isSettings) {
    ElementsRead containers = promptContainers(ax, pid, isSettings);
    // Being found settles it even in an incomplete list; being absent proves something only when
    // the list is complete.
    if (isListed(containers.elements, container)) return PromptPresence::present;
    return containers.complete ? PromptPresence::gone : PromptPresence::unknown;
}

std::string promptSummary(Accessibility& ax, const AccessibilityElements& descendants) {
    std::vector<std::string> texts;
    for (const auto& element : descendants) {
        auto role = stringAttribute(ax, element, ax::role);
        if (!role || *role != ax::staticTextRole) continue;
        std::string text;
        // The title stands in when the value is not text at all. An empty or blank value still
        // wins, and the element is then dropped below.
        if (auto value = stringAttribute(ax, element, ax::value)) {
            text = std::move(*value);
        } else if (auto title = stringAttribute(ax, element, ax::title)) {
            text = std::move(*title);
        }
        text = trimmedWhitespace(text);
        if (!text.empty()) texts.push_back(std::move(text));
    }
    std::vector<std::size_t> lengths;
    for (const auto& text : texts) lengths.push_back(characterCount(text));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        // back() needs the non-empty texts kept above. A label is not returned but still counts as
        // a longer text below: of "Password" (8) and "Password:" (9), the first is a beginning and
        // the second a label, so the default is returned.
        if (text.back() == ':') continue;
        bool isBeginning = false;
        for (std::size_t j = 0; j < texts.size() && !isBeginning; ++j) {
            // Strictly longer, so two equal texts do not rule each other out. "Unlock" (6) begins
            // "Unlock the login keyring" (24) and is skipped.
            isBeginning = lengths[j] > lengths[i] && texts[j].starts_with(text);
        }
        if (isBeginning) continue;
        return firstCharacters(text, summaryLength);
    }
    return defaultSummary;
}

const std::vector<std::string>& PromptWatcher::defaultWatchedProcessNames() {
    // The authentication agents and prompters of the common Linux desktops that run as programs
    // of their own: the stand-alone polkit agents of GNOME, KDE, MATE and LXQt/LXDE, the GNOME
    // keyring prompters (gcr 3 and gcr 4), and the pinentry programs. GNOME Shell's built-in
    // agent draws inside the shell itself, which is not a program that may receive a password.
    static const std::vector<std::string> names{
        "polkit-gnome-authentication-agent-1",
        "polkit-kde-authentication-agent-1",
        "polkit-mate-authentication-agent-1",
        "lxqt-policykit-agent",
        "lxpolkit",
        "gcr-prompter",
        "gcr4-prompter",
        "pinentry-gnome3",
        "pinentry-gtk-2",
        "pinentry-qt",
    };
    return names;
}

// Outlives its owner while a task holds it. There is no lock: the members below are split by the
// queue that uses them.
struct PromptWatcher::State : std::enable_shared_from_this<PromptWatcher::State> {
    explicit State(Environment environment)
        : env(std::move(environment)), log("PromptWatcher", env.logSink) {}

    // Must be declared before `log`, which is initialized from env.logSink after the constructor's
    // parameter has been moved from.
    Environment env;
    Logger log;
    // Main-queue side.
    PromptWatcher* owner = nullptr;
    // Watcher-queue side.
    bool isStarted = false;
    std::shared_ptr<Cancellable> timer;
    // Prompts reported and not yet closed. Containers that detectPrompt turned down are not kept,
    // so they are examined again in the next scan.
    std::vector<DetectedPrompt> known;

    // Arms a single run. The delay starts after poll has returned, so a slow scan pushes the next
    // one back instead of piling up on the queue.
    void scheduleNext() {
        std::weak_ptr<State> weak = weak_from_this();
        timer = env.queue->after(0.4, [weak] {
            if (auto state = weak.lock()) {
                state->poll();
                state->scheduleNext();
            }
        });
    }

    // The flag covers the search by name alone, not the settings list. Agents come first, which
    // sets the order in which new prompts are reported.
    std::pair<std::vector<Candidate>, bool> findCandidates() {
        ProcessMatches matches = env.processSearch->processesNamed(env.watchedProcessNames);
        std::vector<Candidate> candidates;
        for (auto pid : matches.pids) candidates.push_back({pid, false});
        for (auto pid : env.processSearch->settingsApplications())
            candidates.push_back({pid, true});
        return {std::move(candidates), matches.searchWorked};
    }

    std::optional<DetectedPrompt> detectPrompt(const AccessibilityElement& container,
                                               const Candidate& candidate) {
        Accessibility& ax = *env.accessibility;
        ElementsRead all = descendants(ax, container);
        if (!all.complete) return std::nullopt;

        // Only a field a person can see and type into counts: a dialog may keep a hidden second
        // password field (a confirmation it does not ask for this time) in its tree.
        std::vector<bool> isSecure(all.elements.size(), false);
        AccessibilityElement field;
        int secureCount = 0;
        for (std::size_t i = 0; i < all.elements.size(); ++i) {
            auto subrole = stringAttribute(ax, all.elements[i], ax::subrole);
            if (!subrole || *subrole != ax::secureTextFieldSubrole) continue;
            // Marked before the showing test, so that hasNameField leaves out hidden secure fields
            // as well.
            isSecure[i] = true;
            auto shown = isShowing(ax, all.elements[i]);
            if (!shown) return std::nullopt;
            if (!*shown) continue;
            field = all.elements[i];
            ++secureCount;
        }
        // With two showing fields it is unclear which one takes the password. A field reached
        // twice through a cycle also counts twice.
        if (secureCount != 1) return std::nullopt;

        // An agent program of a fixed kind tells the kind itself; the fields tell it otherwise.
        const AgentKind agent =
            candidate.isSettings ? AgentKind::unknown : env.processSearch->agentKind(candidate.pid);
        DetectedPromptKind kind;
        if (agent == AgentKind::authorization) {
            kind = DetectedPromptKind::admin;
        } else if (agent == AgentKind::keyring) {
            kind = DetectedPromptKind::keychain;
        } else if (hasNameField(all.elements, isSecure)) {
            kind = candidate.isSettings ? DetectedPromptKind::settings : DetectedPromptKind::admin;
        } else if (candidate.isSettings) {
            // A settings sheet has no fallback kind, unlike an agent's window, which becomes a
            // keychain prompt below.
            return std::nullopt;
        } else {
            kind = DetectedPromptKind::keychain;
        }
        auto target = std::make_shared<const PromptTarget>(candidate.pid, container, field,
                                                           candidate.isSettings);
        return DetectedPrompt{env.newId(), kind, promptSummary(ax, all.elements), candidate.pid,
                              std::move(target)};
    }

    bool hasNameField(const AccessibilityElements& elements, const std::vector<bool>& isSecure) {
        Accessibility& ax = *env.accessibility;
        std::vector<std::string> names;
        for (auto name : {env.processSearch->fullUserName(), env.processSearch->shortUserName()}) {
            // An empty name would match an element without a text value, since value_or turns that
            // into "".
            if (!name.empty()) names.push_back(std::move(name));
        }
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (isSecure[i]) continue;
            std::string value = stringAttribute(ax, elements[i], ax::value).value_or("");
            for (const auto& name : names) {
                if (canonicallyEqual(value, name)) return true;
            }
        }
        return false;
    }

    void poll() {
        // Plain variables: lambdas below capture them (clang 14 cannot capture bindings).
        auto found = findCandidates();
        const std::vector<Candidate> candidates = std::move(found.first);
        const bool searchWorked = found.second;
        std::vector<Uuid> closed;
        std::vector<DetectedPrompt> appeared;

        for (const auto& candidate : candidates) {
            ElementsRead containers =
                promptContainers(*env.accessibility, candidate.pid, candidate.isSettings);
            // Both pid and isSettings have to match, or the containers of one candidate would
            // close the prompts of another.
            if (containers.complete) {
                std::erase_if(known, [&](const DetectedPrompt& prompt) {
                    bool gone = prompt.pid == candidate.pid &&
                                prompt.target->isSettings == candidate.isSettings &&
                                !isListed(containers.elements, prompt.target->container);
                    if (gone) closed.push_back(prompt.id);
                    return gone;
                });
            }
            for (const auto& container : containers.elements) {
                bool isKnown = std::any_of(known.begin(), known.end(), [&](const auto& prompt) {
                    return prompt.target->container == container;
                });
                // Keeps one id per prompt and saves walking a known tree again.
                if (isKnown) continue;
                if (auto prompt = detectPrompt(container, candidate)) {
                    // Copied first and moved second, as both lists need the prompt.
                    known.push_back(*prompt);
                    appeared.push_back(std::move(*prompt));
                }
            }
        }

        // Covers prompts whose process is no longer a candidate, which the loop above does not
        // reach. If an agent is missing while searchWorked is false, its prompt stays; a settings
        // prompt goes regardless of that flag.
        std::erase_if(known, [&](const DetectedPrompt& prompt) {
            bool listed = std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) {
                return c.pid == prompt.pid && c.isSettings == prompt.target->isSettings;
            });
            bool gone = !listed && (searchWorked || prompt.target->isSettings);
            if (gone) closed.push_back(prompt.id);
            return gone;
        });

        for (const auto& prompt : appeared) {
            log.info("Prompt verschenen: %s (pid %d) %{private}s", text(prompt.kind), prompt.pid,
                     prompt.summary);
        }
        for (const auto& id : closed) log.info("Prompt gesloten: %s", id);

        if (closed.empty() && appeared.empty()) return;
        std::weak_ptr<State> weak = weak_from_this();
        env.mainQueue->async([weak, closed = std::move(closed), appeared = std::move(appeared)] {
            auto state = weak.lock();
            if (!state || !state->owner) return;
            for (const auto& id : closed) {
                // A callback may destroy the watcher, which clears `owner`, so it is tested before
                // each call. The locked `state` keeps State alive until the loops end.
                if (state->owner && state->owner->onClosed) state->owner->onClosed(id);
            }
            for (const auto& prompt : appeared) {
                if (state->owner && state->owner->onAppeared) state->owner->onAppeared(prompt);
            }
        });
    }
};

PromptWatcher::PromptWatcher(Environment environment)
    : state_(std::make_shared<State>(std::move(environment))) {
    state_->owner = this;
}

// Has to run on the main queue, because deliveries read `owner` there without a lock. A scan under
// way finishes on its own reference to State, and its delivery then calls nothing.
PromptWatcher::~PromptWatcher() {
    state_->owner = nullptr;
}

void PromptWatcher::start() {
    std::weak_ptr<State> weak = state_;
    state_->env.queue->async([weak] {
        auto state = weak.lock();
        // Tested on the watcher's queue, not in the calling thread, so calls to start from several
        // threads are put in order and the later ones find the flag set.
        if (!state || state->isStarted) return;
        state->isStarted = true;
        state->known.clear();
        state->poll();
        state->scheduleNext();
    });
}

}  // namespace norvanta
