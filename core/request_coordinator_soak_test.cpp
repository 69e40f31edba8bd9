// Randomised soak of the request coordinator: thousands of random steps against the test
// doubles, with the coordinator's invariants and its promises to the devices checked after every
// step and at every send. Seeded from GoogleTest's random seed (--gtest_random_seed, or the
// shuffle seed); a failure prints the seed of its round for replay. NORVANTA_SOAK_ROUNDS and
// NORVANTA_SOAK_STEPS set the size (30 rounds of 500 steps by default).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/test_size.h"
#include "core/request_coordinator.h"
#include "core/testing/coordinator_harness.h"
#include "crypto/crypto.h"

namespace norvanta {
namespace {

using testing::CoordinatorHarness;
using testing::FakeTransport;
using testing::RecordingScheduler;

// std::includes needs both ranges sorted in the same order, which std::set guarantees. An empty
// `a` counts as a subset of anything, so a send that was queued for nobody passes.
bool isSubset(const std::set<Uuid>& a, const std::set<Uuid>& b) {
    return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

// Takes `a` by value, so the caller's set stays as it was; ids of `b` that are not in `a` are
// skipped by erase.
std::set<Uuid> without(std::set<Uuid> a, const std::set<Uuid>& b) {
    for (const auto& id : b) a.erase(id);
    return a;
}

// Checks every send against the coordinator's state at the moment of sending, and tells the
// soak of every copy of a request that was dropped before it left.
class CheckingTransport final : public FakeTransport {
public:
    std::function<void(const Message&, const std::set<Uuid>&, const std::set<Uuid>&)> onSend;
    std::function<void(const std::optional<Uuid>& requestID, const Uuid& phoneID)> onDrop;

    // Checks run after the base class has queued the message, because they need the set of devices
    // that took it, but before send returns, so the coordinator has not yet acted on the result.
    // Messages sent without a drop handler get no wrapper, and drops of those are not tracked.
    std::set<Uuid> send(const Message& message, const std::set<Uuid>& phoneIDs,
                        DropHandler onDropped = nullptr) override {
        if (onDropped) {
            // The id is copied out because the handler can run long after this call, when
            // `message` may be gone. It stays empty for a message that is not a request, which the
            // soak's drop hook reports as a violation.
            std::optional<Uuid> requestID;
            if (const auto* request = message.as<Message::Request>()) {
                requestID = request->request.id;
            }
            onDropped = [this, requestID, inner = std::move(onDropped)](const Uuid& id) {
                // The soak's books are updated before the coordinator hears of the drop: if the
                // coordinator offers the request again from within its handler, checkSend must
                // already see the device as not holding it.
                if (onDrop) onDrop(requestID, id);
                inner(id);
            };
        }
        auto queued = FakeTransport::send(message, phoneIDs, std::move(onDropped));
        if (onSend) onSend(message, phoneIDs, queued);
        return queued;
    }
};

// Drives one coordinator through random steps and keeps its own books of what was offered, filled
// and reported, to compare with what the coordinator does. Checks made inside callbacks only
// append to `violations_`; run() turns the first entry into a test failure once the step is over,
// so a step always completes.
class Soak {
public:
    // The hooks are in place before the first connection, so no send escapes the checks. Devices 1
    // to 3 are paired; 1, 2 and 4 are connected. The soak thus starts with a paired device out of
    // reach and a connected one that was never paired.
    explicit Soak(std::uint32_t seed)
        : random_(seed), transport_(std::make_shared<CheckingTransport>()), h_(transport_) {
        transport_->onSend = [this](const Message& m, const std::set<Uuid>& to,
                                    const std::set<Uuid>& queued) { checkSend(m, to, queued); };
        // erase returns 0 when the device has no queued copy on record, so a drop reported twice,
        // or for a device that refused the message, is a violation as well.
        transport_->onDrop = [this](const std::optional<Uuid>& requestID, const Uuid& id) {
            // The device never had it: it may be offered the request again.
            if (!requestID || !offered_[*requestID].erase(id)) {
                violations_.push_back("a drop reported for a copy that was not queued");
            }
        };
        for (std::uint8_t n = 1; n <= 4; ++n) devices_.push_back(CoordinatorHarness::device(n));
        for (std::uint8_t n = 1; n <= 3; ++n) pair(devices_[n - 1]);
        transport_->setConnected({devices_[0], devices_[1], devices_[3]});
    }

    void run(int steps) {
        // The step runs before its trace exists, since its description is what it returns. The
        // round stops at the first violation, because later ones are often only its consequences.
        for (int step = 0; step < steps; ++step) {
            const std::string what = randomStep();
            SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
            checkState();
            if (!violations_.empty()) {
                ADD_FAILURE() << violations_.front();
                return;
            }
            // Catches failures raised directly through GoogleTest, which do not pass through
            // `violations_`.
            if (::testing::Test::HasFailure()) return;
        }
    }

private:
    // --- steps ---

    std::string randomStep() {
        // The number of case labels is the weight of a step: out of 16 draws on average 4 approve,
        // 3 show a prompt, 2 finish a fill and each other step gets 1. Several steps draw again
        // and may do nothing.
        switch (pick(16)) {
            case 0:
            case 1:
            case 2:
                return promptAppears();
            case 3:
                return promptCloses();
            case 4:
            case 5:
            case 6:
            case 7:
                return approve();
            case 8:
                return decline();
            case 9:
                return keyInvalidated();
            case 10:
                return connectionChange();
            case 11:
                return pauseOrResume();
            case 12:
                return unpairOrPair();
            case 13:
                return advanceTime();
            case 14:
            case 15:
                return finishFill();
        }
        return "";
    }

    std::string promptAppears() {
        DetectedPrompt prompt =
            CoordinatorHarness::prompt(0, static_cast<DetectedPromptKind>(pick(3)));
        // Replaces the id that the harness gave, so that each prompt is distinct. Ids stay in
        // `prompts_` for good, which lets promptCloses name prompts that are queued, active or
        // long finished.
        prompt.id = randomUuid();
        prompts_.push_back(prompt.id);
        h_.coordinator->promptAppeared(prompt);
        return "prompt appears";
    }

    std::string promptCloses() {
        if (prompts_.empty()) return "no prompt to close";
        const auto& active = h_.coordinator->active();
        Uuid id = prompts_[pick(prompts_.size())];
        // The list of old prompts keeps growing, so a plain draw would hit the active one less and
        // less often; this keeps that case frequent.
        if (active && chance(0.3)) id = active->prompt.id;
        h_.coordinator->promptClosed(id);
        return "prompt closes";
    }

    std::string approve() {
        const Uuid from = anyDevice();
        const auto& active = h_.coordinator->active();
        Message::Approval approval{randomUuid(), randomBytes(32),
                                   SecretBytes(CoordinatorHarness::keyOf(from))};
        // The approval starts with a random id and nonce and the sender's right key. In 85% of the
        // draws with an active request it is made to match that request; otherwise it may name an
        // earlier request, still with a nonce that does not belong to it.
        if (active && chance(0.85)) {
            approval.requestID = active->request.id;
            approval.requestNonce = active->request.nonce;
        } else if (!requests_.empty() && chance(0.5)) {
            approval.requestID = requests_[pick(requests_.size())];
        }
        // Half of the draws (4 to 7) leave the approval alone. A change can also turn out
        // harmless: resizing to the length it already has, or picking the sender's own key again.
        // The expectation below is therefore computed from the finished message and not from the
        // case.
        switch (pick(8)) {
            case 0:
                approval.requestNonce.back() ^= 0x01;
                break;
            case 1:
                approval.requestNonce.resize(pick(40));
                break;
            case 2:
                approval.key = SecretBytes(CoordinatorHarness::keyOf(anyDevice()));
                break;
            case 3:
                approval.key.resize(pick(40));
                break;
            default:
                break;
        }
        // Repeats the coordinator's conditions independently: still waiting, right id, sender is a
        // recipient, right nonce, not expired, a sealed copy in the vault and the key that opens
        // it. It must be evaluated before delivery, since `active` refers to the coordinator's
        // live state, which the approval changes.
        const bool expectFill =
            active && !active->approver && approval.requestID == active->request.id &&
            active->recipients.contains(from) && approval.requestNonce == active->request.nonce &&
            !active->request.isExpired(h_.time->now()) &&
            h_.vault->devicesWithPassword().contains(from) &&
            constantTimeEqual(approval.key.view(), CoordinatorHarness::keyOf(from));
        const std::size_t fillsBefore = h_.filler->fills().size();
        // A device that answers has received what was queued for it before.
        transport_->transmit(from);
        // A copy is delivered so that the original remains to compare with what the event holds
        // after the observers have seen it.
        TransportEvent after = h_.transport->deliverMessage(approval.copy(), from);
        if (!(after.received()->message == Message(approval.copy()))) {
            violations_.push_back("an observer changed the received approval");
        }
        // Exactly one new fill counts as filled, so an expected fill that starts twice fails this
        // check too.
        const bool filled = h_.filler->fills().size() == fillsBefore + 1;
        if (filled != expectFill) {
            violations_.push_back(std::string("approval ") + (filled ? "filled" : "did not fill") +
                                  " against the checks");
        }
        return "approval";
    }

    std::string decline() {
        if (!chance(0.5)) return "nothing";
        const auto& active = h_.coordinator->active();
        // With an active request 80% of the declines name it; the others carry an id that no
        // request had. No outcome is predicted here: the send and state checks judge what follows.
        const Uuid id = active && chance(0.8) ? active->request.id : randomUuid();
        const Uuid from = anyDevice();
        transport_->transmit(from);
        (void)h_.transport->deliverMessage(Message::Decline{id}, from);
        return "decline";
    }

    std::string keyInvalidated() {
        if (!chance(0.3)) return "nothing";
        const Uuid from = anyDevice();
        // The app must be told exactly once per message, whether or not the sender is paired, has
        // a password or was sent a request.
        const int before = h_.invalidatedCalls;
        (void)h_.transport->deliverMessage(Message::KeyInvalidated{}, from);
        if (h_.invalidatedCalls != before + 1)
            violations_.push_back("app not told of keyInvalidated");
        if (h_.vault->devicesWithPassword().contains(from)) {
            violations_.push_back("password kept after keyInvalidated");
        }
        return "keyInvalidated";
    }

    std::string connectionChange() {
        const Uuid id = anyDevice();
        if (chance(0.1)) {
            // At most one device refuses at a time, and half of these draws clear the refusal.
            // `refusing_` repeats what the transport was told, so that checkOpenRequestHeld can
            // leave out devices that cannot take a copy.
            std::set<Uuid> refusing;
            if (chance(0.5)) refusing.insert(anyDevice());
            transport_->setRefusing(refusing);
            refusing_ = refusing;
            return "outbox refusal changes";
        }
        if (chance(0.15)) {
            // Sends to some devices wait for the radio; a device that leaves meanwhile loses them.
            std::set<Uuid> holding;
            for (const auto& device : devices_) {
                if (chance(0.5)) holding.insert(device);
            }
            transport_->setHolding(holding);
            return "holding changes";
        }
        if (chance(0.2)) {
            transport_->transmit(id);
            return "radio takes what is queued";
        }
        // Reached in about 61% of the calls (0.9 × 0.85 × 0.8). Toggling the connection keeps both
        // directions in play; a disconnection may also drop copies that still wait for the radio,
        // which arrives through onDrop.
        if (transport_->connectedDevices().contains(id)) {
            transport_->disconnect(id);
        } else {
            transport_->connect(id);
        }
        // Checked only here because a connection change is what makes the coordinator offer the
        // open request again. After a change of refusals alone, a device may rightly lack it until
        // the next connection change.
        checkOpenRequestHeld();
        return "connect or disconnect";
    }

    // After a connection change, every device that could take the open request holds it: a
    // copy lost on the way does not count.
    void checkOpenRequestHeld() {
        const auto& c = *h_.coordinator;
        const auto& active = c.active();
        // Once approved, paused or past its expiry a request is not offered any more, so a device
        // without it is in order.
        if (!active || active->approver || c.isPaused() ||
            active->request.isExpired(h_.time->now())) {
            return;
        }
        const auto withPassword = h_.vault->devicesWithPassword();
        for (const auto& id : transport_->connectedDevices()) {
            if (!withPassword.contains(id) || c.removed().contains(id) || refusing_.contains(id)) {
                continue;
            }
            // Looks at what was offered and not at the recipients: a device whose key failed to
            // open the password is no recipient any more, yet it did get its copy.
            if (!offered_[active->request.id].contains(id)) {
                violations_.push_back("a connected device lacks the open request");
            }
        }
    }

    std::string pauseOrResume() {
        // Resuming is drawn more often than pausing, since prompts are dropped during a pause and
        // little else would be exercised. Either call may repeat the present state.
        const bool paused = chance(0.3);
        h_.coordinator->setPaused(paused);
        return paused ? "pause" : "resume";
    }

    std::string unpairOrPair() {
        // This step tells only the coordinator and does not itself break the connection, so an
        // unpaired device can remain connected; from then on the checks demand that nothing is
        // sent to it.
        if (chance(0.3)) {
            const Uuid id = anyDevice();
            h_.coordinator->deviceUnpaired(id);
            return "unpair";
        }
        if (chance(0.15)) {
            // Paired again under its old id, or kept because its unpairing was not saved.
            h_.coordinator->devicePaired(anyDevice());
            return "paired again";
        }
        // A new pairing: a fresh device with a sealed password, usually in reach.
        Uuid id = randomUuid();
        // Added before pair(), which takes the name from the number of devices: the first new one
        // becomes "Toestel 5". These pairings are the only step that adds a sealed password,
        // making up for those lost to keyInvalidated.
        devices_.push_back(id);
        pair(id);
        if (chance(0.7)) transport_->connect(id);
        return "pair new device";
    }

    std::string advanceTime() {
        // The values lie around the 30-second lifetime. Two steps of 14.9996 reach 29.9992, still
        // open, and two of 0.0004 then land on 30; 30 and 31 pass the whole lifetime at once.
        static const double steps[] = {0.0004, 0.3, 1.5, 5, 14.9996, 29.999, 30, 31};
        const auto& active = h_.coordinator->active();
        if (active && chance(0.15)) {
            // Exactly to the expiry instant of the wall clock.
            const double until =
                active->request.expiresAt.secondsSince1970 - h_.time->now().secondsSince1970;
            // The clock can already be past expiresAt while the request is active, for instance
            // during a long fill whose expiry was cancelled. The difference is then negative and
            // is clamped, so time never runs backwards.
            h_.time->advance(std::max(0.0, until));
            return "advance to expiresAt";
        }
        h_.time->advance(steps[pick(std::size(steps))]);
        return "advance";
    }

    std::string finishFill() {
        auto pending = h_.filler->pending();
        if (!pending) return "no fill pending";
        static const PromptFillOutcome outcomes[] = {
            PromptFillOutcome::accepted(), PromptFillOutcome::rejected(),
            PromptFillOutcome::failed("Confirm button not found"), PromptFillOutcome::promptGone()};
        const PromptFillOutcome outcome = outcomes[pick(std::size(outcomes))];
        // Read before finish(): that call ends the request and may start the next one, after which
        // `active` would describe a different request.
        const auto& active = h_.coordinator->active();
        const bool reports = active && active->countsOutcome;
        const std::optional<Uuid> approver = active ? active->approver : std::nullopt;
        const std::size_t sentBefore = h_.transport->sent().size();
        const int rejectedBefore = h_.rejectedCalls;
        h_.filler->finish(*pending, outcome);

        const auto& sent = h_.transport->sent();
        bool resultSent = false;
        // Looks only at sends made by this finish(), and accepts a result only if it went to the
        // approver alone.
        for (std::size_t i = sentBefore; i < sent.size(); ++i) {
            const auto* result = sent[i].message.as<Message::FillResult>();
            if (result && approver && sent[i].to == std::set<Uuid>{*approver}) resultSent = true;
        }
        // When the approver was unpaired during the fill, `countsOutcome` is false and neither a
        // result nor the rejection callback may follow.
        if (resultSent != reports) violations_.push_back("fill result reported wrongly");
        const bool rejected = reports && outcome == PromptFillOutcome::rejected();
        if ((h_.rejectedCalls == rejectedBefore + 1) != rejected) {
            violations_.push_back("onPasswordRejected called wrongly");
        }
        return "fill finishes";
    }

    // --- checks ---

    void checkSend(const Message& m, const std::set<Uuid>& to, const std::set<Uuid>& queued) {
        const auto& c = *h_.coordinator;
        if (!isSubset(queued, to)) violations_.push_back("queued beyond the asked devices");
        for (const auto& id : to) {
            if (c.removed().contains(id)) violations_.push_back("message to an unpaired device");
        }
        if (const auto* request = m.as<Message::Request>()) {
            if (c.isPaused()) violations_.push_back("request sent while paused");
            const std::set<Uuid> eligible = without(transport_->connectedDevices(), c.removed());
            for (const auto& id : to) {
                if (!eligible.contains(id) || !h_.vault->devicesWithPassword().contains(id)) {
                    violations_.push_back("request to an ineligible device");
                }
            }
            const auto& r = request->request;
            auto& offered = offered_[r.id];
            // `offered` loses a device when its copy is dropped, so a repeated offer after a drop
            // passes while one to a device that still has its copy does not.
            for (const auto& id : to) {
                if (offered.contains(id)) violations_.push_back("request offered twice");
            }
            // A new request is sent before the coordinator stores it as active, so an empty
            // active() marks a first send; any other request must be a late offer of the active
            // one.
            if (!c.active()) {
                if (std::find(requests_.begin(), requests_.end(), r.id) != requests_.end()) {
                    violations_.push_back("request id reused");
                }
                requests_.push_back(r.id);
                if (r.nonce.size() != 32) violations_.push_back("nonce not 32 bytes");
                if (r.expiresAt != r.createdAt.addingSeconds(30)) {
                    violations_.push_back("lifetime not 30 seconds");
                }
            } else if (c.active()->request != r || c.active()->approver) {
                violations_.push_back("late offer of another or an approved request");
            }
            // Records the devices that took a copy, not those asked. Asked {A, B} and queued {B},
            // A may be asked again later.
            offered.insert(queued.begin(), queued.end());
        } else if (const auto* revoke = m.as<Message::Revoke>()) {
            if (!isSubset(to, offered_[revoke->requestID])) {
                violations_.push_back("revoke to a device never offered the request");
            }
            // The approver must be stored before this revocation goes out, because the name is
            // checked against it. A declined answer gets no check beyond the one on offered
            // devices.
            if (revoke->answered &&
                revoke->answered->outcome == AnsweredElsewhere::Outcome::approved) {
                if (!c.active() || !c.active()->approver ||
                    revoke->answered->deviceName != (*h_.names)[*c.active()->approver] ||
                    to.contains(*c.active()->approver)) {
                    violations_.push_back("answered revoke does not name the approver");
                }
            }
        } else if (const auto* result = m.as<Message::FillResult>()) {
            // Returns early because the checks below dereference the first element, which an empty
            // set does not have.
            if (to.size() != 1) {
                violations_.push_back("result not to exactly one device");
                return;
            }
            if (!offered_[result->requestID].contains(*to.begin())) {
                violations_.push_back("result to a device never offered the request");
            }
            if (!results_.insert({result->requestID, *to.begin()}).second) {
                violations_.push_back("two results for one request and device");
            }
            // A result sent while an approver is set comes from the fill, and there is one at most
            // per request. Results without an approver are for keys that did not open the
            // password; one request may have those for several devices.
            const bool fromFill = c.active() && c.active()->approver;
            if (fromFill && !fillResults_.insert(result->requestID).second) {
                violations_.push_back("two fill results for one request");
            }
        } else {
            violations_.push_back("unexpected message " + m.caseName());
        }
    }

    void checkState() {
        const auto& c = *h_.coordinator;
        const auto& active = c.active();
        if (!active && !c.queue().empty()) violations_.push_back("queue without active request");
        if (c.isPaused() && !c.queue().empty()) violations_.push_back("queue while paused");
        // Must come before the loop, which looks up `fillRequests_.at(i)` for each fill and would
        // throw if a new one had not been noted.
        recordNewFills();
        std::size_t unfinished = 0;
        std::optional<Uuid> unfinishedFor;
        for (std::size_t i = 0; i < h_.filler->fills().size(); ++i) {
            if (!h_.filler->fills()[i].finished) {
                ++unfinished;
                unfinishedFor = fillRequests_.at(i);
            }
        }
        if (active) {
            if (!isSubset(active->recipients, active->offered)) {
                violations_.push_back("recipients not a subset of offered");
            }
            for (const auto& id : active->recipients) {
                if (c.removed().contains(id)) violations_.push_back("unpaired device a recipient");
            }
            // The cast gives null both for a missing timer and for one of another type. A waiting
            // request must have its expiry pending; an approved one must not.
            const auto* timeout = dynamic_cast<RecordingScheduler::Task*>(active->timeout.get());
            if (!timeout) {
                violations_.push_back("timeout not from the scheduler");
            } else if (active->approver && timeout->isPending()) {
                violations_.push_back("timeout pending while filling");
            } else if (!active->approver && !timeout->isPending()) {
                violations_.push_back("waiting without a pending expiry");
            }
            const bool filling = active->approver.has_value();
            // An approver and exactly one unfinished fill go together, and that fill must belong
            // to the active request.
            if (filling != (unfinished == 1) || (filling && unfinishedFor != active->request.id)) {
                violations_.push_back("fill in progress does not match the approver");
            }
        } else if (unfinished != 0) {
            violations_.push_back("fill pending without an active request");
        }
        if (h_.scheduler->pendingCount() > 1) violations_.push_back("more than one timer pending");
        // Holds after each step, also while a fill is pending: the opened password may not live on
        // until the fill finishes.
        const auto& handedOut = h_.vault->handedOut();
        if (handedOut.live() != 0) violations_.push_back("opened password kept");
        if (handedOut.releasedDirty() != 0) violations_.push_back("opened password not wiped");
        for (const auto& record : h_.logs->records()) {
            if (record.category != "RequestCoordinator" || record.level == LogLevel::debug) {
                violations_.push_back("log line of the wrong category or level");
            }
            // The search is case-sensitive and includes the hyphen, so the coordinator's own lines
            // that contain the word "wachtwoord" do not match.
            if (record.message.find("wachtwoord-") != std::string::npos) {
                violations_.push_back("password in a log line");
            }
        }
        // Each line is thus checked once and the log does not grow over the round.
        h_.logs->clear();
    }

    // Notes which request each new fill belongs to; a fill starts only while that request is
    // active with its approver set.
    void recordNewFills() {
        const auto& active = h_.coordinator->active();
        while (fillRequests_.size() < h_.filler->fills().size()) {
            const std::size_t i = fillRequests_.size();
            if (!active || !active->approver) {
                violations_.push_back("fill without an approved request");
                // A placeholder keeps `fillRequests_` in step with the filler's list, so later
                // indices still match.
                fillRequests_.push_back(Uuid{});
                continue;
            }
            const Uuid& id = active->request.id;
            if (!filledRequests_.insert(id).second)
                violations_.push_back("two fills for a request");
            const std::string expected = CoordinatorHarness::passwordOf(*active->approver);
            if (!(h_.filler->fills()[i].password == SecretBytes(asBytes(expected)))) {
                violations_.push_back("filled with the wrong password");
            }
            fillRequests_.push_back(id);
        }
    }

    // --- helpers ---

    void pair(const Uuid& id) { h_.pair(id, "Toestel " + std::to_string(devices_.size())); }

    // `n` must be at least 1: for 0 the upper bound would wrap around to the largest value.
    // Callers test lists that may be empty; `devices_` holds four from the start.
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    const Uuid& anyDevice() { return devices_[pick(devices_.size())]; }
    Bytes randomBytes(std::size_t n) {
        Bytes out(n);
        for (auto& b : out) b = static_cast<std::uint8_t>(pick(256));
        return out;
    }

    std::mt19937 random_;
    // Must be declared before `h_`, which is constructed from it.
    std::shared_ptr<CheckingTransport> transport_;
    CoordinatorHarness h_;
    std::vector<Uuid> devices_;
    std::set<Uuid> refusing_;
    std::vector<Uuid> prompts_;
    std::vector<Uuid> requests_;
    // Per request, the devices for which a copy was queued and not reported dropped. Entries
    // outlive the request, because revocations and results are checked against them at any time.
    std::map<Uuid, std::set<Uuid>> offered_;
    std::set<std::pair<Uuid, Uuid>> results_;
    std::set<Uuid> fillResults_;
    std::set<Uuid> filledRequests_;
    // Index i holds the request id of the filler's fill i.
    std::vector<Uuid> fillRequests_;
    std::vector<std::string> violations_;
};

using norvanta::testing::sizeFromEnvironment;

// random_seed() is 0 unless tests are shuffled, in which case the flag itself is read. With
// neither set, a fixed seed makes plain runs repeat the same draws.
std::uint32_t soakSeed() {
    int seed = ::testing::UnitTest::GetInstance()->random_seed();
    if (seed == 0) seed = GTEST_FLAG_GET(random_seed);
    return seed == 0 ? 20240601u : static_cast<std::uint32_t>(seed);
}

TEST(RequestCoordinatorSoak, InvariantsHoldOverRandomSteps) {
    const std::uint32_t base = soakSeed();
    const int rounds = sizeFromEnvironment("NORVANTA_SOAK_ROUNDS", 30);
    const int stepsPerRound = sizeFromEnvironment("NORVANTA_SOAK_STEPS", 500);
    std::cout << "[ soak     ] seed " << base << " (replay with --gtest_random_seed=" << base
              << "), " << rounds << " rounds of " << stepsPerRound << " steps\n";
    for (int round = 0; round < rounds; ++round) {
        // Rounds use consecutive seeds, base 100 giving 100, 101, 102 and so on. Passing a failing
        // round's seed as the base puts that round first.
        const std::uint32_t seed = base + static_cast<std::uint32_t>(round);
        SCOPED_TRACE("round seed " + std::to_string(seed) + ", base seed " + std::to_string(base));
        Soak(seed).run(stepsPerRound);
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace norvanta
