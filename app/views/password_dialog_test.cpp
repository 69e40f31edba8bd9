/*
 * Drives the password dialog through its widgets, found by object name, and counts how often the
 * answer function runs. The helper ask opens a dialog and records its answers in an Answered,
 * which must outlive that dialog because the callback holds a reference to it. Each test drains
 * the deferred deletes before its final count, so an extra answer given while the dialog is
 * destroyed would be noticed.
 */
#include "app/views/password_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <optional>
#include <string>

namespace norvanta::views {
namespace {

// Only a visible dialog counts, so one that is closed but still waiting for its deletion is not
// mistaken for an open one.
QDialog* openDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog && dialog->objectName() == "password" && dialog->isVisible()) return dialog;
    }
    return nullptr;
}

void drain() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

// Keeps the count apart from the answer, since an empty answer alone could mean either cancelled
// or never called.
struct Answered {
    int calls = 0;
    std::optional<PasswordAnswer> answer;
};

// The default question covers the special cases together: markup in the message, two accounts to
// choose from, and an error line.
std::shared_ptr<Cancellable> ask(Answered& answered,
                                 PasswordQuestion question = {
                                     "Authentication is required to <b>set</b> the time.",
                                     {"eva", "beheer"},
                                     "Sorry, that didn't work. Please try again."}) {
    return PasswordDialog::show(question, [&answered](std::optional<PasswordAnswer> answer) {
        ++answered.calls;
        answered.answer = std::move(answer);
    });
}

TEST(PasswordDialog, AuthenticateHandsOverThePasswordOnceAndClearsTheField) {
    Answered answered;
    auto handle = ask(answered);
    QDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    // The authority's words as they are, never as markup.
    auto* message = dialog->findChild<QLabel*>("message");
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    EXPECT_EQ(message->text(), "Authentication is required to <b>set</b> the time.");
    EXPECT_TRUE(dialog->findChild<QLabel*>("error")->isVisibleTo(dialog));
    auto* account = dialog->findChild<QComboBox*>("account");
    ASSERT_EQ(account->count(), 2);
    // Picks the second account, because the box starts on the first and a dialog that ignored the
    // choice would otherwise pass.
    account->setCurrentIndex(1);
    auto* field = dialog->findChild<QLineEdit*>("passwordField");
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    field->setText("geheim wachtwoord");
    QDir().mkpath(NORVANTA_SCREENSHOT_DIR);
    EXPECT_TRUE(dialog->grab().save(QString(NORVANTA_SCREENSHOT_DIR) + "/password-dialog.png"));
    dialog->findChild<QPushButton*>("authenticate")->click();
    // Read before drain, which deletes the dialog and this field with it.
    EXPECT_TRUE(field->text().isEmpty());
    drain();
    EXPECT_EQ(answered.calls, 1);
    ASSERT_TRUE(answered.answer);
    EXPECT_EQ(answered.answer->userName, "beheer");
    const std::string typed = "geheim wachtwoord";
    // The text is plain ASCII, so its 17 characters are also 17 bytes of UTF-8.
    EXPECT_EQ(answered.answer->password.view().size(), typed.size());
    EXPECT_TRUE(std::equal(typed.begin(), typed.end(), answered.answer->password.view().begin()));
    EXPECT_EQ(openDialog(), nullptr);
    handle->cancel();  // after the answer: nothing more
    EXPECT_EQ(answered.calls, 1);
}

TEST(PasswordDialog, ReturnInTheFieldAuthenticates) {
    Answered answered;
    auto handle = ask(answered);
    QDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    auto* field = dialog->findChild<QLineEdit*>("passwordField");
    field->setText("geheim");
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // Sent to the field rather than the button, so the key has to reach the dialog's default
    // button by way of the dialog.
    QApplication::sendEvent(field, &press);
    drain();
    EXPECT_EQ(answered.calls, 1);
    ASSERT_TRUE(answered.answer);
    EXPECT_EQ(answered.answer->password.view().size(), 6u);
}

TEST(PasswordDialog, CancelOrCloseAnswersNothingAndTheProgramsCloseAnswersNot) {
    for (const char* how : {"cancel button", "window closed"}) {
        SCOPED_TRACE(how);
        Answered answered;
        auto handle = ask(answered);
        QDialog* dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        if (std::string(how) == "cancel button") {
            for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
                // Looks for part of the text, since a style may add a mnemonic mark to a standard
                // button's label.
                if (button->text().contains("Cancel")) button->click();
            }
        } else {
            dialog->close();
        }
        drain();
        EXPECT_EQ(answered.calls, 1);
        // One call with an empty answer: the asker is told that the person gave up.
        EXPECT_FALSE(answered.answer);
    }
    Answered answered;
    auto handle = ask(answered);
    ASSERT_NE(openDialog(), nullptr);
    handle->cancel();
    drain();
    EXPECT_EQ(openDialog(), nullptr);
    // Still zero after the dialog has been destroyed, so the handler for its destruction stayed
    // silent too.
    EXPECT_EQ(answered.calls, 0);
}

}  // namespace
}  // namespace norvanta::views
