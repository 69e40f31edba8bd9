// AppModel: the application's composition root and the one long-lived object the menu and the
// windows talk to.
//
// It owns, for the whole run, the login item, the updater model, the state store, the vault, the
// phone link, the prompt watcher, the unpairer, the pairing and password flows and, from `start`
// on, the request coordinator; it wires them together, publishes what the menu shows and offers
// the commands the menu and the windows call. Construction builds everything but touches nothing
// (no state file, no radio, no accessibility calls beyond reading the trust flag); `start`
// loads the state, builds the devices' channels and the coordinator, and starts the link and the
// watcher at once when accessibility is granted, else after the welcome window.
//
// Everything runs on the main queue it is given (the Qt event loop in the application, virtual
// time in tests): every call into the model, every callback it hands out (they hold it weakly and
// do nothing once it is gone) and every completion. The watcher, the filler and the self-test work
// on serial queues of their own and post back to the main queue. The platform facilities come
// in one `Platform` value, so the same model runs on the simulated computer and on Linux.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/device_status.h"
#include "app/login_item.h"
#include "app/updater_model.h"
#include "app/user_defaults.h"
#include "app/window_presenter.h"
#include "base/published.h"
#include "base/uuid.h"
#include "core/log.h"
#include "core/main_scheduler.h"
#include "core/prompt_source.h"
#include "core/request_coordinator.h"
#include "platform/accessibility.h"
#include "platform/accessibility_trust.h"
#include "platform/authentication_agent.h"
#include "platform/authorization.h"
#include "platform/bluetooth.h"
#include "platform/directory.h"
#include "platform/dispatch.h"
#include "platform/key_store.h"
#include "platform/log_sink.h"
#include "platform/login_item.h"
#include "platform/notifications.h"
#include "platform/process_search.h"
#include "platform/updater.h"
#include "prompts/prompt_watcher.h"
#include "setup/setup_flow.h"
#include "setup/unpairer.h"
#include "state/state_store.h"
#include "state/vault.h"
#include "transport/phone_link.h"

namespace norvanta {

class AppModel : public std::enable_shared_from_this<AppModel> {
public:
    // The facilities of the computer the model runs on.
    struct Platform {
        std::shared_ptr<BluetoothPlatform> radio;
        std::shared_ptr<KeyStore> keyStore;
        std::shared_ptr<Directory> directory;
        std::shared_ptr<Accessibility> accessibility;
        std::shared_ptr<ProcessSearch> processSearch;
        // Programs watched besides the default agents, by process name; the process search must
        // trust their executables too.
        std::vector<std::string> extraWatchedProcessNames;
        std::shared_ptr<AccessibilityTrust> accessibilityTrust;
        std::shared_ptr<Notifications> notifications;
        std::shared_ptr<Authorization> authorization;
        std::shared_ptr<LoginItemService> loginItemService;
        std::shared_ptr<Updater> updater;
        std::shared_ptr<LogSink> logSink = defaultLogSink();
        std::shared_ptr<DispatchQueue> mainQueue;
        std::shared_ptr<const Clock> clock;
        // Makes a serial queue with the given label (a thread of its own in the application).
        std::function<std::shared_ptr<DispatchQueue>(const std::string& label)> makeSerialQueue;
        // The folder of the state file "state.json".
        std::filesystem::path stateDirectory;
        // The value of an environment variable, or nothing when it is not set.
        std::function<std::optional<std::string>(const std::string& name)> environment;
        std::shared_ptr<UserDefaults> userDefaults;
        // This computer's name as the devices see it; read once, at `start`.
        std::function<std::string()> macName;
        // Makes the QR image of a pairing URL; null means the real QR code (setup/qr_image.h).
        SetupFlow::QrCodeMaker makeQrCode;
        // Makes new random identifiers (prompt ids); null means randomUuid.
        std::function<Uuid()> newId;
        // Where prompts come from besides the accessibility watcher and the authentication
        // agent (a login module's socket); started with them, after them.
        std::vector<std::shared_ptr<PromptSource>> promptSources;
        // This program as the session's authentication agent; null where there is none. Its
        // authentications name accounts by uid: the user's own is `userID`.
        std::shared_ptr<AuthenticationAgent> authenticationAgent;
        std::uint32_t userID = 0;
        // The name of another account, for the password dialog; null or empty when unknown.
        std::function<std::string(std::uint32_t uid)> userNameOf;
    };

    static constexpr const char* stateFileName = "state.json";
    static constexpr double accessibilityPollInterval = 2.0;
    static constexpr const char* didShowGettingStartedKey = "didShowGettingStarted";
    static constexpr const char* testHostVariable = "XCTestConfigurationFilePath";
    static constexpr const char* pairWindowID = "pair";
    static constexpr const char* passwordWindowID = "update-password";
    static constexpr const char* notificationTitle = "Norvanta";
    static constexpr const char* promptWatcherQueueLabel = "com.corvellian.norvanta.promptwatcher";
    static constexpr const char* promptFillerQueueLabel = "com.corvellian.norvanta.promptfiller";
    static constexpr const char* passwordCheckQueueLabel = "com.corvellian.norvanta.password-check";

