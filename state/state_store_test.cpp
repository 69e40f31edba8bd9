// The store: loading at launch, and the operations with copy – save – commit.
#include "state/state_store.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/testing/capturing_log_sink.h"
#include "protocol/crypto.h"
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
        auto store = makeStore();
        EXPECT_TRUE(store->saveAndCommit(state));
        return store;
    }
    MacState fileState() const {
        auto bytes = readFile(file);
        if (!bytes) return {};
        auto decoded = decodeStateFile(asBytes(*bytes));
        EXPECT_TRUE(decoded);
        return decoded ? *decoded : MacState{};
    }
    std::vector<std::string> lines() const { return sink->messages(); }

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
    EXPECT_FALSE(std::filesystem::exists(file.parent_path()));

    auto second = loadedStore();
    EXPECT_NE(second->state().macID, first->state().macID);
    EXPECT_TRUE(lines().empty());

    ASSERT_TRUE(second->addDevice(anna));
    EXPECT_EQ(fileState().macID, second->state().macID);
}

TEST_F(StateStoreTest, LoadsTheCurrentLayoutWithoutRewritingIt) {
    MacState state{randomUuid(), {anna, bob}, {tombstoneOf(carl)}};
    std::filesystem::create_directories(file.parent_path());
    Json json = toJson(state);
    json.erase("tombstones");
    const std::string text(json.dump());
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
             MacState s{macID, {anna}, {tombstoneOf(bob)}};
             s.devices[0].sealedPassword = Bytes{1, 2, 3};
             return s;
         }()},
        {"only macID", {{"macID", macID.text()}}, MacState{macID, {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::create_directories(file.parent_path());
        writeFile(file, std::string(c.legacy.dump()));

        auto store = loadedStore();
        EXPECT_EQ(store->state(), c.expected);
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
    std::filesystem::create_directories(file.parent_path());
    const std::string legacy(Json{{"macID", macID.text()}}.dump());
    writeFile(file, legacy);
    // The temporary file's place is taken by a directory, so the rewrite fails.
    std::filesystem::create_directories(file.parent_path() / ".state.json.tmp" / "x");

    auto store = loadedStore();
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
             Json json = toJson(MacState{randomUuid(), {anna}, {}});
             json["devices"][0]["signingBlob"] = "AAA";
             return std::string(json.dump());
         }(),
         "dataCorrupted"},
        {"macID missing", "{\"devices\":[]}", "keyNotFound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(file.parent_path());
        std::filesystem::create_directories(file.parent_path());
        writeFile(file, c.contents, 0640);
        sink->clear();

        auto store = loadedStore();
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
        EXPECT_EQ(sink->lines().size(), 2u);
        EXPECT_EQ(readFile(kept), c.contents);
    }
}

TEST_F(StateStoreTest, AnUnreadableFileThatCannotBeKeptAsideBlocksTheSave) {
    // A name so long that the kept copy's name ("<name>.unreadable-<time>") is too long for the
    // file system, while the temporary file's name still fits.
    const auto longFile = file.parent_path() / (std::string(230, 's') + ".json");
    std::filesystem::create_directories(file.parent_path());
    writeFile(longFile, "garbage");
    StateStore store(longFile, Logger("AppModel", sink), clock);
    store.load();

    auto saved = store.addDevice(anna);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), std::error_code(ENAMETOOLONG, std::generic_category()));
    EXPECT_EQ(readFile(longFile), "garbage");
    EXPECT_TRUE(store.state().devices.empty());
}

TEST_F(StateStoreTest, AFailedSaveAfterAnUnreadableLoadPutsTheFileBack) {
    std::filesystem::create_directories(file.parent_path());
    writeFile(file, "garbage");
    auto store = loadedStore();
    // A non-empty directory where the temporary file goes makes the write fail.
    const auto blocker = file.parent_path() / ".state.json.tmp";
    std::filesystem::create_directories(blocker / "x");

    EXPECT_FALSE(store->addDevice(anna));
    EXPECT_EQ(readFile(file), "garbage");
    EXPECT_FALSE(
        std::filesystem::exists(file.parent_path() / "state.json.unreadable-20250102T030405Z"));
    EXPECT_FALSE(sink->contains(LogLevel::error, "AppModel",
                                "Onleesbare state.json bewaard als "
                                "state.json.unreadable-20250102T030405Z"));

    std::filesystem::remove_all(blocker);
    ASSERT_TRUE(store->addDevice(anna));
    EXPECT_EQ(readFile(file.parent_path() / "state.json.unreadable-20250102T030405Z"), "garbage");
    EXPECT_EQ(fileState(), store->state());
}

// --- Operations ----------------------------------------------------------------------------

TEST_F(StateStoreTest, UniqueNameCountsUpFromTwo) {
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
    again.phoneID = anna.phoneID;

    ASSERT_TRUE(store->addDevice(again));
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
        std::filesystem::remove(file);

        auto changed = store->setDeviceName(c.phoneID, c.name);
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
    const MacState before{randomUuid(), {anna, bob, carl}, {tombstoneOf(bob), tombstoneOf(carl)}};
    for (bool keepTombstone : {true, false}) {
        SCOPED_TRACE(keepTombstone);
        auto store = storeWith(before);
        ASSERT_TRUE(store->removeDevice(bob.phoneID, keepTombstone));
        EXPECT_EQ(store->state().devices, (std::vector{anna, carl}));
        std::vector expected{tombstoneOf(carl)};
        if (keepTombstone) expected.push_back(tombstoneOf(bob));
        EXPECT_EQ(store->state().tombstones, expected);
        EXPECT_EQ(fileState(), store->state());
    }

    auto store = storeWith(MacState{randomUuid(), {anna}, {tombstoneOf(bob)}});
    std::filesystem::remove(file);
    ASSERT_TRUE(store->removeDevice(bob.phoneID, true)) << "a tombstone alone is no device";
    EXPECT_EQ(store->state().tombstones, std::vector{tombstoneOf(bob)});
    EXPECT_FALSE(std::filesystem::exists(file)) << "nothing may be written";
}

TEST_F(StateStoreTest, RemoveTombstoneRemovesEveryOneOfThatPhoneAndIgnoresUnknownOnes) {
    auto store = storeWith(
        MacState{randomUuid(), {anna}, {tombstoneOf(bob), tombstoneOf(carl), tombstoneOf(bob)}});
    std::filesystem::remove(file);
    ASSERT_TRUE(store->removeTombstone(anna.phoneID));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(store->state().tombstones.size(), 3u);

    ASSERT_TRUE(store->removeTombstone(bob.phoneID));
    EXPECT_EQ(store->state().tombstones, std::vector{tombstoneOf(carl)});
    EXPECT_EQ(fileState(), store->state());
}

}  // namespace
}  // namespace norvanta
