/*
 * Maps the state of a setup flow to the texts, symbols and numbers the window lays out. The
 * functions keep no state and take all they need as arguments, the current time included, so the
 * caller must ask again as time passes. The mode decides how many steps there are, and
 * stepBarCurrent relies on the order that stepLabels gives them. Missing device traits lead to
 * general wording instead of an error.
 */
#include "app/setup_content.h"

#include <algorithm>
#include <cmath>

namespace norvanta {

using Case = SetupFlow::Step::Case;
using Mode = SetupFlow::Mode;

std::vector<std::string> stepLabels(Mode mode) {
    if (mode == Mode::pair) return {"Scan", "Password", "Confirm"};
    return {"Password", "Confirm"};
}

std::optional<int> stepBarCurrent(Mode mode, Case step) {
    // Pairing has the extra Scan step in front, which moves the later steps up by one:
    // waitingForPhone is index 2 of three when pairing and 1 of two when updating, "Confirm" both
    // times.
    const int pairing = mode == Mode::pair ? 1 : 0;
    switch (step) {
        case Case::idle:
            return std::nullopt;
        case Case::failed:
        case Case::showingCode:
            return 0;
        case Case::enterPassword:
        case Case::verifying:
            return pairing;
        case Case::waitingForPhone:
            return 1 + pairing;
        case Case::done:
            // One past the last index, 3 when pairing and 2 when updating, so that every marker
            // compares as lower and reads "done".
            return static_cast<int>(stepLabels(mode).size());
    }
    return std::nullopt;
}

std::string stepMarkerAccessibilityText(const std::vector<std::string>& labels, int index) {
    // at throws for an index outside the labels; a negative one becomes a huge value in the cast
    // and throws too.
    return labels.at(static_cast<std::size_t>(index)) + ", step " + std::to_string(index + 1) +
           " of " + std::to_string(labels.size());
}

std::string stepMarkerAccessibilityValue(int index, int current) {
    if (index < current) return "done";
    return index == current ? "current" : "to do";
}

CodePanel codePanel(const std::optional<Date>& expiresAt, Date now) {
    CodePanel panel;
    const double left = expiresAt ? expiresAt->secondsSince1970 - now.secondsSince1970 : 0.0;
    // Exactly zero seconds left counts as expired. Written as a negated comparison so that a NaN
    // also ends up here.
    panel.isExpired = !expiresAt || !(left > 0);
    if (panel.isExpired) {
        panel.caption = "This code has expired.";
        panel.captionSymbol = "clock.badge.xmark";
        panel.accessibilityLabel = "Pairing code, expired";
        // barFraction keeps its default of 0, so an expired code has an empty bar.
        return panel;
    }
    panel.caption =
        "This code expires in " + std::to_string(static_cast<long long>(std::floor(left))) + " s.";
    panel.captionSymbol = "timer";
    // 30 seconds left gives 30 / 120 = 0.25; a code with more than 120 seconds left is held at a
    // full bar.
    panel.barFraction = std::min(1.0, left / codeBarSeconds);
    panel.accessibilityLabel = "Pairing code";
    return panel;
}

std::string biometryName(const std::optional<DeviceTraits>& traits) {
    return traits ? traits->biometryName() : "Face ID or Touch ID";
}

std::string kindName(const std::optional<DeviceTraits>& traits) {
    return traits ? traits->kindName() : "iPhone";
}

PasswordTexts passwordTexts(Mode mode, const std::optional<std::string>& phoneName,
                            const std::optional<DeviceTraits>& traits) {
    PasswordTexts texts;
    if (mode == Mode::pair) {
        texts.title = "Set up your password";
        texts.line = "Paired with " + phoneName.value_or("your iPhone or iPad") +
                     ". Enter the password of this Mac account.";
    } else {
        texts.title = "Update your password";
        texts.line = "Enter the password of this Mac account.";
    }
    // An update without a phone name speaks of devices in the plural. Pairing uses the singular
    // even when the name is missing.
    if (mode == Mode::updatePassword && !phoneName) {
        texts.explanation =
            "Norvanta keeps it encrypted on this Mac; only your devices have the keys, behind " +
            biometryName(traits) + ".";
    } else {
        texts.explanation = "Norvanta keeps it encrypted on this Mac; only your " +
                            kindName(traits) + " has the key, behind " + biometryName(traits) + ".";
    }
    return texts;
}

WaitingTexts waitingTexts(const std::vector<SetupFlow::DeviceProgress>& progress,
                          const std::optional<DeviceTraits>& traits) {
    // With several devices no single symbol fits, so both stay empty. An empty list takes the path
    // for one device below.
    if (progress.size() > 1) {
        return {"Check your devices", "Confirm with " + biometryName(traits) + " on each device.",
                "", ""};
    }
    // The symbols need definite traits, so they use the fallback, while the texts still get the
    // original value and can say "Face ID or Touch ID".
    const DeviceTraits shown = traits.value_or(DeviceTraits::fallback);
    const bool iPad = shown.kind == DeviceTraits::Kind::iPad;
    return {"Check your " + kindName(traits),
            "Confirm with " + biometryName(traits) + " on your " + kindName(traits) + ".",
            shown.biometrySymbolName(), iPad ? "ipad" : "iphone.gen3"};
}

std::string progressStatusText(SetupFlow::DeviceProgress::Status status) {
    using Status = SetupFlow::DeviceProgress::Status;
    switch (status) {
        case Status::waiting:
            return "waiting";
        case Status::confirmed:
            return "confirmed";
        case Status::notConfirmed:
            return "didn\u2019t confirm";
        case Status::notNearby:
            return "not nearby";
    }
    // Reached only for a value outside the named statuses.
    return "";
}

std::string doneLine(const std::vector<SetupFlow::DeviceProgress>& progress,
                     const std::optional<DeviceTraits>& traits) {
    // As in waitingTexts, the plural starts at two; an empty list names a single device.
    return "Norvanta is ready. When macOS asks for your password, check your " +
           (progress.size() > 1 ? std::string("devices") : kindName(traits)) + ".";
}

}  // namespace norvanta
