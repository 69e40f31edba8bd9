// AtspiAccessibility: the accessibility facility of Linux, over AT-SPI 2 (libatspi).
//
// The application element of a pid is the application on the accessibility bus whose
// connection the bus daemon reports as that process (GetConnectionUnixProcessID, asked through
// atspi_accessible_get_process_id); what an application says about itself is never used to
// find it. Together with the process search's trust rule (platform/process_search.h), which
// chose the pid, only a trusted program's own windows are ever read or driven.
//
// Mapping of the facility's names onto AT-SPI:
//
//   attribute / action        element                   AT-SPI
//   ------------------------  ------------------------  ----------------------------------------
//   "AXWindows"               application               its children of role frame, dialog,
//                                                       alert or window
//   "AXChildren"              any                       its children (too many: cannot complete)
//   "AXRole"                  push/toggle button        "AXButton"
//                             label, static             "AXStaticText"
//                             text, entry, password     "AXTextField"
//                             frame, dialog, alert      "AXWindow"
//                             application               "AXApplication"
//                             other                     the AT-SPI role name, unchanged
//   "AXSubrole"               password text             "AXSecureTextField" (others: no value)
//   "AXValue"                 label, static             its name, else its text
//                             with a text interface     its text (password fields answer as the
//                                                       toolkit shows them)
//   "AXTitle"                 any                       its name (empty: no value)
//   "AXDescription"           any                       its description (empty: no value)
//   "AXFocused"               any                       the focused state; set true = grab focus
//   "AXDefaultButton"         window                    the push button below it with the
//                                                       is-default state (no such: no value)
//   "AXHidden"                application               unsupported (AT-SPI hides nothing)
//   set "AXValue"             editable text             set the text contents
//   "AXPress"                 button                    its "click" or "press" action (else
//                                                       "activate")
//   "AXSheet"                 -                         never: no AT-SPI role is a sheet
//
// Errors: an element whose object is gone (its window closed, its application left the bus)
// answers ax::invalidElement; a call that does not answer within the application element's
// messaging time-out (libatspi's own time-out, atspi_set_timeout) and every other failure of
// the bus answer ax::cannotComplete. An application that is not on the bus has no windows.
//
// Thread-safe: libatspi is not, so every call into it is serialised on one lock; its D-Bus
// connection is served by a main context of its own, which only this class runs, never by the
// application's main loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/accessibility.h"

namespace norvanta {

class AtspiAccessibility final : public Accessibility {
public:
    // Connects to the accessibility bus of the session (DBUS_SESSION_BUS_ADDRESS or the
    // display's). libatspi connects once per process; later objects share that connection.
    AtspiAccessibility();
    ~AtspiAccessibility() override;

    // Empty when connected, else why not.
    const std::string& connectionError() const { return connectionError_; }

    AccessibilityElement applicationElement(std::int32_t pid, double timeoutSeconds) override;
    AttributeRead copyAttribute(const AccessibilityElement& element,
                                std::string_view attribute) override;
    std::int32_t setAttribute(const AccessibilityElement& element, std::string_view attribute,
                              const AccessibilityValue& value) override;
    std::int32_t performAction(const AccessibilityElement& element,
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
