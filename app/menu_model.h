// The menu of the menu-bar item as pure data: built from a snapshot of the app model, rendered by
// whichever toolkit shows it (a tray menu, or a window listing the same items where the desktop
// has no tray). Each item names the command it runs; the view maps commands to the model.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/device_status.h"
#include "base/uuid.h"

namespace norvanta {

enum class MenuCommand {
    none,
    showGettingStarted,
    pair,
    updatePassword,
    test,
    togglePause,
    rename,
    unpair,
    checkForUpdates,
    toggleLoginItem,
    quit,
};

struct MenuItem {
    enum class Kind { button, label, divider, submenu, toggle };

    Kind kind = Kind::button;
    std::string title;
    // A symbol name ("plus.circle"); empty when the item has none.
    std::string symbol;
    bool enabled = true;
    // Toggles only.
    bool checked = false;
    MenuCommand command = MenuCommand::none;
    // The device a rename or unpair item acts on.
    std::optional<Uuid> phoneID;
    // A key sequence in the toolkit-neutral "Ctrl+Q" form; empty when none.
    std::string shortcut;
    std::vector<MenuItem> children;

    friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// What the menu reads from the app model and the objects it owns.
struct MenuState {
    std::vector<DeviceStatus> devices;
    bool isPaused = false;
    bool isAccessibilityTrusted = true;
    bool canTest = false;
    bool canCheckForUpdates = false;
    bool isLoginItemEnabled = false;
};

std::vector<MenuItem> buildMenu(const MenuState& state);

// "needs setup", "nearby" or "not nearby".
std::string deviceStatusWord(const DeviceStatus& device);
// "exclamationmark.triangle.fill" when it needs setup, else "ipad" or "iphone" by its kind.
std::string deviceSymbolName(const DeviceStatus& device);

struct AlertText {
    std::string message;
    std::string informativeText;
    friend bool operator==(const AlertText&, const AlertText&) = default;
};

AlertText renameAlertText(const DeviceStatus& device);
// The informative text depends on whether any other device is paired, whatever its state.
AlertText unpairAlertText(const DeviceStatus& device, const std::vector<DeviceStatus>& devices);

}  // namespace norvanta
