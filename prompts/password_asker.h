// PasswordAsker: this program's own password dialog, for the prompts that have no window of
// their own (the authentications the system asks this program, as its authentication agent,
// to carry out): when no device answers, the person types the password here instead.
//
// `ask` shows the question and returns at once; `answer` runs once, later, on the main queue:
// with the chosen account and the typed password, or with nothing when the person cancelled.
// Cancelling the returned handle closes the dialog without an answer. The typed password is
// handed over as a secret; the dialog keeps no copy it could show or leave behind.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "platform/dispatch.h"

namespace norvanta {

struct PasswordQuestion {
    // What the system asks for, as its authority words it.
    std::string message;
    // The accounts whose password is accepted, the preferred one first; never empty.
    std::vector<std::string> userNames;
    // Why it asks again ("Sorry, that didn't work. Please try again."); empty the first time.
    std::string errorText;
    friend bool operator==(const PasswordQuestion&, const PasswordQuestion&) = default;
};

struct PasswordAnswer {
    std::string userName;
    SecretBytes password;
};

class PasswordAsker {
public:
    using Answer = std::function<void(std::optional<PasswordAnswer>)>;

    virtual ~PasswordAsker() = default;

    virtual std::shared_ptr<Cancellable> ask(const PasswordQuestion& question, Answer answer) = 0;
};

}  // namespace norvanta
