// The store under faults: saves that cannot be done, saves cut short by a write error, and
// processes killed in the middle of saving.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <thread>

#include "base/testing/test_size.h"
#include "crypto/crypto.h"
#include "platform/testing/capturing_log_sink.h"
#include "state/durable_file.h"
#include "state/state_store.h"
#include "state/testing/sample_state.h"
#include "state/testing/temp_dir.h"

namespace norvanta {
namespace {

using testing::FixedClock;
using testing::modeOf;
using testing::readFile;
using testing::sampleDevice;
using testing::TempDir;

// Runs `body` in a child process and returns its exit code (128 + signal when killed).
int runInChild(const std::function<int()>& body) {
    pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) ::_exit(body());
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Root passes every permission check, so a test that needs one to fail runs its body as
// "nobody". Returns false when that is not possible.
bool becomeNobody() {
    passwd* nobody = ::getpwnam("nobody");
    return nobody != nullptr && ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 &&
           ::setuid(nobody->pw_uid) == 0;
}

bool isRoot() {
    return ::geteuid() == 0;
}

class StateStoreFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Let an unprivileged child reach the store's directory.
        ::chmod(dir.path().c_str(), 0755);
        std::filesystem::create_directories(file.parent_path());
        ::chmod(file.parent_path().c_str(), 0755);
        StateStore store(file, Logger("AppModel", sink), clock);
        ASSERT_TRUE(store.saveAndCommit(before));
        // Readable by the unprivileged child too.
        ::chmod(file.c_str(), 0644);
        original = *readFile(file);
    }

    // In a child: loads the store, tries to add a device, and checks that the save failed with
    // `expected` and left memory as it was. The load reads `before`, or with `isRefused` nothing.
    // Exit codes: 0 as expected, 2 load differs, 3 the save succeeded, 4 another error, 5 memory
    // changed.
    std::function<int()> failingAdd(std::error_code expected, MacState::Device device,
                                    bool isRefused = false) {
        return [this, expected, device, isRefused] {
            StateStore store(file, Logger("AppModel", sink), clock);
            store.load();
            if (isRefused ? !store.state().devices.empty() : store.state() != before) return 2;
            const MacState loaded = store.state();
            auto saved = store.addDevice(device);
            if (saved) return 3;
            if (saved.error() != expected) {
                std::cerr << "error: " << saved.error().message() << "\n";
                return 4;
            }
            return store.state() == loaded ? 0 : 5;
        };
    }

    TempDir dir;
    const std::filesystem::path file = dir.path() / "Norvanta" / "state.json";
    FixedClock clock{Date{1'735'787'045.0}};
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    const MacState before{randomUuid(), {sampleDevice("Anna")}, {}};
    std::string original;
};

// A folder of our own is made private before a save (StateStoreTest); one of another user is
// refused before anything is written, whether its owner took away the write rights (0555) or
// opened it to everyone (01777: anyone may create a file there, but only the owner of
// state.json may replace it).
TEST_F(StateStoreFaultTest, AFolderOfAnotherUserIsRefusedAndItsFileLeftIntact) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs a folder of another user, which only root can set up";
    }
    for (mode_t mode : {0555, 01777}) {
        SCOPED_TRACE(mode);
        ::chmod(file.parent_path().c_str(), mode);
        int result = runInChild([&] {
            if (!becomeNobody()) return 9;
            return failingAdd(make_error_code(FileError::folderNotOurs), sampleDevice("Bob"),
                              true)();
        });
        EXPECT_EQ(result, 0) << "9 could not drop privileges; see failingAdd for the others";
        EXPECT_EQ(readFile(file), original);
        EXPECT_EQ(modeOf(file), 0644);
        EXPECT_EQ(modeOf(file.parent_path()), static_cast<int>(mode));
        EXPECT_FALSE(std::filesystem::exists(temporaryFileFor(file)));
    }
}

TEST_F(StateStoreFaultTest, AParentThatIsAFileLeavesMemoryUnchanged) {
    const auto blocker = dir.path() / "blocker";
    testing::writeFile(blocker, "not a directory");
    StateStore store(blocker / "Norvanta" / "state.json", Logger("AppModel", sink), clock);
    const MacState fresh = store.state();

    auto saved = store.addDevice(sampleDevice("Bob"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), std::error_code(ENOTDIR, std::generic_category()));
    EXPECT_EQ(store.state(), fresh);
    EXPECT_EQ(readFile(blocker), "not a directory");
}

TEST_F(StateStoreFaultTest, AWriteThatFailsPartWayLeavesFileAndMemoryUnchanged) {
    // The new file is far larger than the limit, so the write stops after the first kilobyte.
    MacState::Device big = sampleDevice("Bob", std::nullopt, Bytes(64 * 1024, 0x5A));
    int result = runInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1024, 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 9;
        return failingAdd(make_error_code(FileError::fileWriteUnknown), big)();
    });
    EXPECT_EQ(result, 0) << "9 could not limit the file size; see failingAdd for the others";
    EXPECT_EQ(readFile(file), original);
    EXPECT_FALSE(std::filesystem::exists(temporaryFileFor(file)))
        << "the partial temporary file is removed";
}

// --- Crash consistency ---------------------------------------------------------------------

