/*
 * Drives MenuView and the alert helpers with real Qt widgets and items from buildMenu, with no
 * controller: callbacks record into local variables that are checked once the event queue has been
 * pumped. Two kinds of pumping matter here. processEvents() delivers queued choices, while
 * replaced submenus go only when DeferredDelete events are sent explicitly. The alert tests click
 * the buttons directly and never run the dialogs' own event loops.
 */
#include "app/views/menu_view.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

namespace norvanta::views {
namespace {

// Only the last byte of the identifier input varies, so n is what tells one phone from another:
// device(1, "P") and device(2, "Q") are built from different bytes.
DeviceStatus device(std::uint8_t n, std::string name) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = n;
    return DeviceStatus{.phoneID = Uuid::version4(bytes),
                        .name = std::move(name),
                        .traits = std::nullopt,
                        .isNearby = true,
                        .needsSetup = false};
}

// Searches depth first and returns the first exact match, or null. Going into submenus is what
// lets a test find "Unpair Phone…" by title from the root menu.
QAction* actionTitled(QMenu& menu, const QString& title) {
    for (QAction* action : menu.actions()) {
        if (action->text() == title) return action;
        if (action->menu() != nullptr) {
            if (QAction* found = actionTitled(*action->menu(), title)) return found;
        }
    }
    return nullptr;
}

TEST(MenuView, RendersTheModelAndReportsChosenItemsWithoutATray) {
    std::vector<MenuCommand> chosen;
    int shown = 0;
    MenuView view([&] { ++shown; }, [&](const MenuItem& item) { chosen.push_back(item.command); });
    view.show(/*preferTray=*/false);
    ASSERT_FALSE(view.usesTray());
    ASSERT_NE(view.fallbackWindow(), nullptr);
    MenuState state;
    state.devices = {device(1, "Phone")};
    state.canTest = true;
    view.setMenu(buildMenu(state), "MenuBarIcon-active");

    QAction* test = actionTitled(view.menu(), "Test with Your Devices");
    ASSERT_NE(test, nullptr);
    EXPECT_TRUE(test->isEnabled());
    // trigger() emits triggered at once, but the view only queues the report, so chosen stays
    // empty until processEvents() below.
    test->trigger();
    QAction* unpair = actionTitled(view.menu(), "Unpair Phone…");
    ASSERT_NE(unpair, nullptr);
    unpair->trigger();
    EXPECT_TRUE(chosen.empty()) << "reported once the toolkit is done with the action";
    QApplication::processEvents();
    QAction* login = actionTitled(view.menu(), "Open at Login");
    ASSERT_NE(login, nullptr);
    EXPECT_TRUE(login->isCheckable());
    EXPECT_FALSE(login->isChecked());
    // Both choices were queued before either was delivered, and they arrive in the order they were
    // made.
    EXPECT_EQ(chosen, (std::vector<MenuCommand>{MenuCommand::test, MenuCommand::unpair}));

    // Emitting the signal by hand runs the callback without opening the menu, and the count is
    // right straight away because this callback is not queued.
    emit view.menu().aboutToShow();
    EXPECT_EQ(shown, 1);

    // A rebuild replaces the items: the test item is disabled once testing is impossible.
    state.canTest = false;
    view.setMenu(buildMenu(state), "MenuBarIcon-away");
    // The search already finds the new action: setMenu() takes the old ones out of the menu
    // immediately and leaves only their deletion for later.
    EXPECT_FALSE(actionTitled(view.menu(), "Test with Your Devices")->isEnabled());
    // Until this runs, the replaced device submenu is still a child of the menu, and the count
    // below would be 2 instead of 1.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(view.menu().findChildren<QMenu*>().size(), 1);
    QDir().mkpath(NORVANTA_SCREENSHOT_DIR);
    // The menu was never opened in this test, so it is given its proper size before it is grabbed.
    view.menu().adjustSize();
    EXPECT_TRUE(view.menu().grab().save(QString(NORVANTA_SCREENSHOT_DIR) + "/menu.png"));
}

// Where there is no tray, a person without a pointer reaches every item: with the keyboard from
// the window's button, and through the accessibility interface's press actions.
TEST(MenuView, TheFallbackMenuIsReachableByKeyboardAndAccessibility) {
    std::vector<MenuCommand> chosen;
    MenuView view([] {}, [&](const MenuItem& item) { chosen.push_back(item.command); });
    view.show(/*preferTray=*/false);
    MenuState state;
    state.devices = {device(1, "Phone")};
    view.setMenu(buildMenu(state), "MenuBarIcon-active");
    QAbstractButton* button = view.fallbackButton();
    ASSERT_NE(button, nullptr);

    QAccessibleInterface* opener = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(opener, nullptr);
    EXPECT_EQ(opener->text(QAccessible::Name), "Norvanta");
    ASSERT_NE(opener->actionInterface(), nullptr);
    // The press action clicks with the button's short animation, as a mouse click would look.
    opener->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // The click comes from a timer after the animation, so the test pumps events in slices of up
    // to 20 ms until the menu opens, and gives up after two seconds.
    QDeadlineTimer deadline(2000);
    while (!view.menu().isVisible() && !deadline.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_TRUE(view.menu().isVisible());
    QAccessibleInterface* menu = QAccessible::queryAccessibleInterface(&view.menu());
    ASSERT_NE(menu, nullptr);
    QAccessibleInterface* pause = nullptr;
    for (int i = 0; i < menu->childCount(); ++i) {
        if (menu->child(i)->text(QAccessible::Name) == "Pause") pause = menu->child(i);
    }
    ASSERT_NE(pause, nullptr);
    ASSERT_NE(pause->actionInterface(), nullptr);
    pause->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // The press action triggers the item, and this delivers the queued report.
    QApplication::processEvents();
    EXPECT_EQ(chosen, std::vector<MenuCommand>{MenuCommand::togglePause});
    // Closed again so that the next visibility check proves that Space opened the menu.
    view.menu().hide();

    button->setFocus();
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
    // A button clicks when Space is released, so the press alone would open nothing.
    QKeyEvent spaceUp(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " ");
    QApplication::sendEvent(button, &space);
    QApplication::sendEvent(button, &spaceUp);
    ASSERT_TRUE(view.menu().isVisible());
    const auto activeTitle = [&] {
        QAction* active = view.menu().activeAction();
        // No item may be active yet when the menu has just opened; the empty title then keeps the
        // loop below going.
        return active ? active->text() : QString();
    };
    // Steps down until the wanted item is active. The limit of 20 ends the loop if it is never
    // reached, and the final check on chosen then fails.
    for (int step = 0; step < 20 && activeTitle() != "Open at Login"; ++step) {
        QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
        QApplication::sendEvent(&view.menu(), &down);
    }
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(&view.menu(), &enter);
    QApplication::processEvents();
    // The list still starts with the earlier Pause choice, so this also shows that neither command
    // was reported twice.
    EXPECT_EQ(chosen,
              (std::vector<MenuCommand>{MenuCommand::togglePause, MenuCommand::toggleLoginItem}));
}

TEST(MenuView, RenameAlertAnswersOnlyOnRename) {
    // The click itself sets the dialog's result through accept() or reject(). The field holds
    // "New" in both rounds, so the Cancel round shows that edited text is dropped.
    for (bool confirm : {true, false}) {
        SCOPED_TRACE(confirm ? "Rename" : "Cancel");
        RenameAlert alert = makeRenameAlert(device(1, "Old"));
        EXPECT_EQ(alert.field->text(), "Old");
        EXPECT_EQ(alert.field->size(), QSize(240, 24));
        alert.field->setText("New");
        (confirm ? alert.renameButton : alert.cancelButton)->click();
        EXPECT_EQ(renameAnswer(alert), confirm ? std::optional<std::string>("New") : std::nullopt);
    }
}

TEST(MenuView, UnpairAlertConfirmsOnlyOnUnpair) {
    const DeviceStatus only = device(1, "P");
    for (bool confirm : {true, false}) {
        // The expected text speaks of other devices, so the list holds a second phone besides the
        // one being unpaired.
        auto alert = makeUnpairAlert(only, {only, device(2, "Q")});
        EXPECT_EQ(alert->text(), "Unpair P?");
        EXPECT_EQ(alert->informativeText(),
                  "Norvanta forgets this P. Your other devices keep working.");
        for (QAbstractButton* button : alert->buttons()) {
            // With confirm true only "Unpair" satisfies the comparison; with confirm false only
            // the button that is not "Unpair" does, which is Cancel.
            if ((button->text() == "Unpair") == confirm) button->click();
        }
        EXPECT_EQ(unpairConfirmed(*alert), confirm);
    }
}

}  // namespace
}  // namespace norvanta::views
