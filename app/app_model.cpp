#include "app/app_model.h"

#include <utility>

#include "app/test_prompt.h"
#include "prompts/accessibility_prompt_source.h"
#include "prompts/agent_prompt_source.h"
#include "prompts/prompt_filler.h"
#include "protocol/identity.h"
#include "protocol/secure_channel.h"
#include "setup/mac_name.h"
#include "setup/qr_image.h"

namespace norvanta {

namespace {

// The body posted when the coordinator reports a rejected password. A test compares the whole
// text, dash and ellipsis included.
const std::string passwordRejectedText =
    "Your Mac password seems to have changed – choose Update Password…";

// Adapts qrImage to the flows' maker type: a failed Result becomes a null image, and its error is
// dropped here without a log line.
SetupFlow::QrCodeMaker realQrCode() {
    return [](std::string_view text) -> std::shared_ptr<const QrImage> {
        Result<QrImage> made = qrImage(text);
        if (!made) return nullptr;
        return std::make_shared<const QrImage>(std::move(*made));
    };
}

// Runs `work` at most once, however often the returned function is called.
std::function<void()> once(std::function<void()> work) {
    // A std::function can be copied, so the work sits in one shared slot: a call through one copy
    // uses it up for all the others.
    auto pending = std::make_shared<std::function<void()>>(std::move(work));
    return [pending] {
        // The slot is emptied before the work runs, so work that ends up calling the same function
        // again finds nothing to do instead of recursing.
        std::function<void()> taken = std::exchange(*pending, nullptr);
        if (taken) taken();
    };
}

}  // namespace

// The constructor is private, so make_shared cannot be used. registerCallbacks is a separate step
// because weak_from_this gives an empty pointer until the shared pointer here owns the model.
std::shared_ptr<AppModel> AppModel::create(Platform platform) {
    std::shared_ptr<AppModel> model(new AppModel(std::move(platform)));
    model->registerCallbacks();
    return model;
}

// Builds in order of dependency: the store before the vault, the store and the link before the
// unpairer, and all of them before the flows. The initialisers of log_ and scheduler_ read
// platform_, so platform_ has to stay declared ahead of them.
AppModel::AppModel(Platform platform)
    : platform_(std::move(platform)),
      log_("AppModel", platform_.logSink),
      scheduler_(std::make_shared<MainScheduler>(platform_.mainQueue, platform_.clock)) {
    // The defaults are filled in before the code below copies them: the watcher takes newId, and
    // the flows take makeQrCode and the result of macName.
    if (!platform_.makeQrCode) platform_.makeQrCode = realQrCode();
    if (!platform_.newId) platform_.newId = randomUuid;
    if (!platform_.macName) platform_.macName = localMacName;

    isAccessibilityTrusted_.set(platform_.accessibilityTrust->isTrusted());
    loginItem_ = std::make_unique<LoginItem>(platform_.loginItemService, platform_.userDefaults,
                                             platform_.logSink);
    // The flag is false under a test host, where the updater must not start.
    updater_ = std::make_unique<UpdaterModel>(platform_.updater, !isUnderTestHost());
    stateStore_ =
        std::make_shared<StateStore>(platform_.stateDirectory / stateFileName,
                                     Logger("AppModel", platform_.logSink), *platform_.clock);
    link_ = std::make_shared<PhoneLink>(platform_.radio, scheduler_, platform_.logSink);
    // The extra names are added to the defaults, so a platform can widen the watched set but not
    // shrink it.
    std::vector<std::string> watched = PromptWatcher::defaultWatchedProcessNames();
    watched.insert(watched.end(), platform_.extraWatchedProcessNames.begin(),
                   platform_.extraWatchedProcessNames.end());
    watcher_ = std::make_shared<PromptWatcher>(PromptWatcher::Environment{
        .accessibility = platform_.accessibility,
        .processSearch = platform_.processSearch,
        .queue = platform_.makeSerialQueue(promptWatcherQueueLabel),
        .mainQueue = platform_.mainQueue,
        .newId = platform_.newId,
        .logSink = platform_.logSink,
        .watchedProcessNames = std::move(watched),
    });
    vault_ = std::make_shared<Vault>(stateStore_, platform_.directory, platform_.mainQueue,
                                     platform_.makeSerialQueue(passwordCheckQueueLabel),
                                     Logger("Vault", platform_.logSink));
    unpairer_ = Unpairer::create(link_, stateStore_, scheduler_, platform_.logSink);

    // The flows need the name for their invites, so it is read here, once, and shared with the
    // coordinator at start.
    macName_ = platform_.macName();
    // Both flows share their dependencies and differ only in mode. The lambda captures a bare
    // this, which is fine because it is called only inside this constructor; the callbacks the
    // flows keep capture the vault and the clock as shared pointers instead.
    auto makeFlow = [this](SetupFlow::Mode mode) {
        return SetupFlow::create(
            mode,
            {.link = link_,
             .stateStore = stateStore_,
             .vault = vault_,
             .verifyPassword =
                 [vault = vault_](SecretBytes password, std::function<void(bool)> done) {
                     vault->verifyPassword(std::move(password), std::move(done));
                 },
             .scheduler = scheduler_,
             .keyStore = platform_.keyStore,
             .macName = macName_,
             .makeQrCode = platform_.makeQrCode,
             .monotonicSeconds = [clock = platform_.clock] { return clock->monotonicSeconds(); },
             .logSink = platform_.logSink});
    };
    pairFlow_ = makeFlow(SetupFlow::Mode::pair);
    passwordFlow_ = makeFlow(SetupFlow::Mode::updatePassword);
}

AppModel::~AppModel() {
    // Null when start never ran. The pending check holds the model weakly, so it could not reach a
    // destroyed model even if it still fired.
    if (accessibilityTimer_) accessibilityTimer_->cancel();
}

void AppModel::registerCallbacks() {
    // The model owns the objects that store these callbacks. A strong capture would make a cycle,
    // and neither side would ever be freed.
    const std::weak_ptr<AppModel> weak = weak_from_this();
    pairFlow_->onChange = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->refreshDevices();
        // Reaching the last step of a pairing turns on opening at login. enableOnce acts for the
        // first pairing only, so a user who has since switched it off is not overruled by pairing
        // a second device.
        if (self->pairFlow_->step()->kind == SetupFlow::Step::Case::done) {
            self->loginItem_->enableOnce();
        }
    };
    passwordFlow_->onChange = [weak] {
        if (auto self = weak.lock()) self->refreshDevices();
    };
    // A device paired anew, or kept because its unpairing was not saved, gets requests again:
    // the menu's unpair told the coordinator before the outcome was known.
    auto devicePaired = [weak](const Uuid& phoneID) {
        auto self = weak.lock();
        if (self && self->coordinator_) self->coordinator_->devicePaired(phoneID);
    };
    pairFlow_->onPaired = devicePaired;
    unpairer_->onUnpairFailed = devicePaired;
    unpairer_->onUnpaired = [weak](const Uuid& phoneID, const std::string& name, bool byDevice) {
        if (auto self = weak.lock()) self->deviceUnpaired(phoneID, name, byDevice);
    };
    link_->addObserver([weak](const TransportEvent& event) {
        if (auto self = weak.lock()) self->transportEvent(event);
    });
    // The getting-started window follows the flag live while it is open.
    isAccessibilityTrusted_.observe([weak](bool isTrusted) {
        auto self = weak.lock();
        if (self && self->isGettingStartedHeld_ && self->presenter_) {
            self->presenter_->updateGettingStarted(isTrusted);
        }
    });
}

