/*
 * Carries a run through its steps, with step_ as the gate: handlers compare it with the step they
 * belong to and drop what comes at another time. In pair mode start() makes identity_,
 * makeInvite() opens the pairing window and handlePairRequest() leads to the password step; update
 * mode goes there directly. Then submitPassword(), passwordChecked() and provision() follow one
 * another, and progress_ and expectedKeyHashes_ record what the devices still owe. Confirmations,
 * refusals and the deadline change those two and then call settle(), which ends the wait once no
 * device is left waiting.
 */
#include "setup/setup_flow.h"

#include <algorithm>
#include <utility>

#include "crypto/crypto.h"
#include "state/device_name.h"

namespace norvanta {
namespace {

using Status = SetupFlow::DeviceProgress::Status;

// The result refers into the argument when it holds traits, so it may be used only as long as that
// optional stays unchanged.
const DeviceTraits& known(const std::optional<DeviceTraits>& traits) {
    return traits ? *traits : DeviceTraits::fallback;
}

}  // namespace

// The constructor is private, so make_shared cannot reach it. The observer is added here and not
// in the constructor because a weak pointer can be taken only once a shared_ptr owns the flow.
std::shared_ptr<SetupFlow> SetupFlow::create(Mode mode, Services services) {
    std::shared_ptr<SetupFlow> flow(new SetupFlow(mode, std::move(services)));
    std::weak_ptr<SetupFlow> weak = flow;
    flow->services_.link->addObserver([weak](const TransportEvent& event) {
        if (auto self = weak.lock()) self->handleEvent(event);
    });
    return flow;
}

SetupFlow::SetupFlow(Mode mode, Services services)
    : mode_(mode), services_(std::move(services)), log_("SetupFlow", services_.logSink) {}

SetupFlow::~SetupFlow() {
    if (confirmationTimer_) confirmationTimer_->cancel();
}

// A device has an entry from the sending of its key until it confirms, fails or the run ends, so
// the keys of the map are the answer.
std::set<Uuid> SetupFlow::awaitedDevices() const {
    std::set<Uuid> out;
    for (const auto& [phoneID, hash] : expectedKeyHashes_) out.insert(phoneID);
    return out;
}

// Safe to repeat, and start() relies on it for a clean beginning. The step goes to idle last, so
// an observer of the step finds the other fields already cleared.
void SetupFlow::reset() {
    if (confirmationTimer_) confirmationTimer_->cancel();
    confirmationTimer_.reset();
    expectedKeyHashes_.clear();
    failureReasons_.clear();
    // A held invite means that the pairing window is open, so this test has to come before the
    // invite is dropped.
    if (invite_) services_.link->closePairingWindow();
    invite_.reset();
    identity_.reset();
    qrCode_.set(nullptr);
    codeExpiresAt_.set(std::nullopt);
    problem_.set(std::nullopt);
    phoneName_.set(std::nullopt);
    traits_.set(std::nullopt);
    subjectPhoneID_.reset();
    pairedPhoneID_.reset();
    progress_.set({});
    step_.set(Step::idle());
}

void SetupFlow::start() {
    reset();
    if (mode_ == Mode::updatePassword) {
        const auto& devices = services_.stateStore->state().devices;
        if (devices.empty()) {
            step_.set(Step::failed("Pair your iPhone or iPad first."));
            return;
        }
        // With one device the texts can name it. With more, the subject stays empty and the
        // wording stays general.
        if (devices.size() == 1) {
            subjectPhoneID_ = devices.front().phoneID;
            phoneName_.set(devices.front().name);
            traits_.set(devices.front().traits);
        }
        step_.set(Step::enterPassword());
        return;
    }

    // No key store at all counts the same as one without a Secure Enclave.
    if (!services_.keyStore || !SecureEnclaveIdentity::isAvailable(*services_.keyStore)) {
        step_.set(Step::failed("This Mac has no Secure Enclave.",
                               "Norvanta needs it to keep its keys safe."));
        return;
    }
    auto identity = SecureEnclaveIdentity::create(
        *services_.keyStore, SecureEnclaveIdentity::Accessibility::whenUnlockedThisDeviceOnly);
    if (!identity) {
        log_.error("Secure Enclave-sleutels aanmaken mislukt: %{public}s", identity.error());
        step_.set(Step::failed("Norvanta couldn't create its keys in the Secure Enclave."));
        return;
    }
    // Shared and const because the secure channel made after pairing becomes a co-owner. Until
    // then it stays here, so that refreshed codes carry the same public keys.
    identity_ = std::make_shared<const SecureEnclaveIdentity>(std::move(*identity));
    makeInvite();
}

void SetupFlow::refreshCode() {
    // In another step a refresh would open the pairing window again and throw the run back to the
    // code.
    if (step_->kind == Step::Case::showingCode) makeInvite();
}

void SetupFlow::makeInvite() {
    if (!identity_) return;
    PairingInvite invite =
        PairingInvite::make(services_.stateStore->state().macID, services_.macName,
                            identity_->publicKeys(), services_.scheduler->now());
    std::shared_ptr<const QrImage> image;
    {
        // The URL lives only in this inner block, so it is gone as soon as the image has been
        // made.
        const SecretString url = invite.url();
        // A URL longer than a phone accepts (a very long Mac name) could never be read back.
        if (url.size() <= PairingInvite::maximumURLLength && services_.makeQrCode) {
            image = services_.makeQrCode(std::string_view(url.data(), url.size()));
        }
    }
    if (!image) {
        step_.set(Step::failed("Norvanta couldn't create the pairing code."));
        return;
    }
    // Read before the move below, which leaves `invite` unspecified.
    const Date expiresAt = invite.expiresAt;
    invite_ = std::move(invite);
    qrCode_.set(std::move(image));
    codeExpiresAt_.set(expiresAt);
    problem_.set(std::nullopt);
    step_.set(Step::showingCode());

    std::weak_ptr<SetupFlow> weak = weak_from_this();
    // The invite and the step are in place before the window opens, because handlePairRequest()
    // turns away a request that finds either of them missing.
    services_.link->openPairingWindow(*invite_,
                                      [weak](const PairRequest& request, const Uuid& central) {
                                          if (auto self = weak.lock()) {
                                              self->handlePairRequest(request, central);
                                          }
                                      });
}

// Checks the request against the invite on show, stores the device, registers its channel and
// moves on to the password. A request that fails the check leaves the invite and the window as
// they were, so the same code can be scanned again.
void SetupFlow::handlePairRequest(const PairRequest& request, const Uuid& central) {
    if (step_->kind != Step::Case::showingCode || !invite_ || !identity_) return;
    if (auto verified = request.verify(*invite_, services_.scheduler->now()); !verified) {
        log_.error("PairRequest geweigerd: %{public}s", verified.error());
        problem_.set("Pairing failed. Scan the code again.");
        return;
    }

    // From here the code is used up: without an invite, a second request stops at the first check
    // of this function, even if storing the device fails below.
    invite_.reset();
    services_.link->closePairingWindow();
    qrCode_.set(nullptr);
    codeExpiresAt_.set(std::nullopt);

    // The name comes from an untrusted central: the same cut a rename applies keeps an enormous
    // or malformed one out of the state file and the menu.
    std::string base = cutDeviceName(request.phoneName);
    if (base.empty()) base = unnamedDevice;
    const std::string name = services_.stateStore->uniqueName(base);
    // Traits are not part of what is stored here; the flow learns them from a later Hello. The
    // sealed password follows in the password step.
    MacState::Device device{.phoneID = request.phoneID,
                            .name = name,
                            .signingBlob = identity_->signingBlob(),
                            .agreementBlob = identity_->agreementBlob(),
                            .phoneKeys = request.phoneKeys,
                            .traits = std::nullopt,
                            .sealedPassword = std::nullopt};
    if (auto stored = services_.stateStore->addDevice(std::move(device)); !stored) {
        log_.error("Koppeling opslaan mislukt: %{public}s", stored.error());
        step_.set(Step::failed("Norvanta couldn't save the pairing."));
        return;
    }

    // Taking the identity out of the flow ties it to this device. A next pairing has to go through
    // start(), which makes a new one.
    std::shared_ptr<const SecureEnclaveIdentity> identity = std::move(identity_);
    identity_.reset();
    auto channel = std::make_shared<SecureChannel>(identity, request.phoneKeys, DeviceRole::mac,
                                                   services_.monotonicSeconds);
    services_.link->registerDevice(request.phoneID, std::move(channel), central);
    log_.info("Gekoppeld met toestel %{public}s", request.phoneID);
    // Calls a copy, so the callback may replace or clear onPaired while it runs.
    if (auto callback = onPaired) callback(request.phoneID);

    // Set before the step is published, since targetDevices() finds the new device by this ID as
    // soon as a password can be submitted.
    pairedPhoneID_ = request.phoneID;
    subjectPhoneID_ = request.phoneID;
    phoneName_.set(name);
    problem_.set(std::nullopt);
    step_.set(Step::enterPassword());
    changed();
}

// Returns copies, so a caller can keep the list while the store changes. In pair mode it holds
// just the device of this run, and nothing before one is paired.
std::vector<MacState::Device> SetupFlow::targetDevices() const {
    const auto& devices = services_.stateStore->state().devices;
    if (mode_ == Mode::updatePassword) return devices;
    std::vector<MacState::Device> out;
    if (!pairedPhoneID_) return out;
    for (const auto& device : devices) {
        if (device.phoneID == *pairedPhoneID_) out.push_back(device);
    }
    return out;
}

// The targets that are connected at this moment. The answer can change between two calls, so
// provision() asks again after the password check.
std::vector<MacState::Device> SetupFlow::reachableDevices() const {
    const std::set<Uuid> connected = services_.link->connectedDevices();
    std::vector<MacState::Device> out = targetDevices();
    std::erase_if(out, [&](const auto& device) { return !connected.contains(device.phoneID); });
    return out;
}

std::string SetupFlow::notConnectedText() const {
    if (mode_ == Mode::updatePassword) {
        return std::string("No ") + "iPhone or iPad" +
               " nearby. Open Norvanta on one of your devices and try again.";
    }
    const std::string kind = known(*traits_).kindName();
    return "Your " + kind + " isn’t connected. Open Norvanta on your " + kind + " and try again.";
}

// Refuses a password outside its step, an empty one, and one that no connected device could
// receive. The last is tested before the check, so the user learns at once that a device has to be
// opened.
void SetupFlow::submitPassword(SecretBytes password) {
    if (step_->kind != Step::Case::enterPassword || password.empty()) {
        password.wipe();
        return;
    }
    if (reachableDevices().empty()) {
        password.wipe();
        problem_.set(notConnectedText());
        return;
    }
    problem_.set(std::nullopt);
    // Published before the check starts, because passwordChecked() accepts a result only in this
    // step. It also makes a second submit during the check end in the refusal above.
    step_.set(Step::verifying());

    // The completion is a copyable function, so the bytes travel in a shared holder; whichever
    // of completion and holder goes last wipes them.
    auto held = std::make_shared<SecretBytes>(std::move(password));
    std::weak_ptr<SetupFlow> weak = weak_from_this();
    // The check gets its own copy, while the held bytes wait to be sealed. They are wiped in the
    // completion even when the flow is gone by then.
    services_.verifyPassword(held->copy(), [weak, held](bool isRight) {
        if (auto self = weak.lock()) self->passwordChecked(isRight, *held);
        held->wipe();
    });
}

void SetupFlow::passwordChecked(bool isRight, SecretBytes& password) {
    // Reset (or started again) while the check ran.
    if (step_->kind != Step::Case::verifying) return;
    if (!isRight) {
        step_.set(Step::enterPassword());
        problem_.set("That’s not the password of this Mac account. Try again.");
        return;
    }
    provision(password);
}

// Seals the password for the reachable targets, sends their keys and starts the wait. With targets
// A and B and only A connected, A gets a key and becomes waiting, while B is listed as notNearby
// and loses its older sealed password.
void SetupFlow::provision(const SecretBytes& password) {
    const std::vector<MacState::Device> targets = targetDevices();
    const std::vector<MacState::Device> reachable = reachableDevices();
    // Devices can drop out while the check runs. The password is wiped afterwards, so the user has
    // to type it again.
    if (reachable.empty()) {
        step_.set(Step::enterPassword());
        problem_.set(notConnectedText());
        return;
    }
    std::vector<Uuid> reachableIDs;
    for (const auto& device : reachable) reachableIDs.push_back(device.phoneID);
    auto keys = services_.vault->sealPassword(password.view(), reachableIDs);
    if (!keys) {
        log_.error("Wachtwoord opslaan mislukt: %{public}s", keys.error());
        step_.set(Step::enterPassword());
        problem_.set("Norvanta couldn't save your password.");
        return;
    }

    std::vector<DeviceProgress> list;
    std::set<Uuid> notProvisioned;
    for (const auto& device : targets) {
        // Starts as notNearby and becomes waiting only after a successful send, so a missing key,
        // a failed hash or a send that reached nobody needs no branch of its own.
        DeviceProgress entry{device.phoneID, device.name, device.traits, Status::notNearby};
        if (auto key = keys->find(device.phoneID); key != keys->end()) {
            // The hash is taken first because the key is moved into the message below. It is what
            // the device has to send back as proof that it holds the key.
            if (auto hash = sha256(key->second.view())) {
                expectedKeyHashes_[device.phoneID] = std::move(*hash);
                // The message takes the key over and wipes it when it goes, right after sending.
                const Message message(Message::KeyProvision{std::move(key->second)});
                if (!services_.link->send(message, {device.phoneID}).empty()) {
                    entry.status = Status::waiting;
                } else {
                    // Nobody received the key, so no confirmation may be awaited for it.
                    expectedKeyHashes_.erase(device.phoneID);
                }
            }
        }
        if (entry.status != Status::waiting) notProvisioned.insert(device.phoneID);
        list.push_back(std::move(entry));
    }
    // Sealing covered the reachable devices before their keys were sent. A device without its key
    // could not open the password, so it is removed again.
    services_.vault->removePasswords(notProvisioned);
    progress_.set(std::move(list));

    const bool anyWaiting = std::any_of(progress_->begin(), progress_->end(),
                                        [](const auto& e) { return e.status == Status::waiting; });
    if (!anyWaiting) {
        step_.set(Step::enterPassword());
        problem_.set(notConnectedText());
        changed();
    } else {
        // The deadline is in place before the step is published, so an observer that reacts to
        // the step finds the run complete.
        std::weak_ptr<SetupFlow> weak = weak_from_this();
        confirmationTimer_ = services_.scheduler->schedule(confirmationDeadline, [weak] {
            if (auto self = weak.lock()) self->confirmationTimedOut();
        });
        step_.set(Step::waitingForPhone());
        changed();
    }
    // Keys that went into a message are already gone from here; this catches one that stayed
    // behind because its hash failed.
    for (auto& [phoneID, key] : *keys) key.wipe();
}

void SetupFlow::handleEvent(const TransportEvent& event) {
    if (const auto* received = event.received()) handleMessage(received->message, received->from);
}

// The pointer leads into the published list and is invalid once setProgress() replaces that list.
const SetupFlow::DeviceProgress* SetupFlow::progressEntry(const Uuid& phoneID) const {
    const auto& list = progress_.get();
    auto found =
        std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.phoneID == phoneID; });
    return found == list.end() ? nullptr : &*found;
}