    // Builds every owned object in order and registers the model's callbacks; starts nothing.
    static std::shared_ptr<AppModel> create(Platform platform);
    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // The views. Set before `start`; without one no window opens (the model still runs).
    void setWindowPresenter(std::shared_ptr<WindowPresenter> presenter);
    // Runs when the user chooses "Quit Norvanta" (the executable ends its event loop).
    std::function<void()> onQuit;

    // What the application calls once launching has finished: `start`, unless the process runs
    // under a test host (the environment has "XCTestConfigurationFilePath").
    void applicationDidFinishLaunching();
    bool isUnderTestHost() const;
    // Once per run.
    void start();

    // Published state the menu shows.
    const Published<std::vector<DeviceStatus>>& devices() const { return devices_; }
    const Published<bool>& isPaused() const { return isPaused_; }
    const Published<bool>& isTesting() const { return isTesting_; }
    const Published<bool>& isAccessibilityTrusted() const { return isAccessibilityTrusted_; }
    // Whether this program answers the session's administrator prompts as its authentication
    // agent (false until the registration succeeded, and where it failed).
    const Published<bool>& isAuthenticationAgent() const { return isAuthenticationAgent_; }
    std::string menuBarIconName() const;
    bool canTest() const;

    void refreshDevices();
    // Reads the trust flag again; the menu calls it each time it opens.
    void refreshAccessibility();

    // Menu commands.
    // "Add iPhone or iPad…": starts the pairing flow and opens the window "pair".
    void pair();
    // "Update Password…": starts the password flow and opens the window "update-password".
    void updatePassword();
    // "Test with Your Devices": only when `canTest` holds; the outcome arrives as a notification.
    void startTest();
    // "Pause" / "Resume".
    void togglePause();
    // "Unpair", after the user confirmed.
    void unpairDevice(const Uuid& phoneID);
    // "Rename", after the user confirmed.
    void renameDevice(const Uuid& phoneID, const std::string& name);
    // "Accessibility access required", and the getting-started window on demand.
    void showGettingStarted();
    // "Quit Norvanta".
    void quit();
    // The getting-started window's pair action.
    void beginPairing();
    // The getting-started window's "Open Settings"; false when there is nothing to open.
    bool openAccessibilitySettings();

    // The self-test's completion: ends the test and posts its outcome.
    void testFinished(const Result<void>& answer);

    // The owned objects, for the views and tests.
    const std::shared_ptr<SetupFlow>& pairFlow() const { return pairFlow_; }
    const std::shared_ptr<SetupFlow>& passwordFlow() const { return passwordFlow_; }
    LoginItem& loginItem() { return *loginItem_; }
    UpdaterModel& updater() { return *updater_; }
    const std::shared_ptr<StateStore>& stateStore() const { return stateStore_; }
    const std::shared_ptr<Vault>& vault() const { return vault_; }
    const std::shared_ptr<PhoneLink>& link() const { return link_; }
    const std::shared_ptr<Unpairer>& unpairer() const { return unpairer_; }
    const std::shared_ptr<PromptWatcher>& watcher() const { return watcher_; }
    // Absent until `start`.
    const std::shared_ptr<RequestCoordinator>& coordinator() const { return coordinator_; }
    // Every prompt source, the watcher's first; absent until `start`.
    const std::shared_ptr<PromptSources>& prompts() const { return prompts_; }
    bool isGettingStartedShown() const { return isGettingStartedHeld_; }

private:
    explicit AppModel(Platform platform);
    void registerCallbacks();
    std::shared_ptr<PromptSource> makeAgentSource();
    void loadChannels();
    void startServices();
    void showGettingStartedIfNeeded();
    void scheduleAccessibilityCheck();
    void transportEvent(const TransportEvent& event);
    void deviceUnpaired(const Uuid& phoneID, const std::string& name, bool byDevice);
    void postNotification(const std::string& body);

    Platform platform_;
    Logger log_;
    std::shared_ptr<MainScheduler> scheduler_;
    std::shared_ptr<WindowPresenter> presenter_;
    // Read once per run; the flows' invites and the coordinator's requests carry it.
    std::string macName_;

    Published<std::vector<DeviceStatus>> devices_;
    Published<bool> isPaused_{false};
    Published<bool> isTesting_{false};
    Published<bool> isAccessibilityTrusted_{false};
    Published<bool> isAuthenticationAgent_{false};

    std::unique_ptr<LoginItem> loginItem_;
    std::unique_ptr<UpdaterModel> updater_;
    std::shared_ptr<StateStore> stateStore_;
    std::shared_ptr<PhoneLink> link_;
    std::shared_ptr<PromptWatcher> watcher_;
    std::shared_ptr<PromptSources> prompts_;
    std::shared_ptr<Vault> vault_;
    std::shared_ptr<Unpairer> unpairer_;
    std::shared_ptr<SetupFlow> pairFlow_;
    std::shared_ptr<SetupFlow> passwordFlow_;
    std::shared_ptr<RequestCoordinator> coordinator_;
    std::shared_ptr<DispatchQueue> testQueue_;
    bool isGettingStartedHeld_ = false;
    bool isStarted_ = false;
    std::shared_ptr<Cancellable> accessibilityTimer_;
};

}  // namespace norvanta