void AppModel::setWindowPresenter(std::shared_ptr<WindowPresenter> presenter) {
    presenter_ = std::move(presenter);
}

bool AppModel::isUnderTestHost() const {
    // Only the presence of the variable counts, so an empty value marks a test host too. A
    // platform without an environment function is never under one.
    return platform_.environment && platform_.environment(testHostVariable).has_value();
}

void AppModel::applicationDidFinishLaunching() {
    if (isUnderTestHost()) return;
    start();
}

void AppModel::start() {
    if (isStarted_) return;
    isStarted_ = true;

    stateStore_->load();
    loadChannels();

    auto filler = std::make_shared<AXPromptFiller>(AXPromptFiller::Environment{
        .accessibility = platform_.accessibility,
        .processSearch = platform_.processSearch,
        .queue = platform_.makeSerialQueue(promptFillerQueueLabel),
        .mainQueue = platform_.mainQueue,
        .logSink = platform_.logSink,
        .onTypingStepsEnded = nullptr,
    });
    prompts_ = std::make_shared<PromptSources>(platform_.mainQueue);
    prompts_->add(std::make_shared<AccessibilityPromptSource>(watcher_, std::move(filler)));
    if (platform_.authenticationAgent) prompts_->add(makeAgentSource());
    for (auto& source : platform_.promptSources) prompts_->add(source);
    auto coordinator = RequestCoordinator::create(
        link_, prompts_, vault_, scheduler_, macName_,
        [store = std::weak_ptr<StateStore>(stateStore_)](const Uuid& phoneID) -> std::string {
            auto s = store.lock();
            if (!s) return {};
            for (const auto& device : s->state().devices) {
                if (device.phoneID == phoneID) return device.name;
            }
            return {};
        },
        platform_.logSink);
    const std::weak_ptr<AppModel> weak = weak_from_this();
    coordinator->onPasswordRejected = [weak] {
        if (auto self = weak.lock()) self->postNotification(passwordRejectedText);
    };
    coordinator->onPasswordInvalidated = [weak] {
        if (auto self = weak.lock()) self->refreshDevices();
    };
    const std::weak_ptr<RequestCoordinator> weakCoordinator = coordinator;
    prompts_->setReceiver(
        [weakCoordinator](const DetectedPrompt& prompt) {
            if (auto c = weakCoordinator.lock()) c->promptAppeared(prompt);
        },
        [weakCoordinator](const Uuid& promptID) {
            if (auto c = weakCoordinator.lock()) c->promptClosed(promptID);
        });
    coordinator->onPromptUnanswered =
        [weakPrompts = std::weak_ptr<PromptSources>(prompts_)](const Uuid& promptID) {
            if (auto p = weakPrompts.lock()) p->unanswered(promptID);
        };
    coordinator_ = std::move(coordinator);

    refreshDevices();
    scheduleAccessibilityCheck();

    if (platform_.accessibilityTrust->isTrusted()) {
        startServices();
        return;
    }
    platform_.mainQueue->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        auto finish = once([weak] {
            auto model = weak.lock();
            if (!model) return;
            model->platform_.accessibilityTrust->requestTrust();
            model->startServices();
        });
        if (self->presenter_) {
            self->presenter_->showWelcome(std::move(finish));
        } else {
            // Without views there is no window to wait for.
            finish();
        }
    });
}

