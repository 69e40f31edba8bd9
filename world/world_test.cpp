// The world as one call builds it: a computer whose pieces know each other, the logic's pieces
// built over whatever a test put in place first, and a state folder that goes with the world.
#include "world/world.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "state/testing/temp_dir.h"
#include "world/app/app_platform.h"

namespace norvanta {
namespace {

TEST(World, OneCallBuildsAComputerWhosePiecesAgree) {
    World world({.password = "wachtwoord"});
    EXPECT_EQ(world.radio->state(), BluetoothState::poweredOn);
    EXPECT_TRUE(world.desktop->isRunning(world.agentPid));

    // The vault checks passwords against the world's account, on the world's queues.
    std::vector<bool> verdicts;
    for (const char* typed : {"wachtwoord", "iets anders"}) {
        world.vault()->verifyPassword(SecretBytes(asBytes(typed)),
                                      [&](bool ok) { verdicts.push_back(ok); });
    }
    world.time->advance(2);
    EXPECT_EQ(verdicts, (std::vector<bool>{true, false}));

    // The started Mac advertises on the radio and its state, saved under its ID, reads back.
    ASSERT_TRUE(world.startMac());
    EXPECT_TRUE(world.radio->advertisement().has_value());
    EXPECT_EQ(world.reloadedStateStore()->state().macID, world.phoneLink()->macID());

    // A phone of the world reads the code the flow drew and reaches the Mac over the radio.
    auto flow = SetupFlow::create(SetupFlow::Mode::pair, world.setupServices());
    flow->start();
    auto phone = world.makePhone();
    phone->connect();
    world.time->advance(1);
    ASSERT_TRUE(phone->sendPairRequest(world.lastCode(), "Telefoon van Eva"));
    world.time->advance(1);
    EXPECT_EQ(flow->step().get(), SetupFlow::Step::enterPassword());
}

TEST(World, APieceIsBuiltOverWhatTheTestPutInPlaceBeforeAndThenKept) {
    World world;
    auto failing = std::make_shared<SimKeyStore>();
    failing->setAvailable(false);
    world.keyStore = failing;
    const SetupFlow::Services services = world.setupServices();
    EXPECT_EQ(services.keyStore, failing);
    EXPECT_EQ(appPlatform(world).keyStore, failing);
    // The store, vault and link were made once and are shared by every later caller.
    EXPECT_EQ(services.stateStore, world.stateStore());
    EXPECT_EQ(services.vault, world.vault());
    EXPECT_EQ(services.link, world.phoneLink());

    auto flow = SetupFlow::create(SetupFlow::Mode::pair, services);
    flow->start();
    EXPECT_EQ(flow->step().get(),
              SetupFlow::Step::failed("This Mac has no Secure Enclave.",
                                      "Norvanta needs it to keep its keys safe."));
}

TEST(World, ItsOwnStateFolderGoesWithItAGivenOneStays) {
    std::filesystem::path own;
    {
        World world;
        own = world.stateFolder.parent_path();
        ASSERT_TRUE(world.startMac());
        EXPECT_TRUE(std::filesystem::exists(world.stateFile()));
    }
    EXPECT_FALSE(std::filesystem::exists(own));

    testing::TempDir given;
    {
        World world({.folder = given.path()});
        EXPECT_EQ(world.stateFolder, given.path() / "Norvanta");
        ASSERT_TRUE(world.startMac());
    }
    EXPECT_TRUE(std::filesystem::exists(given.path() / "Norvanta" / "state.json"));
}

}  // namespace
}  // namespace norvanta
