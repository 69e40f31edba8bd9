// What the phone link costs beside the envelope work it cannot avoid.
//
// - Sending one request to N devices, one central each, against one seal plus framing of the
//   same message: the link seals once per connection, so per connection it should cost about one
//   seal and framing, nothing that grows with N.
// - Attributing an envelope to its device: from an unassigned central every paired channel is
//   tried until the sender's (here the last), each failure being one failed open; from an
//   assigned central only the sender's channel is tried, whatever N.
// - Flushing the outbox of 16 KiB of frames at three maximum update value lengths.
//
// The link runs on a platform that takes every frame at once (or refuses on demand), so the
// figures are the link's own, not a radio's. scripts/bench.sh prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protocol/framing.h"
#include "protocol/identity.h"
#include "protocol/messages.h"
#include "protocol/secure_channel.h"
#include "sim/virtual_time.h"
#include "transport/device_channels.h"
#include "transport/phone_link.h"
#include "world/world.h"

namespace norvanta {
namespace {

constexpr std::int64_t typicalUpdateLength = 185;

// Accepts every frame, counting it, unless told to refuse.
class CountingManager final : public PeripheralManager {
public:
    bool refusing = false;
    std::int64_t frames = 0;
    std::int64_t bytes = 0;

    BluetoothState state() const override { return BluetoothState::poweredOn; }
    void removeAllServices() override {}
    void addService(const ServiceDescription&) override {}
    void startAdvertising(const AdvertisementData&) override {}
    UpdateResult updateValue(ByteView value, const Uuid&, const BluetoothCentral&) override {
        if (refusing) return UpdateResult::queueFull;
        ++frames;
        bytes += static_cast<std::int64_t>(value.size());
        return UpdateResult::accepted;
    }
    void respond(const WriteRequest&, std::int64_t) override {}
};

class CountingPlatform final : public BluetoothPlatform {
public:
    CountingManager* manager = nullptr;
    std::unique_ptr<PeripheralManager> makePeripheralManager(PeripheralManagerDelegate&) override {
        auto made = std::make_unique<CountingManager>();
        manager = made.get();
        return made;
    }
};

// A discarding log sink: the link logs on every send.
class NullSink final : public LogSink {
public:
    void write(const LogRecord&) override {}
};

const std::shared_ptr<const SoftwareIdentity>& macIdentity() {
    static const auto identity =
        std::make_shared<const SoftwareIdentity>(*SoftwareIdentity::create());
    return identity;
}

std::shared_ptr<const SoftwareIdentity> newIdentity() {
    return std::make_shared<const SoftwareIdentity>(*SoftwareIdentity::create());
}

Message typicalRequest(Date now,
                       std::string summary = "Installer is trying to install new software.") {
    return Message::Request{
        PasswordRequest::make(PromptKind::admin, std::move(summary), "Studio MacBook Pro", now)};
}

// A powered-on link with `devices` paired devices, each with one subscribed, assigned central of
// the given maximum update value length: the simulated world with the counting platform in place
// of its radio.
struct LinkWorld {
    World world{{.start = Date{1'700'000'000.0}, .logSink = std::make_shared<NullSink>()}};
    std::shared_ptr<VirtualTime> time = world.time;
    std::shared_ptr<CountingPlatform> platform = std::make_shared<CountingPlatform>();
    std::shared_ptr<PhoneLink> link;
    std::set<Uuid> phoneIDs;

    LinkWorld(int devices, std::int64_t updateLength) {
        world.bluetooth = platform;
        link = world.phoneLink();
        link->start(randomUuid());
        link->peripheralManagerDidUpdateState(BluetoothState::poweredOn);
        for (int i = 0; i < devices; ++i) {
            const Uuid phoneID = randomUuid();
            const BluetoothCentral central{randomUuid(), updateLength};
            link->peripheralManagerDidSubscribe(
                central, NorvantaBLE::macToPhoneCharacteristicBluetoothUUID());
            link->registerDevice(phoneID,
                                 std::make_shared<SecureChannel>(
                                     macIdentity(), newIdentity()->publicKeys(), DeviceRole::mac),
                                 central.identifier);
            phoneIDs.insert(phoneID);
        }
        time->runUntilIdle();
    }
    CountingManager& manager() { return *platform->manager; }
};

void BM_SendRequest(benchmark::State& state) {
    const int devices = static_cast<int>(state.range(0));
    LinkWorld world(devices, typicalUpdateLength);
    const Message message = typicalRequest(world.time->now());
    for (auto _ : state) {
        const auto reached = world.link->send(message, world.phoneIDs);
        if (static_cast<int>(reached.size()) != devices)
            state.SkipWithError("not every device reached");
    }
    state.counters["connections"] = devices;
}
BENCHMARK(BM_SendRequest)->Arg(1)->Arg(4)->Arg(16);

// What one connection cannot do without: sealing the message for it and cutting it into frames.
void BM_SealAndFrame(benchmark::State& state) {
    auto time = std::make_shared<VirtualTime>();
    SecureChannel channel(macIdentity(), newIdentity()->publicKeys(), DeviceRole::mac);
    const Message message = typicalRequest(time->now());
    Framer framer;
    for (auto _ : state) {
        auto frames = channel.seal(message, time->now()).and_then([&](const Bytes& envelope) {
            return framer.frames(envelope, FrameKind::envelope, typicalUpdateLength);
        });
        benchmark::DoNotOptimize(frames);
    }
}
BENCHMARK(BM_SealAndFrame);

// N paired devices; the sender is registered last. Envelopes come from a pool of distinct ones
// (the replay check would refuse a repeat); the channels are rebuilt, untimed, when it runs out.
struct AttributionWorld {
    Date now = Date::fromMilliseconds(1'765'000'000'000);
    std::vector<std::pair<Uuid, std::shared_ptr<const SoftwareIdentity>>> phones;
    std::vector<Bytes> envelopes;
    std::unique_ptr<DeviceChannels> channels;

    explicit AttributionWorld(int devices) {
        for (int i = 0; i < devices; ++i) phones.emplace_back(randomUuid(), newIdentity());
        SecureChannel sender(phones.back().second, macIdentity()->publicKeys(), DeviceRole::phone);
        for (int i = 0; i < 256; ++i) {
            envelopes.push_back(*sender.seal(Message::Decline{randomUuid()}, now));
        }
        rebuild();
    }
    void rebuild() {
        channels = std::make_unique<DeviceChannels>();
        for (const auto& [phoneID, identity] : phones) {
            channels->setDevice(
                phoneID, std::make_shared<SecureChannel>(macIdentity(), identity->publicKeys(),
                                                         DeviceRole::mac));
        }
    }
};

void attribute(benchmark::State& state, bool assigned) {
    AttributionWorld world(static_cast<int>(state.range(0)));
    const Uuid central = randomUuid();
    const Uuid sender = world.phones.back().first;
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == world.envelopes.size()) {
            state.PauseTiming();
            world.rebuild();
            next = 0;
            state.ResumeTiming();
        }
        if (assigned) world.channels->assign(central, sender);
        auto opened = world.channels->open(world.envelopes[next++], central, world.now);
        if (!opened || opened->phoneID != sender) state.SkipWithError("not attributed to sender");
    }
}

void BM_AttributeUnassigned(benchmark::State& state) {
    attribute(state, false);
}
BENCHMARK(BM_AttributeUnassigned)->Arg(1)->Arg(8)->Arg(32);

void BM_AttributeAssigned(benchmark::State& state) {
    attribute(state, true);
}
BENCHMARK(BM_AttributeAssigned)->Arg(1)->Arg(8)->Arg(32);

// One channel that is not the sender's trying the same envelopes: what each wrong guess costs.
void BM_FailedOpen(benchmark::State& state) {
    AttributionWorld world(1);
    SecureChannel other(macIdentity(), newIdentity()->publicKeys(), DeviceRole::mac);
    std::size_t next = 0;
    for (auto _ : state) {
        auto opened = other.open(world.envelopes[next++ % world.envelopes.size()], world.now);
        if (opened) state.SkipWithError("a foreign envelope opened");
    }
}
BENCHMARK(BM_FailedOpen);

// 16 KiB of envelope frames for one central, flushed when the platform is ready. One message
// carries at most 255 frames, so at 20 bytes per frame the 16 KiB go out as several messages.
// Eight such loads go into one timed flush, so that pausing the timer weighs little.
void BM_OutboxFlush(benchmark::State& state) {
    constexpr std::int64_t total = 16384;
    const std::int64_t updateLength = state.range(0);
    LinkWorld world(1, updateLength);
    // A request's envelope grows byte for byte with its summary; size the summaries so that the
    // envelopes add up to 16 KiB.
    const auto envelopeLength = [&](std::size_t summary) {
        SecureChannel channel(macIdentity(), newIdentity()->publicKeys(), DeviceRole::mac);
        return static_cast<std::int64_t>(
            channel
                .seal(typicalRequest(world.time->now(), std::string(summary, 's')),
                      world.time->now())
                ->size());
    };
    const std::int64_t overhead = envelopeLength(0);
    const std::int64_t perMessage =
        Framer::maximumFrameCount * (updateLength - Framer::headerLength);
    const std::int64_t messages = (total + perMessage - 1) / perMessage;
    std::vector<Message> batch;
    for (std::int64_t i = 0; i < messages; ++i) {
        const auto summary = static_cast<std::size_t>(total / messages - overhead);
        batch.push_back(typicalRequest(world.time->now(), std::string(summary, 's')));
    }
    auto& manager = world.manager();
    std::int64_t frames = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        manager.refusing = true;
        for (int load = 0; load < 8; ++load) {
            for (const auto& message : batch) world.link->send(message, world.phoneIDs);
        }
        manager.refusing = false;
        const std::int64_t framesBefore = manager.frames;
        const std::int64_t bytesBefore = manager.bytes;
        state.ResumeTiming();
        world.link->peripheralManagerIsReadyToUpdateSubscribers();
        state.PauseTiming();
        if (!world.link->outbox().empty()) state.SkipWithError("outbox not flushed");
        frames += manager.frames - framesBefore;
        bytes += manager.bytes - bytesBefore;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(bytes);
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["frames_per_flush"] =
        static_cast<double>(frames) / static_cast<double>(state.iterations());
}
// Fixed iterations: the untimed sealing of each load would otherwise stretch the run tenfold.
BENCHMARK(BM_OutboxFlush)->Arg(20)->Arg(185)->Arg(512)->Iterations(300);

}  // namespace
}  // namespace norvanta

BENCHMARK_MAIN();
