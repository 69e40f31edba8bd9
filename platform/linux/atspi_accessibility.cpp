/*
 * Reads and drives the user interface of another program by turning each request into libatspi
 * calls made under one process-wide lock. applicationElement searches the desktop's children for a
 * connection of the wanted process and returns a handle; elements read from it inherit its
 * time-out and hold their own object reference. The methods that take an element check its handle
 * first and then open a Call, which holds the lock, sets the time-out, collects errors and finally
 * serves deferred messages. Helpers borrow that Call, so a whole tree walk shares one lock and one
 * start time.
 */
#include "platform/linux/atspi_accessibility.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace norvanta {

namespace {

using Clock = std::chrono::steady_clock;

// libatspi's state is process-wide and not thread-safe: one connection, one lock.
struct Bus {
    // Recursive because handles lock it again when they are released, which also happens while a
    // Call on the same thread holds it, for example when readChildren fails and its partial list
    // is dropped.
    std::recursive_mutex mutex;
    // Means that connecting was tried, not that it worked; a non-empty error marks the failed
    // attempt.
    bool isInitialised = false;
    std::string error;
    // Null until the connection succeeds. GLib takes a null context for the default one, so
    // serviceDeferred must not run before that; the public methods return without opening a Call
    // when there is no connection.
    GMainContext* context = nullptr;
    // The bus daemon's answer for a unique connection name; names are never reused.
    std::map<std::string, std::int32_t> pidOfConnection;
};

Bus& bus() {
    // Never destroyed: libatspi's objects may be released during exit.
    static Bus* instance = new Bus;
    return *instance;
}

// Serves the messages libatspi set aside (signals it handles later) on its own context, so that
// they neither pile up nor run on another thread's loop. Called with the lock held.
void serviceDeferred(Bus& b) {
    // FALSE keeps an iteration from waiting, and the loop ends at the first one that dispatches
    // nothing. The bound of 1000 keeps a steady stream of signals from holding the lock without
    // end.
    for (int i = 0; i < 1000 && g_main_context_iteration(b.context, FALSE); ++i) {
    }
}

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
// Releases its object without locking, so it must be destroyed while a Call is alive. Declare it
// after the Call: locals are destroyed in reverse order.
template <class T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using TextPtr = std::unique_ptr<gchar, GFree>;

// A handle has three states. With an object, calls go to the bus; with a null object and
// lookupFailed false, the application is absent and its window list is empty; with lookupFailed
// true, requests answer ax::cannotComplete.
struct AtspiHandle final : AccessibilityElement::Handle {
    AtspiHandle(AtspiAccessible* object, int timeoutMs, bool isApplication)
        : object(object), timeoutMs(timeoutMs), isApplication(isApplication) {}
    ~AtspiHandle() override {
        if (!object) return;
        // A handle can outlive the Call that made it and be released on a different thread, so it
        // takes the lock itself.
        std::lock_guard lock(bus().mutex);
        g_object_unref(object);
    }

    bool isSameElement(const Handle& other) const override {
        auto* that = dynamic_cast<const AtspiHandle*>(&other);
        if (!that) return false;
        // Without an object there is nothing to compare, so such a handle equals only itself: two
        // lookups of the same absent process give different elements.
        if (!object || !that->object) return !object && !that->object && this == that;
        if (object == that->object) return true;
        std::lock_guard lock(bus().mutex);
        const AtspiObject* a = ATSPI_OBJECT(object);
        const AtspiObject* b = ATSPI_OBJECT(that->object);
        // Separate local objects can stand for one remote object, which is identified by
        // connection name and path together. The same path under connections :1.5 and :1.9 names
        // two elements. If either part is missing on either side, the answer is false.
        if (!a->app || !b->app || !a->app->bus_name || !b->app->bus_name || !a->path || !b->path) {
            return false;
        }
        return std::strcmp(a->app->bus_name, b->app->bus_name) == 0 &&
               std::strcmp(a->path, b->path) == 0;
    }

