/*
 * Pins down the wording and numbers of the setup views by calling plain functions with fixed
 * inputs and comparing the results. The first three tests walk tables whose rows hold inputs
 * beside expected output; the last makes single calls. The current time is passed in as a value,
 * so no clock, queue or window takes part.
 */
#include "app/setup_content.h"

#include <gtest/gtest.h>

namespace norvanta {
namespace {

using Case = SetupFlow::Step::Case;
using Mode = SetupFlow::Mode;
using Progress = SetupFlow::DeviceProgress;

const DeviceTraits iPadTouchID{.biometry = DeviceTraits::Biometry::touchID,
                               .kind = DeviceTraits::Kind::iPad};

// Positions count from zero. From enterPassword on, updatePassword mode is one lower than pair
// mode: waitingForPhone is 1 against 2, and done is 2 against 3, which in pair mode lies one past
// the last of the three labels. Before that both modes give 0, and idle has no position at all.
TEST(SetupContent, StepBarFollowsTheStepInEachMode) {
    struct Row {
        Case step;
        std::optional<int> pair, password;
    } rows[] = {
        {Case::idle, std::nullopt, std::nullopt},
        {Case::failed, 0, 0},
        {Case::showingCode, 0, 0},
        {Case::enterPassword, 1, 0},
        {Case::verifying, 1, 0},
        {Case::waitingForPhone, 2, 1},
        {Case::done, 3, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.step));
        EXPECT_EQ(stepBarCurrent(Mode::pair, row.step), row.pair);
        EXPECT_EQ(stepBarCurrent(Mode::updatePassword, row.step), row.password);
    }
    const auto labels = stepLabels(Mode::pair);
    // Index 1 is spoken as step 2. With 1 as the current position, index 0 lies before it and is
    // done, while index 2 is still to do.
    EXPECT_EQ(stepMarkerAccessibilityText(labels, 1), "Password, step 2 of 3");
    EXPECT_EQ(stepMarkerAccessibilityValue(0, 1), "done");
    EXPECT_EQ(stepMarkerAccessibilityValue(1, 1), "current");
    EXPECT_EQ(stepMarkerAccessibilityValue(2, 1), "to do");
}

TEST(SetupContent, CodePanelCountsDownAndExpires) {
    const Date now{1000};
    // The panel's number is the remaining time over 120 s, capped at 1: 150 s still gives 1.0, and
    // 60.5 s gives about 0.504 while the caption drops the half second. A code has expired at the
    // exact moment of its date, and a missing date reads the same as a past one.
    struct Row {
        std::optional<Date> expiresAt;
        CodePanel panel;
    } rows[] = {
        {now.addingSeconds(120),
         {false, "This code expires in 120 s.", "timer", 1.0, "Pairing code"}},
        {now.addingSeconds(150),
         {false, "This code expires in 150 s.", "timer", 1.0, "Pairing code"}},
        {now.addingSeconds(60.5),
         {false, "This code expires in 60 s.", "timer", 60.5 / 120, "Pairing code"}},
        {now, {true, "This code has expired.", "clock.badge.xmark", 0, "Pairing code, expired"}},
        {now.addingSeconds(-5),
         {true, "This code has expired.", "clock.badge.xmark", 0, "Pairing code, expired"}},
        {std::nullopt,
         {true, "This code has expired.", "clock.badge.xmark", 0, "Pairing code, expired"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.panel.caption);
        EXPECT_EQ(codePanel(row.expiresAt, now), row.panel);
    }
}

TEST(SetupContent, PasswordTextsByModeNameAndTraits) {
    // The name counts only in pair mode; the last row passes one in updatePassword mode to show
    // that it is left out. Missing traits fall back to an iPhone when pairing, but to "your
    // devices" when updating.
    struct Row {
        Mode mode;
        std::optional<std::string> phoneName;
        std::optional<DeviceTraits> traits;
        PasswordTexts texts;
    } rows[] = {
        {Mode::pair,
         "Anna’s iPad",
         iPadTouchID,
         {"Set up your password",
          "Paired with Anna’s iPad. Enter the password of this Mac account.",
          "Norvanta keeps it encrypted on this Mac; only your iPad has the key, behind Touch ID."}},
        {Mode::pair,
         std::nullopt,
         std::nullopt,
         {"Set up your password",
          "Paired with your iPhone or iPad. Enter the password of this Mac account.",
          "Norvanta keeps it encrypted on this Mac; only your iPhone has the key, behind Face ID "
          "or Touch ID."}},
        {Mode::updatePassword,
         std::nullopt,
         std::nullopt,
         {"Update your password", "Enter the password of this Mac account.",
          "Norvanta keeps it encrypted on this Mac; only your devices have the keys, behind Face "
          "ID or Touch ID."}},
        {Mode::updatePassword,
         "P",
         iPadTouchID,
         {"Update your password", "Enter the password of this Mac account.",
          "Norvanta keeps it encrypted on this Mac; only your iPad has the key, behind Touch ID."}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.texts.line);
        EXPECT_EQ(passwordTexts(row.mode, row.phoneName, row.traits), row.texts);
    }
}

TEST(SetupContent, WaitingAndDoneTextsForOneOrSeveralDevices) {
    const std::vector<Progress> one{Progress{
        .phoneID = {}, .name = "A", .traits = iPadTouchID, .status = Progress::Status::waiting}};
    std::vector<Progress> two = one;
    // The same entry twice is enough, since the number of entries alone selects the plural texts.
    two.push_back(one.front());
    EXPECT_EQ(waitingTexts(one, iPadTouchID),
              (WaitingTexts{"Check your iPad", "Confirm with Touch ID on your iPad.", "touchid",
                            "ipad"}));
    // The entry carries iPad traits, yet the text names an iPhone: the wording follows the second
    // argument, not the list.
    EXPECT_EQ(waitingTexts(one, std::nullopt),
              (WaitingTexts{"Check your iPhone", "Confirm with Face ID or Touch ID on your iPhone.",
                            "faceid", "iphone.gen3"}));
    EXPECT_EQ(waitingTexts(two, std::nullopt),
              (WaitingTexts{"Check your devices",
                            "Confirm with Face ID or Touch ID on each device.", "", ""}));
    EXPECT_EQ(doneLine(one, iPadTouchID),
              "Norvanta is ready. When macOS asks for your password, check your iPad.");
    EXPECT_EQ(doneLine(two, iPadTouchID),
              "Norvanta is ready. When macOS asks for your password, check your devices.");
    EXPECT_EQ(progressStatusText(Progress::Status::notConfirmed), "didn’t confirm");
}

}  // namespace
}  // namespace norvanta