namespace {

// The password dialog through the presenter the model has when it is asked; without views
// nobody can type, so the question is answered "cancelled", later.
class PresenterPasswordAsker final : public PasswordAsker {
public:
    PresenterPasswordAsker(std::function<std::shared_ptr<WindowPresenter>()> presenter,
                           std::shared_ptr<DispatchQueue> mainQueue)
        : presenter_(std::move(presenter)), mainQueue_(std::move(mainQueue)) {}

    std::shared_ptr<Cancellable> ask(const PasswordQuestion& question, Answer answer) override {
        if (auto presenter = presenter_())
            return presenter->askPassword(question, std::move(answer));
        return mainQueue_->after(0, [answer = std::move(answer)] { answer(std::nullopt); });
    }

private:
    std::function<std::shared_ptr<WindowPresenter>()> presenter_;
    std::shared_ptr<DispatchQueue> mainQueue_;
};

}  // namespace

std::shared_ptr<PromptSource> AppModel::makeAgentSource() {
    const std::weak_ptr<AppModel> weak = weak_from_this();
    auto userName = platform_.directory->currentUserName();
    if (!userName) {
        log_.error("Accountnaam onbekend: %{public}s", userName.error().message());
    }
    return AgentPromptSource::create({
        .agent = platform_.authenticationAgent,
        .asker = std::make_shared<PresenterPasswordAsker>(
            [weak]() -> std::shared_ptr<WindowPresenter> {
                auto self = weak.lock();
                return self ? self->presenter_ : nullptr;
            },
            platform_.mainQueue),
        .mainQueue = platform_.mainQueue,
        .userID = platform_.userID,
        .userName = userName ? *userName : std::string(),
        .userNameOf = platform_.userNameOf,
        .newId = platform_.newId,
        .logSink = platform_.logSink,
        .onRegistered =
            [weak](const Result<void>& answer) {
                if (auto self = weak.lock()) self->isAuthenticationAgent_.set(answer.has_value());
            },
    });
}