// The k-th state of the sequence a child saves: a rotating number of devices, the last one
// named after k, so that the file tells which state it holds.
MacState sequenceState(const Uuid& macID, const std::vector<MacState::Device>& pool,
                       std::uint64_t k) {
    MacState state{macID, {}, {}};
    state.devices.assign(pool.begin(), pool.begin() + static_cast<long>(k % pool.size() + 1));
    state.devices.back().name = "save " + std::to_string(k);
    return state;
}

using norvanta::testing::sizeFromEnvironment;

std::uint32_t crashSeed() {
    int seed = ::testing::UnitTest::GetInstance()->random_seed();
    if (seed == 0) seed = GTEST_FLAG_GET(random_seed);
    return seed != 0 ? static_cast<std::uint32_t>(seed) : std::random_device{}() % 99999 + 1;
}

TEST(StateStoreCrash, AKilledSaveLosesNothingButTheStateBeingWritten) {
    const std::uint32_t seed = crashSeed();
    // Kills end at NORVANTA_CRASH_KILLS or after NORVANTA_CRASH_MS, whichever comes first.
    const int maxKills = sizeFromEnvironment("NORVANTA_CRASH_KILLS", 200);
    const std::chrono::milliseconds duration(sizeFromEnvironment("NORVANTA_CRASH_MS", 3500));
    std::cout << "[ crash    ] seed " << seed << " (replay the kill delays with "
              << "--gtest_random_seed=" << seed << "), up to " << maxKills << " kills in "
              << duration.count() << " ms\n";
    std::mt19937 random(seed);

    TempDir dir;
    const auto file = dir.path() / "Norvanta" / "state.json";
    const Uuid macID = randomUuid();
    std::vector<MacState::Device> pool;
    for (int i = 0; i < 12; ++i) pool.push_back(sampleDevice("device " + std::to_string(i)));
    FixedClock clock{Date{1'735'787'045.0}};
    auto sink = std::make_shared<CapturingLogSink>();

    // Kills fall anywhere within the few saves after the child's first, so this disk's speed sets
    // the range of the delays.
    std::chrono::microseconds saveTime{0};
    {
        TempDir scratch;
        StateStore store(scratch.path() / "state.json", Logger("AppModel", sink), clock);
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t k = 0; k < 3; ++k)
            ASSERT_TRUE(store.save(sequenceState(macID, pool, k)));
        saveTime = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - start) /
                   3;
    }
    std::uniform_int_distribution<std::int64_t> killDelay(0, 3 * saveTime.count() + 1000);

    // The state on disk after the last round; none before the first.
    std::optional<std::uint64_t> onDisk;
    int rounds = 0;
    // Kills that came after a rename but before the child could report the save.
    int caughtBeforeReport = 0;
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (; rounds < maxKills && std::chrono::steady_clock::now() < deadline; ++rounds) {
        SCOPED_TRACE("round " + std::to_string(rounds) + ", seed " + std::to_string(seed));
        int reports[2];
        ASSERT_EQ(::pipe(reports), 0);
        const std::uint64_t first = onDisk ? *onDisk + 1 : 0;
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(reports[0]);
            StateStore store(file, Logger("AppModel", sink), clock);
            for (std::uint64_t k = first;; ++k) {
                if (!store.save(sequenceState(macID, pool, k))) ::_exit(3);
                // Eight bytes to a pipe arrive whole.
                if (::write(reports[1], &k, sizeof k) != sizeof k) ::_exit(4);
            }
        }
        ::close(reports[1]);
        // Starting a process takes longer than a save, so the delay counts from the child's
        // first finished save and reaches over the next few.
        std::uint64_t firstSaved = 0;
        ASSERT_EQ(::read(reports[0], &firstSaved, sizeof firstSaved), sizeof firstSaved);
        ASSERT_EQ(firstSaved, first);
        std::this_thread::sleep_for(std::chrono::microseconds(killDelay(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;

        // The last state whose save had returned, as the child reported it.
        std::uint64_t confirmed = firstSaved;
        for (std::uint64_t k = 0; ::read(reports[0], &k, sizeof k) == sizeof k;) confirmed = k;
        ::close(reports[0]);

        StateStore reader(file, Logger("AppModel", sink), clock);
        reader.load();
        ASSERT_TRUE(sink->lines().empty()) << ::testing::PrintToString(sink->lines());
        ASSERT_EQ(modeOf(file), 0600);
        const MacState& found = reader.state();
        ASSERT_FALSE(found.devices.empty());
        const std::string& name = found.devices.back().name;
        ASSERT_EQ(name.rfind("save ", 0), 0u) << name;
        const std::uint64_t held = std::stoull(name.substr(5));
        // Either the last confirmed state or the one being written when the kill came.
        ASSERT_TRUE(held == confirmed || held == confirmed + 1)
            << "file holds state " << held << ", last confirmed " << confirmed;
        ASSERT_EQ(found, sequenceState(macID, pool, held)) << "the file mixes states";
        if (held != confirmed) ++caughtBeforeReport;
        onDisk = held;
    }
    std::cout << "[ crash    ] " << rounds << " kills, a save takes about " << saveTime.count()
              << " µs, " << caughtBeforeReport << " between rename and report, last state "
              << (onDisk ? *onDisk : 0) << "\n";
    EXPECT_GE(rounds, std::min(maxKills, 10));
}

}  // namespace
}  // namespace norvanta