    // Owned reference; null for an application that is not on the bus.
    AtspiAccessible* const object;
    const int timeoutMs;
    const bool isApplication;
    // The application could not be looked up (the bus did not answer).
    bool lookupFailed = false;
};

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// One call into libatspi: the lock, the element's time-out, and the error it left.
class Call {
public:
    // The lock is initialised before the start time, following the order of the members, so time
    // spent waiting for another thread's Call does not count towards this one's time-out.
    explicit Call(int timeoutMs)
        : lock_(bus().mutex), timeoutMs_(timeoutMs), started_(Clock::now()) {
        // The time-out is a single setting for the whole process, and a Call for another element
        // may have left a different value, so it is set again under the lock each time.
        atspi_set_timeout(timeoutMs, timeoutMs);
    }
    // The body runs before the members are destroyed, so the lock is still held while the messages
    // are served.
    ~Call() { serviceDeferred(bus()); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Hands libatspi an empty slot, as GLib requires, and drops the error of the previous call.
    // Test failed() before asking for the next slot, or that error is lost.
    GError** error() {
        error_.reset();
        raw_ = nullptr;
        return &raw_;
    }
    // Takes ownership of a new error on the first query; repeated queries give the same answer
    // until error() is called again.
    bool failed() {
        if (raw_) {
            error_.reset(raw_);
            raw_ = nullptr;
        }
        return error_ != nullptr;
    }

    // The facility's number for the failure of a call on `object`.
    std::int32_t errorNumber(AtspiAccessible* object) {
        failed();
        auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
        // A time-out is recognised by elapsed time, not by its message: with 1000 ms, a failure
        // 900 ms or more after the Call began counts as one. The time includes earlier calls under
        // the same Call. Testing this first also avoids sending the probe below after a time-out.
        if (elapsed.count() >= timeoutMs_ * 9 / 10) return ax::cannotComplete;
        std::string_view message = error_ && error_->message ? error_->message : "";
        // The object's path or its application's connection is unknown to the bus.
        if (contains(message, "no longer exists") || contains(message, "UnknownObject") ||
            contains(message, "Unknown object") || contains(message, "ServiceUnknown") ||
            contains(message, "was not provided by any") || contains(message, "defunct")) {
            return ax::invalidElement;
        }
        // Otherwise ask the bus daemon whether the application's connection is still there.
        if (object) {
            // Only the failure of this query matters, so the process id is ignored. An error here
            // means the connection is treated as gone.
            GError* probe = nullptr;
            atspi_accessible_get_process_id(object, &probe);
            if (probe) {
                g_error_free(probe);
                return ax::invalidElement;
            }
        }
        return ax::cannotComplete;
    }

private:
    std::unique_lock<std::recursive_mutex> lock_;
    int timeoutMs_;
    Clock::time_point started_;
    GError* raw_ = nullptr;
    ErrorPtr error_;
};

const AtspiHandle* handleOf(const AccessibilityElement& element) {
    return element.as<AtspiHandle>();
}

// Takes over the caller's reference without adding one, so the caller must not release it
// afterwards.
AccessibilityElement wrap(AtspiAccessible* owned, int timeoutMs, bool isApplication = false) {
    return AccessibilityElement(std::make_shared<AtspiHandle>(owned, timeoutMs, isApplication));
}

// These are the same four roles that roleText reports as "AXWindow". Keep the two in step, or a
// listed window would report a different role.
bool isWindowRole(AtspiRole role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_DIALOG || role == ATSPI_ROLE_ALERT ||
           role == ATSPI_ROLE_WINDOW;
}

std::string roleText(AtspiRole role) {
    switch (role) {
        case ATSPI_ROLE_PUSH_BUTTON:
        case ATSPI_ROLE_TOGGLE_BUTTON:
            return std::string(ax::buttonRole);
        case ATSPI_ROLE_LABEL:
        case ATSPI_ROLE_STATIC:
            return std::string(ax::staticTextRole);
        case ATSPI_ROLE_TEXT:
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_PASSWORD_TEXT:
            return "AXTextField";
        case ATSPI_ROLE_FRAME:
        case ATSPI_ROLE_DIALOG:
        case ATSPI_ROLE_ALERT:
        case ATSPI_ROLE_WINDOW:
            return "AXWindow";
        case ATSPI_ROLE_APPLICATION:
            return "AXApplication";
        default: {
            // The name is a newly allocated string, which TextPtr frees after it is copied into
            // the result.
            TextPtr name(atspi_role_get_name(role));
            return name ? name.get() : "unknown";
        }
    }
}

// The children of `object`, or the error number of the read.
std::int32_t readChildren(Call& call, AtspiAccessible* object, int timeoutMs,
                          AccessibilityElements& out) {
    // Results are appended to out, which lets defaultButton gather one level from many parents.
    // After a failure out may hold part of the children, and the callers discard it.
    gint count = atspi_accessible_get_child_count(object, call.error());
    if (call.failed()) return call.errorNumber(object);
    // A count of 2001 is accepted and 2002 is refused, before a single child is fetched.
    if (count < 0 || count > AtspiAccessibility::maximumChildren) return ax::cannotComplete;
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, call.error());
        if (call.failed()) return call.errorNumber(object);
        if (child) out.push_back(wrap(child, timeoutMs));
    }
    return ax::success;
}

