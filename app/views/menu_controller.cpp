/*
 * Keeps the menu in step with the app model and turns chosen items into calls on it. A change in
 * an observed value rebuilds the whole menu from a fresh snapshot, so no item is patched in place.
 * Choices come back through choose, which looks devices up again by phoneID because the list may
 * have changed since the menu was built.
 */
#include "app/views/menu_controller.h"

#include <QApplication>
#include <QMessageBox>

#include "app/app_model.h"

namespace norvanta::views {

MenuController::MenuController(std::shared_ptr<AppModel> model)
    : model_(std::move(model)),
      view_(
          [this] {
              model_->refreshAccessibility();
              model_->loginItem().refresh();
          },
          [this](const MenuItem& item) { choose(item); }),
      self_(std::make_shared<MenuController*>(this)) {
    // The model's values outlive this controller; the observers hold it weakly.
    std::weak_ptr<MenuController*> weak = self_;
    // Generic because the observed values differ in type. The value passed in is ignored, as
    // rebuild reads everything from the model again.
    auto rebuildLater = [weak](const auto&) {
        if (auto self = weak.lock()) (*self)->rebuild();
    };
    model_->devices().observe(rebuildLater);
    model_->isPaused().observe(rebuildLater);
    model_->isTesting().observe(rebuildLater);
    model_->isAccessibilityTrusted().observe(rebuildLater);
    model_->loginItem().isEnabled().observe(rebuildLater);
    model_->updater().canCheckForUpdates().observe(rebuildLater);
    rebuild();
}

MenuController::~MenuController() {
    *self_ = nullptr;
}

void MenuController::show(bool preferTray) {
    view_.show(preferTray);
    rebuild();
}

// canTest is computed by the model and has no observer here; it is read afresh when one of the
// observed values changes. A field added to this snapshot needs an observer in the constructor, or
// the menu can go stale.
MenuState MenuController::state() const {
    return MenuState{.devices = model_->devices().get(),
                     .isPaused = model_->isPaused().get(),
                     .isAccessibilityTrusted = model_->isAccessibilityTrusted().get(),
                     .canTest = model_->canTest(),
                     .canCheckForUpdates = model_->updater().canCheckForUpdates().get(),
                     .isLoginItemEnabled = model_->loginItem().isEnabled().get()};
}

void MenuController::rebuild() {
    view_.setMenu(buildMenu(state()), model_->menuBarIconName());
}

// The pointer leads into the model's own list and holds only until that list changes; null means
// that the device is no longer there.
const DeviceStatus* MenuController::device(const Uuid& phoneID) const {
    for (const DeviceStatus& row : model_->devices().get()) {
        if (row.phoneID == phoneID) return &row;
    }
    return nullptr;
}

void MenuController::choose(const MenuItem& item) {
    switch (item.command) {
        case MenuCommand::none:
            break;
        case MenuCommand::showGettingStarted:
            model_->showGettingStarted();
            break;
        case MenuCommand::pair:
            model_->pair();
            break;
        case MenuCommand::updatePassword:
            model_->updatePassword();
            break;
        case MenuCommand::test:
            model_->startTest();
            break;
        case MenuCommand::togglePause:
            model_->togglePause();
            break;
        case MenuCommand::rename: {
            const DeviceStatus* row = item.phoneID ? device(*item.phoneID) : nullptr;
            if (row == nullptr) break;
            // Copied because exec runs its own event loop, during which the device list can change
            // and leave row dangling. The copy also keeps the phoneID for the rename afterwards.
            const DeviceStatus shown = *row;
            RenameAlert alert = makeRenameAlert(shown);
            alert.box->exec();
            if (auto name = renameAnswer(alert)) model_->renameDevice(shown.phoneID, *name);
            break;
        }
        case MenuCommand::unpair: {
            const DeviceStatus* row = item.phoneID ? device(*item.phoneID) : nullptr;
            if (row == nullptr) break;
            // The same copy as for rename: the row must outlast the alert's event loop.
            const DeviceStatus shown = *row;
            auto alert = makeUnpairAlert(shown, model_->devices().get());
            alert->exec();
            if (unpairConfirmed(*alert)) model_->unpairDevice(shown.phoneID);
            break;
        }
        case MenuCommand::checkForUpdates:
            // The answer has two layers: an error, or an optional update that is empty when there
            // is nothing newer. The error is tested first, since only a success may be
            // dereferenced. The callback captures nothing, so it does not depend on this
            // controller still existing.
            model_->updater().checkForUpdates([](UpdateCheckResult result) {
                QString text;
                if (!result) {
                    text = QString("The update check failed: %1.")
                               .arg(QString::fromStdString(result.error().message()));
                } else if (!*result) {
                    text = "Norvanta is up to date.";
                } else {
                    const AvailableUpdate& update = **result;
                    // One arg call with three values fills all places in a single pass, so a "%3"
                    // inside the notes stays as text; chained calls would replace it.
                    text = QString("Norvanta %1 is available.\n\n%2\n\n%3")
                               .arg(QString::fromStdString(update.version),
                                    QString::fromStdString(update.notes),
                                    QString::fromStdString(update.link));
                }
                QMessageBox box(QMessageBox::Information, "Norvanta", text);
                box.setTextInteractionFlags(Qt::TextBrowserInteraction);
                box.exec();
            });
            break;
        case MenuCommand::toggleLoginItem:
            // Flips the model's present value, not the one the menu displayed when it was built.
            model_->loginItem().setEnabled(!model_->loginItem().isEnabled().get());
            break;
        case MenuCommand::quit:
            model_->quit();
            break;
    }
}

}  // namespace norvanta::views
