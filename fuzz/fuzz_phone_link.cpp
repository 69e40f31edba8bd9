// Drives the phone link on the simulated radio the way hostile centrals can: write batches of
// any shape from four centrals (other characteristics, missing and empty values, offsets that do
// or do not continue a long write), subscriptions, unsubscriptions and disconnections, mixed with
// what the Mac does meanwhile (sending to the paired device, delivery waits, a full transmit
// queue, power cycles, forgetting the device with a tombstone and registering it again, opening
// and closing a pairing window). One device is paired with fixed keys, so that seeds holding its
// real envelopes (fuzz/make_seeds.sh) reach the device channels, the observers and the tombstone
// handling.
//
// Checked after every step: no frame in the outbox is longer than its central takes, no central
// holds more than one message of at most 16384 bytes, only the paired device is ever connected,
// and a radio that is not powered on leaves no connection, frame or wait behind. At the end, once
// every time-out has passed: every write batch was answered exactly once and every delivery wait
// completed exactly once.
//
// Input: a stream of steps, each a byte choosing the step followed by its operands.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "core/main_scheduler.h"
#include "platform/testing/capturing_log_sink.h"
#include "protocol/base64.h"
#include "protocol/framing.h"
#include "protocol/identity.h"
#include "protocol/pairing.h"
#include "protocol/secure_channel.h"
#include "sim/sim_bluetooth.h"
#include "sim/virtual_time.h"
#include "transport/phone_link.h"

namespace {

using namespace norvanta;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// The same scalars as the identity files fuzz/make_seeds.sh seals the seeds with.
constexpr const char* macSigning = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* macAgreement = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
constexpr const char* phoneSigning = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";
constexpr const char* phoneAgreement = "YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8=";
constexpr const char* phoneIDText = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
// The seeds' envelopes are sealed at this time (milliseconds since 1970).
constexpr std::int64_t sealedAt = 1'765'000'000'000;
// Maximum update value lengths of the four centrals.
constexpr std::int64_t updateLengths[] = {20, 23, 185, 512};

std::shared_ptr<const SoftwareIdentity> identity(const char* signing, const char* agreement) {
    auto s = base64Decode(signing);
    auto a = base64Decode(agreement);
    check(s && a);
    auto made = SoftwareIdentity::fromScalars(*s, *a);
    check(bool(made));
    return std::make_shared<const SoftwareIdentity>(std::move(*made));
}

struct Keys {
    std::shared_ptr<const SoftwareIdentity> mac = identity(macSigning, macAgreement);
    PeerKeys phone = identity(phoneSigning, phoneAgreement)->publicKeys();
    Uuid phoneID = *Uuid::parse(phoneIDText);
};

const Keys& keys() {
    static const Keys instance;
    return instance;
}

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool empty() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::size_t length() {
        const std::size_t high = byte();
        return (high << 8) | byte();
    }
    Bytes bytes(std::size_t count) {
        count = std::min(count, size - std::min(at, size));
        Bytes out(data + at, data + at + count);
        at += count;
        return out;
    }
};

struct World {
    std::shared_ptr<VirtualTime> time =
        std::make_shared<VirtualTime>(Date::fromMilliseconds(sealedAt));
    std::shared_ptr<VirtualQueue> queue = time->makeQueue("main");
    std::shared_ptr<SimRadio> radio = SimRadio::make(queue, time);
    std::shared_ptr<MainScheduler> scheduler = std::make_shared<MainScheduler>(queue, time);
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    std::unique_ptr<PhoneLink> link = std::make_unique<PhoneLink>(radio, scheduler, sink);
    std::vector<SimCentral> centrals;
    // Completions per delivery wait.
    std::shared_ptr<std::vector<int>> waits = std::make_shared<std::vector<int>>();
    std::size_t pairRequests = 0;

    std::shared_ptr<SecureChannel> channel() const {
        auto t = time;
        return std::make_shared<SecureChannel>(keys().mac, keys().phone, DeviceRole::mac,
                                               [t] { return t->monotonicSeconds(); });
    }
};

Uuid pickCharacteristic(std::uint8_t selector) {
    switch (selector % 4) {
        case 2:
            return NorvantaBLE::macToPhoneCharacteristicBluetoothUUID();
        case 3:
            return NorvantaBLE::serviceBluetoothUUID();
        default:
            return NorvantaBLE::phoneToMacCharacteristicBluetoothUUID();
    }
}

Message outgoing(std::uint8_t selector, Date now) {
    const Uuid id = *Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
    switch (selector % 4) {
        case 0:
            return Message::Request{
                PasswordRequest::make(PromptKind::admin, std::string(selector, 'x'), "Mac", now)};
        case 1:
            return Message::Revoke{id, RevokeReason::expired, std::nullopt};
        case 2:
            return Message::FillResult{id, FillOutcome::accepted};
        default:
            return Message::Unpair{};
    }
}