// An empty result has two meanings: error left untouched means there is no text interface, error
// set means a read failed. The caller must therefore test error first. An existing but empty text
// gives an empty string.
std::optional<std::string> textContents(Call& call, AtspiAccessible* object, std::int32_t& error) {
    ObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(object));
    if (!text) return std::nullopt;
    gint length = atspi_text_get_character_count(text.get(), call.error());
    if (call.failed()) {
        error = call.errorNumber(object);
        return std::nullopt;
    }
    TextPtr contents(atspi_text_get_text(text.get(), 0, length, call.error()));
    if (call.failed()) {
        error = call.errorNumber(object);
        return std::nullopt;
    }
    return std::string(contents ? contents.get() : "");
}

// Empty when no state set was obtained. The default-button walk counts that as not default, while
// a read of the focused state reports it as a failure.
std::optional<bool> hasState(AtspiAccessible* object, AtspiStateType state) {
    ObjectPtr<AtspiStateSet> states(atspi_accessible_get_state_set(object));
    if (!states) return std::nullopt;
    return atspi_state_set_contains(states.get(), state) != FALSE;
}

// The push button with the is-default state below `root`, walked breadth first within the same
// bounds as the prompt logic's walks.
AttributeRead defaultButton(Call& call, AtspiAccessible* root, int timeoutMs) {
    AccessibilityElements level;
    if (auto error = readChildren(call, root, timeoutMs, level); error != ax::success) {
        return {error, {}};
    }
    std::size_t seen = 0;
    // Depth 0 holds the root's children, so the root itself is not tested and 16 levels are
    // examined. The count of seen elements runs across levels: with 1000 elements on each, the
    // walk stops in the third level, at element 2002.
    for (int depth = 0; depth < 16 && !level.empty(); ++depth) {
        AccessibilityElements next;
        for (const auto& element : level) {
            if (++seen > static_cast<std::size_t>(AtspiAccessibility::maximumChildren)) {
                return {ax::cannotComplete, {}};
            }
            AtspiAccessible* object = handleOf(element)->object;
            AtspiRole role = atspi_accessible_get_role(object, call.error());
            if (call.failed()) return {call.errorNumber(object), {}};
            if (role == ATSPI_ROLE_PUSH_BUTTON &&
                hasState(object, ATSPI_STATE_IS_DEFAULT).value_or(false)) {
                return {ax::success, element};
            }
            // A failed read ends the walk with its error, so that it does not pass for a tree
            // without a default button.
            if (auto error = readChildren(call, object, timeoutMs, next); error != ax::success) {
                return {error, {}};
            }
        }
        level = std::move(next);
    }
    return {ax::noValue, {}};
}

std::string lowered(std::string text) {
    // The parameter is unsigned because std::tolower is undefined for negative values other than
    // EOF, which bytes above 127 could be as plain char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

AtspiAccessibility::AtspiAccessibility() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    if (!b.isInitialised) {
        // Set before the attempt, so a failed connection is not tried again and later objects
        // report the same error.
        b.isInitialised = true;
        int result = atspi_init();
        // atspi_init returns 0 on success and 1 when the library was already initialised; both
        // leave it usable.
        if (result != 0 && result != 1) {
            b.error = "cannot connect to the accessibility bus (atspi_init " +
                      std::to_string(result) + ")";
        } else {
            b.context = g_main_context_new();
            atspi_set_main_context(b.context);
        }
    }
    // Each object keeps its own copy, so the text can be read later without the lock.
    connectionError_ = b.error;
}

AtspiAccessibility::~AtspiAccessibility() = default;

