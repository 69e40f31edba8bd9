/*
 * Copies the world's public members into the app model's platform at the moment of the call, so a
 * facility replaced before it reaches the app and one replaced afterwards doesn't. Preferences
 * live in an in-memory map unless the caller passes its own. The callbacks don't refer back to the
 * world object: the computer's name is copied into its callback, and the polkit authority is held
 * weakly.
 */
#include "world/app/app_platform.h"

#include <map>
#include <optional>
#include <string>

namespace norvanta {
namespace {

// A simulated computer has no settings file of its own.
class MemoryDefaults final : public UserDefaults {
public:
    // A key that was never set reads as false, like one set to false. The lookup uses find because
    // operator[] would insert the key and can't be called in a const method.
    bool boolForKey(const std::string& key) const override {
        auto found = values_.find(key);
        return found != values_.end() && found->second;
    }
    void setBool(const std::string& key, bool value) override { values_[key] = value; }

private:
    std::map<std::string, bool> values_;
};

}  // namespace

AppModel::Platform appPlatform(World& world, std::shared_ptr<UserDefaults> userDefaults) {
    return AppModel::Platform{
        .radio = world.bluetooth,
        .keyStore = world.keyStore,
        .directory = world.directory,
        .accessibility = world.desktop,
        .processSearch = world.desktop,
        .extraWatchedProcessNames = {},
        .accessibilityTrust = world.trust,
        .notifications = world.notifications,
        .authorization = world.authorization,
        .loginItemService = world.loginItems,
        .updater = world.updater,
        .logSink = world.logSink,
        .mainQueue = world.mainQueue,
        .clock = world.clock,
        .makeSerialQueue = world.makeSerialQueue,
        .stateDirectory = world.stateFolder,
        .environment = [](const std::string&) -> std::optional<std::string> {
            return std::nullopt;
        },
        .userDefaults = userDefaults ? std::move(userDefaults) : std::make_shared<MemoryDefaults>(),
        .macName = [name = world.options().macName] { return name; },
        .makeQrCode = world.makeQrCode,
        .newId = nullptr,
        .promptSources = {},
        .authenticationAgent = world.polkit->makeAgent(World::userID),
        .userID = World::userID,
        .userNameOf =
            [polkit = std::weak_ptr<SimPolkitAuthority>(world.polkit)](std::uint32_t uid) {
                // The weak pointer keeps this callback from prolonging the authority's life; once
                // the authority is gone, any uid gives an empty name.
                auto authority = polkit.lock();
                return authority ? authority->accountName(uid) : std::string();
            },
    };
}

}  // namespace norvanta
