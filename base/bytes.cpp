#include "base/bytes.h"

#include <string.h>  // explicit_bzero (glibc)

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace norvanta {

void secureZero(void* data, std::size_t size) {
    // glibc guarantees the write survives the optimiser even when the memory dies right after.
    if (size != 0) explicit_bzero(data, size);
}

void wipe(Bytes& buffer) {
    if (buffer.empty()) return;
    secureZero(buffer.data(), buffer.size());
}

bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    // Every byte is read and folded in, whatever the earlier ones were; the volatile
    // accumulator keeps the compiler from turning the loop into one that stops at a difference.
    volatile std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference = static_cast<std::uint8_t>(difference | (a[i] ^ b[i]));
    }
    return difference == 0;
}

SecretBytes::SecretBytes(Bytes&& bytes) : bytes_(bytes.begin(), bytes.end()) {
    norvanta::wipe(bytes);
    Bytes().swap(bytes);
}

void SecretBytes::resize(std::size_t size) {
    if (size <= bytes_.size()) {
        secureZero(bytes_.data() + size, bytes_.size() - size);
        bytes_.resize(size);
        return;
    }
    // Growing may move the buffer; copy into fresh storage so the old one can be zeroed.
    Storage grown(size, 0);
    std::copy(bytes_.begin(), bytes_.end(), grown.begin());
    wipe();
    bytes_ = std::move(grown);
}

}  // namespace norvanta

namespace norvanta {

void PrintTo(const SecretBytes& secret, std::ostream* out) {
    // FNV-1a, cut to 32 bits: enough to tell two secrets apart in a failure message, far too
    // little to recover one.
    std::uint32_t hash = 2166136261u;
    for (std::uint8_t byte : secret.view()) hash = (hash ^ byte) * 16777619u;
    char digest[9];
    std::snprintf(digest, sizeof digest, "%08x", hash);
    *out << "SecretBytes(" << secret.size() << " bytes, hash " << digest << ")";
}

}  // namespace norvanta
