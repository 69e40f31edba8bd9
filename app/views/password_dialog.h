// PasswordDialog: this program's own password dialog, for the authentications that no device
// answered. It shows what the system asks for (its authority's words), the account to answer
// for (a choice when several may), an error line when it asks again, a password field, and
// "Cancel" and "Authenticate". Its answer runs once: the typed password as a secret, or nothing
// when the person cancels or closes the window; a handle closes it from the program's side
// without an answer. The field is cleared as soon as the password was taken out of it. Main
// thread only.
#pragma once

#include <QPointer>
#include <memory>

#include "prompts/password_asker.h"

class QDialog;

namespace norvanta::views {

class PasswordDialog {
public:
    // Shows the dialog at once; the returned handle closes it without an answer.
    static std::shared_ptr<Cancellable> show(const PasswordQuestion& question,
                                             PasswordAsker::Answer answer);
};

}  // namespace norvanta::views
