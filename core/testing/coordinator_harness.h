// CoordinatorHarness: a RequestCoordinator wired to the core test doubles on virtual time.
//
// Owns one virtual clock with its main queue (behind a MainScheduler, recorded), a FakeTransport,
// a FakeFiller, a FakeVault, a capturing log sink and the device names, and creates the
// coordinator over them the way the app model does. Devices are paired into the vault with a
// key derived from their id, so a test can approve with the right key or a wrong one. Tests link
// norvanta_core and norvanta_sim. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/main_scheduler.h"
#include "core/request_coordinator.h"
#include "core/testing/fake_filler.h"
#include "core/testing/fake_transport.h"
#include "core/testing/fake_vault.h"
#include "core/testing/recording_scheduler.h"
#include "platform/testing/capturing_log_sink.h"
#include "sim/virtual_time.h"

namespace norvanta::testing {

struct CoordinatorHarness {
    static constexpr const char* macName = "Werkplek van Eva";

    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>(Date{1'750'000'000.0});
    std::shared_ptr<RecordingScheduler> scheduler = std::make_shared<RecordingScheduler>(
        std::make_shared<MainScheduler>(time->makeQueue("main"), time));
    std::shared_ptr<FakeTransport> transport;
    std::shared_ptr<FakeFiller> filler = std::make_shared<FakeFiller>();
    std::shared_ptr<FakeVault> vault = std::make_shared<FakeVault>();
    std::shared_ptr<CapturingLogSink> logs = std::make_shared<CapturingLogSink>();
    std::shared_ptr<std::map<Uuid, std::string>> names =
        std::make_shared<std::map<Uuid, std::string>>();
    std::shared_ptr<RequestCoordinator> coordinator;
    int rejectedCalls = 0;
    int invalidatedCalls = 0;

    explicit CoordinatorHarness(
        std::shared_ptr<FakeTransport> transportDouble = std::make_shared<FakeTransport>())
        : transport(std::move(transportDouble)) {
        coordinator = RequestCoordinator::create(
            transport, filler, vault, scheduler, macName,
            [names = names](const Uuid& id) {
                auto found = names->find(id);
                return found == names->end() ? std::string() : found->second;
            },
            logs);
        coordinator->onPasswordRejected = [this] { ++rejectedCalls; };
        coordinator->onPasswordInvalidated = [this] { ++invalidatedCalls; };
    }
    // The coordinator's callbacks point at this harness.
    CoordinatorHarness(const CoordinatorHarness&) = delete;
    CoordinatorHarness& operator=(const CoordinatorHarness&) = delete;

    // A device id whose bytes are all `n`.
    static Uuid device(std::uint8_t n) {
        Uuid id;
        id.bytes.fill(n);
        return id;
    }
    // The key that opens the device's password.
    static Bytes keyOf(const Uuid& id) {
        Bytes key(32, 0);
        for (std::size_t i = 0; i < key.size(); ++i) {
            key[i] = static_cast<std::uint8_t>(id.bytes[i % 16] ^ (0x5a + i));
        }
        return key;
    }
    static std::string passwordOf(const Uuid& id) { return "wachtwoord-" + id.text(); }

    // Stores a sealed password for the device and its name.
    void pair(const Uuid& id, std::string name) {
        vault->store(id, keyOf(id), passwordOf(id));
        (*names)[id] = std::move(name);
    }

    static DetectedPrompt prompt(std::uint8_t n,
                                 DetectedPromptKind kind = DetectedPromptKind::admin,
                                 std::string summary = "Installer wil wijzigingen aanbrengen") {
        auto target = std::make_shared<const PromptTarget>(1000 + n, AccessibilityElement(),
                                                           AccessibilityElement(), false);
        Uuid id;
        id.bytes.fill(static_cast<std::uint8_t>(0xa0 + n));
        return DetectedPrompt{id, kind, std::move(summary), 1000 + n, std::move(target)};
    }

    // The approval a device sends for the active request; the right key and nonce by default.
    Message::Approval approvalFor(const Uuid& from) const {
        const auto& request = coordinator->active()->request;
        return Message::Approval{request.id, request.nonce, SecretBytes(keyOf(from))};
    }
};

}  // namespace norvanta::testing
