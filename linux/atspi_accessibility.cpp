/*
 * Answers AX-style attribute reads, attribute writes and press actions by calling AT-SPI objects
 * over D-Bus. A caller starts with applicationElement, which finds the process's connection among
 * the registry's children, and then reads child elements that carry the same connection name and
 * time-out. The reading, writing and pressing methods check the handle, fetch the shared
 * connection and run their calls through one Call, whose single deadline covers the operation. The
 * connection and the cache of process ids live in one process-wide Bus behind a mutex. D-Bus
 * failures are reduced to two errors: invalidElement when the object is known to be gone,
 * cannotComplete otherwise.
 */
#include "linux/atspi_accessibility.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace norvanta {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
// The children of this name's root object are the applications on the bus: applicationElement
// searches them, and isProcessTrusted asks for them as a probe.
constexpr const char* registryName = "org.a11y.atspi.Registry";
constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Drops the one reference a VariantPtr owns. Call replies, child values and values unpacked with
// "v" arrive as full references, so they are wrapped without taking another.
struct GVariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;

// The connection to the accessibility bus, shared by every object of the class. GDBus serves
// it on GLib's own worker thread; synchronous calls are safe from any thread.
struct Bus {
    // Guards the other members. connection() holds it while it connects, and applicationElement
    // takes it briefly for the cache.
    std::mutex mutex;
    ConnectionPtr connection;
    std::string error;
    // The bus daemon's answer for a unique connection name; names are never reused.
    std::map<std::string, std::int32_t> pidOfConnection;
};

Bus& bus() {
    // Never destroyed: elements may be dropped during exit.
    static Bus* instance = new Bus;
    return *instance;
}

