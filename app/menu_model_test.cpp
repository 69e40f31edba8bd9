/*
 * Checks the icon choice, the rule for when a test may start, the menu's contents and the alert
 * texts. Most cases are tables whose rows differ in a few inputs. Whole menus are compared as
 * text: rendered builds the menu from a state and render flattens it to one line per item, so
 * order, dividers and disabled entries are all covered. Fields the text leaves out, such as
 * commands and device ids, get a test of their own.
 */
#include "app/menu_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvanta {
namespace {

// Only the last byte varies. The bits that mark a version 4 UUID sit in bytes 6 and 8, so
// different n give different ids and equal n give equal ones.
Uuid idOf(std::uint8_t n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = n;
    return Uuid::version4(bytes);
}

// Two flags follow each other here: nearby first, then needsSetup. Swapping them compiles but
// tests another state.
DeviceStatus device(std::uint8_t n, std::string name, bool nearby, bool needsSetup,
                    std::optional<DeviceTraits> traits = std::nullopt) {
    return DeviceStatus{.phoneID = idOf(n),
                        .name = std::move(name),
                        .traits = traits,
                        .isNearby = nearby,
                        .needsSetup = needsSetup};
}

// Both fields are given so that symbol tests see an iPad and not the fallback device.
const DeviceTraits iPad{.biometry = DeviceTraits::Biometry::touchID,
                        .kind = DeviceTraits::Kind::iPad};

// One line per item, submenu children indented: "title [symbol] disabled on ^shortcut".
void render(const std::vector<MenuItem>& items, std::vector<std::string>& lines,
            const std::string& indent = "") {
    for (const MenuItem& item : items) {
        // A divider has no text or children to show, so it is written as a fixed mark and the rest
        // is skipped.
        if (item.kind == MenuItem::Kind::divider) {
            lines.push_back(indent + "---");
            continue;
        }
        // The parts are added in a fixed order that the expected lines must follow. A disabled
        // button with a symbol gives "Update Password… [key] disabled", and the quit item gives
        // "Quit Norvanta ^Ctrl+Q".
        std::string line = indent + item.title;
        if (!item.symbol.empty()) line += " [" + item.symbol + "]";
        if (!item.enabled) line += " disabled";
        // Only toggles print their state, so a checked flag set on another kind would go unnoticed
        // here.
        if (item.kind == MenuItem::Kind::toggle) line += item.checked ? " on" : " off";
        if (!item.shortcut.empty()) line += " ^" + item.shortcut;
        lines.push_back(line);
        // Children get two more spaces than their parent. An item without children ends the
        // recursion, as the loop has nothing to visit.
        render(item.children, lines, indent + "  ");
    }
}

std::vector<std::string> rendered(const MenuState& state) {
    std::vector<std::string> lines;
    render(buildMenu(state), lines);
    return lines;
}

// The rows pin the order of the rules. Having no devices wins over both missing trust and pause; a
// device needing setup wins over pause; and one nearby device is enough for the active icon even
// if another is away.
TEST(MenuBarIcon, FirstRuleThatAppliesWins) {
    const auto ready = device(1, "A", true, false);
    const auto away = device(1, "A", false, false);
    const auto setup = device(2, "B", true, true);
    struct Case {
        std::vector<DeviceStatus> devices;
        bool trusted, paused;
        const char* icon;
    } cases[] = {
        {{}, false, true, "MenuBarIcon-unpaired"},
        {{setup}, true, true, "MenuBarIcon-attention"},
        {{ready}, false, false, "MenuBarIcon-attention"},
        {{ready, setup}, true, false, "MenuBarIcon-attention"},
        {{away}, true, false, "MenuBarIcon-away"},
        {{ready}, true, false, "MenuBarIcon-active"},
        {{away, ready}, true, false, "MenuBarIcon-active"},
        {{ready}, true, true, "MenuBarIcon-paused"},
    };
    // Each row prints its inputs on failure, since the icon name alone would not tell which row
    // broke.
    for (const Case& c : cases) {
        EXPECT_EQ(menuBarIconName(c.devices, c.trusted, c.paused), c.icon)
            << c.devices.size() << " devices, trusted " << c.trusted << ", paused " << c.paused;
    }
}

// The first row meets every condition. The others each break one: paused, already testing, not
// nearby, needing setup, or no device at all.
TEST(MenuBarIcon, CanTestNeedsAReadyDeviceAndNeitherPausedNorTesting) {
    const auto ready = device(1, "A", true, false);
    struct Case {
        std::vector<DeviceStatus> devices;
        bool paused, testing, expected;
    } cases[] = {
        {{ready}, false, false, true},
        {{ready}, true, false, false},
        {{ready}, false, true, false},
        {{device(1, "A", false, false)}, false, false, false},
        {{device(1, "A", true, true)}, false, false, false},
        {{}, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(canTest(c.devices, c.paused, c.testing), c.expected)
            << c.devices.size() << " devices, paused " << c.paused << ", testing " << c.testing;
    }
}

// Fields a case does not name keep the MenuState defaults. The last case is therefore trusted and
// not paused, and its update check is disabled because canCheckForUpdates starts as false.
TEST(MenuModel, ItemsFollowTheState) {
    struct Case {
        const char* name;
        MenuState state;
        std::vector<std::string> lines;
    } cases[] = {
        {"no devices, untrusted",
         {.devices = {}, .isAccessibilityTrusted = false},
         {"Accessibility access required [exclamationmark.triangle.fill]", "---",
          "Not paired [iphone.slash] disabled", "---", "Add iPhone or iPad… [plus.circle]",
          "Update Password… [key] disabled",
          "Test with Your Devices [iphone.radiowaves.left.and.right] disabled",
          "Pause [pause.circle]", "---",
          "Check for Updates… [arrow.triangle.2.circlepath] disabled", "Open at Login off", "---",
          "Quit Norvanta ^Ctrl+Q"}},
        {"paused with a ready iPhone, one iPad needing setup, one without traits away",
         {.devices = {device(1, "Anna's iPhone", true, false),
                      device(2, "Tablet", true, true, iPad), device(3, "Old", false, false, iPad)},
          .isPaused = true,
          .canTest = false,
          .canCheckForUpdates = true,
          .isLoginItemEnabled = true},
         {"Paused [pause] disabled",
          "Anna's iPhone   nearby [iphone]",
          "  Rename…",
          "  Unpair Anna's iPhone…",
          "Tablet   needs setup [exclamationmark.triangle.fill]",
          "  Rename…",
          "  Unpair Tablet…",
          "Old   not nearby [ipad]",
          "  Rename…",
          "  Unpair Old…",
          "---",
          "Add iPhone or iPad… [plus.circle]",
          "Update Password… [key]",
          "Test with Your Devices [iphone.radiowaves.left.and.right] disabled",
          "Resume [play.circle]",
          "---",
          "Check for Updates… [arrow.triangle.2.circlepath]",
          "Open at Login on",
          "---",
          "Quit Norvanta ^Ctrl+Q"}},
        {"ready and testable",
         {.devices = {device(1, "P", true, false)}, .canTest = true},
         {"P   nearby [iphone]", "  Rename…", "  Unpair P…", "---",
          "Add iPhone or iPad… [plus.circle]", "Update Password… [key]",
          "Test with Your Devices [iphone.radiowaves.left.and.right]", "Pause [pause.circle]",
          "---", "Check for Updates… [arrow.triangle.2.circlepath] disabled", "Open at Login off",
          "---", "Quit Norvanta ^Ctrl+Q"}},
    };
    // The whole list is compared, so a new, moved or renamed menu item means updating the expected
    // lines of every case it appears in.
    for (const Case& c : cases) EXPECT_EQ(rendered(c.state), c.lines) << c.name;
}

TEST(MenuModel, DeviceItemsCarryTheirDeviceAndCommand) {
    const MenuState state{.devices = {device(7, "P", true, false)}};
    const std::vector<MenuItem> items = buildMenu(state);
    // The device comes first only because the state is trusted and not paused; otherwise the
    // access button or the Paused label would be in front. The reference stays valid as long as
    // items is alive.
    const MenuItem& submenu = items.front();
    ASSERT_EQ(submenu.kind, MenuItem::Kind::submenu);
    // Fatal on failure, because the lines below index both children.
    ASSERT_EQ(submenu.children.size(), 2u);
    EXPECT_EQ(submenu.children[0].command, MenuCommand::rename);
    EXPECT_EQ(submenu.children[1].command, MenuCommand::unpair);
    // Equal to a freshly made id, since idOf gives the same value for the same number.
    EXPECT_EQ(submenu.children[0].phoneID, idOf(7));
    EXPECT_EQ(submenu.children[1].phoneID, idOf(7));
}

TEST(MenuModel, UnpairAlertEndsByWhetherAnyOtherDeviceIsPaired) {
    const auto only = device(1, "P", true, false);
    // Away and needing setup at once, to show that a device still counts as paired in its least
    // usable state.
    const auto otherNeedingSetup = device(2, "Q", false, true);
    // The list holds just the device being unpaired, which must not count as another one.
    EXPECT_EQ(unpairAlertText(only, {only}),
              (AlertText{"Unpair P?",
                         "Norvanta forgets this P and deletes your stored password "
                         "from this Mac."}));
    EXPECT_EQ(
        unpairAlertText(only, {only, otherNeedingSetup}),
        (AlertText{"Unpair P?", "Norvanta forgets this P. Your other devices keep working."}));
    EXPECT_EQ(renameAlertText(only).message, "Rename P");
}

}  // namespace
}  // namespace norvanta
