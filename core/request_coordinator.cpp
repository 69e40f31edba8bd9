#include "core/request_coordinator.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/bytes.h"

namespace norvanta {

namespace {

// The standard set algorithms need sorted input, which std::set provides; the same holds for
// difference below.
std::set<Uuid> intersection(const std::set<Uuid>& a, const std::set<Uuid>& b) {
    std::set<Uuid> out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

std::set<Uuid> difference(const std::set<Uuid>& a, const std::set<Uuid>& b) {
    std::set<Uuid> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

// A prompt that has gone is reported to the phone as failed. The return after the switch covers a
// value outside the listed cases.
FillOutcome reportedOutcome(const PromptFillOutcome& outcome) {
    switch (outcome.kind()) {
        case PromptFillOutcome::Case::accepted:
            return FillOutcome::accepted;
        case PromptFillOutcome::Case::rejected:
            return FillOutcome::rejected;
        case PromptFillOutcome::Case::failed:
        case PromptFillOutcome::Case::promptGone:
            return FillOutcome::failed;
    }
    return FillOutcome::failed;
}

}  // namespace

// Registers the observer after the shared pointer exists, because a weak pointer cannot be taken
// inside the constructor. The transport's observer holds just that weak pointer, so it does not
// keep the coordinator alive.
std::shared_ptr<RequestCoordinator> RequestCoordinator::create(
    std::shared_ptr<MessageTransport> transport, std::shared_ptr<PromptFilling> filler,
    std::shared_ptr<PasswordVault> vault, std::shared_ptr<Scheduler> scheduler, std::string macName,
    DeviceNameLookup deviceName, std::shared_ptr<LogSink> logSink) {
    std::shared_ptr<RequestCoordinator> coordinator(new RequestCoordinator(
        std::move(transport), std::move(filler), std::move(vault), std::move(scheduler),
        std::move(macName), std::move(deviceName), std::move(logSink)));
    std::weak_ptr<RequestCoordinator> weak = coordinator;
    coordinator->transport_->addObserver([weak](const TransportEvent& event) {
        if (auto self = weak.lock()) self->handleEvent(event);
    });
    return coordinator;
}

RequestCoordinator::RequestCoordinator(std::shared_ptr<MessageTransport> transport,
                                       std::shared_ptr<PromptFilling> filler,
                                       std::shared_ptr<PasswordVault> vault,
                                       std::shared_ptr<Scheduler> scheduler, std::string macName,
                                       DeviceNameLookup deviceName,
                                       std::shared_ptr<LogSink> logSink)
    : transport_(std::move(transport)),
      filler_(std::move(filler)),
      vault_(std::move(vault)),
      scheduler_(std::move(scheduler)),
      macName_(std::move(macName)),
      deviceName_(std::move(deviceName)),
      log_("RequestCoordinator", std::move(logSink)) {}

// Connected phones that have a password in the vault, minus the unpaired ones. With A, B and C
// connected, passwords for B, C and D, and C removed, the result is B.
std::set<Uuid> RequestCoordinator::eligibleDevices() const {
    return difference(intersection(transport_->connectedDevices(), vault_->devicesWithPassword()),
                      removed_);
}

void RequestCoordinator::endRequest(bool withdrawn) {
    std::optional<Uuid> unanswered;
    if (active_) {
        active_->timeout->cancel();
        if (!active_->approver && !withdrawn) unanswered = active_->prompt.id;
    }
    active_.reset();
    if (unanswered) tellUnanswered(*unanswered);
    startNext();
}

void RequestCoordinator::tellUnanswered(const Uuid& promptID) {
    // A copy: the callback may replace itself.
    if (auto callback = onPromptUnanswered) callback(promptID);
}

void RequestCoordinator::startNext() {
    if (active_ || queue_.empty()) return;
    if (isPaused_ || eligibleDevices().empty()) {
        // Queued prompts are dropped, not retried: the watcher will not report them again.
        dropQueue();
        return;
    }
    DetectedPrompt prompt = std::move(queue_.front());
    queue_.pop_front();
    PasswordRequest request =
        PasswordRequest::make(promptKind(prompt.kind), prompt.summary, macName_, scheduler_->now());
    std::weak_ptr<RequestCoordinator> weak = weak_from_this();
    auto timeout = scheduler_->schedule(requestTimeout, [weak, requestID = request.id] {
        if (auto self = weak.lock()) self->expired(requestID);
    });
    std::set<Uuid> sent =
        transport_->send(Message::Request{request}, eligibleDevices(), dropHandler(request.id));
    const auto kind = prompt.kind;
    active_ =
        Active{std::move(prompt), request, std::move(timeout), sent, sent, std::nullopt, true};
    log_.info("Verzoek %{public}s verstuurd naar %{public}ld toestel(len) (%{public}s)",
              request.id.text(), static_cast<long>(sent.size()), std::string(text(kind)));
}

// Reads the id from active_, so it must be called while the request is active, before endRequest.
void RequestCoordinator::revoke(RevokeReason reason, const std::set<Uuid>& to,
                                std::optional<AnsweredElsewhere> answered) {
    (void)transport_->send(Message::Revoke{active_->request.id, reason, std::move(answered)}, to);
}

void RequestCoordinator::promptAppeared(DetectedPrompt prompt) {
    if (!isPaused_ && !eligibleDevices().empty()) {
        queue_.push_back(std::move(prompt));
        startNext();
        return;
    }
    log_.info("Prompt niet doorgestuurd: gepauzeerd of geen bruikbaar toestel in de buurt");
    tellUnanswered(prompt.id);
}

void RequestCoordinator::dropQueue() {
    std::deque<DetectedPrompt> dropped;
    dropped.swap(queue_);
    for (const DetectedPrompt& prompt : dropped) tellUnanswered(prompt.id);
}

void RequestCoordinator::promptClosed(const Uuid& promptID) {
    if (active_ && active_->prompt.id == promptID) {
        // Once approved, the prompt closing is the expected effect of the fill; the fill result
        // ends the request.
        if (active_->approver) return;
        log_.info("Prompt gesloten op de Mac: verzoek %{public}s ingetrokken",
                  active_->request.id.text());
        revoke(RevokeReason::closedOnMac, active_->recipients);
        endRequest(/*withdrawn=*/true);
        return;
    }
    std::erase_if(queue_, [&](const DetectedPrompt& p) { return p.id == promptID; });
}

void RequestCoordinator::setPaused(bool paused) {
    isPaused_ = paused;
    if (!paused) return;
    dropQueue();
    if (active_ && !active_->approver) {
        log_.info("Gepauzeerd: verzoek %{public}s ingetrokken", active_->request.id.text());
        revoke(RevokeReason::paused, active_->recipients);
        endRequest();
    }
}

// The phone goes into removed_ first, so that eligibleDevices leaves it out even while it is still
// connected. If it was the approver, the fill goes on but its outcome is not sent or acted on.
void RequestCoordinator::deviceUnpaired(const Uuid& phoneID) {
    removed_.insert(phoneID);
    if (!active_) return;
    active_->recipients.erase(phoneID);
    if (active_->approver == phoneID) active_->countsOutcome = false;
    if (!active_->approver && active_->recipients.empty()) {
        // Nobody is left to receive a revocation.
        log_.info("Ontkoppeld: verzoek %{public}s ingetrokken", active_->request.id.text());
        endRequest();
    }
}

void RequestCoordinator::devicePaired(const Uuid& phoneID) {
    removed_.erase(phoneID);
}

void RequestCoordinator::handleEvent(const TransportEvent& event) {
    if (event.isConnectionChanged()) {
        connectionChanged();
        return;
    }
    const auto* received = event.received();
    if (!received) return;
    const auto& payload = received->message.payload;
    // The key stays in the event, which wipes it when the transport drops it.
    if (const auto* approved = std::get_if<Message::Approval>(&payload)) {
        approval(*approved, received->from);
    } else if (const auto* declined = std::get_if<Message::Decline>(&payload)) {
        decline(*declined, received->from);
    } else if (std::holds_alternative<Message::KeyInvalidated>(payload)) {
        keyInvalidated(received->from);
    }
}

void RequestCoordinator::connectionChanged() {
    offerLate(std::nullopt);
}

// Sends the active request to eligible phones that are not in offered, or to one of them when only
// is set. If A has the request and B connects, fresh is B alone. A phone taken out of recipients
// after a failed decryption stays in offered, so a reconnect does not bring it the same request
// again.
void RequestCoordinator::offerLate(const std::optional<Uuid>& only) {
    if (isPaused_ || !active_ || active_->approver ||
        active_->request.isExpired(scheduler_->now())) {
        return;
    }
    std::set<Uuid> fresh = difference(eligibleDevices(), active_->offered);
    if (only) std::erase_if(fresh, [&](const Uuid& id) { return id != *only; });
    if (fresh.empty()) return;
    std::set<Uuid> sent = transport_->send(Message::Request{active_->request}, fresh,
                                           dropHandler(active_->request.id));
    if (sent.empty()) return;
    active_->offered.insert(sent.begin(), sent.end());
    active_->recipients.insert(sent.begin(), sent.end());
    log_.info("Verzoek %{public}s ook naar %{public}ld later verbonden toestel(len)",
              active_->request.id.text(), static_cast<long>(sent.size()));
}

MessageTransport::DropHandler RequestCoordinator::dropHandler(const Uuid& requestID) {
    std::weak_ptr<RequestCoordinator> weak = weak_from_this();
    // Copies the id, because the reference passed in may point into a request that is gone when
    // the handler runs.
    return [weak, requestID](const Uuid& phoneID) {
        if (auto self = weak.lock()) self->requestDropped(requestID, phoneID);
    };
}

void RequestCoordinator::requestDropped(const Uuid& requestID, const Uuid& phoneID) {
    if (!active_ || active_->request.id != requestID || active_->approver) return;
    // Erasing from offered is what lets offerLate pick the phone again; a phone that was not in it
    // is ignored.
    if (!active_->offered.erase(phoneID)) return;
    // The device never had it: no revocation is owed, and it is offered again (same id and
    // nonce) once it is back within the request's lifetime.
    active_->recipients.erase(phoneID);
    log_.info("Verzoek %{public}s niet afgeleverd bij een toestel: opnieuw bij verbinding",
              requestID.text());
    // A device that is still connected (through a central that came after the send) gets it at
    // once; no connection change will announce it.
    offerLate(phoneID);
}

void RequestCoordinator::expired(const Uuid& requestID) {
    // The id check keeps a timeout of an earlier request from ending the current one.
    if (!active_ || active_->request.id != requestID || active_->approver) return;
    log_.info("Verzoek %{public}s verlopen", requestID.text());
    revoke(RevokeReason::expired, active_->recipients);
    endRequest();
}

// Tests the request id, the recipient, the nonce and the expiry before the vault is asked to open
// the key. A refusal at one of these tests leaves the request active, so another recipient, or the
// same phone with a correct answer, can still approve it.
void RequestCoordinator::approval(const Message::Approval& approval, const Uuid& from) {
    if (!active_ || active_->request.id != approval.requestID || active_->approver) {
        log_.info("Approval genegeerd: geen lopend verzoek %{public}s", approval.requestID.text());
        return;
    }
    if (!active_->recipients.contains(from)) {
        log_.error("Approval genegeerd: het toestel kreeg verzoek %{public}s niet",
                   approval.requestID.text());
        return;
    }
    if (!constantTimeEqual(approval.requestNonce, active_->request.nonce)) {
        log_.error("Approval genegeerd: verkeerde nonce voor %{public}s",
                   approval.requestID.text());
        return;
    }
    if (active_->request.isExpired(scheduler_->now())) {
        // The request stays active; its expiry revokes it.
        log_.info("Approval genegeerd: verzoek %{public}s is verlopen", approval.requestID.text());
        return;
    }

    Result<SecretBytes> opened = vault_->openPassword(approval.key.view(), from);
    if (!opened) {
        log_.error("Wachtwoord ontsleutelen mislukt voor %{public}s", approval.requestID.text());
        (void)transport_->send(Message::FillResult{approval.requestID, FillOutcome::failed},
                               {from});
        // This phone has its failure result, so it is no longer owed a revocation, and a second
        // approval from it is refused.
        active_->recipients.erase(from);
        // The other recipients may still approve.
        if (active_->recipients.empty()) endRequest();
        return;
    }

    active_->timeout->cancel();
    // Must be set before the fill starts, since fillFinished ignores a result for a request
    // without an approver.
    active_->approver = from;
    // A copy, so that recipients itself stays unchanged. With A, B and C as recipients and A
    // approving, B and C get the revocation carrying A's device name.
    std::set<Uuid> others = active_->recipients;
    others.erase(from);
    if (!others.empty()) {
        revoke(RevokeReason::closedOnMac, others,
               AnsweredElsewhere{deviceName_(from), AnsweredElsewhere::Outcome::approved});
    }
    std::weak_ptr<RequestCoordinator> weak = weak_from_this();
    filler_->fill(active_->prompt, opened->view(),
                  [weak, requestID = approval.requestID](PromptFillOutcome outcome) {
                      if (auto self = weak.lock()) self->fillFinished(requestID, outcome);
                  });
    // The filler works on its own copy.
    opened->wipe();
}

// One decline ends the request for all recipients; the others are told which device declined. A
// decline from a phone that is not a recipient is ignored.
void RequestCoordinator::decline(const Message::Decline& decline, const Uuid& from) {
    if (!active_ || active_->request.id != decline.requestID || active_->approver ||
        !active_->recipients.contains(from)) {
        return;
    }
    log_.info("Verzoek %{public}s afgewezen op een toestel", decline.requestID.text());
    std::set<Uuid> others = active_->recipients;
    others.erase(from);
    if (!others.empty()) {
        revoke(RevokeReason::closedOnMac, others,
               AnsweredElsewhere{deviceName_(from), AnsweredElsewhere::Outcome::declined});
    }
    // The prompt stays open on the Mac for the user to answer by hand.
    endRequest();
}

void RequestCoordinator::keyInvalidated(const Uuid& from) {
    log_.info("Biometrie gewijzigd op een toestel: wachtwoord moet daar opnieuw ingesteld worden");
    // Done before endRequest, because startNext asks the vault again which phones can take the
    // next prompt.
    vault_->removePasswords({from});
    if (active_ && !active_->approver && active_->recipients.contains(from)) {
        // An approval this phone sends later for the same request is then refused as coming from a
        // non-recipient.
        active_->recipients.erase(from);
        if (active_->recipients.empty()) endRequest();
    }
    // A copy: the callback may replace itself.
    if (auto callback = onPasswordInvalidated) callback();
}

void RequestCoordinator::fillFinished(const Uuid& requestID, const PromptFillOutcome& outcome) {
    if (!active_ || active_->request.id != requestID || !active_->approver) return;
    // The approver was unpaired during the fill: the request ends without a result message, and a
    // rejected password is not reported through onPasswordRejected.
    if (!active_->countsOutcome) {
        log_.info("Verzoek %{public}s ingevuld; het toestel is intussen ontkoppeld",
                  requestID.text());
        endRequest();
        return;
    }
    const FillOutcome result = reportedOutcome(outcome);
    const Uuid approver = *active_->approver;
    log_.info("Verzoek %{public}s ingevuld: %{public}s", requestID.text(),
              std::string(jsonText(result)));
    (void)transport_->send(Message::FillResult{requestID, result}, {approver});
    // Comes before the callback, so the callback finds this request already closed and perhaps the
    // next one started.
    endRequest();
    if (result != FillOutcome::rejected) return;
    if (auto callback = onPasswordRejected) callback();
}

}  // namespace norvanta