// The accessibility bus's address: the variable that names it, else the session's launcher.
std::optional<std::string> accessibilityBusAddress(std::string& error) {
    // A variable that is set but empty counts as unset and falls through to the session bus.
    if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address) {
        return std::string(address);
    }
    GError* raw = nullptr;
    gchar* sessionAddress = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    ErrorPtr failure(raw);
    if (!sessionAddress) {
        error = std::string("no session bus: ") + (failure ? failure->message : "");
        return std::nullopt;
    }
    // A private connection, used for one question and closed again. The message-bus flag makes
    // GDBus introduce itself to the daemon, which must happen before the daemon routes calls.
    ConnectionPtr session(g_dbus_connection_new_for_address_sync(
        sessionAddress,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    // Freed before the result is looked at, so that both the failing and the succeeding path
    // release it.
    g_free(sessionAddress);
    // `raw` is reused for the next call, and GLib wants it null on entry. It is, because a step
    // that set it has handed the error to `failure` and returned.
    failure.reset(raw);
    if (!session) {
        error =
            std::string("cannot connect to the session bus: ") + (failure ? failure->message : "");
        return std::nullopt;
    }
    // This wait has its own limit of 10 seconds, independent of an element's time-out, and
    // connection() holds the bus mutex meanwhile.
    VariantPtr reply(g_dbus_connection_call_sync(
        session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &raw));
    failure.reset(raw);
    g_dbus_connection_close_sync(session.get(), nullptr, nullptr);
    if (!reply) {
        error = std::string("the session has no accessibility bus: ") +
                (failure ? failure->message : "");
        return std::nullopt;
    }
    const gchar* address = nullptr;
    // "&s" borrows the text from the reply, so it has to be copied into a string before the reply
    // is released.
    g_variant_get(reply.get(), "(&s)", &address);
    return std::string(address ? address : "");
}

// The connection, made (again) when there is none or it closed; null with `error` set when
// the bus cannot be reached.
GDBusConnection* connection(std::string* error = nullptr) {
    Bus& b = bus();
    // Held across the whole attempt, so two threads cannot replace the connection at once; a
    // second caller waits and then finds the new one.
    std::lock_guard lock(b.mutex);
    if (b.connection && !g_dbus_connection_is_closed(b.connection.get())) {
        return b.connection.get();
    }
    b.connection.reset();
    // Unique names are unique only within one bus daemon. After a reconnect the same name, say
    // ":1.5", could belong to another process, so the old answers must go with the old connection.
    b.pidOfConnection.clear();
    std::string why;
    auto address = accessibilityBusAddress(why);
    if (address) {
        GError* raw = nullptr;
        b.connection.reset(g_dbus_connection_new_for_address_sync(
            address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw));
        ErrorPtr failure(raw);
        if (!b.connection) {
            why = std::string("cannot connect to the accessibility bus: ") +
                  (failure ? failure->message : "");
        } else {
            // A closed bus is an error of the calls, never the end of this process.
            g_dbus_connection_set_exit_on_close(b.connection.get(), FALSE);
        }
    }
    // Empty after a successful connect, which clears the text of an earlier failure. The early
    // return for a live connection leaves the caller's string as it was.
    b.error = why;
    if (error) *error = why;
    return b.connection.get();
}

// Names one remote object, or stands for an application without one. With both strings filled it
// can be called; with both empty the application was not on the bus, or, if lookupFailed is set,
// nobody could tell. The methods treat these last two cases differently, so they must be kept
// apart.
struct AtspiHandle final : AccessibilityElement::Handle {
    AtspiHandle(std::string connection, std::string path, int timeoutMs, bool isApplication)
        : connection(std::move(connection)),
          path(std::move(path)),
          timeoutMs(timeoutMs),
          isApplication(isApplication) {}

    // One element of the interface is one object path of one connection.
    bool isSameElement(const Handle& other) const override {
        auto* that = dynamic_cast<const AtspiHandle*>(&other);
        // A placeholder with empty names equals nothing, not even itself, so two missing
        // applications are never taken for one another.
        if (!that || connection.empty() || path.empty()) return false;
        return connection == that->connection && path == that->path;
    }

    // Both empty for an application that is not on the bus.
    const std::string connection;
    const std::string path;
    // Set by applicationElement to between 1 and 60000 and handed down to the children, so a whole
    // tree shares its application's limit.
    const int timeoutMs;
    // True only for what applicationElement returns. It decides whether the element may be asked
    // for its windows.
    const bool isApplication;
    // The application could not be looked up (the bus did not answer).
    bool lookupFailed = false;
};

// The public methods check the result for null because their element comes from outside. Code that
// walks elements made by wrap() dereferences it directly.
const AtspiHandle* handleOf(const AccessibilityElement& element) {
    return element.as<AtspiHandle>();
}

AccessibilityElement wrap(std::string connection, std::string path, int timeoutMs,
                          bool isApplication = false) {
    return AccessibilityElement(std::make_shared<AtspiHandle>(
        std::move(connection), std::move(path), timeoutMs, isApplication));
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The calls of one operation: each gets what is left of the element's messaging time-out, so
// a tree that answers every call just in time cannot hold the caller longer than that.
class Call {
public:
    // The deadline is fixed here, so create one Call per operation, right before its first
    // request. Keeping one for later use would spend its time while idle.
    Call(GDBusConnection* connection, int timeoutMs)
        : connection_(connection),
          timeoutMs_(timeoutMs),
          deadline_(Clock::now() + std::chrono::milliseconds(timeoutMs)) {}

    bool isOverdue() const { return Clock::now() >= deadline_; }

    // One method call; null on failure, with `error()` telling why.
    VariantPtr method(const std::string& destination, const std::string& path,
                      const char* interface, const char* name, GVariant* arguments,
                      const GVariantType* replyType) {
        // The cast drops fractions, so less than a millisecond left counts as none. A negative
        // value must not get through either: GDBus reads -1 as its default time-out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) {
            // Arguments arrive as a floating reference that the D-Bus call would have consumed. As
            // no call is made, it is sunk and released here or it would leak.
            if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
            error_ = AXError::cannotComplete;
            return nullptr;
        }
        GError* raw = nullptr;
        // GDBus checks the reply against replyType and fails the call on a mismatch, so callers
        // can unpack a reply that is not null without testing its outer type.
        VariantPtr reply(g_dbus_connection_call_sync(
            connection_, destination.c_str(), path.c_str(), interface, name, arguments, replyType,
            G_DBUS_CALL_FLAGS_NONE, static_cast<int>(left.count()), nullptr, &raw));
        ErrorPtr failure(raw);
        // Success leaves the old value in place, so error() says something only right after a call
        // that returned null.
        if (!reply) error_ = errorOf(failure.get(), destination);
        return reply;
    }

    VariantPtr on(const AtspiHandle& element, const char* interface, const char* name,
                  GVariant* arguments, const GVariantType* replyType) {
        return method(element.connection, element.path, interface, name, arguments, replyType);
    }

    // A property of the element's object, unwrapped from its variant.
    VariantPtr property(const AtspiHandle& element, const char* interface, const char* name) {
        VariantPtr reply = on(element, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"));
        if (!reply) return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply.get(), "(v)", &value);
        return VariantPtr(value);
    }

    // The bus daemon's process id for a connection: its peer credentials.
    std::optional<std::int32_t> processOf(const std::string& connectionName) {
        VariantPtr reply =
            method("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "GetConnectionUnixProcessID", g_variant_new("(s)", connectionName.c_str()),
                   G_VARIANT_TYPE("(u)"));
        if (!reply) return std::nullopt;
        guint32 pid = 0;
        g_variant_get(reply.get(), "(u)", &pid);
        return static_cast<std::int32_t>(pid);
    }

    // Why the last call that failed failed.
    AXError error() const { return error_; }

private:
    // Sorts a failure in three steps: signs of a time-out first, then signs that the object is
    // gone, then a question to the bus about the owner. invalidElement needs positive evidence;
    // whatever stays undecided becomes cannotComplete.
    AXError errorOf(const GError* failure, const std::string& destination) {
        // Past the deadline the failure counts as a time-out whatever its text says, which also
        // skips the extra query at the end.
        if (!failure || g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || isOverdue()) {
            return AXError::cannotComplete;
        }
        // GDBus has no code for some remote errors and puts their D-Bus name into the message, so
        // the text is searched besides the known codes.
        std::string_view message = failure->message ? failure->message : "";
        if (g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
            g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
            g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
            contains(message, "UnknownObject") || contains(message, "Unknown object") ||
            contains(message, "no longer exists") || contains(message, "defunct")) {
            return AXError::invalidElement;
        }
        // Neither error proves that the object is gone. Returning here also avoids the owner
        // query, which could not succeed on a closed connection.
        if (g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
            g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
            return AXError::cannotComplete;
        }
        // Otherwise: gone when its application's connection has left the bus.
        if (destination.starts_with(":") && !isOverdue()) {
            GError* raw = nullptr;
            VariantPtr owner(g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", destination.c_str()),
                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs_, nullptr, &raw));
            ErrorPtr ignored(raw);
            // Starts as true so that a query that fails itself is not taken as proof that the
            // application has left.
            gboolean hasOwner = TRUE;
            if (owner) g_variant_get(owner.get(), "(b)", &hasOwner);
            if (owner && !hasOwner) return AXError::invalidElement;
        }
        return AXError::cannotComplete;
    }

    GDBusConnection* connection_;
    int timeoutMs_;
    Clock::time_point deadline_;
    AXError error_ = AXError::cannotComplete;
};

