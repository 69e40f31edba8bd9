/*
 * Turns menu model items into Qt actions and keeps one QMenu alive for the whole life of the view
 * while its contents are replaced. A choice travels from QAction::triggered through the onChosen_
 * wrapper, which queues it on the root menu, to the owner's handler. show() attaches that menu to
 * a tray icon or to a fallback window, and setMenu() hands the icon to whichever exists, so
 * setMenu() has to follow show() for the icon to appear. The alert helpers only build dialogs: the
 * caller runs them, then asks renameAnswer or unpairConfirmed for the outcome.
 */
#include "app/views/menu_view.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/views/symbols.h"

namespace norvanta::views {

// Appends to the menu without clearing it. Submenus are filled by recursion with the same
// onChosen, so a choice at any depth reaches one handler.
void renderMenu(QMenu& menu, const std::vector<MenuItem>& items,
                const std::function<void(const MenuItem&)>& onChosen) {
    for (const MenuItem& item : items) {
        const QString title = QString::fromStdString(item.title);
        const QIcon icon = symbolIcon(item.symbol);
        switch (item.kind) {
            case MenuItem::Kind::divider:
                menu.addSeparator();
                break;
            case MenuItem::Kind::submenu: {
                QMenu* submenu = menu.addMenu(icon, title);
                renderMenu(*submenu, item.children, onChosen);
                break;
            }
            case MenuItem::Kind::label:
            case MenuItem::Kind::button:
            case MenuItem::Kind::toggle: {
                QAction* action = menu.addAction(icon, title);
                action->setEnabled(item.enabled);
                if (item.kind == MenuItem::Kind::toggle) {
                    // Qt flips the action's own check mark before it emits triggered, while the
                    // captured item keeps the value it was built with. The next setMenu() draws
                    // the mark from the model again.
                    action->setCheckable(true);
                    action->setChecked(item.checked);
                }
                if (!item.shortcut.empty()) {
                    action->setShortcut(QKeySequence(QString::fromStdString(item.shortcut)));
                }
                // Labels are actions too, but stay unconnected, so choosing one reports nothing
                // even if it is enabled.
                if (item.kind != MenuItem::Kind::label) {
                    // The lambda keeps its own copies of the item and the handler, because the
                    // caller's vector may be gone by the time of the choice.
                    QObject::connect(action, &QAction::triggered, &menu,
                                     [onChosen, item] { onChosen(item); });
                }
                break;
            }
        }
    }
}

MenuView::MenuView(std::function<void()> onAboutToShow,
                   std::function<void(const MenuItem&)> onChosen)
    : onAboutToShow_(std::move(onAboutToShow)), menu_(std::make_unique<QMenu>()) {
    // Posted to the root menu, so a choice still queued when the view goes is dropped with it.
    onChosen_ = [root = menu_.get(), chosen = std::move(onChosen)](const MenuItem& item) {
        QMetaObject::invokeMethod(
            root, [chosen, item] { chosen(item); }, Qt::QueuedConnection);
    };
    // Connected to the root menu only, so opening a submenu does not run the callback. The
    // callback runs at once, unlike a choice, so it can still act before the menu appears.
    QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] {
        if (onAboutToShow_) onAboutToShow_();
    });
}

// The fallback window has no parent, so the view deletes it; the QPointer is null if it was never
// made or is already gone, and deleting null does nothing. Members then go in reverse order, tray_
// before menu_, so the tray icon never outlives its context menu.
MenuView::~MenuView() {
    delete fallback_.data();
}

void MenuView::show(bool preferTray) {
    if (preferTray && QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = std::make_unique<QSystemTrayIcon>();
        tray_->setToolTip("Norvanta");
        tray_->setContextMenu(menu_.get());
        // A left click opens the same menu: the item has no other face.
        QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu_.get(),
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             // Other activation reasons are left alone: the context menu set above
                             // already serves a right click.
                             if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
                         });
        tray_->show();
        return;
    }
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setObjectName("menu-fallback");
    window->setWindowTitle("Norvanta");
    auto* layout = new QHBoxLayout(window);
    // A plain button that pops the menu up without blocking: a tool button's own menu runs a
    // nested loop that screen readers' press action does not reach, and Space, Return and the
    // press action all end in `clicked`.
    auto* button = new QPushButton("Norvanta");
    button->setAccessibleName("Norvanta");
    button->setAccessibleDescription("Opens the Norvanta menu");
    button->setIconSize(QSize(22, 22));
    // Outside a dialog a push button ignores Return unless it is auto-default.
    button->setAutoDefault(true);
    QObject::connect(button, &QPushButton::clicked, menu_.get(), [this, button] {
        menu_->popup(button->mapToGlobal(QPoint(0, button->height())));
    });
    layout->addWidget(button);
    fallback_ = window;
    fallbackButton_ = button;
    window->show();
    button->setFocus();
}

