/*
 * Builds a password form and guards its answer function in one shared slot. Authenticating,
 * finishing and destroying the dialog each take the function out of the slot before calling it,
 * and the handle empties the slot without a call; whichever comes first wins and the others find
 * nothing. The dialog has no parent and deletes itself once closed, so the handle watches it
 * through a QPointer.
 */
#include "app/views/password_dialog.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

namespace norvanta::views {
namespace {

// Overwrites the text a QString holds before it is released; Qt keeps no other copy of what
// a password field held once its text is replaced.
void scrub(QString& text) {
    // The characters are overwritten before clear, because clear only lets go of the buffer and
    // would leave them in memory.
    text.fill(QChar(u'\0'));
    text.clear();
}

// Shares the answer slot with the dialog's signal handlers, so emptying it here silences them too.
// May outlive the dialog and may be cancelled more than once.
class DialogHandle final : public Cancellable {
public:
    DialogHandle(QDialog* dialog, std::shared_ptr<PasswordAsker::Answer> answer)
        : dialog_(dialog), answer_(std::move(answer)) {}
    void cancel() override {
        // Closed by the program: no answer is owed.
        *answer_ = nullptr;
        // Null once the dialog has closed and been deleted; then there is nothing left to hide.
        if (!dialog_) return;
        dialog_->hide();
        dialog_->deleteLater();
    }

private:
    QPointer<QDialog> dialog_;
    std::shared_ptr<PasswordAsker::Answer> answer_;
};

}  // namespace

std::shared_ptr<Cancellable> PasswordDialog::show(const PasswordQuestion& question,
                                                  PasswordAsker::Answer answer) {
    auto* dialog = new QDialog;
    dialog->setObjectName("password");
    dialog->setWindowTitle("Authentication Required");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(12);

    auto* head = new QLabel("Authentication Required");
    QFont bold = head->font();
    bold.setBold(true);
    head->setFont(bold);
    layout->addWidget(head);
    auto* message = new QLabel(QString::fromStdString(question.message));
    message->setObjectName("message");
    message->setWordWrap(true);
    // The authority's words are shown as they are, never as markup.
    message->setTextFormat(Qt::PlainText);
    layout->addWidget(message);

    auto* form = new QFormLayout;
    auto* account = new QComboBox;
    account->setObjectName("account");
    for (const auto& name : question.userNames) account->addItem(QString::fromStdString(name));
    // With one account there is nothing to choose, so the box only shows it; with two or more it
    // opens.
    account->setEnabled(question.userNames.size() > 1);
    form->addRow("Account:", account);
    auto* field = new QLineEdit;
    field->setObjectName("passwordField");
    field->setEchoMode(QLineEdit::Password);
    form->addRow("Password:", field);
    layout->addLayout(form);

    auto* error = new QLabel(QString::fromStdString(question.errorText));
    error->setObjectName("error");
    error->setTextFormat(Qt::PlainText);
    error->setWordWrap(true);
    error->setVisible(!question.errorText.empty());
    layout->addWidget(error);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
    auto* confirm = buttons->addButton("Authenticate", QDialogButtonBox::AcceptRole);
    confirm->setObjectName("authenticate");
    // Return in the field authenticates, whichever button had the focus last.
    for (QAbstractButton* button : buttons->buttons()) {
        if (auto* push = qobject_cast<QPushButton*>(button)) push->setAutoDefault(false);
    }
    confirm->setDefault(true);
    layout->addWidget(buttons);

    // On the heap because the handlers and the handle outlive this call and must all see the same
    // slot.
    auto shared = std::make_shared<PasswordAsker::Answer>(std::move(answer));
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [=] {
        QString typed = field->text();
        field->clear();
        QByteArray utf8 = typed.toUtf8();
        scrub(typed);
        SecretBytes password(Bytes(utf8.begin(), utf8.end()));
        utf8.fill('\0');
        // Taken out before close, because close emits finished, whose handler would otherwise
        // answer with nothing before the password is handed over.
        auto done = std::exchange(*shared, nullptr);
        dialog->close();
        // The account box can still be read after close: WA_DeleteOnClose deletes through the
        // event loop, not on the spot.
        if (done) done(PasswordAnswer{account->currentText().toStdString(), std::move(password)});
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
    // Closing by any other way (the window's close button, Escape) is cancelling.
    QObject::connect(dialog, &QDialog::finished, dialog, [=] {
        if (auto done = std::exchange(*shared, nullptr)) done(std::nullopt);
    });
    // Covers a dialog deleted without having finished. It captures only the slot, since the
    // dialog's own widgets can no longer be used when destroyed is emitted.
    QObject::connect(dialog, &QObject::destroyed, [shared] {
        if (auto done = std::exchange(*shared, nullptr)) done(std::nullopt);
    });
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    field->setFocus();
    return std::make_shared<DialogHandle>(dialog, shared);
}

}  // namespace norvanta::views