// Changes a copy and publishes it in one go, so observers do not see a half-changed list.
void SetupFlow::setProgress(const std::function<void(std::vector<DeviceProgress>&)>& change) {
    std::vector<DeviceProgress> copy = progress_.get();
    change(copy);
    progress_.set(std::move(copy));
}

// A Hello counts in any step but idle, since it only improves the wording. The other messages
// count only during the wait and only from a device in the progress list.
void SetupFlow::handleMessage(const Message& message, const Uuid& sender) {
    if (const auto* hello = message.as<Message::Hello>()) {
        if (!hello->traits || step_->kind == Step::Case::idle) return;
        // Without a subject the comparison is false, so with several devices the general traits
        // stay unset.
        if (subjectPhoneID_ == sender && *traits_ != hello->traits) traits_.set(hello->traits);
        setProgress([&](auto& list) {
            for (auto& entry : list) {
                if (entry.phoneID == sender) entry.traits = hello->traits;
            }
        });
        return;
    }
    if (step_->kind != Step::Case::waitingForPhone || !progressEntry(sender)) return;

    if (const auto* confirmed = message.as<Message::KeyConfirmed>()) {
        // A wrong hash changes nothing: the device stays waiting and may still confirm until the
        // deadline. A repeat from a device that already confirmed finds no entry and ends in the
        // same log line.
        auto expected = expectedKeyHashes_.find(sender);
        if (expected == expectedKeyHashes_.end() ||
            !constantTimeEqual(expected->second, confirmed->keyHash)) {
            log_.error("keyConfirmed met een andere hash genegeerd");
            return;
        }
        expectedKeyHashes_.erase(expected);
        log_.info("Wachtwoord ingesteld en bevestigd door een toestel");
        setProgress([&](auto& list) {
            for (auto& entry : list) {
                if (entry.phoneID == sender) entry.status = Status::confirmed;
            }
        });
        settle();
    } else if (message.is<Message::KeyInvalidated>()) {
        // Refers into the progress list. The text is fully built before failDevices() runs and
        // replaces that list.
        const DeviceTraits& traits = known(progressEntry(sender)->traits);
        failDevices({sender}, traits.biometryName() + " on your " + traits.kindName() +
                                  " couldn’t unlock the key. Try again.");
        settle();
    }
}

