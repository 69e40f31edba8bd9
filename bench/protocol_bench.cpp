// What one envelope costs, beside the raw primitives it is made of, and the speed of framing.
//
// Sealing is one ECDH, one HKDF, one AES-256-GCM seal and one ECDSA signature; opening is one
// verification, one ECDH, one HKDF and one AES-256-GCM open. scripts/bench.sh compares the sum
// of the raw primitive timings with the seal and open timings, on the same sizes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "crypto/crypto.h"
#include "protocol/framing.h"
#include "protocol/identity.h"
#include "protocol/messages.h"
#include "protocol/secure_channel.h"

namespace norvanta {
namespace {

// The two ends of one channel, each with its own key pairs, and the fixed time at which everything
// is sealed and opened. Because sealing and opening get the same `now`, an envelope has no age
// when it is opened, however long the run takes.
struct Parties {
    std::shared_ptr<SoftwareIdentity> mac;
    std::shared_ptr<SoftwareIdentity> phone;
    Date now = Date::fromMilliseconds(1'765'000'000'000);

    Parties()
        : mac(std::make_shared<SoftwareIdentity>(*SoftwareIdentity::create())),
          phone(std::make_shared<SoftwareIdentity>(*SoftwareIdentity::create())) {}

    Message typicalRequest() const {
        return Message::Request{
            PasswordRequest::make(PromptKind::admin, "Installer is trying to install new software.",
                                  "Studio MacBook Pro", now)};
    }
};

// The static is built on the first call, so the keys are generated once and shared. Each benchmark
// calls this before its timed loop, which keeps key generation out of the figures.
const Parties& parties() {
    static const Parties instance;
    return instance;
}

// Byte sizes of one typical request envelope, so the primitives run on the same sizes.
struct Sizes {
    std::size_t plaintext;
    std::size_t signedBytes;
};
Sizes typicalSizes() {
    const auto& p = parties();
    SecureChannel channel(p.mac, p.phone->publicKeys(), DeviceRole::mac);
    const Bytes envelope = *channel.seal(p.typicalRequest(), p.now);
    const std::size_t plaintext = encodeMessage(p.typicalRequest()).size();
    // The signed part is what remains of the envelope once four bytes and the signature are taken
    // off. The plaintext length comes from encoding a second request with the same texts; only
    // lengths leave this function, never contents.
    return {plaintext, envelope.size() - 4 - Envelope::signatureLength};
}

// The message is built once, outside the loop, so the figure covers sealing alone and not the
// making of the request.
void BM_Seal(benchmark::State& state) {
    const auto& p = parties();
    SecureChannel channel(p.mac, p.phone->publicKeys(), DeviceRole::mac);
    const Message message = p.typicalRequest();
    for (auto _ : state) benchmark::DoNotOptimize(channel.seal(message, p.now));
}
BENCHMARK(BM_Seal);

void BM_Open(benchmark::State& state) {
    const auto& p = parties();
    SecureChannel sender(p.mac, p.phone->publicKeys(), DeviceRole::mac);
    // A pool of distinct envelopes, so the replay check never refuses one; a fresh channel per
    // pass keeps the remembered ids from growing without bound.
    std::vector<Bytes> envelopes;
    for (int i = 0; i < 256; ++i) envelopes.push_back(*sender.seal(p.typicalRequest(), p.now));
    auto receiver =
        std::make_unique<SecureChannel>(p.phone, p.mac->publicKeys(), DeviceRole::phone);
    std::size_t i = 0;
    for (auto _ : state) {
        // With 256 envelopes, iteration 257 finds i at 256, swaps the receiver while the clock is
        // stopped and starts again at envelope 0. The old receiver has already opened that one and
        // would refuse it as a replay.
        if (i == envelopes.size()) {
            state.PauseTiming();
            receiver =
                std::make_unique<SecureChannel>(p.phone, p.mac->publicKeys(), DeviceRole::phone);
            i = 0;
            state.ResumeTiming();
        }
        auto message = receiver->open(envelopes[i++], p.now);
        // A refused envelope may cost less than an opened one, so a failure marks the run as an
        // error instead of lowering the average.
        if (!message) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(BM_Open);

// Times a whole round trip under one clock. Every iteration seals anew, so no pool is needed, but
// the receiver still remembers what it opened and has to be replaced in time.
void BM_SealThenOpen(benchmark::State& state) {
    const auto& p = parties();
    SecureChannel sender(p.mac, p.phone->publicKeys(), DeviceRole::mac);
    auto receiver =
        std::make_unique<SecureChannel>(p.phone, p.mac->publicKeys(), DeviceRole::phone);
    const Message message = p.typicalRequest();
    std::size_t openedByReceiver = 0;
    for (auto _ : state) {
        // A fresh receiver before its replay memory fills, which would refuse the envelopes.
        if (++openedByReceiver > Envelope::replayMemoryCapacity) {
            state.PauseTiming();
            receiver =
                std::make_unique<SecureChannel>(p.phone, p.mac->publicKeys(), DeviceRole::phone);
            // One, not zero, because the new receiver opens this iteration's envelope just below.
            // Starting from zero would hand it one envelope more than replayMemoryCapacity before
            // the next swap.
            openedByReceiver = 1;
            state.ResumeTiming();
        }
        auto opened = receiver->open(*sender.seal(message, p.now), p.now);
        if (!opened) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened);
    }
}
BENCHMARK(BM_SealThenOpen);

void BM_Raw_EcdhSharedSecret(benchmark::State& state) {
    const auto& p = parties();
    // Fetched before the loop so that only the key agreement is timed.
    const P256PublicKey peer = p.phone->publicKeys().agreementKey;
    for (auto _ : state) benchmark::DoNotOptimize(p.mac->sharedSecret(peer));
}
BENCHMARK(BM_Raw_EcdhSharedSecret);

void BM_Raw_Hkdf(benchmark::State& state) {
    // Filler values: the work depends on the lengths, not on the bytes. The 32 bytes requested
    // below are the length of an AES-256 key.
    const Bytes secret(32, 7), salt(32, 9);
    const Bytes info = SecureChannel::keyDerivationInfo(DeviceRole::mac, randomUuid());
    for (auto _ : state) benchmark::DoNotOptimize(hkdfSha256(secret, salt, info, 32));
}
BENCHMARK(BM_Raw_Hkdf);

void BM_Raw_AesGcmSeal(benchmark::State& state) {
    const Bytes key(32, 1), header(Envelope::headerLength, 2);
    // typicalSizes() seals a whole envelope to measure it, so it has to run before the loop.
    const Bytes plaintext(typicalSizes().plaintext, 'x');
    for (auto _ : state) benchmark::DoNotOptimize(aesGcmSeal(key, plaintext, header));
}
BENCHMARK(BM_Raw_AesGcmSeal);

void BM_Raw_AesGcmOpen(benchmark::State& state) {
    const Bytes key(32, 1), header(Envelope::headerLength, 2);
    // One sealed text serves all iterations, since the raw primitive keeps no replay memory as a
    // channel does. Key and header must be the same in both calls, or authentication fails.
    const Bytes sealed = *aesGcmSeal(key, Bytes(typicalSizes().plaintext, 'x'), header);
    for (auto _ : state) benchmark::DoNotOptimize(aesGcmOpen(key, sealed, header));
}
BENCHMARK(BM_Raw_AesGcmOpen);

void BM_Raw_Sign(benchmark::State& state) {
    const auto& p = parties();
    const Bytes data(typicalSizes().signedBytes, 3);
    for (auto _ : state) benchmark::DoNotOptimize(p.mac->sign(data));
}
BENCHMARK(BM_Raw_Sign);

void BM_Raw_Verify(benchmark::State& state) {
    const auto& p = parties();
    const Bytes data(typicalSizes().signedBytes, 3);
    // Signed by the mac identity, so it verifies only under that identity's signing key, fetched
    // below.
    const Bytes signature = *p.mac->sign(data);
    const P256PublicKey key = p.mac->publicKeys().signingKey;
    for (auto _ : state) {
        if (!ecdsaVerify(key, data, signature)) state.SkipWithError("verify failed");
    }
}
BENCHMARK(BM_Raw_Verify);

void BM_FrameAndReassemble(benchmark::State& state) {
    const Bytes message(16384, 0xA5);
    const std::int64_t maximumFrameLength = state.range(0);
    Framer framer;
    for (auto _ : state) {
        auto frames = framer.frames(message, FrameKind::envelope, maximumFrameLength);
        // Reassembly starts from nothing in each iteration, so setting up the reassembler is part
        // of the measured cost.
        Reassembler reassembler(Reassembler::defaultMaximumMessageLength);
        std::optional<ReassembledMessage> done;
        // Each append overwrites `done`, so after the loop it holds what the last frame gave. At
        // 185 bytes a frame, 16384 bytes need at least 89 frames.
        for (const Bytes& frame : *frames) done = *reassembler.append(frame);
        if (!done || done->data.size() != message.size()) state.SkipWithError("lost the message");
        benchmark::DoNotOptimize(done);
    }
    // Counts the message once per iteration although it is both cut and joined: 1000 iterations
    // report 16,384,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_FrameAndReassemble)->Arg(185);

}  // namespace
}  // namespace norvanta

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
