// The menu-bar item: renders the menu model into a QMenu behind a system-tray icon, and raises
// the rename and unpair alerts. The owner rebuilds it whenever the model's published state
// changes (setMenu) and handles every command it reports. Where the desktop has no system tray,
// the same menu drops from a button in a small "Norvanta" window instead, so every item stays
// reachable. Main thread only.
//
// A chosen item is reported on a later turn of the event loop, once the toolkit has finished
// with the action, and replaced items and submenus are deleted only on a later turn: a command
// may run an alert's nested event loop and rebuild the menu meanwhile, and the toolkit must never
// return into a menu or action that is gone.
#pragma once

#include <QDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/menu_model.h"

class QLineEdit;

namespace norvanta::views {

// Fills a QMenu with the items; chosen items call onChosen with the item.
void renderMenu(QMenu& menu, const std::vector<MenuItem>& items,
                const std::function<void(const MenuItem&)>& onChosen);

class MenuView {
public:
    // onAboutToShow runs each time the menu opens (the model refreshes its accessibility flag
    // there); onChosen receives the chosen item, on a later turn of the event loop, and not at all
    // once the view is gone.
    MenuView(std::function<void()> onAboutToShow, std::function<void(const MenuItem&)> onChosen);
    ~MenuView();
    MenuView(const MenuView&) = delete;
    MenuView& operator=(const MenuView&) = delete;

    // Shows the item: in the tray when there is one, else in the fallback window.
    void show(bool preferTray = true);
    void setMenu(const std::vector<MenuItem>& items, const std::string& iconName);

    QMenu& menu() { return *menu_; }
    bool usesTray() const { return tray_ != nullptr; }
    QWidget* fallbackWindow() const { return fallback_; }
    QAbstractButton* fallbackButton() const { return fallbackButton_; }

private:
    std::function<void()> onAboutToShow_;
    std::function<void(const MenuItem&)> onChosen_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QPointer<QWidget> fallback_;
    QPointer<QPushButton> fallbackButton_;
};

// The rename alert: "Rename " + name, a 240 × 24 field holding the name, "Rename" and "Cancel".
struct RenameAlert {
    std::unique_ptr<QDialog> box;
    QLineEdit* field = nullptr;
    QPushButton* renameButton = nullptr;
    QPushButton* cancelButton = nullptr;
};
RenameAlert makeRenameAlert(const DeviceStatus& device, QWidget* parent = nullptr);
// The new name when "Rename" was chosen, else nothing.
std::optional<std::string> renameAnswer(const RenameAlert& alert);

// The unpair alert with the informative text of the device list; "Unpair" is destructive.
std::unique_ptr<QMessageBox> makeUnpairAlert(const DeviceStatus& device,
                                             const std::vector<DeviceStatus>& devices,
                                             QWidget* parent = nullptr);
bool unpairConfirmed(const QMessageBox& alert);

}  // namespace norvanta::views
