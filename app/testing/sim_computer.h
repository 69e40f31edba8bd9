// SimComputer: the simulated world (world/world.h) for the app model's tests, on virtual time,
// with the tests' doubles handed to it: a state folder in a temporary directory, in-memory user
// defaults, a scripted authorization, a recording window presenter and a log capture. Every
// queue the model asks for is a queue of the one virtual time, unless a test gives its own
// factory (the whole road runs the self-test's queue on a real thread).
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
#include "phone/testing/sim_phone.h"
#include "platform/testing/capturing_log_sink.h"
#include "setup/testing/qr_decode.h"
#include "state/testing/temp_dir.h"
#include "world/app/app_platform.h"
#include "world/world.h"

namespace norvanta::testing {

inline const std::string macPassword = "correct paard batterij";
inline const DeviceTraits faceIDiPhone{DeviceTraits::Biometry::faceID, DeviceTraits::Kind::iPhone};
inline const DeviceTraits touchIDiPad{DeviceTraits::Biometry::touchID, DeviceTraits::Kind::iPad};

namespace detail {
// Made before the world, which keeps its state in the folder and logs to the sink.
struct SimComputerParts {
    TempDir dir;
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
};
}  // namespace detail

class SimComputer : public detail::SimComputerParts, public World {
public:
    SimComputer() : SimComputer("eva", macPassword) {}
    // The account `userShortName` with `password`, which pairing types into the setup window.
    SimComputer(std::string userShortName, std::string password)
        : World(Options{.logSink = sink,
                        .userShortName = std::move(userShortName),
                        .password = password,
                        .folder = dir.path()}),
          accountPassword(std::move(password)) {}

    AppModel::Platform platform(std::shared_ptr<Authorization> authorizationToUse = nullptr) {
        AppModel::Platform platform = appPlatform(*this, defaults);
        platform.authorization = authorizationToUse ? authorizationToUse : scriptedAuthorization;
        platform.makeSerialQueue =
            [this](const std::string& label) -> std::shared_ptr<DispatchQueue> {
            if (queueFactory) {
                if (auto queue = queueFactory(label)) return queue;
            }
            madeQueues.push_back(label);
            return time->makeQueue(label);
        };
        platform.environment = [this](const std::string& name) -> std::optional<std::string> {
            auto found = environment.find(name);
            if (found == environment.end()) return std::nullopt;
            return found->second;
        };
        return platform;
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
        model.pairFlow()->submitPassword(SecretBytes(asBytes(accountPassword)));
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

    const std::string accountPassword;
    std::shared_ptr<ScriptedAuthorization> scriptedAuthorization =
        std::make_shared<ScriptedAuthorization>();
    std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
    std::shared_ptr<RecordingWindowPresenter> presenter =
        std::make_shared<RecordingWindowPresenter>();
    std::map<std::string, std::string> environment;
    QueueFactory queueFactory;
    std::vector<std::string> madeQueues;
};

}  // namespace norvanta::testing
