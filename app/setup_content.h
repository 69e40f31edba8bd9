// What the setup window shows for each step of a setup flow, as plain values: the step bar, the
// code panel with its expiry, and the texts of the password, waiting and done steps. The window
// only lays these out, so every text and rule here is tested without a toolkit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/date.h"
#include "protocol/messages.h"
#include "setup/setup_flow.h"

namespace norvanta {

// The lifetime a code's bar measures against: a full bar is this many seconds left.
inline constexpr double codeBarSeconds = 120;
inline constexpr int codeSidePoints = 232;

std::vector<std::string> stepLabels(SetupFlow::Mode mode);
// The index of the current step; nothing in idle, where no step bar is shown.
std::optional<int> stepBarCurrent(SetupFlow::Mode mode, SetupFlow::Step::Case step);
// "Scan, step 1 of 3" and its value "done", "current" or "to do".
std::string stepMarkerAccessibilityText(const std::vector<std::string>& labels, int index);
std::string stepMarkerAccessibilityValue(int index, int current);

struct CodePanel {
    bool isExpired = false;
    // "This code has expired." or "This code expires in N s."
    std::string caption;
    std::string captionSymbol;
    // The bar's length as a fraction of the code's side, 0…1.
    double barFraction = 0;
    std::string accessibilityLabel;
    friend bool operator==(const CodePanel&, const CodePanel&) = default;
};
CodePanel codePanel(const std::optional<Date>& expiresAt, Date now);

std::string biometryName(const std::optional<DeviceTraits>& traits);
std::string kindName(const std::optional<DeviceTraits>& traits);

struct PasswordTexts {
    std::string title;
    std::string line;
    std::string explanation;
    friend bool operator==(const PasswordTexts&, const PasswordTexts&) = default;
};
PasswordTexts passwordTexts(SetupFlow::Mode mode, const std::optional<std::string>& phoneName,
                            const std::optional<DeviceTraits>& traits);

struct WaitingTexts {
    std::string title;
    std::string line;
    // The biometry symbol over the device symbol; empty with several devices.
    std::string biometrySymbol;
    std::string deviceSymbol;
    friend bool operator==(const WaitingTexts&, const WaitingTexts&) = default;
};
WaitingTexts waitingTexts(const std::vector<SetupFlow::DeviceProgress>& progress,
                          const std::optional<DeviceTraits>& traits);
// "waiting", "confirmed", "didn’t confirm" or "not nearby".
std::string progressStatusText(SetupFlow::DeviceProgress::Status status);

std::string doneLine(const std::vector<SetupFlow::DeviceProgress>& progress,
                     const std::optional<DeviceTraits>& traits);

}  // namespace norvanta
