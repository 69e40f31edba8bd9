// The store: loading at launch, and the operations with copy – save – commit.
#include "state/state_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

#include "crypto/crypto.h"
#include "platform/testing/capturing_log_sink.h"
#include "protocol/base64.h"
#include "protocol/json_coding.h"
#include "state/durable_file.h"
#include "state/state_file_format.h"
#include "state/testing/sample_state.h"
#include "state/testing/temp_dir.h"

namespace norvanta {
namespace {

using testing::FixedClock;
using testing::modeOf;
using testing::readFile;
using testing::sampleDevice;
using testing::TempDir;
using testing::tombstoneOf;
using testing::writeFile;

// The file's JSON for `state`, to change by hand.
Json toJson(const MacState& state) {
    return parseJson(encodeStateFile(state)).value();
}

// Passes the length along, so zero bytes inside the data do not end the text early.
std::string asText(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Stores made by these helpers share one file, clock and log sink, so a test can close one store
// and inspect the result with another. The sink gathers lines from all of them, which is why tests
// with several cases clear it between cases.
class StateStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<StateStore> makeStore() {
        return std::make_unique<StateStore>(file, Logger("AppModel", sink), clock);
    }
    std::unique_ptr<StateStore> loadedStore() {
        auto store = makeStore();
        store->load();
        return store;
    }
    // A store whose file and memory hold `state`.
    std::unique_ptr<StateStore> storeWith(const MacState& state) {
        // Fills the file through the real save path, and without a load, so no unreadable file is
        // pending. EXPECT is used because ASSERT cannot stand in a function that returns a value.
        auto store = makeStore();
        EXPECT_TRUE(store->saveAndCommit(state));
        return store;
    }
    // Reads the disk without going through a store, so comparing it with state() shows that memory
    // and file agree. Each call also checks that the file is in the current layout. A missing file
    // gives a default MacState rather than a failure of its own.
    MacState fileState() const {
        auto bytes = readFile(file);
        if (!bytes) return {};
        auto decoded = decodeStateFile(asBytes(*bytes));
        EXPECT_TRUE(decoded);
        EXPECT_FALSE(decoded && decoded->isLegacy);
        return decoded ? decoded->state : MacState{};
    }
    // Only the message texts; sink->contains is used where level and category matter too.
    std::vector<std::string> lines() const { return sink->messages(); }
    // The folder of state.json as the store makes it: ours alone.
    void makeFolder() const {
        std::filesystem::create_directories(file.parent_path());
        // The umask can narrow what create_directories sets. An exact 0700 keeps the store from
        // repairing the folder and logging a line that tests for an empty log would trip over.
        ASSERT_EQ(::chmod(file.parent_path().c_str(), 0700), 0);
    }

    TempDir dir;
    const std::filesystem::path file = dir.path() / "Norvanta" / "state.json";
    FixedClock clock{Date{1'735'787'045.0}};  // 2025-01-02 03:04:05 UTC
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    const MacState::Device anna = sampleDevice("Anna");
    const MacState::Device bob = sampleDevice("Bob");
    const MacState::Device carl = sampleDevice("Carl");
};

// --- Loading -------------------------------------------------------------------------------

TEST_F(StateStoreTest, WithoutAFileStartsFreshAndWritesNothing) {
    auto first = loadedStore();
    EXPECT_TRUE(first->state().devices.empty());
    EXPECT_TRUE(first->state().tombstones.empty());
    // load checks the folder before it finds the file missing, so this also expects that check not
    // to create a folder.
    EXPECT_FALSE(std::filesystem::exists(file.parent_path()));

    auto second = loadedStore();
    // A fresh state gets its own macID, and nothing was written that the second store could have
    // picked up.
    EXPECT_NE(second->state().macID, first->state().macID);
    EXPECT_TRUE(lines().empty());

    ASSERT_TRUE(second->addDevice(anna));
    // The first save is what makes the macID last beyond this store.
    EXPECT_EQ(fileState().macID, second->state().macID);
}

TEST_F(StateStoreTest, LoadsTheCurrentLayoutWithoutRewritingIt) {
    MacState state{randomUuid(), {anna, bob}, {tombstoneOf(carl)}};
    makeFolder();
    Json json = toJson(state);
    // Leaves out a key that may be absent: the expected state has an empty tombstone list instead
    // of a load error.
    json.erase("tombstones");
    const std::string text(json.dump());
    // 0644 serves as a marker: a save would leave the file at 0600, so an unchanged mode shows
    // that load did not write.
    writeFile(file, text, 0644);

    auto store = loadedStore();
    state.tombstones.clear();
    EXPECT_EQ(store->state(), state);
    EXPECT_EQ(readFile(file), text);
    EXPECT_EQ(modeOf(file), 0644);
    EXPECT_TRUE(lines().empty());
}

TEST_F(StateStoreTest, RewritesALegacyFileInTheCurrentLayout) {
    const Uuid macID = randomUuid();
    // Derives the legacy pairing from the current device layout, in which only the key of the name
    // differs, so the other fields need no copy here.
    Json pairing = toJson(MacState{macID, {anna}, {}})["devices"][0];
    pairing["phoneName"] = pairing["name"];
    pairing.erase("name");
    struct Case {
        const char* label;
        Json legacy;
        MacState expected;
    } cases[] = {
        {"pairing, sealed password and tombstone",
         {{"macID", macID.text()},
          {"pairing", pairing},
          {"sealedPassword", base64Encode(Bytes{1, 2, 3})},
          {"tombstone", toJson(MacState{macID, {}, {tombstoneOf(bob)}})["tombstones"][0]}},
         [&] {
             // The legacy layout has the sealed password beside the pairing; after conversion it
             // belongs to the one device.
             MacState s{macID, {anna}, {tombstoneOf(bob)}};
             s.devices[0].sealedPassword = Bytes{1, 2, 3};
             return s;
         }()},
        {"only macID", {{"macID", macID.text()}}, MacState{macID, {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        makeFolder();
        // Replaces the file that the previous case left in the current layout, so each case starts
        // from legacy contents.
        writeFile(file, std::string(c.legacy.dump()));

        auto store = loadedStore();
        EXPECT_EQ(store->state(), c.expected);
        // Compared as parsed JSON, so that white space in the written file plays no part.
        auto written = parseJson(asBytes(*readFile(file)));
        ASSERT_TRUE(written);
        EXPECT_EQ(*written, toJson(c.expected));
        EXPECT_TRUE(written->contains("devices") && written->contains("tombstones"));
        EXPECT_EQ(modeOf(file), 0600);
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(StateStoreTest, ALegacyFileThatCannotBeRewrittenIsKeptWithoutALogLine) {
    const Uuid macID = randomUuid();
    makeFolder();
    const std::string legacy(Json{{"macID", macID.text()}}.dump());
    writeFile(file, legacy);
    // The temporary file's place is taken by a directory, so the rewrite fails.
    std::filesystem::create_directories(file.parent_path() / ".state.json.tmp" / "x");

    auto store = loadedStore();
    // The conversion is in memory although the rewrite failed, because load sets the state before
    // it tries to save.
    EXPECT_EQ(store->state(), (MacState{macID, {}, {}}));
    EXPECT_EQ(readFile(file), legacy);
    EXPECT_TRUE(lines().empty());
}

TEST_F(StateStoreTest, AnUnreadableFileIsLoggedLeftAloneAndKeptAsideAtTheFirstSave) {
    struct Case {
        const char* label;
        std::string contents;
        std::string description;
    } cases[] = {
        {"not JSON", "{\"macID\":", "dataCorrupted"},
        {"empty", "", "dataCorrupted"},
        {"malformed Base64 blob",
         [&] {
             // Takes a valid file and spoils one field. "AAA" is three characters without padding,
             // while Base64 comes in groups of four.
             Json json = toJson(MacState{randomUuid(), {anna}, {}});
             json["devices"][0]["signingBlob"] = "AAA";
             return std::string(json.dump());
         }(),
         "dataCorrupted"},
        {"macID missing", "{\"devices\":[]}", "keyNotFound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The clock is fixed, so every case keeps its file aside under the same name; the copy
        // from the previous case has to go first.
        std::filesystem::remove_all(file.parent_path());
        makeFolder();
        // A mode other than 0600, so that the check further on shows the kept copy being made
        // private.
        writeFile(file, c.contents, 0640);
        sink->clear();

        auto store = loadedStore();
        // An unreadable file leaves the store with its fresh state instead of a partly decoded
        // one.
        EXPECT_TRUE(store->state().devices.empty());
        EXPECT_EQ(readFile(file), c.contents);
        EXPECT_TRUE(sink->contains(LogLevel::error, "AppModel",
                                   "state.json is onleesbaar: " + c.description))
            << ::testing::PrintToString(sink->lines());

        const auto kept = file.parent_path() / "state.json.unreadable-20250102T030405Z";
        ASSERT_TRUE(store->addDevice(anna));
        EXPECT_EQ(readFile(kept), c.contents);
        EXPECT_EQ(modeOf(kept), 0600);
        EXPECT_EQ(fileState(), store->state());
        EXPECT_TRUE(sink->contains(LogLevel::error, "AppModel",
                                   "Onleesbare state.json bewaard als "
                                   "state.json.unreadable-20250102T030405Z"));

        // Only once: later saves replace the new file as usual.
        ASSERT_TRUE(store->addDevice(bob));
        // One line came from loading and one from the first save. A third would mean that the
        // second save had moved a good file aside.
        EXPECT_EQ(sink->lines().size(), 2u);
        EXPECT_EQ(readFile(kept), c.contents);
    }
}

// The name has 230 + 5 = 235 characters. The suffix ".unreadable-20250102T030405Z" adds 28 and
// makes 263, above the usual limit of 255, while the leading dot and ".tmp" of the temporary file
// make only 240. The move is therefore the step that fails, not the write.
TEST_F(StateStoreTest, AnUnreadableFileThatCannotBeKeptAsideBlocksTheSave) {
    // A name so long that the kept copy's name ("<name>.unreadable-<time>") is too long for the
    // file system, while the temporary file's name still fits.
    const auto longFile = file.parent_path() / (std::string(230, 's') + ".json");
    makeFolder();
    writeFile(longFile, "garbage");
    StateStore store(longFile, Logger("AppModel", sink), clock);
    store.load();

    auto saved = store.addDevice(anna);
    ASSERT_FALSE(saved);
    // The error of the move reaches the caller as it is, since only a missing file lets save go on
    // to the write.
    EXPECT_EQ(saved.error(), std::error_code(ENAMETOOLONG, std::generic_category()));
    EXPECT_EQ(readFile(longFile), "garbage");
    EXPECT_TRUE(store.state().devices.empty());
}

TEST_F(StateStoreTest, AFailedSaveAfterAnUnreadableLoadPutsTheFileBack) {
    makeFolder();
    writeFile(file, "garbage");
    auto store = loadedStore();
    // A non-empty directory where the temporary file goes makes the write fail.
    const auto blocker = file.parent_path() / ".state.json.tmp";
    std::filesystem::create_directories(blocker / "x");

    // Here the move aside succeeds and the write after it fails, so save has to undo the move. The
    // next checks look for the original under its own name and for no kept copy.
    EXPECT_FALSE(store->addDevice(anna));
    EXPECT_EQ(readFile(file), "garbage");
    EXPECT_FALSE(
        std::filesystem::exists(file.parent_path() / "state.json.unreadable-20250102T030405Z"));
    // The line about the kept file is logged only after a successful write, so an undone move must
    // not announce it.
    EXPECT_FALSE(sink->contains(LogLevel::error, "AppModel",
                                "Onleesbare state.json bewaard als "
                                "state.json.unreadable-20250102T030405Z"));

    std::filesystem::remove_all(blocker);
    // The pending flag survived the failed save, so this one moves the file aside again and then
    // writes.
    ASSERT_TRUE(store->addDevice(anna));
    EXPECT_EQ(readFile(file.parent_path() / "state.json.unreadable-20250102T030405Z"), "garbage");
    EXPECT_EQ(fileState(), store->state());
}

// Loads the store in a child process that may take 10 seconds and 256 MiB more memory, so that a
// load that blocks or reads without end fails here instead of hanging the suite or exhausting
// the machine. The child exits with 0 when the load returned and logged `expected`, 2 when it
// logged something else, 3 when it threw (memory ran out), 128 + the signal that ended it
// otherwise (SIGALRM: it blocked).
int loadInChild(const std::filesystem::path& file, const std::string& expected) {
    pid_t child = ::fork();
    if (child < 0) return -1;
    // The child leaves only through _exit, so the fixture's destructors and the framework's
    // end-of-run work happen once, in the parent.
    if (child == 0) {
        ::alarm(10);
        // The first number in statm is the size of the address space in pages. RLIMIT_AS counts
        // the whole address space, so the allowance is added to what the forked process already
        // has: 10000 pages of 4096 bytes give 40960000 + 268435456 = 309395456 bytes. If statm
        // cannot be read, only the alarm guards the load.
        long pages = 0;
        if (std::ifstream("/proc/self/statm") >> pages) {
            const rlim_t limit =
                static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (256ul << 20);
            rlimit memory{limit, limit};
            ::setrlimit(RLIMIT_AS, &memory);
        }
        // The test framework would catch an exception here and go on with the parent's tests.
        try {
            // The child needs its own sink and judges it itself: after fork its memory is
            // separate, and only the exit code gets back to the parent.
            auto sink = std::make_shared<CapturingLogSink>();
            FixedClock clock{Date{1'735'787'045.0}};
            StateStore store(file, Logger("AppModel", sink), clock);
            store.load();
            ::_exit(sink->contains(LogLevel::error, "AppModel", expected) ? 0 : 2);
        } catch (...) {
            ::_exit(3);
        }
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    // A load that blocks is ended by SIGALRM, number 14 on Linux, and so gives 128 + 14 = 142.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(StateStoreTest, OnlyASmallRegularFileIsReadNothingElseBlocksOrIsFollowed) {
    // A valid state file padded with JSON white space to `size` bytes.
    const MacState valid{randomUuid(), {anna}, {}};
    // White space after the value is valid JSON, so size is the only thing that changes. resize
    // would cut a text longer than size, so this is meant for sizes well above the encoded state.
    auto paddedTo = [&](std::size_t size) {
        std::string text = asText(encodeStateFile(valid));
        text.resize(size, ' ');
        return text;
    };
    const auto elsewhere = dir.path() / "elsewhere.json";
    writeFile(elsewhere, asText(encodeStateFile(valid)));
    const std::string notRegular = "fileReadNotRegular";
    // ELOOP is what Linux reports when a file is opened with O_NOFOLLOW and the last part of its
    // path is a symbolic link.
    const std::string link = errorDescription(std::error_code(ELOOP, std::generic_category()));

    struct Case {
        const char* label;
        std::function<void()> make;
        std::string description;
        // Whether the kept entry is what was made.
        std::function<bool(const std::filesystem::path&)> isKept;
    };
    // Each case makes a different entry at the state file's path and says how to recognise it
    // under the kept name. Two of them hold or lead to valid contents, so a refusal there can only
    // come from the kind or size of the entry.
    const Case cases[] = {
        {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, notRegular,
         [](const auto& kept) {
             return std::filesystem::is_fifo(std::filesystem::symlink_status(kept));
         }},
        {"symbolic link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); },
         link, [](const auto& kept) { return std::filesystem::read_symlink(kept) == "/dev/zero"; }},
        // Not followed even to a good file: the link's target could be anything later on.
        {"symbolic link to a valid state file",
         [&] { std::filesystem::create_symlink(elsewhere, file); }, link,
         [&](const auto& kept) { return std::filesystem::read_symlink(kept) == elsewhere; }},
        {"directory", [&] { std::filesystem::create_directories(file / "x"); }, notRegular,
         [](const auto& kept) { return std::filesystem::is_directory(kept / "x"); }},
        {"valid file of 1 MiB and 1 byte",
         [&] { writeFile(file, paddedTo(StateStore::maximumFileSize + 1)); }, "fileReadTooLarge",
         [&](const auto& kept) {
             return readFile(kept) == paddedTo(StateStore::maximumFileSize + 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(file.parent_path());
        makeFolder();
        c.make();
        sink->clear();

        // The first load runs in a child because a regression could hang or use up memory. The
        // parent repeats it only after the child succeeded.
        const int loaded = loadInChild(file, "state.json is onleesbaar: " + c.description);
        EXPECT_EQ(loaded, 0) << "2: logged another line; 3: ran out of memory; 142: blocked";
        // Loading here would block or run out of memory as well.
        if (loaded != 0) continue;
        auto store = loadedStore();
        EXPECT_TRUE(store->state().devices.empty());
        // Compares the whole log, so any further line, such as one about the folder, fails the
        // case.
        EXPECT_EQ(lines(), std::vector<std::string>{"state.json is onleesbaar: " + c.description});

        // The save has to move the entry itself, whatever its kind, and then put a regular file in
        // its place.
        ASSERT_TRUE(store->addDevice(bob));
        const auto kept = file.parent_path() / "state.json.unreadable-20250102T030405Z";
        EXPECT_TRUE(c.isKept(kept));
        EXPECT_EQ(fileState(), store->state());
    }
    // Checked after all cases: neither loading nor saving may have written through the link to
    // this file.
    EXPECT_EQ(readFile(elsewhere), asText(encodeStateFile(valid)));

    // The bound itself is allowed.
    std::filesystem::remove_all(file.parent_path());
    makeFolder();
    // Exactly 1048576 bytes still load, while the case above with 1048577 is refused.
    writeFile(file, paddedTo(StateStore::maximumFileSize));
    sink->clear();
    EXPECT_EQ(loadedStore()->state(), valid);
    EXPECT_TRUE(lines().empty());
}

// --- The folder ----------------------------------------------------------------------------

// Only root can give a folder or file to another user; elsewhere those cases are left out.
constexpr uid_t otherUser = 65534;
bool canGiveAway() {
    return ::geteuid() == 0;
}

// The three modes are wrong in different ways: 0777 lets everyone write, 0750 lets the group read,
// and 0500 takes the owner's own write permission, without which an ordinary user could not save.
TEST_F(StateStoreTest, AnOpenFolderOfOursIsClosedAndLogged) {
    const MacState saved{randomUuid(), {anna}, {}};
    for (mode_t mode : {0777, 0750, 0500}) {
        SCOPED_TRACE(mode);
        std::filesystem::remove_all(file.parent_path());
        makeFolder();
        writeFile(file, asText(encodeStateFile(saved)), 0600);
        // The mode is set last, because under 0500 an ordinary user could no longer create the
        // file in the folder.
        ASSERT_EQ(::chmod(file.parent_path().c_str(), mode), 0);
        sink->clear();

        auto store = loadedStore();
        EXPECT_EQ(store->state(), saved);
        EXPECT_EQ(modeOf(file.parent_path()), 0700);
        char octal[8];
        // Four octal digits with a leading zero, as the store's own log line has them: 0750 prints
        // as "0750".
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
        EXPECT_EQ(lines(),
                  std::vector<std::string>{"Map " + file.parent_path().string() +
                                           " stond op modus " + octal + "; teruggezet op 0700"});
        ASSERT_TRUE(store->addDevice(bob));
        EXPECT_EQ(fileState(), store->state());
    }

    // Opened again while the store runs: the next save closes it before it writes.
    auto store = loadedStore();
    // The store has already loaded, so only the folder check inside save can notice this change.
    ASSERT_EQ(::chmod(file.parent_path().c_str(), 0777), 0);
    ASSERT_TRUE(store->addDevice(carl));
    EXPECT_EQ(modeOf(file.parent_path()), 0700);
}

TEST_F(StateStoreTest, AFolderThatIsNotOursAloneIsNeitherReadNorWritten) {
    // A good state elsewhere, which a refused folder must not lead to.
    const auto elsewhere = dir.path() / "elsewhere";
    // Has a device, so that reading it by mistake would show up as a state that is not empty.
    const MacState planted{randomUuid(), {anna}, {}};
    std::filesystem::create_directories(elsewhere);
    // The target is private and in order, which leaves the link itself as the only ground for
    // refusal.
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
    writeFile(elsewhere / "state.json", asText(encodeStateFile(planted)), 0600);

    struct Case {
        const char* label;
        std::function<void()> make;
        FileError error;
    };
    const std::vector<Case> cases = {
        {"symbolic link to a private folder",
         [&] { std::filesystem::create_directory_symlink(elsewhere, file.parent_path()); },
         FileError::folderIsLink},
        {"a file where the folder belongs",
         [&] { writeFile(file.parent_path(), "not a folder", 0600); },
         FileError::folderNotDirectory},
        {"another user's folder, open to all",
         [&] {
             std::filesystem::create_directories(file.parent_path());
             ASSERT_EQ(::chmod(file.parent_path().c_str(), 0777), 0);
             writeFile(file, asText(encodeStateFile(planted)), 0644);
             // Only the folder changes owner; the file inside stays ours and readable, so the
             // refusal has to come from the folder check.
             ASSERT_EQ(::chown(file.parent_path().c_str(), otherUser, otherUser), 0);
         },
         FileError::folderNotOurs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Skips this one case instead of the whole test, so the other two still run for an
        // ordinary user.
        if (c.error == FileError::folderNotOurs && !canGiveAway()) continue;
        // remove_all does not follow a symbolic link: it removes the link from the first case and
        // leaves the target for the checks that follow.
        std::filesystem::remove_all(file.parent_path());
        c.make();
        sink->clear();
        // Remembered to show that a refused folder is left as it is, unlike an open folder of
        // ours, which gets a new mode.
        const auto modeBefore = modeOf(file.parent_path());

        auto store = loadedStore();
        EXPECT_TRUE(store->state().devices.empty());
        EXPECT_EQ(lines(),
                  std::vector<std::string>{"Map " + file.parent_path().string() + " geweigerd (" +
                                           errorDescription(make_error_code(c.error)) +
                                           "): state.json hoort in een eigen map met modus 0700"});

        // Holds the random macID of this store, so the comparison after the failed save covers
        // more than an empty device list.
        const MacState fresh = store->state();
        auto saved = store->addDevice(bob);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), make_error_code(c.error));
        EXPECT_EQ(store->state(), fresh);
        EXPECT_EQ(modeOf(file.parent_path()), modeBefore);
        EXPECT_EQ(readFile(elsewhere / "state.json"), asText(encodeStateFile(planted)));
    }
}

TEST_F(StateStoreTest, AStateFileOfAnotherUserIsUnreadable) {
    if (!canGiveAway()) GTEST_SKIP() << "only root can give a file to another user";
    makeFolder();
    // Contents and mode are fine, and root could read the file whoever owns it, so only the owner
    // check in load can refuse it.
    writeFile(file, asText(encodeStateFile(MacState{randomUuid(), {anna}, {}})), 0600);
    ASSERT_EQ(::chown(file.c_str(), otherUser, otherUser), 0);

    auto store = loadedStore();
    EXPECT_TRUE(store->state().devices.empty());
    EXPECT_EQ(lines(), std::vector<std::string>{"state.json is onleesbaar: fileNotOurs"});
    // Kept aside like any unreadable file, and ours takes its place.
    ASSERT_TRUE(store->addDevice(bob));
    EXPECT_EQ(fileState(), store->state());
    struct stat info {};
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    // The save has to create a new file; writing into the existing one would have left it with the
    // other owner.
    EXPECT_EQ(info.st_uid, ::geteuid());
}

// --- Operations ----------------------------------------------------------------------------

TEST_F(StateStoreTest, UniqueNameCountsUpFromTwo) {
    // The names show that comparison is case-sensitive, that the lowest free number is taken even
    // below a used one, and that a free base is returned although "iPhone 2" exists. An empty base
    // still gets the space, hence " 3".
    struct Case {
        std::vector<std::string> names;
        std::string base;
        std::string expected;
    } cases[] = {
        {{}, "iPhone", "iPhone"},           {{"iPhone", "iPhone 2"}, "iPhone", "iPhone 3"},
        {{"iphone"}, "iPhone", "iPhone"},   {{"iPhone", "iPhone 3"}, "iPhone", "iPhone 2"},
        {{"iPhone 2"}, "iPhone", "iPhone"}, {{"", " 2"}, "", " 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        MacState state{randomUuid(), {}, {}};
        for (const auto& name : c.names) state.devices.push_back(sampleDevice(name));
        EXPECT_EQ(storeWith(state)->uniqueName(c.base), c.expected);
    }
}

TEST_F(StateStoreTest, AddDeviceReplacesTheSamePhoneAtTheEndAndDropsItsTombstone) {
    auto store = storeWith(MacState{randomUuid(), {anna, bob, carl}, {tombstoneOf(anna)}});
    MacState::Device again = sampleDevice("Anna 2");
    // Only the phoneID is shared with Anna, so the store must match on that and take everything
    // else from the new device.
    again.phoneID = anna.phoneID;

    ASSERT_TRUE(store->addDevice(again));
    // The replaced device moves from the front to the end; the others keep their order.
    EXPECT_EQ(store->state().devices, (std::vector{bob, carl, again}));
    EXPECT_TRUE(store->state().tombstones.empty());
    EXPECT_EQ(fileState(), store->state());
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(modeOf(file.parent_path()), 0700);
}

TEST_F(StateStoreTest, SetDeviceNameTrimsCutsAndSavesOnlyChanges) {
    struct Case {
        const char* label;
        Uuid phoneID;
        std::string name;
        bool changed;
        std::string stored;
    };
    // One byte per character, so the expected result is simply the first 40 bytes.
    const std::string fifty(50, 'n');
    const Case cases[] = {
        {"only spaces", bob.phoneID, "   \t ", false, "Bob"},
        {"unknown device", randomUuid(), "Eve", false, "Bob"},
        {"same name", bob.phoneID, "Bob", false, "Bob"},
        {"same name after trimming", bob.phoneID, "  Bob\n", false, "Bob"},
        {"new name", bob.phoneID, " Bobby ", true, "Bobby"},
        {"fifty characters", bob.phoneID, fifty, true, fifty.substr(0, 40)},
        {"emoji and accents", bob.phoneID, "Zoë's 📱", true, "Zoë's 📱"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto store = storeWith(MacState{randomUuid(), {anna, bob}, {}});
        // With the file gone, its presence afterwards tells whether a save took place, even one
        // that would write the same contents.
        std::filesystem::remove(file);

        auto changed = store->setDeviceName(c.phoneID, c.name);
        // The result itself says that no save failed; the value inside says whether anything
        // changed. An unknown device is therefore a success with false.
        ASSERT_TRUE(changed);
        EXPECT_EQ(*changed, c.changed);
        EXPECT_EQ(store->state().devices[1].name, c.stored);
        EXPECT_EQ(store->state().devices[0], anna);
        if (c.changed) {
            EXPECT_EQ(fileState(), store->state());
        } else {
            EXPECT_FALSE(std::filesystem::exists(file)) << "nothing may be written";
        }
    }
}

TEST_F(StateStoreTest, UpdateTraitsSetsNewOrDifferentTraitsAndNeverClears) {
    // The two mixed cases take one field from each of these values, so a comparison that looked at
    // only kind or only biometry would miss one of them.
    const DeviceTraits pad{DeviceTraits::Biometry::touchID, DeviceTraits::Kind::iPad};
    const DeviceTraits phone = DeviceTraits::fallback;
    struct Case {
        const char* label;
        std::optional<DeviceTraits> before;
        Uuid phoneID;
        std::optional<DeviceTraits> traits;
        bool changed;
    };
    const Case cases[] = {
        {"absent, device has none", std::nullopt, anna.phoneID, std::nullopt, false},
        {"absent, device has some", pad, anna.phoneID, std::nullopt, false},
        {"unknown device", std::nullopt, randomUuid(), pad, false},
        {"first traits", std::nullopt, anna.phoneID, phone, true},
        {"same traits", pad, anna.phoneID, pad, false},
        {"other kind", phone, anna.phoneID, DeviceTraits{phone.biometry, pad.kind}, true},
        {"other biometry", phone, anna.phoneID, DeviceTraits{pad.biometry, phone.kind}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MacState::Device device = anna;
        device.traits = c.before;
        auto store = storeWith(MacState{randomUuid(), {device}, {}});
        std::filesystem::remove(file);

        auto changed = store->updateTraits(c.phoneID, c.traits);
        ASSERT_TRUE(changed);
        EXPECT_EQ(*changed, c.changed);
        EXPECT_EQ(store->state().devices[0].traits, c.changed ? c.traits : c.before);
        EXPECT_EQ(std::filesystem::exists(file), c.changed);
    }
}

TEST_F(StateStoreTest, RemoveDeviceLeavesAtMostOneTombstone) {
    // Bob is both a device and a tombstone, so removing him has to replace the old tombstone or
    // drop it, never add a second.
    const MacState before{randomUuid(), {anna, bob, carl}, {tombstoneOf(bob), tombstoneOf(carl)}};
    for (bool keepTombstone : {true, false}) {
        SCOPED_TRACE(keepTombstone);
        auto store = storeWith(before);
        ASSERT_TRUE(store->removeDevice(bob.phoneID, keepTombstone));
        EXPECT_EQ(store->state().devices, (std::vector{anna, carl}));
        // Carl's tombstone comes first because Bob's old one is erased and the new one is
        // appended.
        std::vector expected{tombstoneOf(carl)};
        if (keepTombstone) expected.push_back(tombstoneOf(bob));
        EXPECT_EQ(store->state().tombstones, expected);
        EXPECT_EQ(fileState(), store->state());
    }

    auto store = storeWith(MacState{randomUuid(), {anna}, {tombstoneOf(bob)}});
    std::filesystem::remove(file);
    // Succeeds without touching the existing tombstone, since removeDevice looks for a device
    // first and returns when there is none.
    ASSERT_TRUE(store->removeDevice(bob.phoneID, true)) << "a tombstone alone is no device";
    EXPECT_EQ(store->state().tombstones, std::vector{tombstoneOf(bob)});
    EXPECT_FALSE(std::filesystem::exists(file)) << "nothing may be written";
}

TEST_F(StateStoreTest, RemoveTombstoneRemovesEveryOneOfThatPhoneAndIgnoresUnknownOnes) {
    auto store = storeWith(
        MacState{randomUuid(), {anna}, {tombstoneOf(bob), tombstoneOf(carl), tombstoneOf(bob)}});
    std::filesystem::remove(file);
    // Anna is a known device but has no tombstone, so this counts as unknown here and must not
    // cause a save.
    ASSERT_TRUE(store->removeTombstone(anna.phoneID));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(store->state().tombstones.size(), 3u);

    // Both of Bob's tombstones go in one call, although they are not next to each other.
    ASSERT_TRUE(store->removeTombstone(bob.phoneID));
    EXPECT_EQ(store->state().tombstones, std::vector{tombstoneOf(carl)});
    EXPECT_EQ(fileState(), store->state());
}

// --- Location ----------------------------------------------------------------------------

TEST(StateFileURL, FollowsTheXdgDataDirectory) {
    struct Case {
        const char* xdgDataHome;
        const char* home;
        std::optional<std::filesystem::path> expected;
    } cases[] = {
        {"/data", "/home/anna", "/data/Norvanta/state.json"},
        {nullptr, "/home/anna", "/home/anna/.local/share/Norvanta/state.json"},
        {"", "/home/anna", "/home/anna/.local/share/Norvanta/state.json"},
        {"relative/dir", "/home/anna", "/home/anna/.local/share/Norvanta/state.json"},
        {nullptr, nullptr, std::nullopt},
        {nullptr, "", std::nullopt},
    };
    for (const auto& c : cases) {
        // Null stands for an unset variable and cannot be turned into a std::string, so the label
        // needs a text in its place.
        SCOPED_TRACE(std::string(c.xdgDataHome ? c.xdgDataHome : "(unset)") + " " +
                     (c.home ? c.home : "(unset)"));
        EXPECT_EQ(stateFileURL(c.xdgDataHome, c.home), c.expected);
    }
}

}  // namespace
}  // namespace norvanta
