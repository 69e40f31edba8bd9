// Secret memory: where secrets live, and that the pool hands out sound blocks.
#include "base/secret_memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace norvanta {
namespace {

// The VmFlags of the mapping that holds `address`, from /proc/self/smaps.
std::optional<std::set<std::string>> vmFlagsAt(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        // A mapping starts with "start-end perms ..."; its fields are "Name: value".
        if (!first.empty() && first.back() != ':') {
            const auto dash = first.find('-');
            if (dash == std::string::npos) continue;
            const auto start = std::stoull(first.substr(0, dash), nullptr, 16);
            const auto end = std::stoull(first.substr(dash + 1), nullptr, 16);
            inside = start <= at && at < end;
        } else if (inside && first == "VmFlags:") {
            std::set<std::string> flags;
            for (std::string flag; words >> flag;) flags.insert(flag);
            return flags;
        }
    }
    return std::nullopt;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NORVANTA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define NORVANTA_ASAN 1
#endif

// Whether the lock limit leaves room for the pool's mappings (root may lock without a limit).
// AddressSanitizer makes mlock a call that does nothing.
bool mayLockSecrets() {
#ifdef NORVANTA_ASAN
    return false;
#endif
    rlimit limit{};
    if (::getrlimit(RLIMIT_MEMLOCK, &limit) != 0) return false;
    return ::geteuid() == 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= (1u << 20);
}

TEST(SecretMemory, SecretsLiveInPagesLeftOutOfCoreDumps) {
    SecretBytes key(32);
    SecretBytes password(toBytes("correct horse battery staple"));
    SecretBytes envelope(3 * 4096 + 5);
    const SecretString base64(300, 'A');
    // Ordinary heap data beside them, to show that the flags read here tell the two apart.
    const Bytes plain(32, 7);
    struct Case {
        const char* label;
        const void* at;
        bool isSecret;
    } cases[] = {
        {"32-byte key", key.data(), true},
        {"password moved in from a vector", password.data(), true},
        {"secret larger than the pool's slots", envelope.data(), true},
        {"last byte of that secret", envelope.data() + envelope.size() - 1, true},
        {"heap block of a secret text", base64.data(), true},
        {"plain bytes", plain.data(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto flags = vmFlagsAt(c.at);
        ASSERT_TRUE(flags) << "no mapping in /proc/self/smaps holds the address";
        EXPECT_EQ(flags->contains("dd"), c.isSecret);
        if (c.isSecret && mayLockSecrets()) {
            EXPECT_TRUE(flags->contains("lo"));
        }
    }
}

TEST(SecretMemory, BlocksOfEverySizeAreAlignedApartAndZeroedOnReturn) {
    struct Block {
        std::uint8_t* at;
        std::size_t size;
    };
    std::vector<Block> blocks;
    for (std::size_t size = 1; size <= 9000; size += size < 64 ? 1 : 97) {
        for (int copy = 0; copy < 3; ++copy) {
            auto* at = static_cast<std::uint8_t*>(allocateSecretMemory(size));
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(at) % alignof(std::max_align_t), 0u);
            for (std::size_t i = 0; i < size; ++i) {
                EXPECT_EQ(at[i], 0) << "a fresh block holds an earlier secret";
                if (at[i] != 0) break;
            }
            blocks.push_back({at, size});
            std::fill_n(at, size, static_cast<std::uint8_t>(blocks.size()));
        }
    }
    // Each block still holds its own pattern: no two blocks overlap.
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const auto expected = static_cast<std::uint8_t>(b + 1);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < blocks[b].size; ++i) wrong += blocks[b].at[i] != expected;
        EXPECT_EQ(wrong, 0u) << "block " << b << " of " << blocks[b].size << " bytes";
    }
    for (const auto& block : blocks) releaseSecretMemory(block.at, block.size);

    // A small block given back is handed out again, zeroed.
    auto* first = static_cast<std::uint8_t*>(allocateSecretMemory(48));
    std::fill_n(first, 48, 0xA5);
    releaseSecretMemory(first, 48);
    auto* again = static_cast<std::uint8_t*>(allocateSecretMemory(48));
    EXPECT_EQ(again, first);
    EXPECT_EQ(std::count(again, again + 48, 0), 48);
    releaseSecretMemory(again, 48);
}

TEST(SecretMemory, AVectorMovedIntoASecretIsLeftEmptyWithoutItsBlock) {
    Bytes source = toBytes("a key that arrived in a message");
    SecretBytes secret(std::move(source));
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(source.capacity(), 0u);
    EXPECT_EQ(secret.exposeCopy(), toBytes("a key that arrived in a message"));
}

}  // namespace
}  // namespace norvanta