// (connection, path) pairs of an "a(so)" value.
std::vector<std::pair<std::string, std::string>> references(GVariant* list) {
    std::vector<std::pair<std::string, std::string>> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iter, "(&s&o)", &name, &path)) out.emplace_back(name, path);
    return out;
}

// These are the four roles roleText turns into "AXWindow". Change both together, or an element
// could call itself a window and still be missing from its application's windows.
bool isWindowRole(guint32 role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_DIALOG || role == ATSPI_ROLE_ALERT ||
           role == ATSPI_ROLE_WINDOW;
}

std::string roleText(guint32 role) {
    switch (role) {
        case ATSPI_ROLE_PUSH_BUTTON:
        case ATSPI_ROLE_TOGGLE_BUTTON:
            return std::string(ax::buttonRole);
        case ATSPI_ROLE_LABEL:
        case ATSPI_ROLE_STATIC:
            return std::string(ax::staticTextRole);
        case ATSPI_ROLE_TEXT:
        case ATSPI_ROLE_ENTRY:
        // Password fields share the role of plain text fields; the subrole in copyAttribute is
        // what tells them apart.
        case ATSPI_ROLE_PASSWORD_TEXT:
            return "AXTextField";
        case ATSPI_ROLE_FRAME:
        case ATSPI_ROLE_DIALOG:
        case ATSPI_ROLE_ALERT:
        case ATSPI_ROLE_WINDOW:
            return "AXWindow";
        case ATSPI_ROLE_APPLICATION:
            return "AXApplication";
        default:
            // Keeps unmapped roles distinct instead of failing: a role number without a case, say
            // 1000, reads as "AtspiRole1000".
            return "AtspiRole" + std::to_string(role);
    }
}

