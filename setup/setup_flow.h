// SetupFlow: the model behind the setup window, for pairing a new device and for setting or
// updating the account password that the paired devices unlock.
//
// In pairing mode a run makes a fresh key-store identity for the new device, shows a QR code of
// a pairing invite, accepts the phone's pair request, stores the device and registers its secure
// channel with the link, then goes on to the password step. In password mode a run starts at the
// password step for every paired device. The password step checks the typed password, seals it
// once per reachable device under a fresh key, sends each device its key and waits up to 60
// seconds for each device's keyConfirmed. Devices that confirm keep their sealed password; the
// others lose theirs, so that no device keeps a password it cannot open.
//
// The app model owns two flows (pairing and password) for the whole run; everything runs on the
// main thread. The window observes the published fields (each a Published<T>, so that a view of
// any toolkit can follow them without this module knowing it) and passes user input back.
// Every callback the flow hands out (transport observer, pair-request handler, password-check
// completion, confirmation deadline) holds it weakly and does nothing once it is gone.
//
// Secrets: the typed password and the provisioned keys live only in SecretBytes and are wiped
// as soon as they are no longer needed; pair requests, keyConfirmed and keyInvalidated come from
// untrusted centrals and end in a log line, a `problem` or nothing, never in a crash.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/date.h"
#include "base/published.h"
#include "base/uuid.h"
#include "core/link.h"
#include "core/log.h"
#include "core/seams.h"
#include "platform/key_store.h"
#include "protocol/identity.h"
#include "protocol/messages.h"
#include "protocol/pairing.h"
#include "protocol/secure_channel.h"
#include "state/state_store.h"
#include "state/vault.h"

namespace norvanta {

// The pairing code's image, as the QR routine of this module makes it. The flow only holds and
// publishes it; the window draws it.
struct QrImage;

class SetupFlow : public std::enable_shared_from_this<SetupFlow> {
public:
    enum class Mode { pair, updatePassword };

    struct Step {
        enum class Case {
            idle,
            showingCode,
            enterPassword,
            verifying,
            waitingForPhone,
            failed,
            done
        };

        Case kind = Case::idle;
        // The title of failed and done; empty for the other cases.
        std::string title;
        // The optional detail of failed.
        std::optional<std::string> detail;

        static Step idle() { return {Case::idle, {}, {}}; }
        static Step showingCode() { return {Case::showingCode, {}, {}}; }
        static Step enterPassword() { return {Case::enterPassword, {}, {}}; }
        static Step verifying() { return {Case::verifying, {}, {}}; }
        static Step waitingForPhone() { return {Case::waitingForPhone, {}, {}}; }
        static Step failed(std::string title, std::optional<std::string> detail = std::nullopt) {
            return {Case::failed, std::move(title), std::move(detail)};
        }
        static Step done(std::string title) { return {Case::done, std::move(title), {}}; }

        friend bool operator==(const Step&, const Step&) = default;
    };

    struct DeviceProgress {
        enum class Status { waiting, confirmed, notConfirmed, notNearby };

        Uuid phoneID;
        std::string name;
        std::optional<DeviceTraits> traits;
        Status status = Status::notNearby;

        friend bool operator==(const DeviceProgress&, const DeviceProgress&) = default;
    };

    // Seconds from sending the keys to giving up on the devices that did not confirm.
    static constexpr double confirmationDeadline = 60;
    // The name under which a device is stored when its pair request names none.
    static constexpr std::string_view unnamedDevice = "iPhone or iPad";

    // Checks the account password; `completion` runs later on the main thread with true when the
    // bytes are the password of the logged-in account. The app passes the vault's check.
    using VerifyPassword =
        std::function<void(SecretBytes password, std::function<void(bool isRight)> completion)>;
    // The QR code of a text, or null when none can be made. The app passes qrImage.
    using QrCodeMaker = std::function<std::shared_ptr<const QrImage>(std::string_view text)>;

