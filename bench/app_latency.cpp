// Time from a prompt appearing to its request reaching a phone, through the whole application
// on the simulated computer in real time: the app model with its watcher polling every 400 ms,
// the coordinator, the link and the simulated radio (draining at once, so the figure is the
// application's own), all on real threads. Prints each trial and the median and maximum; the
// prompt appears at a random moment of the watcher's cycle, so the figures spread over one poll
// interval plus the work after detection.
//
//   norvanta_app_latency [TRIALS]   (default 20)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "app/app_model.h"
#include "bench/main_queue_wait.h"
#include "linux/serial_queue.h"
#include "phone/testing/sim_phone.h"
#include "world/app/app_platform.h"
#include "world/world.h"

using namespace norvanta;
using Steady = std::chrono::steady_clock;

namespace {

using bench::NullLogSink;
using bench::onMain;
using bench::waitFor;

}  // namespace

int main(int argc, char** argv) {
    const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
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
    const std::shared_ptr<const Clock>& clock = world.clock;
    const std::shared_ptr<SimDesktop>& desktop = world.desktop;
    radio->setDrainRate(10000);
    const AppModel::Platform platform = appPlatform(world);

    std::shared_ptr<AppModel> model;
    std::unique_ptr<testing::SimPhone> phone;
    std::mutex mutex;
    std::optional<Steady::time_point> requestArrived;
    onMain(*mainQueue, [&] {
        model = AppModel::create(platform);
        model->applicationDidFinishLaunching();
        return true;
    });
    // A phone finds the Mac once its service is published and advertised.
    if (!waitFor(
            *mainQueue, [&] { return radio->advertisement().has_value(); }, 10)) {
        std::fprintf(stderr, "the link did not start advertising\n");
        return 1;
    }
    onMain(*mainQueue, [&] {
        phone = std::make_unique<testing::SimPhone>(radio, clock, DeviceTraits::fallback);
        phone->onReceived = [&](const Message& message, std::size_t) {
            if (message.as<Message::KeyProvision>()) phone->confirmKey();
            if (message.as<Message::Request>()) {
                std::lock_guard lock(mutex);
                if (!requestArrived) requestArrived = Steady::now();
            }
        };
        model->pair();
        phone->connect();
        return phone->sendPairRequest(world.lastCode(), "Bench phone").has_value();
    });
    using Case = SetupFlow::Step::Case;
    if (!waitFor(
            *mainQueue, [&] { return model->pairFlow()->step()->kind == Case::enterPassword; },
            10)) {
        std::fprintf(stderr, "pairing did not reach the password step\n");
        return 1;
    }
    // The password goes to devices that are connected: wait for the phone's hello.
    if (!waitFor(
            *mainQueue, [&] { return !model->link()->connectedDevices().empty(); }, 10)) {
        std::fprintf(stderr, "the phone did not connect\n");
        return 1;
    }
    onMain(*mainQueue, [&] {
        model->pairFlow()->submitPassword(SecretBytes(asBytes(password)));
        return true;
    });
    if (!waitFor(
            *mainQueue, [&] { return model->pairFlow()->step()->kind == Case::done; }, 10)) {
        const SetupFlow::Step step =
            onMain(*mainQueue, [&] { return model->pairFlow()->step().get(); });
        std::fprintf(stderr, "pairing did not complete: step %d %s\n", static_cast<int>(step.kind),
                     step.title.c_str());
        const auto problem = onMain(*mainQueue, [&] { return model->pairFlow()->problem().get(); });
        if (problem) std::fprintf(stderr, "problem: %s\n", problem->c_str());
        return 1;
    }

    std::mt19937 random(std::random_device{}());
    std::vector<double> latencies;
    for (int trial = 0; trial < trials; ++trial) {
        // A random moment of the watcher's 400 ms cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 400));
        {
            std::lock_guard lock(mutex);
            requestArrived.reset();
        }
        const auto shown = Steady::now();
        const SimDesktop::Prompt prompt =
            desktop->showAdminPrompt(world.agentPid, world.options().userFullName);
        bool arrived = false;
        const auto deadline = shown + std::chrono::seconds(5);
        while (Steady::now() < deadline) {
            std::lock_guard lock(mutex);
            if (requestArrived) {
                const double ms =
                    std::chrono::duration<double, std::milli>(*requestArrived - shown).count();
                latencies.push_back(ms);
                std::printf("trial %2d: %7.1f ms\n", trial + 1, ms);
                arrived = true;
                break;
            }
        }
        desktop->closeWindow(prompt.window);
        if (!arrived) {
            std::fprintf(stderr, "trial %d: no request within 5 s\n", trial + 1);
            return 1;
        }
        // Let the closing be seen and the request revoked before the next prompt.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf(
        "prompt shown -> request at the phone, %zu trials: median %.1f ms, max %.1f ms "
        "(goal: within 400 ms + 5 ms)\n",
        latencies.size(), latencies[latencies.size() / 2], latencies.back());
    onMain(*mainQueue, [&] {
        phone.reset();
        model.reset();
        return true;
    });
    return 0;
}