AccessibilityElement AtspiAccessibility::applicationElement(std::int32_t pid,
                                                            double timeoutSeconds) {
    // Fractions of a millisecond are cut off and the result is at least 1: 0.25 s gives 250, while
    // 0.0004 s gives 0 and is raised to 1.
    const int timeoutMs = std::max(1, static_cast<int>(timeoutSeconds * 1000));
    if (!connectionError_.empty()) {
        auto failed = std::make_shared<AtspiHandle>(nullptr, timeoutMs, true);
        failed->lookupFailed = true;
        return AccessibilityElement(std::move(failed));
    }
    Call call(timeoutMs);
    Bus& b = bus();
    ObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    // Starts out as an absent application and is returned unchanged when the search finds no
    // match.
    auto handle = std::make_shared<AtspiHandle>(nullptr, timeoutMs, true);
    if (!desktop) {
        handle->lookupFailed = true;
        return AccessibilityElement(std::move(handle));
    }
    // Without this, a cached child list could hide applications that joined or left since the last
    // lookup.
    atspi_accessible_clear_cache(desktop.get());
    gint count = atspi_accessible_get_child_count(desktop.get(), call.error());
    if (call.failed() || count < 0) {
        handle->lookupFailed = true;
        return AccessibilityElement(std::move(handle));
    }
    for (gint i = 0; i < count; ++i) {
        ObjectPtr<AtspiAccessible> app(
            atspi_accessible_get_child_at_index(desktop.get(), i, call.error()));
        if (call.failed() || !app) continue;  // left the bus meanwhile
        const AtspiObject* object = ATSPI_OBJECT(app.get());
        if (!object->app || !object->app->bus_name) continue;
        std::string connection = object->app->bus_name;
        // A stored answer saves a bus query per application on later lookups. Failed queries are
        // not stored, so they are asked again next time.
        auto known = b.pidOfConnection.find(connection);
        std::int32_t appPid = 0;
        if (known != b.pidOfConnection.end()) {
            appPid = known->second;
        } else {
            // The bus daemon's word (the connection's peer credentials), not the application's.
            guint reported = atspi_accessible_get_process_id(app.get(), call.error());
            if (call.failed()) continue;
            appPid = static_cast<std::int32_t>(reported);
            b.pidOfConnection.emplace(connection, appPid);
        }
        if (appPid != pid) continue;
        // No cached state: the tree is read fresh every time.
        atspi_accessible_set_cache_mask(app.get(), ATSPI_CACHE_NONE);
        // The first connection of the process wins. release() passes the reference to the handle;
        // with get() it would be dropped twice.
        return wrap(app.release(), timeoutMs, true);
    }
    return AccessibilityElement(std::move(handle));
}

AttributeRead AtspiAccessibility::copyAttribute(const AccessibilityElement& element,
                                                std::string_view attribute) {
    const AtspiHandle* handle = handleOf(element);
    if (!handle) return {ax::invalidElement, {}};
    if (handle->lookupFailed) return {ax::cannotComplete, {}};
    AtspiAccessible* object = handle->object;
    if (!object) {
        // An application that is not on the bus shows no windows.
        if (attribute == ax::windows || attribute == ax::children) {
            return {ax::success, AccessibilityElements{}};
        }
        return {ax::noValue, {}};
    }
    // Opened before the element lists below, so they are released while the lock is still held.
    Call call(handle->timeoutMs);

    if (attribute == ax::windows || attribute == ax::children) {
        // Windows are listed for application elements only, whereas children can be read from any
        // element with an object.
        if (attribute == ax::windows && !handle->isApplication)
            return {ax::attributeUnsupported, {}};
        AccessibilityElements children;
        if (auto error = readChildren(call, object, handle->timeoutMs, children);
            error != ax::success) {
            return {error, {}};
        }
        if (attribute == ax::children) return {ax::success, std::move(children)};
        AccessibilityElements windows;
        for (auto& child : children) {
            AtspiAccessible* window = handleOf(child)->object;
            AtspiRole role = atspi_accessible_get_role(window, call.error());
            if (call.failed()) {
                std::int32_t error = call.errorNumber(window);
                // A window that closed while we looked is simply not listed.
                if (error == ax::invalidElement) continue;
                return {error, {}};
            }
            if (isWindowRole(role)) windows.push_back(std::move(child));
        }
        return {ax::success, std::move(windows)};
    }
    if (attribute == ax::hidden) return {ax::attributeUnsupported, {}};
    if (attribute == ax::defaultButton) return defaultButton(call, object, handle->timeoutMs);

    // The role is read before the remaining names are compared, so an object that is gone answers
    // with its error even for an unsupported attribute.
    AtspiRole role = atspi_accessible_get_role(object, call.error());
    if (call.failed()) return {call.errorNumber(object), {}};

    if (attribute == ax::role) return {ax::success, roleText(role)};
    if (attribute == ax::subrole) {
        if (role == ATSPI_ROLE_PASSWORD_TEXT) {
            return {ax::success, std::string(ax::secureTextFieldSubrole)};
        }
        return {ax::noValue, {}};
    }
    // For a label the name comes first. If it is empty, a title or description ends here without a
    // value, but a value read goes on to the text interface: a label with no name and the text
    // "Cancel" answers "Cancel".
    if (attribute == ax::title || attribute == ax::description ||
        (attribute == ax::value && (role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_STATIC))) {
        TextPtr text(attribute == ax::description
                         ? atspi_accessible_get_description(object, call.error())
                         : atspi_accessible_get_name(object, call.error()));
        if (call.failed()) return {call.errorNumber(object), {}};
        if (text && *text.get()) return {ax::success, std::string(text.get())};
        if (attribute != ax::value) return {ax::noValue, {}};
    }
    if (attribute == ax::value) {
        std::int32_t error = ax::success;
        auto contents = textContents(call, object, error);
        // Tested before contents, because a failed read also leaves contents empty.
        if (error != ax::success) return {error, {}};
        if (!contents) return {ax::noValue, {}};
        return {ax::success, std::move(*contents)};
    }
    if (attribute == ax::focused) {
        auto focused = hasState(object, ATSPI_STATE_FOCUSED);
        if (!focused) return {ax::cannotComplete, {}};
        return {ax::success, *focused};
    }
    return {ax::attributeUnsupported, {}};
}

