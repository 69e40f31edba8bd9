// AXPromptFiller: types the account password into a detected prompt and confirms it.
//
// The PromptFilling of the application: the request coordinator hands it the prompt it was
// approved for and the opened password. One attempt per call: check that the prompt is still
// there, find its confirm button, check again that its process passes the trust rule (the
// process may have exited and its pid been reused since it was detected) and that the secure
// field is still shown, focus the field, set its value, press the button 0.3 s later and check
// 1.5 s after that whether the prompt closed. A prompt that closed counts as accepted, one still
// there as rejected.
//
// Threading: `fill` may be called from any thread; every step of every fill runs on the
// filler's serial queue ("com.corvellian.norvanta.promptfiller"), the waits are delayed work
// on it, and the completion runs once on the main queue.
//
// Secrets: the filler keeps its own copy of the password in one buffer, zeroed right after the
// value is set and once more when the typing steps end, by whichever path; the text made for
// the single set call is zeroed right after it.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "core/log.h"
#include "core/seams.h"
#include "platform/accessibility.h"
#include "platform/dispatch.h"
#include "platform/process_search.h"

namespace norvanta {

inline constexpr double fillPressDelay = 0.3;
inline constexpr double fillVerifyDelay = 1.5;

// Compared without regard to case.
inline constexpr std::array<std::string_view, 10> confirmTitles{"OK",
                                                                "Allow",
                                                                "Allow Access",
                                                                "Unlock",
                                                                "Modify Settings",
                                                                "Install Software",
                                                                "Toestaan",
                                                                "Ontgrendel",
                                                                "Wijzig instellingen",
                                                                "Installeer software"};

// The confirm button of a prompt: its default button, else the first button in the tree whose
// title or description is one of `confirmTitles`; null when there is none.
AccessibilityElement confirmButton(Accessibility& ax, const AccessibilityElement& container);

// A fill outcome as the log writes it: the case name, and for `failed` also the message.
std::string outcomeText(const PromptFillOutcome& outcome);

class AXPromptFiller final : public PromptFilling {
public:
    struct Environment {
        std::shared_ptr<Accessibility> accessibility;
        std::shared_ptr<ProcessSearch> processSearch;
        std::shared_ptr<DispatchQueue> queue;
        std::shared_ptr<DispatchQueue> mainQueue;
        std::shared_ptr<LogSink> logSink = defaultLogSink();
        // Sees the filler's password buffer each time the typing steps end, after the final
        // zeroing; for tests.
        std::function<void(ByteView buffer)> onTypingStepsEnded;
    };

    explicit AXPromptFiller(Environment environment);

    void fill(const DetectedPrompt& prompt, ByteView password, Completion completion) override;

private:
    std::shared_ptr<const Environment> env_;
};

}  // namespace norvanta
