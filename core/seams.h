// Seams between the request and setup logic and the platform: the message pipe to the paired
// devices, the sealed passwords, the prompt filler and time; plus the value types that describe a
// detected password prompt and the outcome of filling it.
//
// The app model wires these interfaces to the real implementations at start-up; tests wire them
// to the doubles in core/testing/. Every operation is called on the main thread and every
// observer, handler and completion is called back on the main thread, never inside another
// thread; implementations that work elsewhere hop back to the main queue first. No operation
// blocks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/bytes.h"
#include "base/date.h"
#include "base/enum_names.h"
#include "base/result.h"
#include "base/uuid.h"
#include "platform/accessibility.h"
#include "platform/dispatch.h"
#include "protocol/messages.h"

namespace norvanta {

// What a transport tells its observers.
struct TransportEvent {
    // A message that arrived from the paired device `from` (its phoneID), after its secure
    // channel opened it. Every kind of message is delivered, the device's hello included.
    struct MessageReceived {
        Message message;
        Uuid from;
        friend bool operator==(const MessageReceived&, const MessageReceived&) = default;
    };
    // The set of connected devices changed; observers read it again if they need it.
    struct ConnectionChanged {
        friend bool operator==(const ConnectionChanged&, const ConnectionChanged&) = default;
    };

    std::variant<MessageReceived, ConnectionChanged> value;

    static TransportEvent message(Message message, const Uuid& from) {
        return {MessageReceived{std::move(message), from}};
    }
    static TransportEvent connectionChanged() { return {ConnectionChanged{}}; }
    // A duplicate, a message's key included.
    TransportEvent copy() const {
        if (const auto* m = received()) return message(m->message.copy(), m->from);
        return connectionChanged();
    }

    // The received message, or null for a connection change.
    const MessageReceived* received() const { return std::get_if<MessageReceived>(&value); }
    bool isConnectionChanged() const { return std::holds_alternative<ConnectionChanged>(value); }

    friend bool operator==(const TransportEvent&, const TransportEvent&) = default;
};

// The kind of a detected prompt; matches PromptKind case for case.
enum class DetectedPromptKind { admin, keychain, settings };

template <>
struct EnumNames<DetectedPromptKind> {
    static constexpr std::array<std::string_view, 3> names{"admin", "keychain", "settings"};
};

// "admin", "keychain" or "settings", as the logs show it.
std::string_view text(DetectedPromptKind kind);
PromptKind promptKind(DetectedPromptKind kind);

// The Accessibility handles of one prompt, shared by the watcher, the coordinator and the filler.
// A reference type: every holder shares one instance, and the elements live as long as it does.
class PromptTarget {
public:
    PromptTarget(std::int32_t pid, AccessibilityElement container, AccessibilityElement field,
                 bool isSettings)
        : pid(pid),
          container(std::move(container)),
          field(std::move(field)),
          isSettings(isSettings) {}
    PromptTarget(const PromptTarget&) = delete;
    PromptTarget& operator=(const PromptTarget&) = delete;

    // The process that shows the prompt.
    const std::int32_t pid;
    // The prompt window, or the prompt sheet inside the system settings application.
    const AccessibilityElement container;
    // The prompt's single secure text field.
    const AccessibilityElement field;
    // True when the prompt is a sheet of the system settings application.
    const bool isSettings;
};

// One password prompt that the watcher found.
struct DetectedPrompt {
    // Made once when the prompt is first detected; stays the same while it is on screen.
    Uuid id;
    DetectedPromptKind kind = DetectedPromptKind::admin;
    // Becomes the request's summary.
    std::string summary;
    std::int32_t pid = 0;
    std::shared_ptr<const PromptTarget> target;

    // Equal content and the same target instance.
    friend bool operator==(const DetectedPrompt&, const DetectedPrompt&) = default;
};

// The result of one fill attempt.
class PromptFillOutcome {
public:
    enum class Case { failed, accepted, rejected, promptGone };

