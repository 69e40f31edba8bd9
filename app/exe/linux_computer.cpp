// This Linux desktop: PAM for the password check, the session's polkit agent for administrator
// prompts, AT-SPI and /proc for the prompts of programs the person names, the journal, the
// freedesktop notification service, pkexec for the self-test, XDG autostart, the signed update
// feed, the TPM for the keys (a key store of this run only when no TPM answers), and BlueZ for the
// phones when an adapter is there (the local radio otherwise, or as the setting `radio` says).
#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QStringList>
#include <filesystem>

#include "app/exe/computers.h"
#include "app/views/settings_user_defaults.h"
#include "core/log.h"
#include "crypto/crypto.h"
#include "linux/atspi_accessibility.h"
#include "linux/atspi_accessibility_trust.h"
#include "linux/bluez_peripheral.h"
#include "linux/dbus_notifications.h"
#include "linux/feed_updater.h"
#include "linux/key_store_choice.h"
#include "linux/pam_directory.h"
#include "linux/pkexec_authorization.h"
#include "linux/polkit_agent.h"
#include "linux/proc_process_search.h"
#include "linux/serial_queue.h"
#include "linux/unix_login_requests.h"
#include "linux/xdg_autostart_login_item.h"
#include "local_radio/local_radio.h"
#include "prompts/login_prompt_source.h"
#include "setup/mac_name.h"
#include "sim/sim_key_store.h"
#include "state/state_store.h"

namespace norvanta {
namespace {

// The login name of an account, for the password dialog; empty when it has none.
std::string accountName(std::uint32_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return {};
    }
    return found->pw_name;
}

class LinuxComputer final : public Computer {
public:
    explicit LinuxComputer(LinuxOptions options) : options_(std::move(options)) {}

    AppModel::Platform platform() override {
        const auto& log = options_.log;
        const auto& settings = *options_.settings;
        Logger logger("AppModel", log);

        // Generic dialog tools are never trusted by default: a person (or the demo) names them,
        // by full path, in the settings.
        std::vector<std::string> extraPaths;
        std::vector<std::string> extraNames;
        const QStringList configured =
            settings.text("extraTrustedPrograms").split(':', Qt::SkipEmptyParts);
        for (const QString& path : configured) {
            extraPaths.push_back(path.toStdString());
            extraNames.push_back(std::filesystem::path(path.toStdString()).filename().string());
        }
        // The desktop's own agent is trusted only when the person chose it: its window can be
        // posed by any program of the session that borrows its accessibility connection.
        const bool trustDesktopAgent = settings.boolForKey("trustDesktopAgent");
        auto processSearch = std::make_shared<ProcProcessSearch>(
            trustDesktopAgent ? desktopAgentPrograms() : defaultTrustedPrograms(), extraPaths);
        if (trustDesktopAgent) {
            logger.info("Trusting the desktop's own authentication agent (trustDesktopAgent)");
        }
        for (const std::string& path : extraPaths) {
            logger.info("Trusting the extra program %{public}s", path);
        }

        std::string program = "/usr/bin/norvanta";
        std::error_code error;
        if (auto self = std::filesystem::read_symlink("/proc/self/exe", error); !error) {
            program = self.string();
        }
        auto keyStore = std::shared_ptr<KeyStore>(makeBestKeyStore(log, [&] {
            logger.error("No TPM answers: paired devices last only until Norvanta quits");
            return std::make_unique<SimKeyStore>();
        }));

        // Beside the state file: the date that keeps an older signed feed from being replayed.
        const auto stateFile = defaultStateFileURL();
        FeedUpdaterSettings feed{
            .feedURL = settings.text("updateFeedURL").toStdString(),
            .publicKeyBase64 = settings.text("updatePublicKey").toStdString(),
            .runningVersion = options_.version,
            .newestIssuedFile = stateFile ? stateFile->parent_path() / "update-feed-issued"
                                          : std::filesystem::path(),
        };

        AppModel::Platform platform;
        platform.radio = chooseRadio(settings.text("radio").trimmed().toLower().toStdString());
        platform.keyStore = keyStore;
        platform.directory = std::make_shared<PamDirectory>();
        platform.accessibility = std::make_shared<AtspiAccessibility>();
        platform.processSearch = processSearch;
        platform.extraWatchedProcessNames = extraNames;
        platform.accessibilityTrust = std::make_shared<AtspiAccessibilityTrust>(log);
        platform.notifications = std::make_shared<DBusNotifications>(log);
        platform.authorization = std::make_shared<PkexecAuthorization>();
        platform.loginItemService = std::make_shared<XdgAutostartLoginItem>(program, log);
        platform.updater = std::make_shared<FeedUpdater>(feed, log);
        platform.logSink = log;
        platform.mainQueue = options_.mainQueue;
        platform.clock = std::make_shared<SystemClock>();
        platform.makeSerialQueue = [](const std::string& label) {
            return std::make_shared<SerialQueue>(label);
        };
        platform.stateDirectory = defaultStateFileURL().value_or("state.json").parent_path();
        platform.environment = [](const std::string& name) -> std::optional<std::string> {
            const char* value = std::getenv(name.c_str());
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        };
        platform.userDefaults = options_.settings;
        platform.macName = [] { return localMacName(); };
        // Administrator prompts come to this program as the session's polkit agent.
        platform.authenticationAgent = std::make_shared<PolkitAgent>(log);
        platform.userID = static_cast<std::uint32_t>(getuid());
        platform.userNameOf = accountName;
        // Terminal logins (sudo, su) ask through pam_norvanta.so; "false" turns them away.
        if (settings.text("answerTerminalLogins") != "false") {
            platform.promptSources.push_back(std::make_shared<LoginPromptSource>(
                std::make_shared<UnixLoginRequests>(options_.mainQueue, log), options_.mainQueue,
                accountName(static_cast<std::uint32_t>(::geteuid())), [] { return randomUuid(); }));
        }
        return platform;
    }

private:
    // `radio`: "bluez" or "local" forces one; "auto" (or nothing) takes BlueZ when bluetoothd
    // has an adapter. Asking bluetoothd waits at most two seconds.
    std::shared_ptr<BluetoothPlatform> chooseRadio(const std::string& setting) const {
        Logger logger("AppModel", options_.log);
        auto bluez = [&] { return std::make_shared<BluezRadio>(options_.mainQueue, options_.log); };
        auto local = [&] { return std::make_shared<LocalRadio>(options_.mainQueue, options_.log); };
        if (setting == "bluez") {
            logger.info("Radio: BlueZ (the setting radio is bluez)");
            return bluez();
        }
        if (setting == "local") {
            logger.info("Radio: the local radio (the setting radio is local)");
            return local();
        }
        if (!setting.empty() && setting != "auto") {
            logger.error("Unknown setting radio=%{public}s, choosing as for auto", setting);
        }
        std::string why;
        if (hasBluezAdapter({}, 2.0, &why)) {
            logger.info("Radio: BlueZ (%{public}s)", why);
            return bluez();
        }
        logger.info("Radio: the local radio (%{public}s)", why);
        return local();
    }

    LinuxOptions options_;
};

}  // namespace

std::unique_ptr<Computer> makeLinuxComputer(LinuxOptions options) {
    return std::make_unique<LinuxComputer>(std::move(options));
}

}  // namespace norvanta
