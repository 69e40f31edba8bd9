/*
 * Turns a MenuState snapshot into a flat list of items, with one level of children under each
 * device. Small builders fill in the common fields, and buildMenu puts the items in display order,
 * adding or disabling entries by the state. Nothing is kept between calls, so a changed state
 * needs a new call. The alert texts for renaming and unpairing are built here too, from the same
 * device data.
 */
#include "app/menu_model.h"

#include <algorithm>

namespace norvanta {
namespace {

// The other builders go through here. Fields without a parameter, such as phoneID, checked,
// shortcut and children, keep their defaults until the caller sets them.
MenuItem item(MenuItem::Kind kind, std::string title, std::string symbol = "",
              MenuCommand command = MenuCommand::none, bool enabled = true) {
    MenuItem made;
    made.kind = kind;
    made.title = std::move(title);
    made.symbol = std::move(symbol);
    made.command = command;
    made.enabled = enabled;
    return made;
}

// A divider is left enabled with an empty title, so a view must recognise it by its kind.
MenuItem divider() {
    return item(MenuItem::Kind::divider, "");
}

MenuItem button(std::string title, std::string symbol, MenuCommand command, bool enabled = true) {
    return item(MenuItem::Kind::button, std::move(title), std::move(symbol), command, enabled);
}

// Disabled and without a command, so it serves as plain text in the menu.
MenuItem label(std::string title, std::string symbol) {
    return item(MenuItem::Kind::label, std::move(title), std::move(symbol), MenuCommand::none,
                false);
}

// Both children carry the phoneID because their commands are the same for every device; without it
// the view could not tell which one is meant. The submenu itself has no command.
MenuItem deviceSubmenu(const DeviceStatus& device) {
    MenuItem rename = button("Rename…", "", MenuCommand::rename);
    rename.phoneID = device.phoneID;
    MenuItem unpair = button("Unpair " + device.name + "…", "", MenuCommand::unpair);
    unpair.phoneID = device.phoneID;
    MenuItem submenu = item(MenuItem::Kind::submenu, device.name + "   " + deviceStatusWord(device),
                            deviceSymbolName(device));
    submenu.phoneID = device.phoneID;
    submenu.children = {std::move(rename), std::move(unpair)};
    return submenu;
}

}  // namespace

std::string deviceStatusWord(const DeviceStatus& device) {
    // Setup comes before distance: a device that is nearby but needs setup reads "needs setup".
    if (device.needsSetup) return "needs setup";
    return device.isNearby ? "nearby" : "not nearby";
}

std::string deviceSymbolName(const DeviceStatus& device) {
    if (device.needsSetup) return "exclamationmark.triangle.fill";
    // A device with unknown traits takes the fallback's kind, and any kind other than iPad shows
    // the iphone symbol.
    const DeviceTraits traits = device.traits.value_or(DeviceTraits::fallback);
    return traits.kind == DeviceTraits::Kind::iPad ? "ipad" : "iphone";
}

std::vector<MenuItem> buildMenu(const MenuState& state) {
    std::vector<MenuItem> items;
    if (!state.isAccessibilityTrusted) {
        items.push_back(button("Accessibility access required", "exclamationmark.triangle.fill",
                               MenuCommand::showGettingStarted));
        items.push_back(divider());
    }
    if (state.devices.empty()) {
        items.push_back(label("Not paired", "iphone.slash"));
    } else {
        // The label appears only when devices are paired. With none, a paused state shows only in
        // the Resume button below.
        if (state.isPaused) items.push_back(label("Paused", "pause"));
        for (const DeviceStatus& device : state.devices) items.push_back(deviceSubmenu(device));
    }
    items.push_back(divider());
    items.push_back(button("Add iPhone or iPad…", "plus.circle", MenuCommand::pair));
    items.push_back(
        button("Update Password…", "key", MenuCommand::updatePassword, !state.devices.empty()));
    // Whether a test may run is decided by whoever fills in the state; it is not worked out again
    // from the devices here.
    items.push_back(button("Test with Your Devices", "iphone.radiowaves.left.and.right",
                           MenuCommand::test, state.canTest));
    // Both forms run the same command; the title names what a click will do, not the current
    // state.
    items.push_back(state.isPaused ? button("Resume", "play.circle", MenuCommand::togglePause)
                                   : button("Pause", "pause.circle", MenuCommand::togglePause));
    items.push_back(divider());
    items.push_back(button("Check for Updates…", "arrow.triangle.2.circlepath",
                           MenuCommand::checkForUpdates, state.canCheckForUpdates));
    MenuItem loginItem =
        item(MenuItem::Kind::toggle, "Open at Login", "", MenuCommand::toggleLoginItem);
    loginItem.checked = state.isLoginItemEnabled;
    items.push_back(std::move(loginItem));
    items.push_back(divider());
    MenuItem quit = button("Quit Norvanta", "", MenuCommand::quit);
    quit.shortcut = "Ctrl+Q";
    items.push_back(std::move(quit));
    return items;
}

AlertText renameAlertText(const DeviceStatus& device) {
    return AlertText{.message = "Rename " + device.name, .informativeText = ""};
}

AlertText unpairAlertText(const DeviceStatus& device, const std::vector<DeviceStatus>& devices) {
    // Compares ids and not names, so a second device also called "P" counts as another one. The
    // list may contain the device itself or not; an empty list gives the text about deleting the
    // password.
    const bool othersPaired = std::ranges::any_of(
        devices, [&](const DeviceStatus& other) { return other.phoneID != device.phoneID; });
    return AlertText{
        .message = "Unpair " + device.name + "?",
        .informativeText = "Norvanta forgets this " + device.name +
                           (othersPaired ? ". Your other devices keep working."
                                         : " and deletes your stored password from this Mac.")};
}

}  // namespace norvanta
