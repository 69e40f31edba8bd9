// The AT-SPI layer against applications of the test's own on a private bus: each serves a
// small accessible tree over D-Bus the way a toolkit's bridge does, so a tree can name what no
// real toolkit would show on purpose (another connection's objects among its children).
#include "linux/atspi_accessibility.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/result_error.h"

namespace norvanta {
namespace {

// GDBus checks incoming calls against this description: a method it does not declare is refused
// before it reaches the handler. A new method needs an entry here and a branch in call(), and the
// tuple returned there must match the out type declared here, such as "(u)" for GetRole.
constexpr const char* accessibleXml = R"xml(
<node>
  <interface name="org.a11y.atspi.Accessible">
    <property name="ChildCount" type="i" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="Description" type="s" access="read"/>
    <method name="GetChildren"><arg direction="out" type="a(so)"/></method>
    <method name="GetRole"><arg direction="out" type="u"/></method>
    <method name="GetState"><arg direction="out" type="au"/></method>
    <method name="GetInterfaces"><arg direction="out" type="as"/></method>
  </interface>
</node>)xml";

// One object of a fake application: its children name a connection (by its index among the
// fake's connections) and a path.
struct FakeObject {
    guint32 role = ATSPI_ROLE_FILLER;
    std::string name;
    std::vector<AtspiStateType> states;
    // The index is turned into a bus name only when GetChildren is answered, so a child may sit on
    // another connection than its parent, which is what the test relies on. An index must be below
    // the number of connections opened.
    std::vector<std::pair<int, std::string>> children;
};

const std::vector<AtspiStateType> shownStates{ATSPI_STATE_VISIBLE, ATSPI_STATE_SHOWING};

// With the last two arguments left out, the object is a leaf that counts as shown. An object that
// should not be shown must pass its states explicitly, and an empty list means no state at all.
FakeObject object(guint32 role, std::string name,
                  std::vector<std::pair<int, std::string>> children = {},
                  std::vector<AtspiStateType> states = shownStates) {
    return FakeObject{role, std::move(name), std::move(states), std::move(children)};
}

// Connections to a bus, served on a thread of their own: connection 0 is the registry (it owns
// the registry's name and lists connection 1 as the only application), the others serve
// `objects`, keyed by connection index and path.
class FakeAccessibilityBus {
public:
    // Returns only once the objects are registered or the start has failed, so a caller checks
    // isServing() before using the bus. The count must be above the highest connection index used
    // in the objects, and at least 2, because the registry lists connection 1.
    FakeAccessibilityBus(std::string address,
                         std::map<std::pair<int, std::string>, FakeObject> objects, int count)
        : address_(std::move(address)), objects_(std::move(objects)) {
        // Started in the body, not in the initializer list, because the mutex, the condition
        // variable and the flag are declared after the thread and must exist before serve() uses
        // them. A thread of its own also lets the test block in synchronous calls while the
        // answers are being made.
        thread_ = std::thread([this, count] { serve(count); });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return isReady_; });
    }
    ~FakeAccessibilityBus() {
        // The quit is queued on the serving thread's context instead of being called directly. If
        // the loop has not started yet, a direct quit would be lost when the loop begins to run,
        // and the join below would wait forever; a queued one runs as soon as the loop does.
        g_main_context_invoke(
            context_,
            +[](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }

    bool isServing() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    // The user data of one registration. The handlers are static and shared by all objects, so
    // this pair is how they learn which object was asked and which bus holds the connection names.
    struct Served {
        FakeAccessibilityBus* bus;
        const FakeObject* object;
    };

    void serve(int count) {
        context_ = g_main_context_new();
        // GDBus runs an object's handlers in the context that was thread-default when the object
        // was registered. This must therefore come before registerObjects(), so that the handlers
        // run on this thread's loop.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        info_ = g_dbus_node_info_new_for_xml(accessibleXml, nullptr);
        for (int i = 0; i < count && error_.empty(); ++i) {
            GError* failure = nullptr;
            // Each pass opens a separate connection with a unique name of its own, although all
            // belong to this process. The message bus flag makes GDBus introduce itself to the
            // daemon; without it there would be no unique name to store below.
            GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
                address_.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &failure);
            if (!connection) {
                error_ = failure ? failure->message : "no connection";
                if (failure) g_error_free(failure);
                break;
            }
            connections_.push_back(connection);
            names_.emplace_back(g_dbus_connection_get_unique_name(connection));
        }
        if (error_.empty()) registerObjects();
        {
            // Set on failure too, or the constructor would never wake. Because error_ is written
            // before this lock is taken and not afterwards, the test thread can read it without a
            // lock once the constructor has returned.
            std::lock_guard lock(mutex_);
            isReady_ = true;
        }
        ready_.notify_all();
        // Also entered after a failed start, so the destructor has a loop to quit in either case
        // and any connections already opened are closed below.
        g_main_loop_run(loop_);
        for (auto* connection : connections_) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_dbus_node_info_unref(info_);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    void registerObjects() {
        static const GDBusInterfaceVTable vtable{
            &FakeAccessibilityBus::call, &FakeAccessibilityBus::property, nullptr, {}};
        // The registry's root lists the application.
        registry_.role = ATSPI_ROLE_DESKTOP_FRAME;
        // The index is fixed: the application is connection 1, and its root object must be served
        // at this path.
        registry_.children = {{1, "/org/a11y/atspi/accessible/root"}};
        served_.push_back({this, &registry_});
        g_dbus_connection_register_object(connections_[0], "/org/a11y/atspi/accessible/root",
                                          info_->interfaces[0], &vtable, &served_.back(), nullptr,
                                          nullptr);
        for (auto& [key, object] : objects_) {
            served_.push_back({this, &object});
            g_dbus_connection_register_object(connections_.at(key.first), key.second.c_str(),
                                              info_->interfaces[0], &vtable, &served_.back(),
                                              nullptr, nullptr);
        }
        // The name is requested after the objects are registered, so a client that reaches the
        // registry by name finds them in place. The synchronous call gets its reply although loop_
        // is not running yet.
        GVariant* owned = g_dbus_connection_call_sync(
            connections_[0], "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.a11y.atspi.Registry", 0u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!owned) error_ = "the registry's name could not be taken";
        if (owned) g_variant_unref(owned);
    }

    static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                     gpointer data) {
        auto* served = static_cast<Served*>(data);
        const FakeObject& object = *served->object;
        const std::string_view name = method;
        if (name == "GetChildren") {
            // Giving the full array type lets an object without children answer with a valid empty
            // array.
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("a(so)"));
            for (const auto& [connection, path] : object.children) {
                g_variant_builder_add(&list, "(so)", served->bus->names_.at(connection).c_str(),
                                      path.c_str());
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(so))", &list));
        } else if (name == "GetRole") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", object.role));
        } else if (name == "GetState") {
            // The state set travels as two 32-bit words, lowest states first. State number 39, for
            // example, sets bit 7 of the second word (39 / 32 = 1, 39 % 32 = 7). Only numbers
            // below 64 fit.
            guint32 words[2] = {0, 0};
            for (AtspiStateType state : object.states) words[state / 32] |= 1u << (state % 32);
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("au"));
            for (guint32 word : words) g_variant_builder_add(&list, "u", word);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(au)", &list));
        } else {
            // GetInterfaces is the one declared method left for this branch. Objects claim no
            // Text, Action, Component or EditableText, so this fake can back reads of names,
            // roles, states and children, but not presses or edits.
            const gchar* none[] = {"org.a11y.atspi.Accessible", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", none));
        }
    }

    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* name, GError**, gpointer data) {
        const FakeObject& object = *static_cast<Served*>(data)->object;
        if (std::string_view(name) == "ChildCount") {
            // Counts every listed child, including those on other connections, so it agrees with
            // GetChildren and not with what the layer keeps.
            return g_variant_new_int32(static_cast<gint32>(object.children.size()));
        }
        if (std::string_view(name) == "Name") return g_variant_new_string(object.name.c_str());
        // Description is the remaining property, and it is empty for every object.
        return g_variant_new_string("");
    }

    std::string address_;
    // The served entries point into this map, so it must not change once registerObjects() has
    // run.
    std::map<std::pair<int, std::string>, FakeObject> objects_;
    FakeObject registry_;
    // A deque because GDBus keeps the address of each entry: adding at the end leaves earlier
    // entries where they are, while a growing vector would move them.
    std::deque<Served> served_;
    std::vector<GDBusConnection*> connections_;
    std::vector<std::string> names_;
    GDBusNodeInfo* info_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::string error_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool isReady_ = false;
};