void SetupFlow::confirmationTimedOut() {
    if (step_->kind != Step::Case::waitingForPhone) return;
    // A copy, because failDevices() publishes a new list on each pass. Devices that already
    // confirmed are skipped and keep their password.
    const std::vector<DeviceProgress> entries = progress_.get();
    for (const auto& entry : entries) {
        if (entry.status != Status::waiting) continue;
        const std::string kind = known(entry.traits).kindName();
        failDevices({entry.phoneID}, "Your " + kind +
                                         " didn’t confirm in time. Keep Norvanta open on your " +
                                         kind + " and try again.");
    }
    settle();
}

// Records the failure and takes back the sealed password but leaves the step alone, so the caller
// has to follow with settle().
void SetupFlow::failDevices(const std::set<Uuid>& phoneIDs, const std::string& reason) {
    log_.error("Wachtwoordstap mislukt voor een toestel: geen geldige bevestiging");
    setProgress([&](auto& list) {
        for (auto& entry : list) {
            if (!phoneIDs.contains(entry.phoneID)) continue;
            entry.status = Status::notConfirmed;
            failureReasons_[entry.phoneID] = reason;
            expectedKeyHashes_.erase(entry.phoneID);
        }
    });
    services_.vault->removePasswords(phoneIDs);
}

// Ends the wait once no device is waiting. One confirmation is enough for done; with none, the
// flow returns to the password step with a problem to show.
void SetupFlow::settle() {
    if (step_->kind != Step::Case::waitingForPhone) return;
    const std::vector<DeviceProgress>& list = progress_.get();
    auto count = [&](Status status) {
        return std::count_if(list.begin(), list.end(),
                             [&](const auto& e) { return e.status == status; });
    };
    if (count(Status::waiting) > 0) return;
    if (confirmationTimer_) confirmationTimer_->cancel();
    confirmationTimer_.reset();
    expectedKeyHashes_.clear();

    if (count(Status::confirmed) > 0) {
        if (mode_ == Mode::pair) {
            step_.set(Step::done("Paired with " + phoneName_->value_or("your iPhone or iPad")));
        } else {
            step_.set(Step::done(updateSummary()));
        }
    } else {
        std::optional<std::string> problem =
            "Your devices didn’t confirm. Keep Norvanta open on your devices and try again.";
        // A single failure shows its own reason, several share the general text. If A timed out
        // and B was not nearby, the count is 1 and A's text appears; if both timed out, the
        // general one does.
        if (count(Status::notConfirmed) == 1) {
            problem.reset();
            for (const auto& entry : progress_.get()) {
                if (entry.status != Status::notConfirmed) continue;
                if (auto reason = failureReasons_.find(entry.phoneID);
                    reason != failureReasons_.end()) {
                    problem = reason->second;
                }
            }
        }
        step_.set(Step::enterPassword());
        problem_.set(std::move(problem));
    }
    failureReasons_.clear();
    changed();
}

// Two passes put the devices that did not confirm before those not nearby, for example: Password
// updated on A. Needs setup: B (didn’t confirm), C (not nearby). settle() asks for it only when at
// least one device confirmed, so the first list has a name.
std::string SetupFlow::updateSummary() const {
    std::vector<std::string> confirmed;
    std::vector<std::string> others;
    for (const auto& entry : progress_.get()) {
        if (entry.status == Status::confirmed) confirmed.push_back(entry.name);
        if (entry.status == Status::notConfirmed)
            others.push_back(entry.name + " (didn’t confirm)");
    }
    for (const auto& entry : progress_.get()) {
        if (entry.status == Status::notNearby) others.push_back(entry.name + " (not nearby)");
    }
    if (others.empty()) return "Password updated";
    auto joined = [](const std::vector<std::string>& names) {
        std::string out;
        for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
        return out;
    };
    return "Password updated on " + joined(confirmed) + ". Needs setup: " + joined(others);
}

// The local copy keeps the callable alive if the callback assigns a new onChange.
void SetupFlow::changed() {
    if (auto onChange = this->onChange) onChange();
}

}  // namespace norvanta
