/*
 * Stateless rules over the device list: the icon choice and the self-test check both go through
 * isReady, so they agree on which devices count.
 */
#include "app/device_status.h"

#include <algorithm>

namespace norvanta {

bool isReady(const DeviceStatus& device) {
    return !device.needsSetup && device.isNearby;
}

std::string menuBarIconName(const std::vector<DeviceStatus>& devices, bool isAccessibilityTrusted,
                            bool isPaused) {
    if (devices.empty()) return "MenuBarIcon-unpaired";
    const bool someNeedsSetup = std::ranges::any_of(devices, &DeviceStatus::needsSetup);
    // Attention outranks pause and readiness: with one ready device and one needing setup, the
    // icon still asks for attention.
    if (!isAccessibilityTrusted || someNeedsSetup) return "MenuBarIcon-attention";
    if (isPaused) return "MenuBarIcon-paused";
    if (std::ranges::any_of(devices, isReady)) return "MenuBarIcon-active";
    return "MenuBarIcon-away";
}

bool canTest(const std::vector<DeviceStatus>& devices, bool isPaused, bool isTesting) {
    return std::ranges::any_of(devices, isReady) && !isPaused && !isTesting;
}

}  // namespace norvanta