// Nothing means that the call failed, with the reason in call.error(). hasStates and offers report
// failure in the same way.
std::optional<guint32> readRole(Call& call, const AtspiHandle& element) {
    VariantPtr reply =
        call.on(element, accessibleInterface, "GetRole", nullptr, G_VARIANT_TYPE("(u)"));
    if (!reply) return std::nullopt;
    guint32 role = 0;
    g_variant_get(reply.get(), "(u)", &role);
    return role;
}

// Whether the element's state set holds every one of `states`.
std::optional<bool> hasStates(Call& call, const AtspiHandle& element,
                              std::initializer_list<AtspiStateType> states) {
    // One request answers for all the states asked, so they describe the same moment.
    VariantPtr reply =
        call.on(element, accessibleInterface, "GetState", nullptr, G_VARIANT_TYPE("(au)"));
    if (!reply) return std::nullopt;
    // `bits` points into this value, so it has to stay alive until the loop is done.
    VariantPtr words(g_variant_get_child_value(reply.get(), 0));
    gsize count = 0;
    const auto* bits =
        static_cast<const guint32*>(g_variant_get_fixed_array(words.get(), &count, 4));
    for (AtspiStateType state : states) {
        // The set is a row of 32-bit words: state 38 is bit 6 of word 1. If the object sent only
        // one word, index 1 is out of range and the state counts as not set.
        const auto index = static_cast<gsize>(state) / 32;
        if (index >= count || (bits[index] >> (static_cast<unsigned>(state) % 32) & 1u) == 0) {
            return false;
        }
    }
    return true;
}

std::optional<bool> hasState(Call& call, const AtspiHandle& element, AtspiStateType state) {
    return hasStates(call, element, {state});
}

// Whether the element's object offers `interface` ("org.a11y.atspi.Text" and the like).
std::optional<bool> offers(Call& call, const AtspiHandle& element, std::string_view interface) {
    VariantPtr reply =
        call.on(element, accessibleInterface, "GetInterfaces", nullptr, G_VARIANT_TYPE("(as)"));
    if (!reply) return std::nullopt;
    // "as" hands out an iterator on the heap. The loop runs to the end without returning early, so
    // the one free below is enough.
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(as)", &iter);
    const gchar* name = nullptr;
    bool found = false;
    while (g_variant_iter_next(iter, "&s", &name)) found = found || interface == name;
    g_variant_iter_free(iter);
    return found;
}