void MenuView::setMenu(const std::vector<MenuItem>& items, const std::string& iconName) {
    // The old items leave the menu now but are deleted on a later turn: this may run while the
    // toolkit is still inside one of them. clear() alone would also leave the submenus made by
    // addMenu piling up under the menu.
    for (QAction* action : menu_->actions()) {
        // actions() returns a copy of the list, so removing while looping is sound.
        menu_->removeAction(action);
        // A submenu's action belongs to the submenu, not to this menu, and goes with it in the
        // loop below.
        if (action->parent() == menu_.get()) action->deleteLater();
    }
    // Direct children are enough, since deeper submenus die with their parent. Two rebuilds in one
    // turn meet the same old submenu twice, and a repeated deleteLater() is harmless.
    for (QMenu* submenu : menu_->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) {
        submenu->deleteLater();
    }
    renderMenu(*menu_, items, onChosen_);
    const QIcon icon = menuBarIcon(iconName);
    if (tray_) tray_->setIcon(icon);
    if (fallbackButton_) fallbackButton_->setIcon(icon);
    if (fallback_) fallback_->setWindowIcon(icon);
}

// The layout gives the field and buttons to the dialog, so the raw pointers in the result are
// valid only while alert.box lives.
RenameAlert makeRenameAlert(const DeviceStatus& device, QWidget* parent) {
    RenameAlert alert;
    alert.box = std::make_unique<QDialog>(parent);
    alert.box->setWindowTitle("Norvanta");
    auto* layout = new QVBoxLayout(alert.box.get());
    auto* message = new QLabel(QString::fromStdString(renameAlertText(device).message));
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    layout->addWidget(message);
    alert.field = new QLineEdit(QString::fromStdString(device.name));
    alert.field->setFixedSize(240, 24);
    layout->addWidget(alert.field);
    auto* buttons = new QDialogButtonBox;
    alert.renameButton = buttons->addButton("Rename", QDialogButtonBox::AcceptRole);
    alert.cancelButton = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    alert.renameButton->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, alert.box.get(), &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, alert.box.get(), &QDialog::reject);
    layout->addWidget(buttons);
    alert.field->setFocus();
    alert.field->selectAll();
    return alert;
}

// A dialog that was never run or was closed from its frame does not count as accepted and gives
// nullopt. The text is returned as typed, so an emptied field gives an empty string, not nullopt.
std::optional<std::string> renameAnswer(const RenameAlert& alert) {
    if (alert.box->result() != QDialog::Accepted) return std::nullopt;
    return alert.field->text().toStdString();
}

std::unique_ptr<QMessageBox> makeUnpairAlert(const DeviceStatus& device,
                                             const std::vector<DeviceStatus>& devices,
                                             QWidget* parent) {
    auto box = std::make_unique<QMessageBox>(parent);
    const AlertText text = unpairAlertText(device, devices);
    box->setText(QString::fromStdString(text.message));
    box->setInformativeText(QString::fromStdString(text.informativeText));
    QPushButton* unpair = box->addButton("Unpair", QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton("Cancel", QMessageBox::RejectRole);
    // Return picks Cancel, so unpairing takes a deliberate choice.
    box->setDefaultButton(cancel);
    // unpairConfirmed recognises the button by this name, so the two must change together; the
    // visible label may change freely.
    unpair->setObjectName("unpair");
    return box;
}

bool unpairConfirmed(const QMessageBox& alert) {
    // Null until a button has been clicked, which counts as not confirmed.
    const QAbstractButton* clicked = alert.clickedButton();
    return clicked != nullptr && clicked->objectName() == "unpair";
}

}  // namespace norvanta::views
