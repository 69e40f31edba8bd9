// DeviceStatus: one row of the device list the menu shows, and the two rules read from that list
// (the menu-bar icon and whether a self-test can start). Pure values, so the menu, the model and
// their tests share one definition.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "protocol/messages.h"

namespace norvanta {

struct DeviceStatus {
    Uuid phoneID;
    std::string name;
    std::optional<DeviceTraits> traits;
    // Among the link's connected devices.
    bool isNearby = false;
    // No sealed password is stored for the device.
    bool needsSetup = false;
    friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;
};

// A device that is set up and nearby: the one kind that can answer a prompt now.
bool isReady(const DeviceStatus& device);

// The menu-bar image name: "MenuBarIcon-unpaired", "-attention", "-paused", "-active" or "-away",
// by the first rule that applies.
std::string menuBarIconName(const std::vector<DeviceStatus>& devices, bool isAccessibilityTrusted,
                            bool isPaused);

// Some device is ready, and neither paused nor already testing.
bool canTest(const std::vector<DeviceStatus>& devices, bool isPaused, bool isTesting);

}  // namespace norvanta
