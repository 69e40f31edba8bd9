// Byte strings, secret buffers, and the two helpers every secret-handling path uses.
//
// `Bytes` is the plain byte string of protocol values. `SecretBytes` holds keys, shared secrets
// and plaintexts: it cannot be copied by accident, never prints, and zeroes its memory when it
// is wiped or destroyed, with a write the compiler may not remove. Its bytes, and the heap blocks
// of a `SecretString`, live in secret memory (base/secret_memory.h): pages left out of core
// dumps and locked where the limit allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_memory.h"

namespace norvanta {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline Bytes toBytes(std::string_view text) {
    auto view = asBytes(text);
    return {view.begin(), view.end()};
}

// Appends the low `width` bytes of `value`, most significant first (the wire's byte order).
inline void appendBigEndian(Bytes& out, std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// Zeroes `size` bytes at `data` so that the compiler cannot drop the write.
void secureZero(void* data, std::size_t size);

// Overwrites every byte with zero; the buffer keeps its length. An empty buffer is left alone.
void wipe(Bytes& buffer);

// Equal lengths and equal bytes, decided without an early exit over the bytes.
bool constantTimeEqual(ByteView a, ByteView b);

// Takes its blocks from secret memory, which zeroes every block before taking it back, so a
// container that grows by reallocation leaves no copy of its old contents behind. For the
// bytes of SecretBytes and for text that holds a secret (a key's Base64, the JSON of a message
// that carries a key).
template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocateSecretMemory(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept {
        releaseSecretMemory(block, count * sizeof(T));
    }

    template <class U>
    friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
        return true;
    }
};

// Text whose every heap block is zeroed when released. Short texts live inside the object.
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
    explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
    // Moves the bytes into secret memory; the caller's vector is zeroed, freed and left empty,
    // so no copy stays behind.
    explicit SecretBytes(Bytes&& bytes);
    ~SecretBytes() { wipe(); }

    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
        other.bytes_.clear();
    }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    SecretBytes copy() const { return SecretBytes(view()); }
    // A plain copy for a value that must leave the secret world (a message field); the caller
    // takes on wiping it.
    Bytes exposeCopy() const { return {bytes_.begin(), bytes_.end()}; }

    void wipe() { secureZero(bytes_.data(), bytes_.size()); }
    void resize(std::size_t size);

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    ByteView view() const { return {bytes_.data(), bytes_.size()}; }

    // Constant time over the bytes; lengths are not secret.
    friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
        return constantTimeEqual(a.view(), b.view());
    }
    // Test failure messages show the length and a short digest, never the bytes.
    friend void PrintTo(const SecretBytes& secret, std::ostream* out);

private:
    using Storage = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
    Storage bytes_;
};

}  // namespace norvanta
