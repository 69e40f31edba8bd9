// The simulated computer of `norvanta --simulate`: the simulated world (world/world.h) on the
// real clock and the Qt main queue, with simulated phones on its radio, so that a person can try
// the whole road on any desktop: its desktop's authorization agent shows the self-test's prompt,
// and its state lives in a temporary folder of this run. The phones
// answer by themselves: they confirm provisioned keys, approve requests after a moment, and a
// phone not yet paired scans the pairing window's code when it shows one. Notifications go to the
// desktop's notification service and to standard output.
#include <QTimer>
#include <cstdio>
#include <set>

#include "app/exe/computers.h"
#include "core/log.h"
#include "linux/dbus_notifications.h"
#include "linux/serial_queue.h"
#include "phone/phone.h"
#include "phone/request_decider.h"
#include "world/app/app_platform.h"
#include "world/world.h"

namespace norvanta {
namespace {

// The desktop's notification service, and a line on standard output for a person at a terminal.
class EchoingNotifications final : public Notifications {
public:
    explicit EchoingNotifications(std::shared_ptr<LogSink> log) : service_(std::move(log)) {}
    void post(const std::string& title, const std::string& body) override {
        std::printf("notification: %s\n", body.c_str());
        std::fflush(stdout);
        service_.post(title, body);
    }

private:
    DBusNotifications service_;
};

// Approves each request a moment after it came, as a person picking up the phone would.
class ApprovingAfterAMoment final : public RequestDecider {
public:
    ApprovingAfterAMoment(std::shared_ptr<DispatchQueue> queue, double delaySeconds)
        : queue_(std::move(queue)), delaySeconds_(delaySeconds) {}
    void decide(RequestAnswer answer) override {
        queue_->after(delaySeconds_, [answer]() mutable { answer.approve(); });
    }

private:
    std::shared_ptr<DispatchQueue> queue_;
    double delaySeconds_;
};

// How long a simulated person takes to confirm a key and to approve a request.
constexpr double keyConfirmationSeconds = 0.4;
constexpr double approvalSeconds = 0.8;

const DeviceTraits phoneTraits[] = {
    {DeviceTraits::Biometry::faceID, DeviceTraits::Kind::iPhone},
    {DeviceTraits::Biometry::touchID, DeviceTraits::Kind::iPad},
    {DeviceTraits::Biometry::touchID, DeviceTraits::Kind::iPhone},
};

class SimulatedComputer final : public Computer {
public:
    explicit SimulatedComputer(SimulatedOptions options)
        : options_(std::move(options)),
          world_({
              .clock = std::make_shared<SystemClock>(),
              .mainQueue = options_.mainQueue,
              .makeSerialQueue = [](const std::string& label) -> std::shared_ptr<DispatchQueue> {
                  return std::make_shared<SerialQueue>(label);
              },
              .logSink = options_.log,
              .userShortName = "sim",
              .userFullName = "Simulated User",
              .password = options_.password,
              .macName = "Simulated Mac",
              .updaterConfigured = false,
              .version = "0.1.0",
          }),
          log_("AppModel", options_.log) {
        for (int i = 0; i < options_.phones; ++i) {
            phones_.push_back(world_.makePhone(phoneTraits[i % 3]));
            phones_.back()->confirmKeysByItself(options_.mainQueue, keyConfirmationSeconds);
            names_.push_back(std::string(phoneTraits[i % 3].kindName()) + " " +
                             std::to_string(i + 1));
        }
        // The first phone approves; the others leave it to it, as a person with several devices
        // answers on one.
        if (!phones_.empty()) {
            phones_.front()->decider =
                std::make_shared<ApprovingAfterAMoment>(options_.mainQueue, approvalSeconds);
        }
    }

    AppModel::Platform platform() override {
        AppModel::Platform platform = appPlatform(world_);
        platform.notifications = std::make_shared<EchoingNotifications>(options_.log);
        return platform;
    }

    void started(const std::shared_ptr<AppModel>& model) override {
        model_ = model;
        std::weak_ptr<AppModel> weak = model;
        // A code on screen is scanned by the next phone not yet paired, after a moment.
        model->pairFlow()->step().observe([this](const SetupFlow::Step& step) {
            if (step.kind == SetupFlow::Step::Case::showingCode && !pairingByScript_) {
                QTimer::singleShot(2000, [this] { scanShownCode(); });
            }
        });
        QTimer::singleShot(500, [this] { pairNextByScript(); });
    }

private:
    // The first phones pair at start-up as a person would: open the flow, scan, type the
    // password, confirm on the phone.
    void pairNextByScript() {
        auto model = model_.lock();
        if (!model || scriptedPaired_ >= options_.paired ||
            scriptedPaired_ >= static_cast<int>(phones_.size())) {
            pairingByScript_ = false;
            return;
        }
        pairingByScript_ = true;
        const std::shared_ptr<SetupFlow>& flow = model->pairFlow();
        flow->start();
        const int index = scriptedPaired_++;
        Phone& phone = *phones_[index];
        phone.connect();
        if (!phone.sendPairRequest(world_.lastCode(), names_[index])) {
            log_.error("Simulated phone %{public}s could not pair", names_[index]);
            pairingByScript_ = false;
            return;
        }
        paired_.insert(index);
        QTimer::singleShot(300, [this, weakFlow = std::weak_ptr<SetupFlow>(flow)] {
            auto flow = weakFlow.lock();
            if (!flow) return;
            if (flow->step()->kind == SetupFlow::Step::Case::enterPassword) {
                flow->submitPassword(SecretBytes(asBytes(options_.password)));
            }
            waitUntilSettled(flow);
        });
    }

    void waitUntilSettled(const std::shared_ptr<SetupFlow>& flow) {
        using Case = SetupFlow::Step::Case;
        const Case kind = flow->step()->kind;
        if (kind == Case::done || kind == Case::failed) {
            flow->reset();
            pairNextByScript();
            return;
        }
        QTimer::singleShot(100, [this, weakFlow = std::weak_ptr<SetupFlow>(flow)] {
            if (auto flow = weakFlow.lock()) waitUntilSettled(flow);
        });
    }

    void scanShownCode() {
        auto model = model_.lock();
        if (!model || model->pairFlow()->step()->kind != SetupFlow::Step::Case::showingCode) {
            return;
        }
        for (std::size_t index = 0; index < phones_.size(); ++index) {
            if (paired_.contains(static_cast<int>(index))) continue;
            paired_.insert(static_cast<int>(index));
            phones_[index]->connect();
            if (!phones_[index]->sendPairRequest(world_.lastCode(), names_[index])) {
                log_.error("Simulated phone %{public}s could not pair", names_[index]);
            }
            return;
        }
    }

    SimulatedOptions options_;
    World world_;
    Logger log_;
    std::vector<std::unique_ptr<Phone>> phones_;
    std::vector<std::string> names_;
    std::set<int> paired_;
    std::weak_ptr<AppModel> model_;
    int scriptedPaired_ = 0;
    bool pairingByScript_ = true;
};

}  // namespace

std::unique_ptr<Computer> makeSimulatedComputer(SimulatedOptions options) {
    return std::make_unique<SimulatedComputer>(std::move(options));
}

}  // namespace norvanta
