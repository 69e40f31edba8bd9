// SimComputer: one simulated computer for the app model's tests, on virtual time: the radio,
// key store, directory, desktop (with an authorization agent running), accessibility trust,
// notifications, login items and updater of sim/, a state folder in a temporary
// directory, in-memory user defaults, a recording window presenter and a log capture. Every queue
// the model asks for is a queue of the one virtual time, unless a test gives its own factory
// (the whole road runs the self-test's queue on a real thread).
//
// `launch` builds an app model over it as the application would at launch; several launches in
// a row share the state folder, the defaults and the key store, like launches of one
// application on one computer. Phones pair through the model's own pairing flow, reading the
// code the flow drew. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/app_model.h"
#include "app/testing/memory_user_defaults.h"
#include "app/testing/recording_window_presenter.h"
#include "app/testing/scripted_authorization.h"
#include "platform/testing/capturing_log_sink.h"
#include "setup/testing/qr_decode.h"
#include "sim/sim_accessibility_trust.h"
#include "sim/sim_bluetooth.h"
#include "sim/sim_desktop.h"
#include "sim/sim_directory.h"
#include "sim/sim_key_store.h"
#include "sim/sim_login_item.h"
#include "sim/sim_notifications.h"
#include "sim/sim_updater.h"
#include "sim/virtual_time.h"
#include "state/testing/temp_dir.h"
#include "transport/testing/sim_phone.h"

namespace norvanta::testing {

inline const std::string macPassword = "correct paard batterij";
inline const DeviceTraits faceIDiPhone{DeviceTraits::Biometry::faceID, DeviceTraits::Kind::iPhone};
inline const DeviceTraits touchIDiPad{DeviceTraits::Biometry::touchID, DeviceTraits::Kind::iPad};

class SimComputer {
public:
    using QueueFactory = std::function<std::shared_ptr<DispatchQueue>(const std::string& label)>;

    SimComputer() {
        directory->setUser("eva", macPassword);
        agentPid = desktop->launch("polkit-gnome-authentication-agent-1");
        radio->powerOn();
        time->runUntilIdle();
    }

    AppModel::Platform platform(std::shared_ptr<Authorization> authorizationToUse = nullptr) {
        return AppModel::Platform{
            .radio = radio,
            .keyStore = keyStore,
            .directory = directory,
            .accessibility = desktop,
            .processSearch = desktop,
            .extraWatchedProcessNames = {},
            .accessibilityTrust = trust,
            .notifications = notifications,
            .authorization = authorizationToUse ? authorizationToUse : authorization,
            .loginItemService = loginItems,
            .updater = updater,
            .logSink = sink,
            .mainQueue = mainQueue,
            .clock = time,
            .makeSerialQueue = [this](const std::string& label) -> std::shared_ptr<DispatchQueue> {
                if (queueFactory) {
                    if (auto queue = queueFactory(label)) return queue;
                }
                madeQueues.push_back(label);
                return time->makeQueue(label);
            },
            .stateDirectory = dir.path() / "Norvanta",
            .environment = [this](const std::string& name) -> std::optional<std::string> {
                auto found = environment.find(name);
                if (found == environment.end()) return std::nullopt;
                return found->second;
            },
            .userDefaults = defaults,
            .macName = [] { return std::string("Werkplek van Eva"); },
            .makeQrCode = nullptr,
            .newId = nullptr,
        };
    }

    // A new model with the recording presenter, launched as the application does.
    std::shared_ptr<AppModel> launch(std::shared_ptr<Authorization> authorizationToUse = nullptr) {
        auto model = AppModel::create(platform(std::move(authorizationToUse)));
        model->setWindowPresenter(presenter);
        model->applicationDidFinishLaunching();
        time->runUntilIdle();
        return model;
    }

    // A phone near the Mac that scans the code the pairing window shows, sends its pair request,
    // and (unless told not to) gets its key after the password and confirms it.
    std::unique_ptr<SimPhone> pair(AppModel& model, const std::string& name,
                                   std::optional<DeviceTraits> traits = faceIDiPhone,
                                   bool confirms = true) {
        return pairPhone(model, std::make_unique<SimPhone>(radio, time, traits), name, confirms);
    }
    // As pair, with a phone the test made (one that pairs again under its old phoneID, say).
    std::unique_ptr<SimPhone> pairPhone(AppModel& model, std::unique_ptr<SimPhone> phone,
                                        const std::string& name, bool confirms = true) {
        model.pair();
        time->advance(0.1);
        phone->connect();
        time->advance(1);
        const auto& code = model.pairFlow()->qrCode().get();
        EXPECT_TRUE(code);
        if (!code) return phone;
        // The camera reads the code as drawn, not the text the flow meant.
        std::optional<std::string> url = decodeQr(code->image);
        EXPECT_TRUE(url);
        if (!url) return phone;
        EXPECT_TRUE(phone->sendPairRequest(*url, name));
        time->advance(1);
        if (!confirms) return phone;
        model.pairFlow()->submitPassword(SecretBytes(asBytes(macPassword)));
        time->advance(1);
        EXPECT_TRUE(phone->confirmKey());
        time->advance(1);
        EXPECT_EQ(model.pairFlow()->step()->kind, SetupFlow::Step::Case::done);
        return phone;
    }

    std::vector<std::string> notificationBodies() const {
        std::vector<std::string> bodies;
        for (const auto& shown : notifications->shown()) {
            EXPECT_EQ(shown.title, "Norvanta");
            bodies.push_back(shown.body);
        }
        return bodies;
    }

    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>(Date{1'750'000'000.0});
    std::shared_ptr<VirtualQueue> mainQueue = time->makeQueue("main");
    std::shared_ptr<VirtualQueue> serviceQueue = time->makeQueue("services");
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    std::shared_ptr<SimRadio> radio = SimRadio::make(mainQueue, time);
    std::shared_ptr<SimKeyStore> keyStore = std::make_shared<SimKeyStore>();
    std::shared_ptr<SimDirectory> directory =
        std::make_shared<SimDirectory>(*serviceQueue, "eva", 0.05, 0.5);
    std::shared_ptr<SimDesktop> desktop =
        std::make_shared<SimDesktop>(*time, directory.get(), "Eva de Vries", "eva");
    std::shared_ptr<SimAccessibilityTrust> trust =
        std::make_shared<SimAccessibilityTrust>(*desktop);
    std::shared_ptr<SimNotifications> notifications =
        std::make_shared<SimNotifications>(*serviceQueue, *time);
    std::shared_ptr<ScriptedAuthorization> authorization =
        std::make_shared<ScriptedAuthorization>();
    std::shared_ptr<SimLoginItem> loginItems = std::make_shared<SimLoginItem>();
    std::shared_ptr<SimUpdater> updater = std::make_shared<SimUpdater>(*mainQueue, true, "1.0");
    std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
    std::shared_ptr<RecordingWindowPresenter> presenter =
        std::make_shared<RecordingWindowPresenter>();
    std::map<std::string, std::string> environment;
    QueueFactory queueFactory;
    std::vector<std::string> madeQueues;
    TempDir dir;
    std::int32_t agentPid = 0;
};

}  // namespace norvanta::testing
