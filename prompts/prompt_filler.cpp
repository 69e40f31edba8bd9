/*
 * Runs one password fill as a chain of steps on the environment's serial queue, with a shared Fill
 * object carrying the state from step to step. fill() copies its arguments into that object and
 * queues start(), which checks the prompt and sets the value, then schedules press(), which in
 * turn schedules verify(). A step that ends the attempt calls finish() and schedules nothing more,
 * so the completion is handed over once. Each queued lambda holds the shared pointer, which keeps
 * the button and the completion alive across the waits.
 */
#include "prompts/prompt_filler.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <variant>

#include "prompts/prompt_watcher.h"
#include "prompts/unicode_text.h"

namespace norvanta {

namespace {

// The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
// The casts are needed because std::tolower is undefined for a negative char.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Matches whole titles only: "allow" matches "Allow", "Allow once" does not. Empty text matches
// nothing, so callers may pass "" for a missing attribute.
bool isConfirmTitle(std::string_view text) {
    return std::any_of(confirmTitles.begin(), confirmTitles.end(),
                       [&](std::string_view title) { return equalIgnoringCase(text, title); });
}

// Default-constructed it means success. `fieldGone` is apart from `failure` so that type() can
// report promptGone instead of an error; only `failure` carries a message.
struct SetResult {
    enum { success, fieldGone, failure } kind = success;
    std::string message;
};

SetResult setPasswordValue(Accessibility& ax, const AccessibilityElement& field,
                           ByteView password) {
    std::string_view bytes(reinterpret_cast<const char*>(password.data()), password.size());
    if (!isValidUtf8(bytes)) return {SetResult::failure, "Password is not valid UTF-8"};
    AccessibilityValue text = std::string(bytes);
    Result<void> set = ax.setAttribute(field, ax::value, text);
    // std::get gives a reference into the variant, so the zeroing overwrites the text in place. It
    // comes before the result is looked at, so a failed call is covered too.
    auto& copy = std::get<std::string>(text);
    secureZero(copy.data(), copy.size());
    if (set) return {};
    if (set.error() == AXError::invalidElement) return {SetResult::fieldGone, {}};
    return {SetResult::failure,
            "Could not set password field (AX error " + std::to_string(set.error().value()) + ")"};
}

// The state of one attempt. fill() builds it with a brace list, so the order of the fields must
// match that list. `button` is null until type() finds it.
struct Fill {
    std::shared_ptr<const AXPromptFiller::Environment> env;
    Logger log;
    SecretBytes password;
    std::shared_ptr<const PromptTarget> target;
    AccessibilityElement button;
    PromptFilling::Completion completion;

    // Has to be the last call on a Fill, since it moves the completion out. The outcome is logged
    // as private because it can contain a failure message.
    void finish(PromptFillOutcome outcome) {
        log.info("Invullen afgerond: %{private}s", outcomeText(outcome));
        env->mainQueue->async([completion = std::move(completion), outcome = std::move(outcome)] {
            if (completion) completion(outcome);
        });
    }

