// AtspiAccessibility: the accessibility facility of Linux, over AT-SPI 2.
//
// It speaks AT-SPI's D-Bus protocol itself, with synchronous GDBus calls on a connection of its
// own to the accessibility bus, and uses libatspi only for its role and state numbers. libatspi
// is not used for the calls: it serves its connection from a main loop and, while it waits for
// a reply, dispatches incoming messages whose handlers make calls of their own; that nested
// dispatch deadlocks inside libdbus. GDBus calls are safe from any thread, take their own
// time-out, and nothing is dispatched to us (no signal is subscribed), so no cache can go stale:
// every read asks the application.
//
// The application element of a pid is the application on the accessibility bus whose
// connection the bus daemon reports as that process (GetConnectionUnixProcessID); what an
// application says about itself is never used to find it. Together with the process search's
// trust rule (platform/process_search.h), which chose the pid, only a trusted program's own
// windows are ever read or driven. An element reference names a connection and an object path,
// so an application could list another connection's objects (another process's) among its
// windows or children; such references are dropped, and every element below an application
// belongs to that application's connection.
//
// Mapping of the facility's names onto AT-SPI (org.a11y.atspi.*):
//
//   attribute / action        element                   AT-SPI
//   ------------------------  ------------------------  ----------------------------------------
//   application of a pid      -                         the registry's child whose connection
//                                                       the bus daemon reports as the pid
//   "AXWindows"               application               its children of role frame, dialog,
//                                                       alert or window
//   "AXChildren"              any                       Accessible.GetChildren (more than
//                                                       maximumChildren: cannot complete),
//                                                       without the children on another
//                                                       connection than the element's
//   "AXRole"                  push/toggle button        "AXButton"
//                             label, static             "AXStaticText"
//                             text, entry, password     "AXTextField"
//                             frame, dialog, alert      "AXWindow"
//                             application               "AXApplication"
//                             other                     "AtspiRole" + the role number
//   "AXSubrole"               password text             "AXSecureTextField" (others: no value)
//   "AXValue"                 label, static             its Name, else its text
//                             with Text                 Text.GetText of all of it (password
//                                                       fields answer as the toolkit shows them)
//                             other                     no value
//   "AXTitle"                 any                       its Name (empty: no value)
//   "AXDescription"           any                       its Description (empty: no value)
//   "AXFocused"               any                       the focused state
//   "AXShowing"               any                       the visible and showing states both
//   "AXDefaultButton"         window                    the push button below it with the
//                                                       is-default state (none: no value)
//   "AXHidden"                application               unsupported (AT-SPI hides nothing)
//   set "AXValue"             with EditableText         EditableText.SetTextContents
//   set "AXFocused" true      with Component            Component.GrabFocus
//   "AXPress"                 with Action               DoAction of its "click" action (else
//                                                       "press", else "activate")
//   "AXSheet"                 -                         never: no AT-SPI role is a sheet
//
// Errors: an element whose object is gone (its window closed, its application left the bus)
// fails with AXError::invalidElement; an operation that does not finish within the application
// element's messaging time-out fails with AXError::cannotComplete, as does every other failure of
// the bus. The time-out bounds the whole operation (a read of a window list is several calls), not
// each call. An application that is not on the bus has no windows.
//
// Thread-safe: the connection is shared, each call stands alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/accessibility.h"

namespace norvanta {

class AtspiAccessibility final : public Accessibility {
public:
    // Connects to the accessibility bus (AT_SPI_BUS_ADDRESS, else the address the session bus's
    // launcher gives). One connection per process, shared by every object and made again
    // when it closes.
    AtspiAccessibility();
    ~AtspiAccessibility() override;

    // Empty when connected, else why not.
    const std::string& connectionError() const { return connectionError_; }

    AccessibilityElement applicationElement(std::int32_t pid, double timeoutSeconds) override;
    Result<AccessibilityValue> copyAttribute(const AccessibilityElement& element,
                                             std::string_view attribute) override;
    Result<void> setAttribute(const AccessibilityElement& element, std::string_view attribute,
                              const AccessibilityValue& value) override;
    Result<void> performAction(const AccessibilityElement& element,
                               std::string_view action) override;
    // True when the accessibility bus's registry answers.
    bool isProcessTrusted() override;

    // How many children an element may have before a read of them cannot complete: more than
    // the prompt logic ever walks, so such a tree is cut off at the same point either way.
    static constexpr int maximumChildren = 2001;

private:
    std::string connectionError_;
};

}  // namespace norvanta