    // The filler could not complete the attempt; `reason` is an English text for logs.
    static PromptFillOutcome failed(std::string reason) {
        return PromptFillOutcome(Case::failed, std::move(reason));
    }
    // The prompt closed after the password was confirmed.
    static PromptFillOutcome accepted() { return PromptFillOutcome(Case::accepted, {}); }
    // The prompt was still there after the confirmation: the password was refused.
    static PromptFillOutcome rejected() { return PromptFillOutcome(Case::rejected, {}); }
    // The prompt disappeared before or while it was being filled.
    static PromptFillOutcome promptGone() { return PromptFillOutcome(Case::promptGone, {}); }

    Case kind() const { return kind_; }
    // The explanation of a failed attempt; empty for the other cases.
    const std::string& failureReason() const { return reason_; }

    friend bool operator==(const PromptFillOutcome&, const PromptFillOutcome&) = default;

private:
    PromptFillOutcome(Case kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

    Case kind_;
    std::string reason_;
};

// The message pipe to the paired devices. Implemented by the BLE phone link.
class MessageTransport {
public:
    // Every observer sees the same event, unchanged. A message that carries a key wipes it
    // itself when the transport drops the event after the last observer; an observer that keeps
    // the message beyond its call takes an explicit copy.
    using Observer = std::function<void(const TransportEvent&)>;

    virtual ~MessageTransport() = default;

    // The paired devices that can receive a message right now.
    virtual std::set<Uuid> connectedDevices() const = 0;
    // Told of a device that `send` returned when its copy of the message was discarded after
    // all, before the radio had taken every frame of it (its connection or Bluetooth went
    // first): the device did not get it and counts as not reached.
    using DropHandler = std::function<void(const Uuid& phoneID)>;

    // Seals and queues `message` for each listed device that is connected; returns the devices
    // it was queued for. The others did not get it and will not get it later. `onDropped`, when
    // given, is called at most once per returned device, later, on the main thread, never from
    // inside this call; a device whose copy reached the radio is never reported.
    virtual std::set<Uuid> send(const Message& message, const std::set<Uuid>& phoneIDs,
                                DropHandler onDropped = nullptr) = 0;
    // Keeps `observer` for the life of the transport and calls it for every later event,
    // synchronously, in registration order, on the main thread. There is no removal: a
    // registrant that may go away captures itself weakly.
    virtual void addObserver(Observer observer) = 0;
};

// The Mac's sealed copies of the account password, one per device. Implemented by the vault.
class PasswordVault {
public:
    virtual ~PasswordVault() = default;

    // The paired devices for which a sealed password is stored.
    virtual std::set<Uuid> devicesWithPassword() const = 0;
    // The account password (UTF-8) opened with the key a device sent in its approval. Fails when
    // that device has no sealed password or the key does not open it. The caller owns the
    // returned secret and wipes it as soon as it is no longer needed.
    virtual Result<SecretBytes> openPassword(ByteView key, const Uuid& phoneID) = 0;
    // Afterwards none of these devices has a sealed password; the change is stored.
    virtual void removePasswords(const std::set<Uuid>& phoneIDs) = 0;
};

// Types a password into a detected prompt and confirms it. Implemented by the prompt filler.
class PromptFilling {
public:
    using Completion = std::function<void(PromptFillOutcome)>;

    virtual ~PromptFilling() = default;

    // Returns at once; `completion` is called exactly once, later, on the main thread. The filler
    // works on its own copy of `password`, so the caller may wipe its bytes when this returns.
    virtual void fill(const DetectedPrompt& prompt, ByteView password, Completion completion) = 0;
};

// Time for the logic.
class Scheduler {
public:
    virtual ~Scheduler() = default;

    // The current time.
    virtual Date now() const = 0;
    // Runs `work` once on the main thread, no earlier than `delaySeconds` from now and never
    // inside this call, unless the returned handle is cancelled first: the dispatch queues'
    // handle, so work not yet started never runs, and cancelling twice or after the run does
    // nothing.
    virtual std::shared_ptr<Cancellable> schedule(double delaySeconds, Work work) = 0;
};

}  // namespace norvanta
