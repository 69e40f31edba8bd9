/*
 * Creates the application's windows on request and passes their callbacks on. The welcome and
 * getting-started controllers live from show until the event loop turn after closing, while setup
 * windows stay in a map by identifier and are shown again. The model is held weakly and locked at
 * each use, so neither the presenter nor a window callback keeps it alive.
 */
#include "app/views/qt_window_presenter.h"

#include <QApplication>
#include <QTimer>

#include "app/app_model.h"
#include "app/views/password_dialog.h"
#include "setup/qr_image.h"

namespace norvanta::views {

QtWindowPresenter::QtWindowPresenter(std::weak_ptr<AppModel> model, QString storeURL)
    : model_(std::move(model)), storeURL_(std::move(storeURL)) {}

QtWindowPresenter::~QtWindowPresenter() = default;

void QtWindowPresenter::showWelcome(std::function<void()> finish) {
    welcome_ = std::make_unique<WelcomeWindowController>();
    // The controller goes once the window has closed; not from inside its own completion.
    welcome_->show([this, finish = std::move(finish)] {
        if (finish) finish();
        // A zero timer fires from the event loop, after the controller's callback has returned;
        // resetting here would destroy the function that is still running.
        QTimer::singleShot(0, [this] { welcome_.reset(); });
    });
}

void QtWindowPresenter::showGettingStarted(bool isAccessibilityTrusted,
                                           std::function<void()> onPair,
                                           std::function<void()> onClose) {
    QImage code;
    // If the code cannot be made, the image stays null and the window is opened all the same.
    if (Result<QrImage> made = qrImage(storeURL_.toStdString())) code = toQImage(*made);
    // The callbacks below capture this weak copy: with the model gone, opening the settings does
    // nothing and the agent question is answered with false.
    std::weak_ptr<AppModel> model = model_;
    gettingStarted_ = std::make_unique<GettingStartedWindowController>(GettingStartedOptions{
        .storeURL = storeURL_,
        .storeCode = code,
        .openAccessibilitySettings =
            [model] {
                if (auto strong = model.lock()) strong->openAccessibilitySettings();
            },
        .isAuthenticationAgent =
            [model] {
                auto strong = model.lock();
                return strong && strong->isAuthenticationAgent().get();
            },
    });
    gettingStarted_->show(isAccessibilityTrusted, std::move(onPair),
                          [this, onClose = std::move(onClose)] {
                              if (onClose) onClose();
                              QTimer::singleShot(0, [this] { gettingStarted_.reset(); });
                          });
}

void QtWindowPresenter::updateGettingStarted(bool isAccessibilityTrusted) {
    // Does nothing unless the window has been shown and its controller still exists, so the model
    // may report a change at any moment.
    if (gettingStarted_) gettingStarted_->setAccessibilityTrusted(isAccessibilityTrusted);
}

void QtWindowPresenter::bringGettingStartedToFront() {
    if (gettingStarted_) gettingStarted_->bringToFront();
}

void QtWindowPresenter::openWindow(const std::string& windowID) {
    auto model = model_.lock();
    if (!model) return;
    // Inserts an empty entry when the identifier is new, which the code below either fills or
    // erases.
    auto& window = setupWindows_[windowID];
    if (!window) {
        std::shared_ptr<SetupFlow> flow;
        if (windowID == AppModel::pairWindowID) flow = model->pairFlow();
        if (windowID == AppModel::passwordWindowID) flow = model->passwordFlow();
        if (!flow) {
            // Takes the empty entry out again, so an unknown identifier leaves no trace. The
            // reference window is dead from here on, hence the immediate return.
            setupWindows_.erase(windowID);
            return;
        }
        // The window gets a way to close itself by identifier; dismiss closes it but leaves it in
        // the map for the next opening.
        window = std::make_unique<SetupWindow>(flow, windowID,
                                               [this](const std::string& id) { dismiss(id); });
    }
    if (window->isVisible()) {
        // Opening an open window brings it forward; a pairing window asks for a fresh code.
        if (window->windowID() == AppModel::pairWindowID &&
            model->pairFlow()->step()->kind == SetupFlow::Step::Case::showingCode) {
            model->pairFlow()->refreshCode();
        }
    } else {
        window->show();
    }
    window->raise();
    window->activateWindow();
}

void QtWindowPresenter::activateApplication() {
    // A desktop application without a dock has nothing to bring forward but its windows, which
    // openWindow and the window controllers raise themselves.
}

// Keeps neither the dialog nor the answer: the caller closes the dialog through the returned
// handle.
std::shared_ptr<Cancellable> QtWindowPresenter::askPassword(const PasswordQuestion& question,
                                                            PasswordAsker::Answer answer) {
    return PasswordDialog::show(question, std::move(answer));
}

// Uses find rather than the index operator, which would insert an entry for an identifier that was
// merely asked about.
SetupWindow* QtWindowPresenter::setupWindow(const std::string& windowID) const {
    auto found = setupWindows_.find(windowID);
    return found == setupWindows_.end() ? nullptr : found->second.get();
}

void QtWindowPresenter::dismiss(const std::string& windowID) {
    if (SetupWindow* window = setupWindow(windowID)) window->close();
}

}  // namespace norvanta::views