// Appends the children of `element` to `out`.
Result<void> readChildren(Call& call, const AtspiHandle& element, AccessibilityElements& out) {
    // Asking for the count first refuses an oversized or negative one before the list itself is
    // transferred, and spares the second call when there are no children.
    VariantPtr count = call.property(element, accessibleInterface, "ChildCount");
    if (!count) return fail(call.error());
    if (!g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) {
        return fail(AXError::cannotComplete);
    }
    gint32 n = g_variant_get_int32(count.get());
    if (n < 0 || n > AtspiAccessibility::maximumChildren) return fail(AXError::cannotComplete);
    if (n == 0) return {};
    VariantPtr reply =
        call.on(element, accessibleInterface, "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"));
    if (!reply) return fail(call.error());
    VariantPtr list(g_variant_get_child_value(reply.get(), 0));
    // Checked again because the list comes from a separate call and need not agree with the count
    // given before.
    if (g_variant_n_children(list.get()) > AtspiAccessibility::maximumChildren) {
        return fail(AXError::cannotComplete);
    }
    for (auto& [connection, path] : references(list.get())) {
        // A child's null reference (another bus or a dropped object) names nothing; a child on
        // another connection is another process's object, whatever this one claims.
        if (path == "/org/a11y/atspi/null" || connection != element.connection) continue;
        // The child keeps the parent's time-out but is not marked as an application, so it cannot
        // be asked for windows.
        out.push_back(wrap(connection, path, element.timeoutMs));
    }
    return {};
}

// A text property; nothing when it is not a text.
Result<std::optional<std::string>> textProperty(Call& call, const AtspiHandle& element,
                                                const char* name) {
    VariantPtr value = call.property(element, accessibleInterface, name);
    if (!value) return fail(call.error());
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(g_variant_get_string(value.get(), nullptr));
}

// The contents of a text object, or nothing when it has no text interface.
Result<std::optional<std::string>> textContents(Call& call, const AtspiHandle& element) {
    auto hasText = offers(call, element, "org.a11y.atspi.Text");
    if (!hasText) return fail(call.error());
    if (!*hasText) return std::optional<std::string>();
    VariantPtr count = call.property(element, "org.a11y.atspi.Text", "CharacterCount");
    if (!count) return fail(call.error());
    if (!g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) {
        return fail(AXError::cannotComplete);
    }
    // The end offset is the count read just before, so the request covers the whole text as it was
    // then.
    VariantPtr reply =
        call.on(element, "org.a11y.atspi.Text", "GetText",
                g_variant_new("(ii)", 0, g_variant_get_int32(count.get())), G_VARIANT_TYPE("(s)"));
    if (!reply) return fail(call.error());
    const gchar* text = nullptr;
    g_variant_get(reply.get(), "(&s)", &text);
    return std::optional<std::string>(text ? text : "");
}

