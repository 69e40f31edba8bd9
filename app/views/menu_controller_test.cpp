#include "app/views/menu_controller.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>

#include "app/testing/sim_computer.h"

namespace norvanta::views {
namespace {

QAction* findAction(QMenu& menu, const std::function<bool(QAction*)>& matches) {
    for (QAction* action : menu.actions()) {
        if (matches(action)) return action;
    }
    return nullptr;
}

// Answers the next modal window once it is up: the alerts run their own event loop.
void answerNextAlert(std::function<void(QWidget&)> answer) {
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, answer = std::move(answer)] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr) return;
        timer->stop();
        timer->deleteLater();
        answer(*modal);
    });
    timer->start();
}

void clickButton(QWidget& window, const QString& text) {
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        if (button->text() == text) {
            button->click();
            return;
        }
    }
    ADD_FAILURE() << "no button " << text.toStdString();
}

struct MenuControllerTest : ::testing::Test {
    testing::SimComputer computer;
    std::shared_ptr<AppModel> model = computer.launch();
    std::unique_ptr<testing::SimPhone> phone = computer.pair(*model, "Phone");
    std::unique_ptr<MenuController> controller = std::make_unique<MenuController>(model);
    bool didQuit = false;

    void SetUp() override {
        model->onQuit = [this] { didQuit = true; };
        controller->show(/*preferTray=*/false);
    }

    // Chooses an item as a person does with the keyboard: opens the menu (and the device's
    // submenu when the item is in it), moves to the item and presses Return, so the toolkit's
    // own activation runs around the command. Then lets the event loop and the simulated
    // computer run until both are idle.
    //
    // The toolkit's code is not built with the sanitizers, so its writes into a menu deleted
    // under it go unseen there: the test asserts the rule itself, that neither the menu nor the
    // item is destroyed while the toolkit is still handling the key that chose it.
    void choose(const QString& title, bool inDeviceMenu = false) {
        QMenu* menu = &controller->view().menu();
        menu->popup(QPoint(0, 0));
        if (inDeviceMenu) {
            QAction* device = findAction(*menu, [](QAction* a) {
                return a->menu() != nullptr && a->text().startsWith("Phone");
            });
            ASSERT_NE(device, nullptr);
            menu->setActiveAction(device);
            menu = device->menu();
            menu->popup(QPoint(0, 0));
        }
        QAction* item = findAction(*menu, [&](QAction* a) { return a->text() == title; });
        ASSERT_NE(item, nullptr) << title.toStdString();
        menu->setActiveAction(item);

        bool isInToolkit = true;
        std::vector<std::string> destroyedInToolkit;
        QObject watch;
        for (QObject* object : {static_cast<QObject*>(menu), static_cast<QObject*>(item)}) {
            const std::string what = object == menu ? "menu" : "item";
            QObject::connect(object, &QObject::destroyed, &watch, [&, what] {
                if (isInToolkit) destroyedInToolkit.push_back(what);
            });
        }
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(menu, &press);
        isInToolkit = false;
        EXPECT_TRUE(destroyedInToolkit.empty())
            << "deleted while the toolkit was still in it: " << destroyedInToolkit.front();
        settle();
    }

    void settle() {
        for (int round = 0; round < 5; ++round) {
            QApplication::processEvents();
            computer.time->advance(3);
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    QAction* topItem(const QString& title) {
        return findAction(controller->view().menu(),
                          [&](QAction* a) { return a->text() == title; });
    }
};

// Each command that changes what the menu shows rebuilds it while the toolkit is still in the
// chosen action's code, and the alerts run a nested event loop meanwhile: under the sanitizers
// this is where a menu deleted under its own action shows.
TEST_F(MenuControllerTest, RenamingThroughTheMenuRenamesAndRebuildsIt) {
    answerNextAlert([](QWidget& alert) {
        auto* field = alert.findChild<QLineEdit*>();
        ASSERT_NE(field, nullptr);
        field->setText("Work phone");
        clickButton(alert, "Rename");
    });
    choose("Rename…", /*inDeviceMenu=*/true);
    ASSERT_EQ(model->devices()->size(), 1u);
    EXPECT_EQ(model->devices()->front().name, "Work phone");
    EXPECT_NE(topItem("Work phone   nearby"), nullptr);
    EXPECT_EQ(controller->view().menu().findChildren<QMenu*>().size(), 1u)
        << "replaced submenus are deleted";
}

TEST_F(MenuControllerTest, UnpairingThroughTheMenuAsksAndUnpairsOnlyWhenConfirmed) {
    answerNextAlert([](QWidget& alert) { clickButton(alert, "Cancel"); });
    choose("Unpair Phone…", /*inDeviceMenu=*/true);
    EXPECT_EQ(model->devices()->size(), 1u);

    answerNextAlert([](QWidget& alert) {
        EXPECT_NE(qobject_cast<QMessageBox*>(&alert), nullptr);
        clickButton(alert, "Unpair");
    });
    choose("Unpair Phone…", /*inDeviceMenu=*/true);
    EXPECT_TRUE(model->devices()->empty());
    EXPECT_NE(topItem("Not paired"), nullptr);
    EXPECT_TRUE(controller->view().menu().findChildren<QMenu*>().empty());
}

TEST_F(MenuControllerTest, UnpairingAPhoneThatIsAwayLeavesItATombstone) {
    phone->central().disconnect();
    settle();
    ASSERT_NE(topItem("Phone   not nearby"), nullptr);
    answerNextAlert([](QWidget& alert) { clickButton(alert, "Unpair"); });
    choose("Unpair Phone…", /*inDeviceMenu=*/true);
    EXPECT_TRUE(model->devices()->empty());
    EXPECT_EQ(model->link()->channels().tombstones().size(), 1u);
}

TEST_F(MenuControllerTest, PauseTestAndQuitRunFromTheirItems) {
    choose("Pause");
    EXPECT_TRUE(model->isPaused().get());
    ASSERT_NE(topItem("Resume"), nullptr);
    choose("Resume");
    EXPECT_FALSE(model->isPaused().get());

    choose("Test with Your Devices");
    EXPECT_EQ(computer.scriptedAuthorization->requestCount(), 1);

    EXPECT_FALSE(didQuit);
    choose("Quit Norvanta");
    EXPECT_TRUE(didQuit);
}

TEST_F(MenuControllerTest, AChoiceStillQueuedWhenTheMenuGoesIsDropped) {
    QAction* pause = topItem("Pause");
    ASSERT_NE(pause, nullptr);
    pause->trigger();
    controller.reset();
    QApplication::processEvents();
    EXPECT_FALSE(model->isPaused().get());
}

}  // namespace
}  // namespace norvanta::views
