// RequestCoordinator: the state machine between a password prompt on the Mac and the paired
// devices.
//
// The watcher reports prompts that appear and close; the coordinator turns each appearing prompt
// into a PasswordRequest, sends it to the paired devices that are nearby and hold a sealed copy of
// the Mac password, and waits for the first usable answer. An approval's key opens the password
// through the vault; the filler types it into the prompt; the other devices learn who answered
// and the approver gets the fill result. A decline, the prompt closing, a pause, the 30-second
// expiry or the loss of every recipient ends the request early with a revocation to the devices
// that still hold it. One request is in progress at a time; prompts that appear meanwhile wait in
// a first-in, first-out queue. A device whose copy of the request was lost before the radio took
// it counts as never offered it, and gets the same request once it is back.
//
// Owned by the app model for the whole run and used on the main thread only; it sees its
// surroundings only through the seams of core/seams.h. Callbacks it hands out (transport
// observer, expiry, fill completion) hold it weakly and do nothing once it is gone. Received keys
// and opened passwords are wiped on every path.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/uuid.h"
#include "core/log.h"
#include "core/seams.h"
#include "protocol/messages.h"

namespace norvanta {

class RequestCoordinator : public std::enable_shared_from_this<RequestCoordinator> {
public:
    // The stored name of a paired device, or the empty text for an unknown device.
    using DeviceNameLookup = std::function<std::string(const Uuid& phoneID)>;

    // The request in progress.
    struct Active {
        DetectedPrompt prompt;
        // The request as sent.
        PasswordRequest request;
        // The pending expiry.
        std::shared_ptr<Cancellable> timeout;
        // Every device the request was ever queued for; only grows.
        std::set<Uuid> offered;
        // The devices that still hold the request: the only ones whose answer is accepted, and
        // the ones told when it ends. Always a subset of `offered`.
        std::set<Uuid> recipients;
        // Set once an approval was accepted; from then on the request is being filled and the
        // expiry is cancelled.
        std::optional<Uuid> approver;
        // Whether the fill result goes to the approver; false once it was unpaired during the
        // fill.
        bool countsOutcome = true;
    };

    // Seconds from a request's creation to its expiry: the request's own lifetime.
    static constexpr double requestTimeout =
        std::chrono::duration<double>(PasswordRequest::requestLifetime).count();

    // Creates the coordinator and registers its transport observer, which holds it weakly. It
    // logs under the category "RequestCoordinator" to `logSink`.
    static std::shared_ptr<RequestCoordinator> create(
        std::shared_ptr<MessageTransport> transport, std::shared_ptr<PromptFilling> filler,
        std::shared_ptr<PasswordVault> vault, std::shared_ptr<Scheduler> scheduler,
        std::string macName, DeviceNameLookup deviceName,
        std::shared_ptr<LogSink> logSink = defaultLogSink());

    RequestCoordinator(const RequestCoordinator&) = delete;
    RequestCoordinator& operator=(const RequestCoordinator&) = delete;

    // Called after a fill whose result is rejected (the prompt refused the stored password).
    std::function<void()> onPasswordRejected;
    // Called after every keyInvalidated message.
    std::function<void()> onPasswordInvalidated;
    // Called with a prompt's id once the coordinator will not fill it: it was dropped (paused,
    // no device eligible) or its request ended without an approval (declined, expired, paused,
    // its last recipient lost). Not called for a prompt whose source withdrew it, nor after a
    // fill. A prompt whose source has no window of its own (an authentication agent, a terminal
    // login) lets the person answer it another way.
    std::function<void(const Uuid& promptID)> onPromptUnanswered;

    // The watcher saw a new prompt.
    void promptAppeared(DetectedPrompt prompt);
    // The watcher saw the prompt with this id disappear.
    void promptClosed(const Uuid& promptID);
    // Pausing withdraws what has not been approved yet; resuming restarts nothing.
    void setPaused(bool paused);
    // The device has been or is being unpaired; it gets no further requests in this run, unless
    // devicePaired says otherwise.
    void deviceUnpaired(const Uuid& phoneID);
    // The device is paired: anew (a new pairing under the same phoneID), or still (its unpairing
    // could not be saved). Requests may reach it again.
    void devicePaired(const Uuid& phoneID);

    bool isPaused() const { return isPaused_; }
    const std::optional<Active>& active() const { return active_; }
    // Prompts waiting for their request, oldest first.
    const std::deque<DetectedPrompt>& queue() const { return queue_; }
    // Devices unpaired during this run and not paired again since.
    const std::set<Uuid>& removed() const { return removed_; }

private:
    RequestCoordinator(std::shared_ptr<MessageTransport> transport,
                       std::shared_ptr<PromptFilling> filler, std::shared_ptr<PasswordVault> vault,
                       std::shared_ptr<Scheduler> scheduler, std::string macName,
                       DeviceNameLookup deviceName, std::shared_ptr<LogSink> logSink);

    std::set<Uuid> eligibleDevices() const;
    // Ends the active request; its prompt counts as unanswered unless it was approved or its
    // source withdrew it.
    void endRequest(bool withdrawn = false);
    void tellUnanswered(const Uuid& promptID);
    void startNext();
    // Empties the queue; each dropped prompt counts as unanswered.
    void dropQueue();
    void revoke(RevokeReason reason, const std::set<Uuid>& to,
                std::optional<AnsweredElsewhere> answered = std::nullopt);

    void handleEvent(const TransportEvent& event);
    void connectionChanged();
    // Sends the active request to eligible devices it was not offered to, or only to `only`.
    void offerLate(const std::optional<Uuid>& only);
    // The transport's handler for a request sent now: it tells requestDropped.
    MessageTransport::DropHandler dropHandler(const Uuid& requestID);
    void requestDropped(const Uuid& requestID, const Uuid& phoneID);
    void expired(const Uuid& requestID);
    void approval(const Message::Approval& approval, const Uuid& from);
    void decline(const Message::Decline& decline, const Uuid& from);
    void keyInvalidated(const Uuid& from);
    void fillFinished(const Uuid& requestID, const PromptFillOutcome& outcome);

    bool isPaused_ = false;
    std::shared_ptr<MessageTransport> transport_;
    std::shared_ptr<PromptFilling> filler_;
    std::shared_ptr<PasswordVault> vault_;
    std::shared_ptr<Scheduler> scheduler_;
    const std::string macName_;
    const DeviceNameLookup deviceName_;
    Logger log_;
    std::deque<DetectedPrompt> queue_;
    std::optional<Active> active_;
    std::set<Uuid> removed_;
};

}  // namespace norvanta