class AtspiAccessibilityTest : public ::testing::Test {
protected:
    // A skip or failed assertion here still leads to TearDown(), which is why the bus is tested
    // for null there.
    void SetUp() override {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
        bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus);
        const gchar* address = g_test_dbus_get_bus_address(bus);
        ASSERT_NE(address, nullptr) << "the private bus did not start";
        busAddress = address;
        // The layer's one connection is made on first use, to the bus this names.
        ::setenv("AT_SPI_BUS_ADDRESS", address, 1);
    }
    void TearDown() override {
        // Goes first so that the fake closes its connections and joins its thread while the daemon
        // is still running.
        fake.reset();
        if (bus) {
            g_test_dbus_down(bus);
            g_object_unref(bus);
        }
        ::unsetenv("AT_SPI_BUS_ADDRESS");
    }

    GTestDBus* bus = nullptr;
    std::string busAddress;
    std::unique_ptr<FakeAccessibilityBus> fake;
};

// Gives the titles in the order read. A title that fails or is not text becomes "?", and a value
// that is not a list gives an empty result, so either shows up as a mismatch in the comparison.
std::vector<std::string> names(AtspiAccessibility& ax, const AccessibilityValue& read) {
    std::vector<std::string> out;
    if (const auto* list = std::get_if<AccessibilityElements>(&read)) {
        for (const auto& element : *list) {
            // The parameter hides the namespace of the same name, but a name before "::" is looked
            // up among namespaces and types only, so ax::title still resolves.
            Result<AccessibilityValue> title = ax.copyAttribute(element, ax::title);
            const auto* text = title ? std::get_if<std::string>(&*title) : nullptr;
            out.push_back(text ? *text : "?");
        }
    }
    return out;
}

