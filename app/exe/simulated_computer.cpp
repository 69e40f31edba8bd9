// The simulated computer of `norvanta --simulate`: the simulated radio with simulated phones, a
// simulated desktop whose authorization agent shows the self-test's prompt, the simulated
// directory and key store, all on the real clock and the Qt main queue, so that a person can try
// the whole road on any desktop. Its state lives in a temporary folder of this run. The phones
// answer by themselves: they confirm provisioned keys, approve requests after a moment, and a
// phone not yet paired scans the pairing window's code when it shows one. Notifications go to the
// desktop's notification service and to standard output.
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <map>
#include <set>

#include "app/exe/computers.h"
#include "core/log.h"
#include "linux/dbus_notifications.h"
#include "linux/serial_queue.h"
#include "phone/phone.h"
#include "setup/qr_image.h"
#include "sim/sim_accessibility_trust.h"
#include "sim/sim_authorization.h"
#include "sim/sim_bluetooth.h"
#include "sim/sim_desktop.h"
#include "sim/sim_directory.h"
#include "sim/sim_key_store.h"
#include "sim/sim_login_item.h"
#include "sim/sim_updater.h"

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

// The phones' centrals are the simulated radio's, which always connect.
Phone::CentralFactory centralsOf(std::shared_ptr<SimRadio> radio) {
    return [radio = std::move(radio)](std::int64_t length) -> Result<std::unique_ptr<Central>> {
        return std::unique_ptr<Central>(
            std::make_unique<SimCentral>(radio->connectCentral(length)));
    };
}

const DeviceTraits phoneTraits[] = {
    {DeviceTraits::Biometry::faceID, DeviceTraits::Kind::iPhone},
    {DeviceTraits::Biometry::touchID, DeviceTraits::Kind::iPad},
    {DeviceTraits::Biometry::touchID, DeviceTraits::Kind::iPhone},
};

class SimulatedComputer final : public Computer {
public:
    explicit SimulatedComputer(SimulatedOptions options)
        : options_(std::move(options)),
          clock_(std::make_shared<SystemClock>()),
          radio_(SimRadio::make(options_.mainQueue, clock_)),
          directory_(std::make_shared<SimDirectory>(*options_.mainQueue, "sim")),
          desktop_(
              std::make_shared<SimDesktop>(*clock_, directory_.get(), "Simulated User", "sim")),
          log_("AppModel", options_.log) {
        radio_->powerOn();
        directory_->setUser("sim", options_.password);
        agentPid_ = desktop_->launch("polkit-gnome-authentication-agent-1");
        for (int i = 0; i < options_.phones; ++i) {
            phones_.push_back(
                std::make_unique<Phone>(centralsOf(radio_), clock_, phoneTraits[i % 3]));
            names_.push_back(std::string(phoneTraits[i % 3].kindName()) + " " +
                             std::to_string(i + 1));
        }
    }

    AppModel::Platform platform() override {
        AppModel::Platform platform;
        platform.radio = radio_;
        platform.keyStore = std::make_shared<SimKeyStore>();
        platform.directory = directory_;
        platform.accessibility = desktop_;
        platform.processSearch = desktop_;
        platform.accessibilityTrust = std::make_shared<SimAccessibilityTrust>(*desktop_);
        platform.notifications = std::make_shared<EchoingNotifications>(options_.log);
        platform.authorization = std::make_shared<SimAuthorization>(*desktop_, agentPid_);
        platform.loginItemService = std::make_shared<SimLoginItem>();
        platform.updater = std::make_shared<SimUpdater>(*options_.mainQueue, false, "0.1.0");
        platform.logSink = options_.log;
        platform.mainQueue = options_.mainQueue;
        platform.clock = clock_;
        platform.makeSerialQueue = [](const std::string& label) {
            return std::make_shared<SerialQueue>(label);
        };
        platform.stateDirectory = stateFolder_.path().toStdString();
        platform.environment = [](const std::string&) { return std::nullopt; };
        platform.userDefaults = std::make_shared<MemoryDefaults>();
        platform.macName = [] { return std::string("Simulated Mac"); };
        // The phones read the code as a camera would read the window: the text it encodes.
        platform.makeQrCode = [this](std::string_view text) -> std::shared_ptr<const QrImage> {
            lastCode_ = std::string(text);
            Result<QrImage> made = qrImage(text);
            if (!made) return nullptr;
            return std::make_shared<const QrImage>(std::move(*made));
        };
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
        QObject::connect(&poll_, &QTimer::timeout, [this] { answerPhones(); });
        poll_.start(100);
        QTimer::singleShot(500, [this] { pairNextByScript(); });
    }

private:
    class MemoryDefaults final : public UserDefaults {
    public:
        bool boolForKey(const std::string& key) const override {
            auto found = values_.find(key);
            return found != values_.end() && found->second;
        }
        void setBool(const std::string& key, bool value) override { values_[key] = value; }

    private:
        std::map<std::string, bool> values_;
    };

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
        if (!phone.sendPairRequest(lastCode_, names_[index])) {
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
            if (!phones_[index]->sendPairRequest(lastCode_, names_[index])) {
                log_.error("Simulated phone %{public}s could not pair", names_[index]);
            }
            return;
        }
    }

    // Each phone answers what it received since the last look: a provisioned key is confirmed
    // and a password request approved, each after a moment, as a person would.
    void answerPhones() {
        for (std::size_t index = 0; index < phones_.size(); ++index) {
            Phone& phone = *phones_[index];
            std::size_t& seen = seen_[index];
            const std::vector<Message>& received = phone.received();
            for (; seen < received.size(); ++seen) {
                const Message& message = received[seen];
                if (message.as<Message::KeyProvision>() != nullptr) {
                    QTimer::singleShot(400, [&phone] { phone.confirmKey(); });
                } else if (const auto* request = message.as<Message::Request>()) {
                    const Uuid requestID = request->request.id;
                    // The first phone approves; the others leave it to it, as a person with
                    // several devices answers on one.
                    if (index == 0) {
                        QTimer::singleShot(800, [&phone, requestID] { phone.approve(requestID); });
                    }
                }
            }
        }
    }

    SimulatedOptions options_;
    std::shared_ptr<SystemClock> clock_;
    std::shared_ptr<SimRadio> radio_;
    std::shared_ptr<SimDirectory> directory_;
    std::shared_ptr<SimDesktop> desktop_;
    Logger log_;
    std::int32_t agentPid_ = 0;
    QTemporaryDir stateFolder_;
    std::vector<std::unique_ptr<Phone>> phones_;
    std::vector<std::string> names_;
    std::map<std::size_t, std::size_t> seen_;
    std::set<int> paired_;
    std::weak_ptr<AppModel> model_;
    std::string lastCode_;
    int scriptedPaired_ = 0;
    bool pairingByScript_ = true;
    QTimer poll_;
};

}  // namespace

std::unique_ptr<Computer> makeSimulatedComputer(SimulatedOptions options) {
    return std::make_unique<SimulatedComputer>(std::move(options));
}

}  // namespace norvanta