void writeBatch(World& world, Input& in) {
    const std::size_t count = in.byte() % 6 + 1;
    std::vector<SimWrite> batch;
    std::int64_t chained = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t flags = in.byte();
        SimWrite write;
        write.central = world.centrals[flags & 3].identifier();
        write.characteristic = pickCharacteristic(flags >> 2);
        switch ((flags >> 6) & 3) {
            case 1:  // continues the chunks so far
                write.offset = chained;
                break;
            case 2:
                write.offset = in.byte();
                break;
            default:
                write.offset = 0;
        }
        switch ((flags >> 4) & 3) {
            case 1:
                write.value = std::nullopt;
                break;
            case 2:
                write.value = Bytes{};
                break;
            default:
                write.value = in.bytes(in.length());
        }
        const auto written = static_cast<std::int64_t>(write.value ? write.value->size() : 0);
        chained = write.offset > 0 ? chained + written : written;
        batch.push_back(std::move(write));
    }
    world.radio->writeBatch(std::move(batch));
}

void step(World& world, Input& in) {
    PhoneLink& link = *world.link;
    const Uuid phoneID = keys().phoneID;
    switch (in.byte() % 12) {
        case 0:
            writeBatch(world, in);
            break;
        case 1:
            world.centrals[in.byte() % 4].subscribe(
                NorvantaBLE::macToPhoneCharacteristicBluetoothUUID());
            break;
        case 2:
            world.centrals[in.byte() % 4].unsubscribe(
                NorvantaBLE::macToPhoneCharacteristicBluetoothUUID());
            break;
        case 3:
            world.centrals[in.byte() % 4].disconnect();
            break;
        case 4:
            world.time->advance(in.byte() * 0.05);
            return;
        case 5: {
            static constexpr BluetoothState states[] = {
                BluetoothState::poweredOff, BluetoothState::poweredOn, BluetoothState::resetting};
            world.radio->setState(states[in.byte() % 3]);
            break;
        }
        case 6:
            link.send(outgoing(in.byte(), world.time->now()), {phoneID});
            break;
        case 7: {
            const std::size_t index = world.waits->size();
            world.waits->push_back(0);
            std::weak_ptr<std::vector<int>> waits = world.waits;
            link.waitForDelivery(phoneID, in.byte() * 0.1, [waits, index](bool) {
                if (auto w = waits.lock()) ++(*w)[index];
            });
            break;
        }
        case 8:
            world.radio->setTransmitQueueCapacity(in.byte() % 8);
            break;
        case 9: {
            const std::uint8_t how = in.byte();
            if (how & 1) {
                link.forget(phoneID, how & 2);
            } else {
                std::optional<Uuid> central;
                if (how & 2) central = world.centrals[(how >> 2) & 3].identifier();
                link.registerDevice(phoneID, world.channel(), central);
            }
            break;
        }
        case 10:
            if (in.byte() & 1) {
                link.openPairingWindow(
                    PairingInvite::make(link.macID(), "Mac", keys().mac->publicKeys(),
                                        world.time->now()),
                    [&world](const PairRequest&, const Uuid&) { ++world.pairRequests; });
            } else {
                link.closePairingWindow();
            }
            break;
        default:
            world.radio->setDrainRate(in.byte() + 1);
            break;
    }
    world.time->runUntilIdle();
}

void checkInvariants(const World& world) {
    const PhoneLink& link = *world.link;
    for (const auto& entry : link.outbox()) {
        check(static_cast<std::int64_t>(entry.frame.size()) <=
              entry.central.maximumUpdateValueLength);
        check(link.connections().contains(entry.central.identifier));
    }
    for (const auto& [id, connection] : link.connections()) {
        if (const auto& pending = connection.reassembler.pending()) {
            check(static_cast<std::int64_t>(pending->data.size()) <= PhoneLink::reassemblerLimit);
        }
    }
    for (const auto& device : link.connectedDevices()) check(device == keys().phoneID);
    if (world.radio->state() != BluetoothState::poweredOn) {
        check(link.connections().empty());
        check(link.outbox().empty());
        check(link.pendingWaits() == 0);
    }
    for (int completions : *world.waits) check(completions <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World world;
    world.link->start(*Uuid::parse("7B6F3C1A-3D4E-4F5A-8B9C-0D1E2F3A4B5C"));
    world.link->registerDevice(keys().phoneID, world.channel(), std::nullopt);
    world.radio->powerOn();
    world.time->runUntilIdle();
    for (auto length : updateLengths) world.centrals.push_back(world.radio->connectCentral(length));

    Input in{data, size};
    for (int steps = 0; !in.empty() && steps < 256; ++steps) {
        step(world, in);
        checkInvariants(world);
    }
    // Past every time-out: each wait has ended exactly once, each batch was answered once.
    world.time->advance(60);
    checkInvariants(world);
    for (int completions : *world.waits) check(completions == 1);
    check(world.radio->strayAnswers() == 0);
    check(world.radio->writeBatchesAnswered() == world.radio->writeBatchesDelivered());
    return 0;
}
