// Time through the whole application for a terminal login, in real time: the login module's
// own client (pam/login_client.h, what pam_norvanta.so runs inside sudo) asks over the real
// login socket; the Linux login requests backend, the login prompt source, the app model's
// coordinator, the link and the simulated radio (draining at once) carry it to a simulated phone,
// which approves at once; the password comes back the same way. Prints each trial and the
// medians and maxima of: module's request -> request at the phone, approval sent -> module has
// the password. Runs as root (the backend takes only root's modules, as sudo's is).
//
//   norvanta_login_latency [TRIALS]   (default 50)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app_model.h"
#include "bench/main_queue_wait.h"
#include "crypto/crypto.h"
#include "linux/serial_queue.h"
#include "linux/unix_login_requests.h"
#include "pam/login_client.h"
#include "phone/testing/sim_phone.h"
#include "prompts/login_prompt_source.h"
#include "world/app/app_platform.h"
#include "world/world.h"

using namespace norvanta;
using Steady = std::chrono::steady_clock;

namespace {

using bench::NullLogSink;
using bench::onMain;
using bench::waitFor;

double milliseconds(Steady::time_point from, Steady::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void summarise(const char* what, std::vector<double> values, const char* goal) {
    std::sort(values.begin(), values.end());
    std::printf("%s, %zu trials: median %.2f ms, max %.2f ms (goal: median <= %s)\n", what,
                values.size(), values[values.size() / 2], values.back(), goal);
}

}  // namespace

int main(int argc, char** argv) {
    const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "runs as root: the login socket takes only root's modules\n");
        return 1;
    }
    const std::string password = "bench password";
    auto mainQueue = std::make_shared<SerialQueue>("main");
    World world({
        .clock = std::make_shared<SystemClock>(),
        .mainQueue = mainQueue,
        .makeSerialQueue =
            [](const std::string& label) { return std::make_shared<SerialQueue>(label); },
        .logSink = std::make_shared<NullLogSink>(),
        .password = password,
        .directoryLatency = 0.0,
        .directoryRefusalDelay = 0.0,
        .macName = "Bench",
        .updaterConfigured = false,
        .version = "0.1.0",
    });
    const std::shared_ptr<SimRadio>& radio = world.radio;
    radio->setDrainRate(10000);

    char folder[] = "/tmp/norvanta-login-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return 1;
    const std::string runtime = folder;
    AppModel::Platform platform = appPlatform(world);
    auto requests = std::make_shared<UnixLoginRequests>(
        mainQueue, std::make_shared<NullLogSink>(),
        UnixLoginRequestsOptions{.socketPath = loginSocketPath(runtime)});
    platform.promptSources.push_back(std::make_shared<LoginPromptSource>(
        requests, mainQueue, "root", [] { return randomUuid(); }));

    std::shared_ptr<AppModel> model;
    std::unique_ptr<testing::SimPhone> phone;
    std::mutex mutex;
    std::optional<Steady::time_point> requestArrived, approvalSent;
    onMain(*mainQueue, [&] {
        model = AppModel::create(platform);
        model->applicationDidFinishLaunching();
        return true;
    });
    if (!waitFor(
            *mainQueue, [&] { return radio->advertisement().has_value(); }, 10)) {
        std::fprintf(stderr, "the link did not start advertising\n");
        return 1;
    }
    onMain(*mainQueue, [&] {
        phone = std::make_unique<testing::SimPhone>(radio, world.clock, DeviceTraits::fallback);
        phone->onReceived = [&](const Message& message, std::size_t) {
            if (message.as<Message::KeyProvision>()) phone->confirmKey();
            if (const auto* request = message.as<Message::Request>()) {
                const Uuid id = request->request.id;
                {
                    std::lock_guard lock(mutex);
                    requestArrived = Steady::now();
                }
                // The person approves at once, on a later turn, as a tap would come.
                mainQueue->async([&, id] {
                    {
                        std::lock_guard lock(mutex);
                        approvalSent = Steady::now();
                    }
                    phone->approve(id);
                });
            }
        };
        model->pair();
        phone->connect();
        return phone->sendPairRequest(world.lastCode(), "Bench phone").has_value();
    });
    using Case = SetupFlow::Step::Case;
    if (!waitFor(
            *mainQueue, [&] { return model->pairFlow()->step()->kind == Case::enterPassword; },
            10) ||
        !waitFor(
            *mainQueue, [&] { return !model->link()->connectedDevices().empty(); }, 10)) {
        std::fprintf(stderr, "pairing did not reach the password step\n");
        return 1;
    }
    onMain(*mainQueue, [&] {
        model->pairFlow()->submitPassword(SecretBytes(asBytes(password)));
        return true;
    });
    if (!waitFor(
            *mainQueue, [&] { return model->pairFlow()->step()->kind == Case::done; }, 10)) {
        std::fprintf(stderr, "pairing did not complete\n");
        return 1;
    }
    if (!waitFor(
            *mainQueue, [&] { return !requests->socketPath().empty(); }, 10)) {
        std::fprintf(stderr, "the login socket did not open\n");
        return 1;
    }

    std::vector<double> toPhone, back;
    const LoginRequestRecord request{"sudo", "root", "root", "/dev/pts/3", "", "sudo true"};
    for (int trial = 0; trial < trials; ++trial) {
        {
            std::lock_guard lock(mutex);
            requestArrived.reset();
            approvalSent.reset();
        }
        const auto asked = Steady::now();
        LoginAnswer answer;
        askNorvanta(runtime, 0, request, asked + std::chrono::seconds(35), answer);
        const auto answered = Steady::now();
        std::lock_guard lock(mutex);
        if (answer.outcome != LoginAsk::approved || answer.passwordLength != password.size() ||
            !requestArrived || !approvalSent) {
            std::fprintf(stderr, "trial %d: %s\n", trial + 1, text(answer.outcome));
            return 1;
        }
        toPhone.push_back(milliseconds(asked, *requestArrived));
        back.push_back(milliseconds(*approvalSent, answered));
        std::printf(
            "trial %2d: request at the phone %6.2f ms, module has the password %6.2f ms "
            "after the approval\n",
            trial + 1, toPhone.back(), back.back());
        // Let the request end (result to the phone) before the next one.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    summarise("module's request -> request at the phone", toPhone, "20 ms");
    summarise("approval sent -> module has the password", back, "50 ms");
    onMain(*mainQueue, [&] {
        phone.reset();
        model.reset();
        return true;
    });
    requests.reset();
    std::filesystem::remove_all(runtime);
    return 0;
}