// Both connections serve "/window" and "/field", so a path alone cannot tell own objects from
// foreign ones. Of two windows listed one should remain, and of five children three.
TEST_F(AtspiAccessibilityTest, UsesOnlyTheObjectsOfTheApplicationsOwnConnection) {
    // Connection 1 is the application; connection 2 is someone else, whose objects the
    // application names among its windows and children.
    fake = std::make_unique<FakeAccessibilityBus>(
        busAddress,
        std::map<std::pair<int, std::string>, FakeObject>{
            {{1, "/org/a11y/atspi/accessible/root"},
             object(ATSPI_ROLE_APPLICATION, "app", {{1, "/window"}, {2, "/window"}})},
            {{1, "/window"},
             object(ATSPI_ROLE_DIALOG, "own window",
                    {{1, "/field"}, {2, "/field"}, {1, "/hidden"}, {1, "/unmapped"}, {2, "/ok"}})},
            {{1, "/field"}, object(ATSPI_ROLE_PASSWORD_TEXT, "own field")},
            {{1, "/hidden"}, object(ATSPI_ROLE_PASSWORD_TEXT, "hidden", {}, {})},
            {{1, "/unmapped"},
             object(ATSPI_ROLE_PASSWORD_TEXT, "unmapped", {}, {ATSPI_STATE_VISIBLE})},
            {{2, "/window"}, object(ATSPI_ROLE_DIALOG, "foreign window")},
            {{2, "/field"}, object(ATSPI_ROLE_PASSWORD_TEXT, "foreign field")},
            {{2, "/ok"},
             object(ATSPI_ROLE_PUSH_BUTTON, "foreign OK", {},
                    {ATSPI_STATE_VISIBLE, ATSPI_STATE_SHOWING, ATSPI_STATE_IS_DEFAULT})},
        },
        3);
    ASSERT_TRUE(fake->isServing()) << fake->error();

    AtspiAccessibility ax;
    ASSERT_TRUE(ax.connectionError().empty()) << ax.connectionError();
    // The test's own pid fits because the fake's connections live in this process. They all share
    // that pid, so the foreign objects can be told apart only by connection.
    AccessibilityElement application = ax.applicationElement(::getpid(), 5.0);
    Result<AccessibilityValue> windows = ax.copyAttribute(application, ax::windows);
    ASSERT_TRUE(windows) << windows.error();
    EXPECT_EQ(names(ax, *windows), std::vector<std::string>{"own window"});
    // The comparison above does not stop the test when it fails, so this guards the index below.
    ASSERT_FALSE(std::get<AccessibilityElements>(*windows).empty());
    const AccessibilityElement window = std::get<AccessibilityElements>(*windows)[0];

    Result<AccessibilityValue> children = ax.copyAttribute(window, ax::children);
    ASSERT_TRUE(children) << children.error();
    EXPECT_EQ(names(ax, *children), (std::vector<std::string>{"own field", "hidden", "unmapped"}));

    // The only default button is another connection's: the window has none.
    EXPECT_EQ(testing::errorOf(ax.copyAttribute(window, ax::defaultButton)), AXError::noValue);

    // Shown takes both the visible and the showing state.
    std::vector<bool> shown;
    for (const auto& child : std::get<AccessibilityElements>(*children)) {
        Result<AccessibilityValue> read = ax.copyAttribute(child, ax::showing);
        ASSERT_TRUE(read) << read.error();
        shown.push_back(std::get<bool>(*read));
    }
    // In child order: "own field" has both states, "hidden" has none, and "unmapped" is visible
    // but not showing.
    EXPECT_EQ(shown, (std::vector<bool>{true, false, false}));
}

}  // namespace
}  // namespace norvanta