// The push button with the is-default state below `root`, walked breadth first within the same
// bounds as the prompt logic's walks.
Result<AccessibilityValue> defaultButton(Call& call, const AtspiHandle& root) {
    AccessibilityElements level;
    if (auto read = readChildren(call, root, level); !read) return fail(read.error());
    // Counts over all levels together, so many small levels use up the limit just as one wide
    // level does.
    std::size_t seen = 0;
    for (int depth = 0; depth < 16 && !level.empty(); ++depth) {
        AccessibilityElements next;
        for (const auto& element : level) {
            // Stopping here is reported as cannotComplete, not noValue, because a default button
            // may still lie among the elements not looked at.
            if (++seen > static_cast<std::size_t>(AtspiAccessibility::maximumChildren) ||
                call.isOverdue()) {
                return fail(AXError::cannotComplete);
            }
            const AtspiHandle& handle = *handleOf(element);
            auto role = readRole(call, handle);
            if (!role) return fail(call.error());
            // Only push buttons are asked for their state, which saves a round trip for the rest.
            if (*role == ATSPI_ROLE_PUSH_BUTTON) {
                auto isDefault = hasState(call, handle, ATSPI_STATE_IS_DEFAULT);
                if (!isDefault) return fail(call.error());
                // Levels are searched from the top down, so of several default buttons the one
                // nearest the root wins.
                if (*isDefault) return AccessibilityValue(element);
            }
            if (auto read = readChildren(call, handle, next); !read) return fail(read.error());
        }
        level = std::move(next);
    }
    return fail(AXError::noValue);
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be where char is signed.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// Connects at once only to record the reason if the bus cannot be reached. A failure is not final,
// since the other methods go through connection() again.
AtspiAccessibility::AtspiAccessibility() {
    connection(&connectionError_);
}

// The shared connection stays open, as other objects of the class may be using it.
AtspiAccessibility::~AtspiAccessibility() = default;

AccessibilityElement AtspiAccessibility::applicationElement(std::int32_t pid,
                                                            double timeoutSeconds) {
    // 2.5 seconds become 2500 ms, 0.0004 become 0 and are raised to 1, and 120 are cut to 60000.
    // The lower bound leaves a Call some time to start with.
    const int timeoutMs = std::clamp(static_cast<int>(timeoutSeconds * 1000), 1, 60'000);
    // Returned on each path that finds no match. Unless lookupFailed is set on the way, it means
    // that the bus answered and the process is not on it, which copyAttribute reports as an empty
    // list of windows.
    auto missing = std::make_shared<AtspiHandle>("", "", timeoutMs, true);
    GDBusConnection* link = connection();
    if (!link) {
        missing->lookupFailed = true;
        return AccessibilityElement(std::move(missing));
    }
    Call call(link, timeoutMs);
    VariantPtr reply = call.method(registryName, rootPath, accessibleInterface, "GetChildren",
                                   nullptr, G_VARIANT_TYPE("(a(so))"));
    if (!reply) {
        missing->lookupFailed = true;
        return AccessibilityElement(std::move(missing));
    }
    VariantPtr list(g_variant_get_child_value(reply.get(), 0));
    for (auto& [name, path] : references(list.get())) {
        std::optional<std::int32_t> appPid;
        {
            // The lock covers just the cache lookup and is released before processOf, which can
            // block on the bus. Two threads may then ask about the same name, and emplace keeps
            // the first answer.
            std::lock_guard lock(bus().mutex);
            auto& known = bus().pidOfConnection;
            if (auto at = known.find(name); at != known.end()) appPid = at->second;
        }
        if (!appPid) {
            // The bus daemon's word (the connection's peer credentials), not the application's.
            appPid = call.processOf(name);
            if (!appPid) {
                // Only running out of time spoils the whole lookup, since the remaining names were
                // never compared. Another error concerns this one name, and the search goes on.
                if (call.error() == AXError::cannotComplete && call.isOverdue()) {
                    missing->lookupFailed = true;
                    break;
                }
                continue;  // left the bus meanwhile
            }
            std::lock_guard lock(bus().mutex);
            bus().pidOfConnection.emplace(name, *appPid);
        }
        // The first connection of the process wins, and the search stops without asking about the
        // rest.
        if (*appPid == pid) return wrap(name, path, timeoutMs, true);
    }
    return AccessibilityElement(std::move(missing));
}

// Attributes that need no role are answered first, so they cost no GetRole call; the later
// branches share a single one. A failed read keeps its cause: the call's error, noValue for
// something absent, attributeUnsupported for something not offered.
Result<AccessibilityValue> AtspiAccessibility::copyAttribute(const AccessibilityElement& element,
                                                             std::string_view attribute) {
    const AtspiHandle* handle = handleOf(element);
    if (!handle) return fail(AXError::invalidElement);
    // Must come before the test for an empty connection: a failed lookup has empty names too and
    // would otherwise pass for an application without windows.
    if (handle->lookupFailed) return fail(AXError::cannotComplete);
    if (handle->connection.empty()) {
        // An application that is not on the bus shows no windows.
        if (attribute == ax::windows || attribute == ax::children) {
            return AccessibilityValue(AccessibilityElements{});
        }
        return fail(AXError::noValue);
    }
    GDBusConnection* link = connection();
    if (!link) return fail(AXError::cannotComplete);
    Call call(link, handle->timeoutMs);

    // Windows are the children with a window role, so both attributes start from the same read,
    // and finding windows costs one more call per child.
    if (attribute == ax::windows || attribute == ax::children) {
        if (attribute == ax::windows && !handle->isApplication)
            return fail(AXError::attributeUnsupported);
        AccessibilityElements children;
        if (auto read = readChildren(call, *handle, children); !read) return fail(read.error());
        if (attribute == ax::children) return AccessibilityValue(std::move(children));
        AccessibilityElements windows;
        for (auto& child : children) {
            auto role = readRole(call, *handleOf(child));
            if (!role) {
                // A window that closed while we looked is simply not listed.
                if (call.error() == AXError::invalidElement) continue;
                return fail(call.error());
            }
            if (isWindowRole(*role)) windows.push_back(std::move(child));
        }
        return AccessibilityValue(std::move(windows));
    }
    if (attribute == ax::hidden) return fail(AXError::attributeUnsupported);
    if (attribute == ax::defaultButton) return defaultButton(call, *handle);
    if (attribute == ax::showing) {
        // Visible: not hidden itself; showing: neither is anything above it, and it is mapped.
        auto shown = hasStates(call, *handle, {ATSPI_STATE_VISIBLE, ATSPI_STATE_SHOWING});
        if (!shown) return fail(call.error());
        return AccessibilityValue(*shown);
    }

    auto role = readRole(call, *handle);
    if (!role) return fail(call.error());

    if (attribute == ax::role) return AccessibilityValue(roleText(*role));
    if (attribute == ax::subrole) {
        if (*role == ATSPI_ROLE_PASSWORD_TEXT) {
            return AccessibilityValue(std::string(ax::secureTextFieldSubrole));
        }
        return fail(AXError::noValue);
    }
    // For a label or static text the value is its Name, say "Password:". If the Name is empty, a
    // value request falls through to the text interface below, while title and description end
    // with noValue.
    if (attribute == ax::title || attribute == ax::description ||
        (attribute == ax::value && (*role == ATSPI_ROLE_LABEL || *role == ATSPI_ROLE_STATIC))) {
        auto text =
            textProperty(call, *handle, attribute == ax::description ? "Description" : "Name");
        if (!text) return fail(text.error());
        if (*text && !(*text)->empty()) return AccessibilityValue(std::move(**text));
        if (attribute != ax::value) return fail(AXError::noValue);
    }
    if (attribute == ax::value) {
        auto contents = textContents(call, *handle);
        if (!contents) return fail(contents.error());
        if (!*contents) return fail(AXError::noValue);
        return AccessibilityValue(std::move(**contents));
    }
    if (attribute == ax::focused) {
        auto focused = hasState(call, *handle, ATSPI_STATE_FOCUSED);
        if (!focused) return fail(call.error());
        return AccessibilityValue(*focused);
    }
    return fail(AXError::attributeUnsupported);
}

// Supports two writes: a string as the value, and true for focused. Taking focus away, or a value
// of another type, is refused as unsupported before any request for the write is sent.
Result<void> AtspiAccessibility::setAttribute(const AccessibilityElement& element,
                                              std::string_view attribute,
                                              const AccessibilityValue& value) {
    const AtspiHandle* handle = handleOf(element);
    if (!handle) return fail(AXError::invalidElement);
    if (handle->lookupFailed) return fail(AXError::cannotComplete);
    // Unlike reading, where a missing application has an empty list of windows, there is nothing
    // here to write to.
    if (handle->connection.empty()) return fail(AXError::invalidElement);
    GDBusConnection* link = connection();
    if (!link) return fail(AXError::cannotComplete);
    Call call(link, handle->timeoutMs);

    const char* interface = nullptr;
    if (attribute == ax::value && std::holds_alternative<std::string>(value)) {
        interface = "org.a11y.atspi.EditableText";
    } else if (attribute == ax::focused && std::holds_alternative<bool>(value) &&
               std::get<bool>(value)) {
        interface = "org.a11y.atspi.Component";
    } else {
        return fail(AXError::attributeUnsupported);
    }
    // Asked beforehand so that an object without the interface yields attributeUnsupported rather
    // than whatever error its failed call would give.
    auto supported = offers(call, *handle, interface);
    if (!supported) return fail(call.error());
    if (!*supported) return fail(AXError::attributeUnsupported);

    VariantPtr reply;
    if (attribute == ax::value) {
        // The message holds a copy of the text (it may be a password); GVariant cannot wipe
        // it, so it lives only for the call.
        const auto& text = std::get<std::string>(value);
        reply = call.on(*handle, interface, "SetTextContents", g_variant_new("(s)", text.c_str()),
                        G_VARIANT_TYPE("(b)"));
    } else {
        reply = call.on(*handle, interface, "GrabFocus", nullptr, G_VARIANT_TYPE("(b)"));
    }
    if (!reply) return fail(call.error());
    // A reply only shows that the object answered. Its boolean says whether it did the work, and a
    // refusal is reported as cannotComplete.
    gboolean done = FALSE;
    g_variant_get(reply.get(), "(b)", &done);
    if (!done) return fail(AXError::cannotComplete);
    return {};
}

// AT-SPI actions are numbered and named by the application, so a press first reads the names,
// picks the best match and then triggers it by its number.
Result<void> AtspiAccessibility::performAction(const AccessibilityElement& element,
                                               std::string_view action) {
    const AtspiHandle* handle = handleOf(element);
    if (!handle) return fail(AXError::invalidElement);
    if (handle->lookupFailed) return fail(AXError::cannotComplete);
    if (handle->connection.empty()) return fail(AXError::invalidElement);
    if (action != ax::pressAction) return fail(AXError::attributeUnsupported);
    GDBusConnection* link = connection();
    if (!link) return fail(AXError::cannotComplete);
    Call call(link, handle->timeoutMs);

    constexpr const char* actionInterface = "org.a11y.atspi.Action";
    auto supported = offers(call, *handle, actionInterface);
    if (!supported) return fail(call.error());
    if (!*supported) return fail(AXError::attributeUnsupported);
    VariantPtr count = call.property(*handle, actionInterface, "NActions");
    if (!count) return fail(call.error());
    if (!g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32))
        return fail(AXError::cannotComplete);
    // Bounds the calls made for the names, as each takes a round trip. A negative count passes
    // through min() and simply runs no loop.
    const gint32 n = std::min(g_variant_get_int32(count.get()), 64);
    std::vector<std::string> names;
    for (gint32 i = 0; i < n; ++i) {
        VariantPtr name = call.on(*handle, actionInterface, "GetName", g_variant_new("(i)", i),
                                  G_VARIANT_TYPE("(s)"));
        // Skipping a failed name would shift the later ones, and a position in `names` must equal
        // the action's number, because DoAction is given that position.
        if (!name) return fail(call.error());
        const gchar* text = nullptr;
        g_variant_get(name.get(), "(&s)", &text);
        names.push_back(lowered(text ? text : ""));
    }
    std::optional<gint32> chosen;
    // The order of the wanted names decides, not that of the object: with "press" at 0 and "click"
    // at 1, action 1 is chosen.
    for (const char* wanted : {"click", "press", "activate"}) {
        auto at = std::find(names.begin(), names.end(), wanted);
        if (at != names.end()) {
            chosen = static_cast<gint32>(at - names.begin());
            break;
        }
    }
    if (!chosen) return fail(AXError::attributeUnsupported);
    VariantPtr reply = call.on(*handle, actionInterface, "DoAction", g_variant_new("(i)", *chosen),
                               G_VARIANT_TYPE("(b)"));
    if (!reply) return fail(call.error());
    gboolean done = FALSE;
    g_variant_get(reply.get(), "(b)", &done);
    if (!done) return fail(AXError::cannotComplete);
    return {};
}

// Here being trusted means that the registry answers a GetChildren call. The one-second limit
// covers that call, not the connecting before it, and the content of the answer is not looked at.
bool AtspiAccessibility::isProcessTrusted() {
    GDBusConnection* link = connection();
    if (!link) return false;
    Call call(link, 1000);
    return call.method(registryName, rootPath, accessibleInterface, "GetChildren", nullptr,
                       G_VARIANT_TYPE("(a(so))")) != nullptr;
}

}  // namespace norvanta
