// PromptWatcher: finds the password prompts on screen and reports each one when it appears and
// when it goes away.
//
// Owned by the app model, one per application. Every 400 ms it lists the processes of the
// watched agent programs and of the settings application (through ProcessSearch, which lists
// only processes that pass the trust rule), reads their windows (or the settings application's
// sheets) through Accessibility, decides for each new window whether it is a password prompt,
// and compares the result with the prompts it already knows. New prompts go to `onAppeared`,
// vanished ones to `onClosed`, both on the main queue, closed ones first within one scan. A
// prompt's kind is its agent program's when the process search knows that program's kind, and
// told by its fields otherwise.
//
// Threading: scans and all of the watcher's state live on its own serial queue; the callbacks
// are set before `start` and called on the main queue. The timer holds the watcher weakly and
// stops doing anything once it is gone.
//
// The element operations below are shared with the prompt filler. Another process's tree is
// untrusted: every walk is bounded (16 levels, at most `descendantsLimit` elements), and a failed
// read only makes the result incomplete.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "core/log.h"
#include "core/seams.h"
#include "platform/accessibility.h"
#include "platform/dispatch.h"
#include "platform/process_search.h"

namespace norvanta {

enum class PromptPresence { present, gone, unknown };

struct Candidate {
    std::int32_t pid = 0;
    bool isSettings = false;

    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// A list of elements and whether every read behind it was complete.
struct ElementsRead {
    AccessibilityElements elements;
    bool complete = true;
};

inline constexpr double accessibilityMessagingTimeout = 1.0;
inline constexpr int descendantsDepth = 16;
// No real prompt comes near this many elements; a tree that does (or a cycle that repeats
// itself) is cut off there and counts as not read completely, which bounds the reads of a scan.
inline constexpr std::size_t descendantsLimit = 2000;
inline constexpr std::size_t summaryLength = 200;
inline constexpr const char* defaultSummary = "Password required";

// The Accessibility element operations.
ElementsRead arrayAttribute(Accessibility& ax, const AccessibilityElement& element,
                            std::string_view attribute);
AccessibilityElement elementAttribute(Accessibility& ax, const AccessibilityElement& element,
                                      std::string_view attribute);
// Nothing when the read fails or the value is not text; text that is not UTF-8 is not text.
std::optional<std::string> stringAttribute(Accessibility& ax, const AccessibilityElement& element,
                                           std::string_view attribute);
ElementsRead descendants(Accessibility& ax, const AccessibilityElement& root);
// Whether a person can see the element ("AXShowing"); true when the platform does not tell
// (it lists only what is shown), nothing when the read fails or answers something else.
std::optional<bool> isShowing(Accessibility& ax, const AccessibilityElement& element);
ElementsRead promptContainers(Accessibility& ax, std::int32_t pid, bool isSettings);
PromptPresence promptPresence(Accessibility& ax, const AccessibilityElement& container,
                              std::int32_t pid, bool isSettings);
std::string promptSummary(Accessibility& ax, const AccessibilityElements& descendants);

class PromptWatcher {
public:
    // The agent programs watched by default, by process name.
    static const std::vector<std::string>& defaultWatchedProcessNames();

    struct Environment {
        std::shared_ptr<Accessibility> accessibility;
        std::shared_ptr<ProcessSearch> processSearch;
        // The watcher's own serial queue ("com.corvellian.norvanta.promptwatcher") and the
        // main queue.
        std::shared_ptr<DispatchQueue> queue;
        std::shared_ptr<DispatchQueue> mainQueue;
        // Makes a new random prompt id.
        std::function<Uuid()> newId;
        std::shared_ptr<LogSink> logSink = defaultLogSink();
        std::vector<std::string> watchedProcessNames = defaultWatchedProcessNames();
    };

    explicit PromptWatcher(Environment environment);
    ~PromptWatcher();
    PromptWatcher(const PromptWatcher&) = delete;
    PromptWatcher& operator=(const PromptWatcher&) = delete;

    // Set before start; called on the main queue.
    std::function<void(const DetectedPrompt&)> onAppeared;
    std::function<void(const Uuid&)> onClosed;

    // From any thread. The first call starts polling: a scan at once, then every 400 ms.
    void start();

    // One scan; runs on the watcher's queue (the timer's work, also posted by tests).
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace norvanta