std::int32_t AtspiAccessibility::setAttribute(const AccessibilityElement& element,
                                              std::string_view attribute,
                                              const AccessibilityValue& value) {
    const AtspiHandle* handle = handleOf(element);
    if (!handle) return ax::invalidElement;
    if (handle->lookupFailed) return ax::cannotComplete;
    // Unlike a read, which can report an empty window list, a change needs an object to act on.
    if (!handle->object) return ax::invalidElement;
    AtspiAccessible* object = handle->object;
    Call call(handle->timeoutMs);

    if (attribute == ax::value) {
        auto* text = std::get_if<std::string>(&value);
        if (!text) return ax::attributeUnsupported;
        ObjectPtr<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(object));
        if (!editable) return ax::attributeUnsupported;
        gboolean done =
            atspi_editable_text_set_text_contents(editable.get(), text->c_str(), call.error());
        if (call.failed()) return call.errorNumber(object);
        return done ? ax::success : ax::cannotComplete;
    }
    if (attribute == ax::focused) {
        auto* focus = std::get_if<bool>(&value);
        // Focus can be given but not taken away, so false is refused like a value of the wrong
        // type.
        if (!focus || !*focus) return ax::attributeUnsupported;
        ObjectPtr<AtspiComponent> component(atspi_accessible_get_component_iface(object));
        if (!component) return ax::attributeUnsupported;
        gboolean done = atspi_component_grab_focus(component.get(), call.error());
        if (call.failed()) return call.errorNumber(object);
        return done ? ax::success : ax::cannotComplete;
    }
    return ax::attributeUnsupported;
}

std::int32_t AtspiAccessibility::performAction(const AccessibilityElement& element,
                                               std::string_view action) {
    const AtspiHandle* handle = handleOf(element);
    if (!handle) return ax::invalidElement;
    if (handle->lookupFailed) return ax::cannotComplete;
    if (!handle->object) return ax::invalidElement;
    // Refused before the Call is opened, so an unsupported action costs neither the lock nor bus
    // traffic.
    if (action != ax::pressAction) return ax::attributeUnsupported;
    AtspiAccessible* object = handle->object;
    Call call(handle->timeoutMs);

    ObjectPtr<AtspiAction> actions(atspi_accessible_get_action_iface(object));
    if (!actions) return ax::attributeUnsupported;
    gint count = atspi_action_get_n_actions(actions.get(), call.error());
    if (call.failed()) return call.errorNumber(object);
    std::optional<gint> chosen;
    // The wanted names form the outer loop, so preference beats position: with "activate" at index
    // 0 and "Click" at index 1, index 1 is chosen. Names are compared in lower case.
    for (const char* wanted : {"click", "press", "activate"}) {
        for (gint i = 0; i < count && !chosen; ++i) {
            TextPtr name(atspi_action_get_action_name(actions.get(), i, call.error()));
            if (call.failed()) return call.errorNumber(object);
            if (name && lowered(name.get()) == wanted) chosen = i;
        }
        if (chosen) break;
    }
    if (!chosen) return ax::attributeUnsupported;
    gboolean done = atspi_action_do_action(actions.get(), *chosen, call.error());
    if (call.failed()) return call.errorNumber(object);
    // The bus call can succeed while the application reports that the action was not done, so both
    // results are checked.
    return done ? ax::success : ax::cannotComplete;
}

bool AtspiAccessibility::isProcessTrusted() {
    if (!connectionError_.empty()) return false;
    Call call(static_cast<int>(1000));
    ObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return false;
    // The count is not used; what matters is whether the registry answers within the 1000 ms set
    // above.
    atspi_accessible_get_child_count(desktop.get(), call.error());
    return !call.failed();
}

}  // namespace norvanta
