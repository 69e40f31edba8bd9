// What the computer's key operations cost in a TPM (a software TPM in its own process) beside the
// simulated store and plain in-memory OpenSSL keys, and what sealing and opening one envelope
// costs when the computer's identity lives in the TPM.
//
// The TPM works in another process, so every benchmark here measures wall-clock time.
// scripts/bench.sh prints the medians side by side and the average number of TPM creations a
// compact-representable key took.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "crypto/crypto.h"
#include "linux/testing/swtpm_process.h"
#include "linux/tpm_key_store.h"
#include "protocol/identity.h"
#include "protocol/secure_channel.h"
#include "sim/sim_key_store.h"

namespace norvanta {
namespace {

const AccessControl usable{KeyProtection::whenUnlockedThisDeviceOnly, privateKeyUsageFlag};

struct Tpm {
    testing::SwtpmProcess process;
    std::unique_ptr<TpmKeyStore> store;

    Tpm() {
        setenv("TSS2_LOG", "all+none", 0);
        if (std::string why = process.start(); !why.empty()) {
            std::fprintf(stderr, "key store bench: %s\n", why.c_str());
            std::exit(1);
        }
        store =
            std::make_unique<TpmKeyStore>(process.tcti(), std::make_shared<StandardErrorLogSink>());
        if (!store->isAvailable()) std::exit(1);
    }
};

Tpm& tpm() {
    static Tpm instance;
    return instance;
}

SimKeyStore& sim() {
    static SimKeyStore instance;
    return instance;
}

KeyStore& storeFor(int kind) {
    if (kind == 0) return *tpm().store;
    return sim();
}

// kind 0: TPM, 1: simulated store.
void BM_Create(benchmark::State& state) {
    KeyStore& store = storeFor(static_cast<int>(state.range(0)));
    const auto before = tpm().store->createCounts();
    for (auto _ : state) benchmark::DoNotOptimize(store.createKey(KeyPurpose::signing, usable));
    if (state.range(0) == 0) {
        // Totals, so that their means over repetitions give the overall average.
        const auto after = tpm().store->createCounts();
        state.counters["keys"] = static_cast<double>(after.keys - before.keys);
        state.counters["attempts"] = static_cast<double>(after.attempts - before.attempts);
    }
}
BENCHMARK(BM_Create)->Arg(0)->Arg(1)->UseRealTime();

void BM_Restore(benchmark::State& state) {
    KeyStore& store = storeFor(static_cast<int>(state.range(0)));
    const Bytes blob = store.createKey(KeyPurpose::signing, usable).value()->blob();
    for (auto _ : state) benchmark::DoNotOptimize(store.restore(KeyPurpose::signing, blob));
}
BENCHMARK(BM_Restore)->Arg(0)->Arg(1)->UseRealTime();

void BM_Sign(benchmark::State& state) {
    KeyStore& store = storeFor(static_cast<int>(state.range(0)));
    auto key = store.createKey(KeyPurpose::signing, usable).value();
    const Bytes data(200, 7);
    for (auto _ : state) benchmark::DoNotOptimize(key->sign(data));
}
BENCHMARK(BM_Sign)->Arg(0)->Arg(1)->UseRealTime();

void BM_Agree(benchmark::State& state) {
    KeyStore& store = storeFor(static_cast<int>(state.range(0)));
    auto key = store.createKey(KeyPurpose::agreement, usable).value();
    const Bytes peer = P256PrivateKey::generate(false).value().publicKey().x963();
    for (auto _ : state) benchmark::DoNotOptimize(key->sharedSecret(peer));
}
BENCHMARK(BM_Agree)->Arg(0)->Arg(1)->UseRealTime();

// Plain OpenSSL keys in memory: what the same operations cost without any key store.
void BM_OpenSSL_Create(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(P256PrivateKey::generate(true));
}
BENCHMARK(BM_OpenSSL_Create)->UseRealTime();

void BM_OpenSSL_Restore(benchmark::State& state) {
    const SecretBytes scalar = P256PrivateKey::generate(true).value().scalar();
    for (auto _ : state) benchmark::DoNotOptimize(P256PrivateKey::fromScalar(scalar.view()));
}
BENCHMARK(BM_OpenSSL_Restore)->UseRealTime();

void BM_OpenSSL_Sign(benchmark::State& state) {
    auto key = P256PrivateKey::generate(true).value();
    const Bytes data(200, 7);
    for (auto _ : state) benchmark::DoNotOptimize(key.sign(data));
}
BENCHMARK(BM_OpenSSL_Sign)->UseRealTime();

void BM_OpenSSL_Agree(benchmark::State& state) {
    auto key = P256PrivateKey::generate(false).value();
    const auto peer = P256PrivateKey::generate(false).value().publicKey();
    for (auto _ : state) benchmark::DoNotOptimize(key.sharedSecret(peer));
}
BENCHMARK(BM_OpenSSL_Agree)->UseRealTime();

// One envelope each way between the computer and a phone whose keys are in memory. Arg 0: the
// computer's identity in the TPM; 1: in the simulated store; 2: in memory.
struct Channels {
    std::shared_ptr<const DeviceIdentity> mac;
    std::shared_ptr<SoftwareIdentity> phone =
        std::make_shared<SoftwareIdentity>(SoftwareIdentity::create().value());
    std::unique_ptr<SecureChannel> macChannel;
    std::unique_ptr<SecureChannel> phoneChannel;
    Date now = Date::fromMilliseconds(1'765'000'000'000);
    Message request = Message::Request{PasswordRequest::make(PromptKind::admin,
                                                             "Installer is trying to install "
                                                             "new software.",
                                                             "Studio MacBook Pro", now)};

    explicit Channels(int kind) {
        if (kind == 2) {
            mac = std::make_shared<SoftwareIdentity>(SoftwareIdentity::create().value());
        } else {
            mac = std::make_shared<SecureEnclaveIdentity>(
                SecureEnclaveIdentity::create(
                    storeFor(kind),
                    SecureEnclaveIdentity::Accessibility::whenUnlockedThisDeviceOnly)
                    .value());
        }
        macChannel = std::make_unique<SecureChannel>(mac, phone->publicKeys(), DeviceRole::mac);
        phoneChannel = std::make_unique<SecureChannel>(phone, mac->publicKeys(), DeviceRole::phone);
    }
};

// The computer seals a request (its ECDH and its signature).
void BM_Seal(benchmark::State& state) {
    Channels c(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(c.macChannel->seal(c.request, c.now));
}
BENCHMARK(BM_Seal)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// The computer opens the phone's answer (its ECDH; the verification is public-key work).
void BM_Open(benchmark::State& state) {
    Channels c(static_cast<int>(state.range(0)));
    const Message answer = Message::Approval{randomUuid(), Bytes(32, 1), SecretBytes(Bytes(32, 2))};
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh envelope each time: an id opens only once.
        const Bytes envelope = c.phoneChannel->seal(answer, c.now).value();
        state.ResumeTiming();
        benchmark::DoNotOptimize(c.macChannel->open(envelope, c.now));
    }
}
BENCHMARK(BM_Open)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace
}  // namespace norvanta

BENCHMARK_MAIN();
