/*
 * Assembles the simulated computer in order of dependency, then builds the logic's pieces over it
 * on request. The constructor first settles the clock and queues that the later facilities share,
 * and ends by powering the radio and running what is due. stateStore(), vault() and phoneLink()
 * each cache their object, so startMac() and setupServices() work on the same instances. Teardown
 * releases those pieces before removing the world's own folder.
 */
#include "world/world.h"

#include <stdlib.h>

#include <system_error>
#include <utility>

#include "core/log.h"
#include "crypto/crypto.h"
#include "setup/qr_image.h"

namespace norvanta {
namespace {

// A fresh folder under the system's temporary folder, or an empty path when none can be made
// (the state store then fails to save, as on a computer whose disk refuses).
std::filesystem::path makeTemporaryFolder() {
    // The error_code overload reports a missing temporary folder without throwing, so /tmp can
    // take its place.
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
    // mkdtemp replaces the six X's in this buffer with the name it chose, so `pattern` is the real
    // path by the time it is returned.
    std::string pattern = (base / "norvanta-world-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

}  // namespace

World::World() : World(Options{}) {}

World::World(Options options) : options_(std::move(options)) {
    // The clock alone decides the mode. When it is given, main and service work share one queue
    // and `time` stays null, which settle() tests for.
    if (options_.clock) {
        clock = options_.clock;
        mainQueue = options_.mainQueue;
        serviceQueue = options_.mainQueue;
        makeSerialQueue = options_.makeSerialQueue;
    } else {
        time = std::make_shared<VirtualTime>(options_.start);
        clock = time;
        mainQueue = time->makeQueue("main");
        serviceQueue = time->makeQueue("services");
        // This factory is copied into other objects, so it holds the virtual time weakly: the
        // copies don't keep it alive, and they return null once it is gone.
        makeSerialQueue = [weakTime = std::weak_ptr<VirtualTime>(time)](
                              const std::string& label) -> std::shared_ptr<DispatchQueue> {
            auto time = weakTime.lock();
            return time ? time->makeQueue(label) : nullptr;
        };
    }
    logSink = options_.logSink ? options_.logSink : defaultLogSink();
    scheduler = std::make_shared<MainScheduler>(mainQueue, clock);

    radio = SimRadio::make(mainQueue, clock);
    bluetooth = radio;
    keyStore = std::make_shared<SimKeyStore>();
    directory =
        std::make_shared<SimDirectory>(*serviceQueue, options_.userShortName,
                                       options_.directoryLatency, options_.directoryRefusalDelay);
    directory->setUser(options_.userShortName, options_.password);
    // The directory goes in as a plain pointer, which keeps nothing alive. Members are destroyed
    // in reverse order of declaration, so the world lets go of its desktop before its directory.
    desktop = std::make_shared<SimDesktop>(*clock, directory.get(), options_.userFullName,
                                           options_.userShortName);
    // Launched before the authorization is built, which needs this pid.
    agentPid = desktop->launch("polkit-gnome-authentication-agent-1");
    trust = std::make_shared<SimAccessibilityTrust>(*desktop);
    notifications = std::make_shared<SimNotifications>(*serviceQueue, *clock);
    authorization = std::make_shared<SimAuthorization>(*desktop, agentPid);
    // Its helper checks passwords against the same directory.
    polkit = SimPolkitAuthority::create(mainQueue, directory);
    polkit->addAccount({userID, options_.userShortName, /*isAdmin=*/true});
    polkit->defineAction(
        {adminActionID, adminActionMessage, SimPolkitAuthority::Implicit::authAdmin});
    loginItems = std::make_shared<SimLoginItem>();
    updater =
        std::make_shared<SimUpdater>(*mainQueue, options_.updaterConfigured, options_.version);

    // Only a folder made here is recorded in `ownFolder_`. With the option set to /tmp/x, the
    // state file is /tmp/x/Norvanta/state.json and `ownFolder_` stays empty, so the destructor
    // leaves it alone.
    if (options_.folder.empty()) ownFolder_ = makeTemporaryFolder();
    stateFolder = (options_.folder.empty() ? ownFolder_ : options_.folder) / "Norvanta";
    // Keeps the text apart from the world, as a flow may outlive it.
    makeQrCode = [lastCode = lastCode_](std::string_view text) -> std::shared_ptr<const QrImage> {
        *lastCode = std::string(text);
        // The text is stored before drawing, so lastCode() changes even when drawing fails and
        // null is returned.
        Result<QrImage> made = qrImage(text);
        if (!made) return nullptr;
        return std::make_shared<const QrImage>(std::move(*made));
    };

    radio->powerOn();
    settle();
}

World::~World() {
    // The pieces first: they may still hold work on the queues that reads the facilities.
    phoneLink_.reset();
    vault_.reset();
    stateStore_.reset();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!ownFolder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(ownFolder_, ignored);
    }
}

std::shared_ptr<StateStore> World::stateStore() {
    // The path is fixed here at the first call, while reloadedStateStore() works it out anew each
    // time; changing `stateFolder` in between would make the two use different files.
    if (!stateStore_) {
        stateStore_ =
            std::make_shared<StateStore>(stateFile(), Logger("AppModel", logSink), *clock);
    }
    return stateStore_;
}

std::shared_ptr<Vault> World::vault() {
    if (!vault_) {
        vault_ = std::make_shared<Vault>(stateStore(), directory, mainQueue, serviceQueue,
                                         Logger("Vault", logSink));
    }
    return vault_;
}

std::shared_ptr<PhoneLink> World::phoneLink() {
    if (!phoneLink_) phoneLink_ = std::make_shared<PhoneLink>(bluetooth, scheduler, logSink);
    return phoneLink_;
}

Result<void> World::startMac() {
    // The link starts before the save because the saved state takes its ID from it. The result
    // returned is that of the save.
    const auto link = phoneLink();
    link->start(randomUuid());
    settle();
    return stateStore()->saveAndCommit(MacState{link->macID(), {}, {}});
}

SetupFlow::Services World::setupServices() {
    // Each call returns a separate value over the same link, store and vault, so changing a field
    // affects only that copy. The callbacks capture shared pointers to the vault and clock, which
    // keeps both alive as long as the callbacks are.
    return SetupFlow::Services{
        .link = phoneLink(),
        .stateStore = stateStore(),
        .vault = vault(),
        .verifyPassword =
            [vault = vault()](SecretBytes password, std::function<void(bool)> completion) {
                vault->verifyPassword(std::move(password), std::move(completion));
            },
        .scheduler = scheduler,
        .keyStore = keyStore,
        .macName = options_.macName,
        .makeQrCode = makeQrCode,
        .monotonicSeconds = [clock = clock] { return clock->monotonicSeconds(); },
        .logSink = logSink,
    };
}

std::unique_ptr<StateStore> World::reloadedStateStore() const {
    auto store = std::make_unique<StateStore>(stateFile(), Logger("AppModel", logSink), *clock);
    store->load();
    return store;
}

std::unique_ptr<Phone> World::makePhone(std::optional<DeviceTraits> traits) {
    return std::make_unique<Phone>(phoneCentrals(), clock, traits);
}

Phone::CentralFactory World::phoneCentrals() const {
    // Captures `radio`, not `bluetooth`: replacing the latter changes what the phone link runs on
    // but not where these centrals connect.
    return [radio = radio](std::int64_t length) -> Result<std::unique_ptr<Central>> {
        return std::unique_ptr<Central>(
            std::make_unique<SimCentral>(radio->connectCentral(length)));
    };
}

void World::settle() {
    if (time) time->runUntilIdle();
}

}  // namespace norvanta