    struct Services {
        std::shared_ptr<SetupLink> link;
        std::shared_ptr<StateStore> stateStore;
        std::shared_ptr<Vault> vault;
        VerifyPassword verifyPassword;
        std::shared_ptr<Scheduler> scheduler;
        // Where the identity made for a new device lives; its availability decides whether
        // pairing can start at all.
        std::shared_ptr<KeyStore> keyStore;
        // Read once by the app model (setup/mac_name.h) and shared with the coordinator.
        std::string macName;
        QrCodeMaker makeQrCode;
        // Ages the replay memory of the secure channels the flow creates.
        MonotonicSeconds monotonicSeconds = steadyClockSeconds;
        std::shared_ptr<LogSink> logSink = defaultLogSink();
    };

    // Creates the flow and registers its transport observer, which holds it weakly.
    static std::shared_ptr<SetupFlow> create(Mode mode, Services services);

    SetupFlow(const SetupFlow&) = delete;
    SetupFlow& operator=(const SetupFlow&) = delete;
    ~SetupFlow();

    Mode mode() const { return mode_; }

    // Published state, in the order the window reads it.
    const Published<Step>& step() const { return step_; }
    const Published<std::optional<std::string>>& problem() const { return problem_; }
    const Published<std::shared_ptr<const QrImage>>& qrCode() const { return qrCode_; }
    const Published<std::optional<Date>>& codeExpiresAt() const { return codeExpiresAt_; }
    const Published<std::optional<std::string>>& phoneName() const { return phoneName_; }
    const Published<std::optional<DeviceTraits>>& traits() const { return traits_; }
    const Published<std::vector<DeviceProgress>>& progress() const { return progress_; }

    // Called after pairing and after each provisioning outcome, so that the device list is
    // refreshed.
    std::function<void()> onChange;
    // Called with the device's phoneID once a device is paired (stored and registered with the
    // link), before onChange; a device paired again under an earlier phoneID counts too.
    std::function<void(const Uuid& phoneID)> onPaired;

    // Begins a run: called each time the window of this flow is opened, before it is shown.
    void start();
    // While a code is shown: a new invite and code with the same identity.
    void refreshCode();
    // The typed password, as UTF-8; always wiped, at once when refused.
    void submitPassword(SecretBytes password);
    // Ends the run and returns to idle. The window calls it when it closes, except while
    // waiting for the phones, so that late confirmations still complete the run.
    void reset();

    // The single device the texts are about, and the one paired by this run.
    const std::optional<Uuid>& subjectPhoneID() const { return subjectPhoneID_; }
    const std::optional<Uuid>& pairedPhoneID() const { return pairedPhoneID_; }
    // The devices whose confirmation is awaited.
    std::set<Uuid> awaitedDevices() const;
    bool hasConfirmationTimer() const { return confirmationTimer_ != nullptr; }

    // The texts built from the current state, as the window and the tests read them.
    std::string notConnectedText() const;
    std::string updateSummary() const;

private:
    SetupFlow(Mode mode, Services services);

    void makeInvite();
    void handlePairRequest(const PairRequest& request, const Uuid& central);
    void handleEvent(const TransportEvent& event);
    void handleMessage(const Message& message, const Uuid& sender);
    void passwordChecked(bool isRight, SecretBytes& password);
    void provision(const SecretBytes& password);
    void confirmationTimedOut();
    void failDevices(const std::set<Uuid>& phoneIDs, const std::string& reason);
    void settle();

    std::vector<MacState::Device> targetDevices() const;
    std::vector<MacState::Device> reachableDevices() const;
    const DeviceProgress* progressEntry(const Uuid& phoneID) const;
    void setProgress(const std::function<void(std::vector<DeviceProgress>&)>& change);
    void changed();

    const Mode mode_;
    Published<Step> step_;
    Published<std::optional<std::string>> problem_;
    Published<std::shared_ptr<const QrImage>> qrCode_;
    Published<std::optional<Date>> codeExpiresAt_;
    Published<std::optional<std::string>> phoneName_;
    Published<std::optional<DeviceTraits>> traits_;
    Published<std::vector<DeviceProgress>> progress_;

    Services services_;
    Logger log_;

    std::shared_ptr<const SecureEnclaveIdentity> identity_;
    std::optional<PairingInvite> invite_;
    std::optional<Uuid> subjectPhoneID_;
    std::optional<Uuid> pairedPhoneID_;
    std::map<Uuid, Bytes> expectedKeyHashes_;
    std::map<Uuid, std::string> failureReasons_;
    std::shared_ptr<Cancellable> confirmationTimer_;
};

}  // namespace norvanta
