// AccessibilityTrust: whether this process may read and drive other programs' windows, and the
// two ways of getting that right.
//
// The app model asks `isTrusted` at start and every 2 seconds afterwards; after the welcome
// window it calls `requestTrust` (the system may then offer, or simply give, the right), and the
// getting-started window's "Open Settings" calls `openSettings`. Neither call waits for the
// user: the grant, if it comes, shows in a later `isTrusted`.
//
// On Linux the right is the desktop's accessibility bus: trusted when the AT-SPI bus is reachable
// and the session's accessibility switch (`org.a11y.Status` `IsEnabled`) is on; `requestTrust`
// turns the switch on; `openSettings` opens the desktop's accessibility settings where the
// desktop is known, else does nothing.
//
// Call from the main thread; `isTrusted` may wait briefly for the session bus.
#pragma once

namespace norvanta {

class AccessibilityTrust {
public:
    virtual ~AccessibilityTrust() = default;

    virtual bool isTrusted() = 0;
    // Asks the system to grant the right (or to offer the user to grant it).
    virtual void requestTrust() = 0;
    // Opens the settings where the user grants the right; false when there is none to open.
    virtual bool openSettings() = 0;
};

}  // namespace norvanta
