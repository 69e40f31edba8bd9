/*
 * Opens the welcome and getting-started windows, presses their buttons or closes them, and checks
 * the label texts and the callbacks that come back. Labels and buttons are found by their text, so
 * a changed wording fails a test here. A closed window may be deleted only by a later event, so
 * the tests that count callbacks drain the deferred deletes before their final check. Screenshots
 * are taken along the way, and one that cannot be saved fails the test.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <string>
#include <vector>

#include "app/views/getting_started_window.h"
#include "app/views/welcome_window.h"

namespace norvanta::views {
namespace {

// Compares the whole text, so a title must be given exactly, down to the ellipsis in "Pair iPhone
// or iPad…". Null when no button has it.
QPushButton* buttonTitled(QWidget* window, const QString& title) {
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
        if (button->text() == title) return button;
    }
    return nullptr;
}

// A snapshot that has to be taken again after a change. Hidden labels are listed too, so a text
// missing from it is carried by no label of the window, not merely out of sight.
QStringList labelTexts(QWidget* window) {
    QStringList texts;
    for (QLabel* label : window->findChildren<QLabel*>()) texts << label->text();
    return texts;
}

// Writes the window into the build folder so a person can look at it.
void screenshot(QWidget* window, const QString& name) {
    QDir().mkpath(NORVANTA_SCREENSHOT_DIR);
    // Lets pending layout and paint events run first, so that the picture shows the finished
    // window.
    QApplication::processEvents();
    EXPECT_TRUE(window->grab().save(QString(NORVANTA_SCREENSHOT_DIR) + "/" + name + ".png"));
}

// processEvents alone does not carry out deleteLater outside a running event loop, so the deferred
// deletes are sent explicitly first.
void drainDeferredDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

TEST(WelcomeWindow, ShowsItsTextsAndFinishesOnceWhicheverWayItCloses) {
    for (bool byButton : {true, false}) {
        SCOPED_TRACE(byButton ? "Continue" : "window closed");
        WelcomeWindowController controller;
        int finished = 0;
        controller.show([&] { ++finished; });
        QWidget* window = controller.window();
        ASSERT_NE(window, nullptr);
        const QStringList texts = labelTexts(window);
        EXPECT_TRUE(texts.contains("Welcome to Norvanta"));
        EXPECT_TRUE(texts.contains("Approve on your iPhone or iPad"));
        EXPECT_TRUE(texts.contains("Bluetooth"));
        if (byButton) screenshot(window, "welcome");
        if (byButton) {
            buttonTitled(window, "Continue")->click();
        } else {
            window->close();
        }
        // Checked before any event is processed: the completion has to run within the click or the
        // close itself.
        EXPECT_EQ(finished, 1);
        // The controller must let go of the window at once, even if the widget is deleted only by
        // the drain below.
        EXPECT_EQ(controller.window(), nullptr);
        window->close();  // a second close, if the window still exists, does nothing
        drainDeferredDeletes();
        // Neither the second close nor the deletion of the window may run the completion again.
        EXPECT_EQ(finished, 1);
    }
}

TEST(GettingStartedWindow, AccessibilityStepFollowsTheLiveFlag) {
    GettingStartedWindowController controller({.storeURL = "https://example.invalid/app",
                                               .storeCode = {},
                                               .openAccessibilitySettings = {},
                                               .isAuthenticationAgent = {}});
    controller.show(
        false, [] {}, [] {});
    QWidget* window = controller.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(labelTexts(window).contains(
        "Norvanta needs Accessibility access to fill in password prompts."));
    screenshot(window, "getting-started-untrusted");
    // Changes the flag on the open window without showing it again; the old sentence must give way
    // to the new one.
    controller.setAccessibilityTrusted(true);
    EXPECT_TRUE(labelTexts(window).contains("Norvanta can fill in password prompts."));
    EXPECT_FALSE(labelTexts(window).contains(
        "Norvanta needs Accessibility access to fill in password prompts."));
    screenshot(window, "getting-started-trusted");
}

TEST(GettingStartedWindow, PairClosesFirstThenPairsAndLaterOnlyCloses) {
    for (bool pair : {true, false}) {
        SCOPED_TRACE(pair ? "Pair" : "Later");
        int settingsOpened = 0;
        GettingStartedWindowController controller(
            {.storeURL = "https://example.invalid/app",
             .storeCode = {},
             .openAccessibilitySettings = [&] { ++settingsOpened; },
             .isAuthenticationAgent = {}});
        // Records the order as well as the number of callbacks: "Pair" must give close, then pair,
        // and "Later" close alone.
        std::vector<std::string> events;
        controller.show(
            true, [&] { events.push_back("pair"); }, [&] { events.push_back("close"); });
        QWidget* window = controller.window();
        // The button is there even though access is already granted, and pressing it must leave
        // the window open for the next click.
        buttonTitled(window, "Open Settings")->click();
        EXPECT_EQ(settingsOpened, 1);
        buttonTitled(window, pair ? "Pair iPhone or iPad…" : "Later")->click();
        drainDeferredDeletes();
        const std::vector<std::string> expected =
            pair ? std::vector<std::string>{"close", "pair"} : std::vector<std::string>{"close"};
        EXPECT_EQ(events, expected);
        EXPECT_EQ(controller.window(), nullptr);
    }
}

// The window says whether administrator prompts come to Norvanta, and how to make them come
// when another agent holds the session.
TEST(GettingStartedWindow, SaysWhoAnswersAdministratorPrompts) {
    for (bool isAgent : {true, false}) {
        SCOPED_TRACE(isAgent ? "agent" : "another agent");
        GettingStartedWindowController controller(
            {.storeURL = "https://example.invalid/app",
             .storeCode = {},
             .openAccessibilitySettings = {},
             .isAuthenticationAgent = [=] { return isAgent; }});
        controller.show(
            false, [] {}, [] {});
        QWidget* window = controller.window();
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(labelTexts(window).contains(administratorPromptsText(isAgent)));
        // The opposite sentence must be absent, so a window showing both texts fails.
        EXPECT_FALSE(labelTexts(window).contains(administratorPromptsText(!isAgent)));
        if (!isAgent) screenshot(window, "getting-started-another-agent");
        window->close();
        drainDeferredDeletes();
    }
}

}  // namespace
}  // namespace norvanta::views
