// The getting-started window: the three things needed before the first prompt can be filled
// (accessibility access, the companion app, pairing). The first step's marker follows the live
// accessibility flag through setAccessibilityTrusted. onClose runs exactly once when the window
// closes, whichever way; "Pair iPhone or iPad…" closes the window and then runs onPair. Main
// thread only.
#pragma once

#include <QImage>
#include <QPointer>
#include <QString>
#include <functional>

#include "app/views/closing_window.h"

class QLabel;

namespace norvanta::views {

struct GettingStartedOptions {
    // The companion app's store page, and its QR code rendered by the caller.
    QString storeURL;
    QImage storeCode;
    // Opens the desktop's accessibility settings; may do nothing where none is known.
    std::function<void()> openAccessibilitySettings;
    // Whether Norvanta is this session's authentication agent; absent: nobody asked.
    std::function<bool()> isAuthenticationAgent;
};

// What the window says about administrator prompts, for either answer.
QString administratorPromptsText(bool isAuthenticationAgent);

class GettingStartedWindowController {
public:
    explicit GettingStartedWindowController(GettingStartedOptions options);
    ~GettingStartedWindowController();
    GettingStartedWindowController(const GettingStartedWindowController&) = delete;
    GettingStartedWindowController& operator=(const GettingStartedWindowController&) = delete;

    void show(bool isAccessibilityTrusted, std::function<void()> onPair,
              std::function<void()> onClose);
    void setAccessibilityTrusted(bool trusted);
    // Brings the open window to the front.
    void bringToFront();
    QWidget* window() const { return window_; }

private:
    void willClose();
    void updateAccessibilityStep();

    GettingStartedOptions options_;
    QPointer<ClosingWindow> window_;
    QPointer<QLabel> accessibilityMarker_;
    QPointer<QLabel> accessibilityText_;
    bool isAccessibilityTrusted_ = false;
    std::function<void()> onClose_;
};

}  // namespace norvanta::views