    // Steps 1 to 6. Returns the outcome when the fill ends here.
    std::optional<PromptFillOutcome> type() {
        Accessibility& ax = *env->accessibility;
        if (promptPresence(ax, target->container, target->pid, target->isSettings) ==
            PromptPresence::gone) {
            return PromptFillOutcome::promptGone();
        }
        // Looked up before typing, so a prompt that cannot be confirmed never gets the password.
        // press() uses the element kept here.
        button = confirmButton(ax, target->container);
        if (button.isNull()) return PromptFillOutcome::failed("No confirm button found");

        switch (env->processSearch->trust(target->pid, target->isSettings)) {
            case ProcessTrust::trusted:
                break;
            case ProcessTrust::gone:
                return PromptFillOutcome::promptGone();
            case ProcessTrust::untrusted:
                return PromptFillOutcome::failed("Prompt process is not trusted");
        }

        // The field was the one shown when the prompt was found; a password never goes into
        // one a person cannot see. A field that cannot be read now is tried all the same, as
        // the presence check above goes on when it cannot tell.
        if (isShowing(ax, target->field) == false) {
            return PromptFillOutcome::failed("Password field is not shown");
        }

        // Typing goes on without the focus; the line shows the platform's number, 0 when it took.
        Result<void> focus = ax.setAttribute(target->field, ax::focused, true);
        log.debug("Focus op veld: %d", focus ? 0 : focus.error().value());

        SetResult set = setPasswordValue(ax, target->field, password.view());
        // Comes before the result is examined, so a failed set wipes as well. The returns above
        // this line rely on the wipe in start().
        password.wipe();
        switch (set.kind) {
            case SetResult::fieldGone:
                return PromptFillOutcome::promptGone();
            case SetResult::failure:
                return PromptFillOutcome::failed(std::move(set.message));
            case SetResult::success:
                return std::nullopt;
        }
        return std::nullopt;
    }
};

void press(std::shared_ptr<Fill> fill);
void verify(std::shared_ptr<Fill> fill);

// Wipes again after type(), which is the first wipe when type() returned early. The hook runs
// after that and before the outcome is handled, so it sees the zeroed buffer on failing paths too.
void start(std::shared_ptr<Fill> fill) {
    std::optional<PromptFillOutcome> ended = fill->type();
    fill->password.wipe();
    if (fill->env->onTypingStepsEnded) fill->env->onTypingStepsEnded(fill->password.view());
    if (ended) {
        fill->finish(std::move(*ended));
        return;
    }
    fill->env->queue->after(fillPressDelay, [fill] { press(fill); });
}

// Does not check the prompt again after the wait: a button that vanished in between shows up as
// invalidElement and ends as promptGone.
void press(std::shared_ptr<Fill> fill) {
    Result<void> pressed = fill->env->accessibility->performAction(fill->button, ax::pressAction);
    if (!pressed) {
        if (pressed.error() == AXError::invalidElement) {
            return fill->finish(PromptFillOutcome::promptGone());
        }
        return fill->finish(PromptFillOutcome::failed(
            "Could not press button (AX error " + std::to_string(pressed.error().value()) + ")"));
    }
    fill->env->queue->after(fillVerifyDelay, [fill] { verify(fill); });
}

// Runs only after a press that succeeded, which is why a prompt that is gone means accepted here,
// while the same answer in type() means promptGone.
void verify(std::shared_ptr<Fill> fill) {
    const auto& target = *fill->target;
    switch (promptPresence(*fill->env->accessibility, target.container, target.pid,
                           target.isSettings)) {
        case PromptPresence::gone:
            return fill->finish(PromptFillOutcome::accepted());
        case PromptPresence::present:
            return fill->finish(PromptFillOutcome::rejected());
        case PromptPresence::unknown:
            return fill->finish(
                PromptFillOutcome::failed("Could not verify whether the prompt closed"));
    }
}

}  // namespace

AccessibilityElement confirmButton(Accessibility& ax, const AccessibilityElement& container) {
    AccessibilityElement byDefault = elementAttribute(ax, container, ax::defaultButton);
    if (!byDefault.isNull()) {
        // The attribute may refer to an element that is no button; then the search by title takes
        // over. A default button is taken whatever its title.
        auto role = stringAttribute(ax, byDefault, ax::role);
        if (role && *role == ax::buttonRole) return byDefault;
    }
    for (const auto& element : descendants(ax, container).elements) {
        auto role = stringAttribute(ax, element, ax::role);
        if (!role || *role != ax::buttonRole) continue;
        // Title and description are tried per element, so an earlier button with a matching
        // description wins over a later one with a matching title.
        if (isConfirmTitle(stringAttribute(ax, element, ax::title).value_or(""))) return element;
        if (isConfirmTitle(stringAttribute(ax, element, ax::description).value_or(""))) {
            return element;
        }
    }
    return {};
}

// The message is put in quotes, as in failed("No confirm button found").
std::string outcomeText(const PromptFillOutcome& outcome) {
    switch (outcome.kind()) {
        case PromptFillOutcome::Case::failed:
            return "failed(\"" + outcome.failureReason() + "\")";
        case PromptFillOutcome::Case::accepted:
            return "accepted";
        case PromptFillOutcome::Case::rejected:
            return "rejected";
        case PromptFillOutcome::Case::promptGone:
            return "promptGone";
    }
    return "unknown";
}

AXPromptFiller::AXPromptFiller(Environment environment)
    : env_(std::make_shared<const Environment>(std::move(environment))) {}

void AXPromptFiller::fill(const DetectedPrompt& prompt, ByteView password, Completion completion) {
    // The password is copied before this call returns, so the caller may wipe its own bytes at
    // once. The empty braces are the button, not yet known.
    auto work = std::make_shared<Fill>(Fill{env_,
                                            Logger("PromptFiller", env_->logSink),
                                            SecretBytes(password),
                                            prompt.target,
                                            {},
                                            std::move(completion)});
    env_->queue->async([work] { start(work); });
}

}  // namespace norvanta