// Gives each stored device and tombstone a channel made from its restored keys. An entry whose
// keys cannot be restored is logged and skipped without stopping the rest; a skipped device stays
// in the state and in the menu, but has no channel to be recognised by.
void AppModel::loadChannels() {
    const MacState& state = stateStore_->state();
    auto monotonic = [clock = platform_.clock] { return clock->monotonicSeconds(); };
    // failureText is a format string with one placeholder for the error. The tests search the log
    // for the beginnings of the two texts passed in below.
    auto channelFor = [&](ByteView signingBlob, ByteView agreementBlob, const PeerKeys& phoneKeys,
                          const char* failureText) -> std::shared_ptr<SecureChannel> {
        auto identity =
            SecureEnclaveIdentity::restore(*platform_.keyStore, signingBlob, agreementBlob);
        if (!identity) {
            log_.error(failureText, identity.error());
            return nullptr;
        }
        return std::make_shared<SecureChannel>(
            std::make_shared<const SecureEnclaveIdentity>(std::move(*identity)), phoneKeys,
            DeviceRole::mac, monotonic);
    };
    for (const auto& device : state.devices) {
        auto channel = channelFor(device.signingBlob, device.agreementBlob, device.phoneKeys,
                                  "Secure Enclave-sleutels laden mislukt: %{public}s");
        if (channel) link_->registerDevice(device.phoneID, std::move(channel), std::nullopt);
    }
    for (const auto& tombstone : state.tombstones) {
        auto channel =
            channelFor(tombstone.signingBlob, tombstone.agreementBlob, tombstone.phoneKeys,
                       "Tombstone-sleutels laden mislukt: %{public}s");
        if (channel) link_->channels().addTombstone(tombstone.phoneID, std::move(channel));
    }
}

void AppModel::startServices() {
    link_->start(stateStore_->state().macID);
    prompts_->start();
    showGettingStartedIfNeeded();
}

void AppModel::showGettingStartedIfNeeded() {
    if (platform_.userDefaults->boolForKey(didShowGettingStartedKey)) return;
    // Stored devices keep the window away without setting the key, so it can still appear at a
    // later launch that finds no devices.
    if (!stateStore_->state().devices.empty()) return;
    platform_.userDefaults->setBool(didShowGettingStartedKey, true);
    showGettingStarted();
}

// Each check arms the next one after refreshing, so a single check is pending at a time and
// accessibilityTimer_ refers to it. A change of the flag is noticed within one interval.
void AppModel::scheduleAccessibilityCheck() {
    accessibilityTimer_ =
        platform_.mainQueue->after(accessibilityPollInterval, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            self->refreshAccessibility();
            self->scheduleAccessibilityCheck();
        });
}

// Rebuilds the rows in the store's order. The store decides which devices appear and the link only
// whether they are nearby, so a connected phone that is not stored gets no row. needsSetup holds
// as long as no sealed password is stored, as between scanning the code and finishing the password
// step.
void AppModel::refreshDevices() {
    const std::set<Uuid> connected = link_->connectedDevices();
    std::vector<DeviceStatus> rows;
    for (const auto& device : stateStore_->state().devices) {
        rows.push_back(DeviceStatus{
            .phoneID = device.phoneID,
            .name = device.name,
            .traits = device.traits,
            .isNearby = connected.contains(device.phoneID),
            .needsSetup = !device.sealedPassword.has_value(),
        });
    }
    devices_.set(std::move(rows));
}

void AppModel::refreshAccessibility() {
    isAccessibilityTrusted_.set(platform_.accessibilityTrust->isTrusted());
}

std::string AppModel::menuBarIconName() const {
    // The namespace is spelled out because the plain name would find this member, which takes no
    // arguments. The same goes for canTest.
    return norvanta::menuBarIconName(*devices_, *isAccessibilityTrusted_, *isPaused_);
}

bool AppModel::canTest() const {
    // The accessibility flag is not an input, so a test can be started while access is withdrawn.
    return norvanta::canTest(*devices_, *isPaused_, *isTesting_);
}

