// One 16 KiB message from the peripheral to one central, cut into frames of 182 bytes (ATT MTU
// 185), pushed through updateValue with the radio's own flow control (a refused frame waits for
// "ready"), until the central has every frame: on the local radio (Unix-domain socket) and on the
// BlueZ peripheral against our stand-in for bluetoothd. Both run on the Qt event loop of this
// thread, the centrals in this process too; the process's CPU time is measured (the local
// radio's socket thread included, the stand-in's Python process not). The figure to compare is
// the ratio of the two per-frame costs (frame_cost), taken in one run.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "linux/bluez_peripheral.h"
#include "linux/qt_main_queue.h"
#include "linux/testing/bluez_stand_in.h"
#include "local_radio/local_radio.h"
#include "local_radio/local_radio_central.h"
#include "protocol/framing.h"

namespace norvanta {
namespace {

// The local central takes this length as it is, while bluezRadio adds 3 bytes of ATT notification
// header to give its central an MTU of 185. Changing it changes both radios alike and keeps their
// per-frame costs comparable.
constexpr std::int64_t updateLength = 182;
// 16384 / 182 is just over 90, so a message takes at least 91 frames, well under the 255 that one
// message may carry.
constexpr std::size_t messageLength = 16384;

class NullSink final : public LogSink {
public:
    void write(const LogRecord&) override {}
};

// Turns the radio's callbacks into plain fields that spinUntil can poll. The manager is given a
// reference to it, so each benchmark declares it before the manager and it is destroyed after it.
class Delegate final : public PeripheralManagerDelegate {
public:
    std::optional<BluetoothState> state;
    bool isAdvertising = false;
    std::optional<BluetoothCentral> subscriber;
    // Set by the radio's callback and cleared only by sendMessage, just before it waits.
    bool isReady = false;
    void peripheralManagerDidUpdateState(BluetoothState s) override { state = s; }
    void peripheralManagerDidAddService(const ServiceDescription&,
                                        const std::optional<std::string>&) override {}
    void peripheralManagerDidStartAdvertising(const std::optional<std::string>& e) override {
        // The argument is an error, so its absence means success; a failed start leaves this
        // false.
        isAdvertising = !e;
    }
    void peripheralManagerDidSubscribe(const BluetoothCentral& c, const Uuid&) override {
        // Kept after an unsubscribe too. sendMessage dereferences it unchecked, so wait for a
        // subscriber before sending.
        subscriber = c;
    }
    void peripheralManagerDidUnsubscribe(const BluetoothCentral&, const Uuid&) override {}
    void peripheralManagerDidReceiveWriteRequests(const std::vector<WriteRequest>&) override {}
    void peripheralManagerIsReadyToUpdateSubscribers() override { isReady = true; }
    void peripheralManagerDidDisconnect(const BluetoothCentral&) override {}
};

// QCoreApplication keeps references to argc and argv, so these are statics built before it and
// outlive it. Both benchmarks call this first, because timers and queued events need the one
// application object, whichever benchmark runs first.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Sleeps in the event loop until something happens: the CPU time is the work's, not a spin's.
bool spinUntil(const std::function<bool()>& done) {
    // WaitForMoreEvents blocks until an event comes, and this repeating timer supplies one every
    // 50 ms, so the deadline below is still checked when the radio is silent.
    QTimer wake;  // so that a lost event cannot hang the run
    wake.start(50);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < giveUp) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    // Asked once more, so a condition met in the last turn before the deadline still counts.
    return done();
}

// The benchmarks subscribe to and send on the notify characteristic alone; nothing here writes to
// the other one.
ServiceDescription linkService() {
    return {NorvantaBLE::serviceBluetoothUUID(),
            true,
            {{NorvantaBLE::macToPhoneCharacteristicBluetoothUUID(),
              CharacteristicProperty::notify,
              AttributePermission::readable,
              {}},
             {NorvantaBLE::phoneToMacCharacteristicBluetoothUUID(),
              CharacteristicProperty::write,
              AttributePermission::writeable,
              {}}}};
}

// Sends the message's frames with flow control and waits until `received` counts them all.
void sendMessage(benchmark::State& state, PeripheralManager& manager, Delegate& delegate,
                 const std::vector<Bytes>& frames, const std::size_t& received) {
    const auto characteristic = NorvantaBLE::macToPhoneCharacteristicBluetoothUUID();
    // `received` runs on across iterations and is never reset, so the target is relative: with 100
    // frames a message, the third iteration starts at 200 and waits for 300. It must stay a
    // reference, since the central's callback raises it during the waits.
    const std::size_t target = received + frames.size();
    std::size_t next = 0;
    while (next < frames.size()) {
        if (manager.updateValue(frames[next], characteristic, *delegate.subscriber) ==
            UpdateResult::accepted) {
            // Only an accepted frame moves on; a refused one is offered again after "ready", so
            // order is kept and no frame is skipped.
            ++next;
            continue;
        }
        // Clears a "ready" left from an earlier refusal, which would otherwise end the wait at
        // once.
        delegate.isReady = false;
        if (!spinUntil([&] { return delegate.isReady; })) {
            state.SkipWithError("no ready after a refusal");
            return;
        }
    }
    // Accepted does not yet mean delivered. Waiting for arrival puts the whole trip inside the
    // timed iteration and keeps late frames out of the next one's count.
    if (!spinUntil([&] { return received >= target; })) {
        state.SkipWithError("the central did not get every frame");
    }
}

// Called once before the timed loop, with constant filler and no sealing, so neither framing nor
// encryption enters the figures.
std::vector<Bytes> messageFrames() {
    Framer framer;
    auto frames = framer.frames(Bytes(messageLength, 0x5a), FrameKind::envelope, updateLength);
    return frames ? *frames : std::vector<Bytes>{};
}

void report(benchmark::State& state, std::size_t framesPerMessage) {
    const auto frames = static_cast<double>(state.iterations() * framesPerMessage);
    state.counters["frames"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    // The inverted rate is time per frame: 10000 frames in 0.5 s give 20000 for "frames" and 50 µs
    // here.
    state.counters["frame_cost"] =
        benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void localRadio(benchmark::State& state) {
    application();
    auto main = std::make_shared<QtMainQueue>();
    std::string root = (std::filesystem::temp_directory_path() / "norvanta-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside `root` itself, so the socket path must be built after this
    // call.
    if (!mkdtemp(root.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    LocalRadioOptions options;
    options.socketPath = root + "/norvanta/radio.sock";
    LocalRadio radio(main, std::make_shared<NullSink>(), options);
    Delegate delegate;
    auto manager = radio.makePeripheralManager(delegate);
    spinUntil([&] { return delegate.state.has_value(); });
    manager->addService(linkService());
    manager->startAdvertising({{NorvantaBLE::serviceBluetoothUUID()}, "Norvanta"});
    spinUntil([&] { return delegate.isAdvertising; });
    auto central = LocalRadioCentral::connect(options.socketPath, updateLength, main);
    std::size_t received = 0;
    if (central) {
        (*central)->setOnNotification([&](const Uuid&, const Bytes&) { ++received; });
        // The subscription waits for the radio to accept the connection. If that never happens,
        // the subscriber wait below fails and reports it.
        spinUntil([&] { return (*central)->accepted().has_value(); });
        (*central)->subscribe(NorvantaBLE::macToPhoneCharacteristicBluetoothUUID());
    }
    // A failed connection is tested first, which avoids ten seconds of waiting for a subscriber
    // that cannot come.
    if (!central || !spinUntil([&] { return delegate.subscriber.has_value(); })) {
        state.SkipWithError("the local radio did not come up");
    } else {
        const auto frames = messageFrames();
        for (auto _ : state) sendMessage(state, *manager, delegate, frames, received);
        report(state, frames.size());
    }
    // Overwriting the result with an error lets go of the central here. Its callback refers to
    // `received`, which is declared later and would otherwise be destroyed before it.
    central = fail(std::make_error_code(std::errc::not_connected));
    manager.reset();
    std::filesystem::remove_all(root);
}
// Process CPU time covers all threads, so the local radio's socket thread is counted; UseRealTime
// sets the iteration count by wall-clock time. Keep these options equal to bluezRadio's, or the
// two costs no longer compare.
BENCHMARK(localRadio)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void bluezRadio(benchmark::State& state) {
    application();
    // Declared first so that it outlives the radio and the manager that use its bus.
    testing::BluezStandIn standIn;
    if (!standIn.why().empty() || !standIn.error().empty()) {
        state.SkipWithError(("no stand-in: " + standIn.why() + standIn.error()).c_str());
        return;
    }
    auto main = std::make_shared<QtMainQueue>();
    BluezPeripheralOptions options;
    options.busAddress = standIn.address();
    BluezRadio radio(main, std::make_shared<NullSink>(), options);
    Delegate delegate;
    auto manager = radio.makePeripheralManager(delegate);
    spinUntil([&] { return delegate.state.has_value(); });
    manager->addService(linkService());
    manager->startAdvertising({{NorvantaBLE::serviceBluetoothUUID()}, "Norvanta"});
    spinUntil([&] { return delegate.isAdvertising; });
    // Outside the block below, so the counter outlives the central whose callback raises it; the
    // central is then gone before the manager is reset.
    std::size_t received = 0;
    {
        testing::BluezStandInCentral central(standIn, updateLength + 3);
        central.setOnNotification([&](const Uuid&, const Bytes&) { ++received; });
        central.subscribe(NorvantaBLE::macToPhoneCharacteristicBluetoothUUID());
        if (!spinUntil([&] { return delegate.subscriber.has_value(); })) {
            state.SkipWithError("the BlueZ peripheral did not come up");
        } else {
            const auto frames = messageFrames();
            for (auto _ : state) sendMessage(state, *manager, delegate, frames, received);
            report(state, frames.size());
        }
    }
    manager.reset();
}
BENCHMARK(bluezRadio)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace norvanta

BENCHMARK_MAIN();
