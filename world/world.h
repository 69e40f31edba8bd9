// World: the whole simulated computer in one call, for `norvanta --simulate`, the integration
// tests and the benchmarks.
//
// The constructor builds the computer: the clock and queues (virtual time, or the real clock
// with a main queue and serial-queue factory it is given), the powered radio, the key store,
// the directory knowing the user and the password, the desktop with the authorization agent
// running, accessibility trust, notifications, login items, the updater and a state folder. The
// logic's pieces are built on demand over them: the state store and vault, the phone link, the
// setup flow's services and phones on the radio (the app model's platform is in
// world/app/app_platform.h, so that a transport test needs no app).
//
// A fault is injected by overriding one thing: every facility is a public shared_ptr that a test
// may script (`keyStore->failNext`) or replace (`bluetooth = otherRadio`) before the first
// builder that reads it; the builders read the members when first called and keep what they
// made. A facility of another kind goes into the value a builder returns (setupServices,
// appPlatform: a link double, a scripted authorization) or, for the radio, into `bluetooth`.
// Configuration that the simulated pieces take at construction (the account, the directory's
// latency) is in Options.
//
// Owned by the test or the executable; used on the main queue's thread (the test's thread on
// virtual time). It includes no test double: tests hand theirs in through Options or the
// members.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/main_scheduler.h"
#include "phone/phone.h"
#include "platform/bluetooth.h"
#include "platform/dispatch.h"
#include "platform/log_sink.h"
#include "setup/setup_flow.h"
#include "sim/sim_accessibility_trust.h"
#include "sim/sim_authorization.h"
#include "sim/sim_bluetooth.h"
#include "sim/sim_desktop.h"
#include "sim/sim_directory.h"
#include "sim/sim_key_store.h"
#include "sim/sim_login_item.h"
#include "sim/sim_notifications.h"
#include "sim/sim_polkit_authority.h"
#include "sim/sim_updater.h"
#include "sim/virtual_time.h"
#include "state/state_store.h"
#include "state/vault.h"
#include "transport/phone_link.h"

namespace norvanta {

class World {
public:
    using QueueFactory = std::function<std::shared_ptr<DispatchQueue>(const std::string& label)>;

    struct Options {
        // Virtual time from this date, unless `clock` is given: then the world runs on it, with
        // `mainQueue` and `makeSerialQueue` (both required then).
        Date start{1'750'000'000.0};
        std::shared_ptr<const Clock> clock = nullptr;
        std::shared_ptr<DispatchQueue> mainQueue = nullptr;
        QueueFactory makeSerialQueue = nullptr;
        // Null: the default sink (core/log.h).
        std::shared_ptr<LogSink> logSink = nullptr;
        // The account the simulated process runs as.
        std::string userShortName = "eva";
        std::string userFullName = "Eva de Vries";
        std::string password = "correct paard batterij";
        // A password check answers after `directoryLatency`, a refusal that much later still.
        double directoryLatency = 0.05;
        double directoryRefusalDelay = 0.5;
        std::string macName = "Werkplek van Eva";
        bool updaterConfigured = true;
        std::string version = "1.0";
        // The folder in which the state folder "Norvanta" is made; empty: a temporary folder of
        // the world's own, removed with it.
        std::filesystem::path folder = {};
    };

    World();
    explicit World(Options options);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // --- The computer, built by the constructor. ---
    // Null on the real clock.
    std::shared_ptr<VirtualTime> time;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<DispatchQueue> mainQueue;
    // Where the directory's and the notification service's answers arrive: a queue of its own on
    // virtual time, the main queue on the real clock.
    std::shared_ptr<DispatchQueue> serviceQueue;
    QueueFactory makeSerialQueue;
    std::shared_ptr<LogSink> logSink;
    std::shared_ptr<MainScheduler> scheduler;
    std::shared_ptr<SimRadio> radio;
    // What the phone link runs on: the simulated radio unless replaced.
    std::shared_ptr<BluetoothPlatform> bluetooth;
    std::shared_ptr<SimKeyStore> keyStore;
    std::shared_ptr<SimDirectory> directory;
    std::shared_ptr<SimDesktop> desktop;
    std::int32_t agentPid = 0;
    std::shared_ptr<SimAccessibilityTrust> trust;
    std::shared_ptr<SimNotifications> notifications;
    std::shared_ptr<SimAuthorization> authorization;
    // The authority for administrator actions, whose session agent the app can be. The user
    // runs as `userID` and is an administrator; `adminActionID` needs an administrator's
    // password.
    std::shared_ptr<SimPolkitAuthority> polkit;
    static constexpr std::uint32_t userID = 1000;
    static constexpr const char* adminActionID = "org.freedesktop.timedate1.set-time";
    static constexpr const char* adminActionMessage =
        "Authentication is required to set the system time.";
    std::shared_ptr<SimLoginItem> loginItems;
    std::shared_ptr<SimUpdater> updater;
    // The folder of the state file.
    std::filesystem::path stateFolder;
    // Draws the pairing code; by default the real QR code, remembering the text (lastCode).
    SetupFlow::QrCodeMaker makeQrCode;

    const Options& options() const { return options_; }
    std::filesystem::path stateFile() const { return stateFolder / "state.json"; }
    // The text of the last code the default maker drew, as a camera reads it off the screen.
    const std::string& lastCode() const { return *lastCode_; }

    // --- The logic's pieces, each built on the first call and kept. ---
    std::shared_ptr<StateStore> stateStore();
    // Over stateStore() and the directory; checks run on the service queue.
    std::shared_ptr<Vault> vault();
    // Over `bluetooth`; not started.
    std::shared_ptr<PhoneLink> phoneLink();
    // Starts the phone link under a fresh Mac ID and saves a fresh state for that Mac.
    Result<void> startMac();
    // The setup flow's services over the phone link, store, vault and key store; a test may
    // change any of them before creating a flow.
    SetupFlow::Services setupServices();
    // A second store over the state file, loaded: what the next launch would read.
    std::unique_ptr<StateStore> reloadedStateStore() const;

    // A phone on the world's radio.
    std::unique_ptr<Phone> makePhone(std::optional<DeviceTraits> traits = std::nullopt);
    // Centrals of the simulated radio, which always connect.
    Phone::CentralFactory phoneCentrals() const;

    // Runs what is due now (virtual time only; nothing on the real clock).
    void settle();

private:
    Options options_;
    std::filesystem::path ownFolder_;
    std::shared_ptr<std::string> lastCode_ = std::make_shared<std::string>();
    std::shared_ptr<StateStore> stateStore_;
    std::shared_ptr<Vault> vault_;
    std::shared_ptr<PhoneLink> phoneLink_;
};

}  // namespace norvanta