// The traits of a hello are stored before the refresh, so the new rows already carry them; if
// saving fails, the error is logged and the rows are rebuilt all the same. Other events skip the
// storing but still refresh, since a connection may have come or gone.
void AppModel::transportEvent(const TransportEvent& event) {
    if (const auto* received = event.received()) {
        if (const auto* hello = received->message.as<Message::Hello>()) {
            Result<bool> stored = stateStore_->updateTraits(received->from, hello->traits);
            if (!stored) log_.error("Traits opslaan mislukt: %{public}s", stored.error());
        }
    }
    refreshDevices();
}

void AppModel::pair() {
    beginPairing();
}

// The flow starts before the window opens, so the window has a code to show from the beginning.
// Without a presenter the flow still runs.
void AppModel::beginPairing() {
    pairFlow_->start();
    if (!presenter_) return;
    presenter_->activateApplication();
    presenter_->openWindow(pairWindowID);
}

void AppModel::updatePassword() {
    passwordFlow_->start();
    if (!presenter_) return;
    presenter_->activateApplication();
    presenter_->openWindow(passwordWindowID);
}

void AppModel::startTest() {
    if (!canTest()) return;
    // Set before the work is queued, so a second call made meanwhile fails canTest and is refused.
    // testFinished clears it.
    isTesting_.set(true);
    // Made for the first test and kept for the later ones.
    if (!testQueue_) testQueue_ = platform_.makeSerialQueue(testPromptQueueLabel);
    runTestPrompt(*testQueue_, platform_.mainQueue, platform_.authorization,
                  [weak = weak_from_this()](const Result<void>& answer) {
                      if (auto self = weak.lock()) self->testFinished(answer);
                  });
}

void AppModel::testFinished(const Result<void>& answer) {
    isTesting_.set(false);
    postNotification(testResultText(answer));
}

void AppModel::togglePause() {
    const bool paused = !*isPaused_;
    isPaused_.set(paused);
    if (coordinator_) coordinator_->setPaused(paused);
}

void AppModel::unpairDevice(const Uuid& phoneID) {
    // The coordinator is told first, so it stops counting on the device while the unpairing is
    // under way. If the removal cannot be saved, onUnpairFailed brings the device back through
    // devicePaired.
    if (coordinator_) coordinator_->deviceUnpaired(phoneID);
    unpairer_->unpair(phoneID);
}

void AppModel::renameDevice(const Uuid& phoneID, const std::string& name) {
    Result<bool> renamed = stateStore_->setDeviceName(phoneID, name);
    if (!renamed) log_.error("Naam opslaan mislukt: %{public}s", renamed.error());
    // The rows are read back from the store rather than patched with the given name, so they show
    // what was really stored: the trimmed name, or the old one after a failed save.
    refreshDevices();
}

void AppModel::showGettingStarted() {
    if (!presenter_) return;
    if (isGettingStartedHeld_) {
        presenter_->activateApplication();
        presenter_->bringGettingStartedToFront();
        return;
    }
    // Set before the presenter is called, so a close reported during that call is not overwritten.
    // It stays set until the second callback below reports the window closed.
    isGettingStartedHeld_ = true;
    const std::weak_ptr<AppModel> weak = weak_from_this();
    // The flag passed here is only the starting value; the observer in registerCallbacks delivers
    // later changes. Of the two callbacks, the first starts pairing and the second marks the
    // window closed.
    presenter_->showGettingStarted(*isAccessibilityTrusted_, once([weak] {
        if (auto self = weak.lock()) self->beginPairing();
    }),
                                   once([weak] {
                                       if (auto self = weak.lock())
                                           self->isGettingStartedHeld_ = false;
                                   }));
}

bool AppModel::openAccessibilitySettings() {
    return platform_.accessibilityTrust->openSettings();
}

void AppModel::quit() {
    if (onQuit) onQuit();
}

void AppModel::deviceUnpaired(const Uuid& phoneID, const std::string& name, bool byDevice) {
    // After an unpairing from the menu the coordinator already knows; for a device that unpaired
    // itself this is the first it hears of it.
    if (coordinator_) coordinator_->deviceUnpaired(phoneID);
    refreshDevices();
    // Only an unpairing the device began is announced, since the user has just confirmed one made
    // from the menu.
    if (byDevice) postNotification("Your " + name + " unpaired from this Mac.");
}

void AppModel::postNotification(const std::string& body) {
    platform_.notifications->post(notificationTitle, body);
}

}  // namespace norvanta
