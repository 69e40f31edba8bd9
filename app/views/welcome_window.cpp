/*
 * Builds the welcome window in code and makes sure that leaving it hands control back through the
 * stored completion. The "Continue" button and the window's close hook lead to two separate
 * handlers, and both empty the shared members before they run the completion. Whichever handler
 * comes first therefore leaves nothing for the other to run. Destroying the controller deletes an
 * open window without running the completion.
 */
#include "app/views/welcome_window.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/views/symbols.h"

namespace norvanta::views {
namespace {

QWidget* featureRow(std::string_view symbol, const QString& headline, const QString& text) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    auto* icon = new QLabel;
    icon->setPixmap(symbolPixmap(symbol, 32));
    icon->setAlignment(Qt::AlignTop);
    layout->addWidget(icon);
    auto* texts = new QVBoxLayout;
    auto* head = new QLabel(headline);
    QFont bold = head->font();
    bold.setBold(true);
    head->setFont(bold);
    auto* body = new QLabel(text);
    // The window is 520 wide with margins of 36, so after the 32-pixel icon and the spacing of 14
    // about 402 pixels remain for text; longer lines must wrap.
    body->setWordWrap(true);
    texts->addWidget(head);
    texts->addWidget(body);
    // Adding the nested layout also makes the row the parent of both labels. The stretch of 1
    // gives the text column the spare width.
    layout->addLayout(texts, 1);
    return row;
}

}  // namespace

WelcomeWindowController::~WelcomeWindowController() {
    if (window_) {
        // The hook captures this controller, so it is removed first and nothing during the
        // deletion can call back into it.
        window_->onClose = nullptr;
        delete window_.data();
    }
}

void WelcomeWindowController::show(std::function<void()> finish) {
    finish_ = std::move(finish);
    auto* window = new ClosingWindow;
    window->setObjectName("welcome");
    window->setWindowTitle("Welcome to Norvanta");
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(36, 28, 36, 28);
    layout->setSpacing(16);

    auto* icon = new QLabel;
    // QIcon does not enlarge pixmaps, and the largest size drawn is 48, so the picture comes out
    // no larger than that.
    icon->setPixmap(menuBarIcon("MenuBarIcon-active").pixmap(64, 64));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto* title = new QLabel("Welcome to Norvanta");
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* line = new QLabel(
        "Approve password prompts on this Mac with Face ID or Touch ID on your iPhone or iPad.");
    line->setWordWrap(true);
    line->setAlignment(Qt::AlignCenter);
    layout->addWidget(line);
    layout->addWidget(featureRow(
        "faceid", "Approve on your iPhone or iPad",
        "When macOS asks for your password, Norvanta sends the request to your iPhone or iPad. "
        "Approve it with Face ID or Touch ID and Norvanta fills in the password for you."));
    layout->addWidget(featureRow(
        "accessibility", "Accessibility",
        "To find and fill password prompts, Norvanta needs Accessibility access. macOS asks for "
        "it next: turn on Norvanta in System Settings."));
    layout->addWidget(featureRow("antenna.radiowaves.left.and.right", "Bluetooth",
                                 "Norvanta also uses Bluetooth to talk to your iPhone or iPad. "
                                 "macOS asks for that separately."));
    auto* button = new QPushButton("Continue");
    button->setDefault(true);
    button->setAutoDefault(true);
    button->setMinimumHeight(36);
    // With the window as context object, the connection ends when the window is destroyed.
    QObject::connect(button, &QPushButton::clicked, window, [this] { continueChosen(); });
    layout->addWidget(button);
    window->setFixedWidth(520);
    window->onClose = [this] { willClose(); };
    window_ = window;

    window->show();
    window->raise();
    window->activateWindow();
    button->setFocus();
}

void WelcomeWindowController::continueChosen() {
    // Both members are emptied into locals before anything is called, so a nested call finds
    // nothing left to do.
    std::function<void()> finish = std::exchange(finish_, nullptr);
    QPointer<ClosingWindow> window = std::exchange(window_, nullptr);
    if (window) {
        window->onClose = nullptr;
        window->close();
        // This runs inside the click signal of a button the window owns; deleting at once would
        // destroy the sender while it is still emitting.
        window->deleteLater();
    }
    // Comes last and uses only the local copy, so the completion may even destroy this controller.
    if (finish) finish();
}

void WelcomeWindowController::willClose() {
    std::function<void()> finish = std::exchange(finish_, nullptr);
    // Deletion waits for the event loop because the window is still inside its own close hook.
    if (window_) std::exchange(window_, nullptr)->deleteLater();
    if (finish) finish();
}

}  // namespace norvanta::views
