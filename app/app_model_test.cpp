// The app model on the simulated computer, on virtual time: its start-up, the state it
// publishes, its windows, its notifications and the self-test's bookkeeping, through the real
// link, flows, unpairer, coordinator, watcher and filler.
#include "app/app_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "app/testing/sim_computer.h"
#include "protocol/identity.h"

namespace norvanta {
namespace {

using testing::SimComputer;
using testing::SimPhone;

// Level and category must match exactly, the message only by its beginning, so a test need not
// know the error text that follows. All lines the sink holds are searched, not just the latest, so
// a check that a line is absent belongs before any step that may log it.
bool hasLine(const CapturingLogSink& sink, LogLevel level, std::string_view category,
             std::string_view prefix) {
    for (const auto& line : sink.lines()) {
        if (line.level == level && line.category == category && line.message.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// The Mac's public keys for a stored device, as the phone learned them when it paired.
std::optional<PeerKeys> macKeysFor(SimComputer& c, const AppModel& model, const Uuid& phoneID) {
    // Restores the identity stored for this device from the computer's key store and returns its
    // public half. With these keys a newly built SimPhone can trust this Mac without pairing
    // again. An unknown device fails the test and gives nothing, so callers assert on the result
    // before using it.
    for (const auto& device : model.stateStore()->state().devices) {
        if (device.phoneID != phoneID) continue;
        auto identity =
            SecureEnclaveIdentity::restore(*c.keyStore, device.signingBlob, device.agreementBlob);
        EXPECT_TRUE(identity);
        if (identity) return identity->publicKeys();
    }
    ADD_FAILURE() << "no such device";
    return std::nullopt;
}

TEST(AppModel, ConstructionTouchesNothingAndStartBringsUpEverythingInOrder) {
    SimComputer c;
    // Built by hand, because launch would also start the model. The five seconds that follow give
    // anything scheduled too early the time to show itself.
    auto model = AppModel::create(c.platform());
    model->setWindowPresenter(c.presenter);
    c.time->advance(5);
    // Built, not started: no coordinator, no radio service, no scans, no file, no window.
    EXPECT_FALSE(model->coordinator());
    EXPECT_FALSE(c.radio->advertisement());
    EXPECT_EQ(c.desktop->searchCount(), 0);
    EXPECT_FALSE(std::filesystem::exists(c.dir.path() / "Norvanta"));
    EXPECT_TRUE(c.presenter->calls.empty());
    // The labels appear in the order the constructor builds the queues' users: the watcher, then
    // the vault. The filler's queue comes with start and the self-test's only with the first test.
    EXPECT_EQ(c.madeQueues, (std::vector<std::string>{"com.corvellian.norvanta.promptwatcher",
                                                      "com.corvellian.norvanta.password-check"}));
    EXPECT_TRUE(model->isAccessibilityTrusted().get());
    // The updater is ready before start, because its construction alone decides whether it runs.
    EXPECT_TRUE(model->updater().canCheckForUpdates().get());

    model->applicationDidFinishLaunching();
    ASSERT_TRUE(model->coordinator());
    EXPECT_EQ(c.madeQueues.back(), "com.corvellian.norvanta.promptfiller");
    c.time->runUntilIdle();
    // Accessibility was granted: the services started at once, no welcome window.
    EXPECT_TRUE(c.radio->advertisement());
    EXPECT_GT(c.desktop->searchCount(), 0);
    // The window appears because no device is stored and its key is not set yet; the word after
    // the name is the accessibility flag it was given.
    EXPECT_EQ(c.presenter->calls, std::vector<std::string>{"showGettingStarted trusted"});
    EXPECT_EQ(model->menuBarIconName(), "MenuBarIcon-unpaired");

    // The watcher keeps polling every 400 ms.
    const int searches = c.desktop->searchCount();
    c.time->advance(2);
    // Two seconds hold 2 / 0.4 = 5 polling intervals, so at least five more searches are expected.
    EXPECT_GE(c.desktop->searchCount(), searches + 5);
}

TEST(AppModel, TheTestHostVariableSuppressesStartWhateverItsValue) {
    SimComputer c;
    {
        auto first = c.launch();
        // A device is stored first, so the empty list further down proves that the state was not
        // loaded, rather than that there was nothing to load.
        c.pair(*first, "Telefoon van Eva");
    }
    c.presenter->calls.clear();
    // An empty value, because only the presence of the variable may count.
    c.environment["XCTestConfigurationFilePath"] = "";
    auto model = c.launch();
    c.time->advance(5);
    EXPECT_FALSE(model->coordinator());
    EXPECT_TRUE(model->devices()->empty()) << "nothing was loaded";
    EXPECT_TRUE(c.presenter->calls.empty());
    EXPECT_FALSE(model->updater().canCheckForUpdates().get()) << "the updater did not start";
}

TEST(AppModel, StoredDevicesComeBackOnTheNextLaunchAndOnesThatCannotBeRestoredNeverConnect) {
    SimComputer c;
    // Declared outside the block so that the phone outlives the first model and can return to the
    // later ones.
    std::unique_ptr<SimPhone> phone;
    {
        auto first = c.launch();
        phone = c.pair(*first, "Telefoon van Eva");
        // The other paired device is unpaired while away: its tombstone is stored.
        auto other = c.pair(*first, "iPad van Eva", testing::touchIDiPad);
        // Disconnected before the unpairing, so the phone cannot be told; the Mac then keeps a
        // tombstone for it.
        other->central(0).disconnect();
        c.time->advance(1);
        first->unpairDevice(other->phoneID());
        c.time->advance(3);
        ASSERT_EQ(first->stateStore()->state().tombstones.size(), 1u);
    }
    const struct {
        const char* what;
        bool sameMachine;
    } cases[] = {{"same key store", true}, {"another machine's key store", false}};
    // The order of the cases matters: the second replaces the computer's key store for good, and
    // the first expects a log without restore errors.
    for (const auto& launch : cases) {
        SCOPED_TRACE(launch.what);
        // Blobs of the key store only its own machine can restore.
        if (!launch.sameMachine) c.keyStore = std::make_shared<SimKeyStore>();
        auto model = c.launch();
        // The device is listed in both cases, since a failed restore costs it only its channel.
        // needsSetup stays false because the sealed password is still in the state file.
        ASSERT_EQ(model->devices()->size(), 1u);
        EXPECT_EQ(model->devices()->front().phoneID, phone->phoneID());
        EXPECT_EQ(model->devices()->front().name, "Telefoon van Eva");
        EXPECT_FALSE(model->devices()->front().needsSetup);
        EXPECT_EQ(model->link()->channels().tombstones().size(), launch.sameMachine ? 1u : 0u);
        EXPECT_EQ(hasLine(*c.sink, LogLevel::error, "AppModel",
                          "Secure Enclave-sleutels laden mislukt: "),
                  !launch.sameMachine);
        EXPECT_EQ(
            hasLine(*c.sink, LogLevel::error, "AppModel", "Tombstone-sleutels laden mislukt: "),
            !launch.sameMachine);
        // The phone comes back: recognised through the restored channel, or never.
        const std::size_t central = phone->connect();
        c.time->advance(1);
        // Being nearby requires a restored channel. With the other key store the phone connects as
        // well, but the Mac does not recognise it and the row stays away.
        EXPECT_EQ(model->devices()->front().isNearby, launch.sameMachine);
        // Leaves the phone disconnected, so the next launch also begins with it away.
        phone->central(central).disconnect();
        c.time->advance(1);
    }
}

TEST(AppModel, IconAndTestAvailabilityFollowTheLiveState) {
    SimComputer c;
    auto model = c.launch();
    std::unique_ptr<SimPhone> phone;
    // Each step acts on what the one before left behind, so the rows cannot be reordered or run
    // alone. They also pin down which icon wins: a device that needs setup shows attention even
    // while paused, and so does missing accessibility while a device is active.
    const struct Step {
        const char* what;
        std::function<void()> act;
        const char* icon;
        bool canTest;
    } steps[] = {
        {"no device", [] {}, "MenuBarIcon-unpaired", false},
        {"scanned, password not set yet",
         [&] { phone = c.pair(*model, "Telefoon van Eva", testing::faceIDiPhone, false); },
         "MenuBarIcon-attention", false},
        {"paused while it needs setup", [&] { model->togglePause(); }, "MenuBarIcon-attention",
         false},
        {"set up",
         [&] {
             // Undoes the pause of the previous step, which would otherwise decide the icon. The
             // rest finishes the password step that the pairing left open: the password is
             // submitted, the phone confirms the key, and the row no longer needs setup.
             model->togglePause();
             model->pairFlow()->submitPassword(SecretBytes(asBytes(testing::macPassword)));
             c.time->advance(1);
             ASSERT_TRUE(phone->confirmKey());
             c.time->advance(1);
         },
         "MenuBarIcon-active", true},
        {"paused", [&] { model->togglePause(); }, "MenuBarIcon-paused", false},
        {"resumed", [&] { model->togglePause(); }, "MenuBarIcon-active", true},
        {"accessibility withdrawn, noticed within 2 s",
         [&] {
             c.desktop->setTrusted(false);
             // The flag is polled every 2.0 s, so one check falls within this wait. The icon
             // changes, but canTest stays true because it does not look at accessibility.
             c.time->advance(2);
         },
         "MenuBarIcon-attention", true},
        {"granted again, phone away",
         [&] {
             // Both changes settle within the same wait. With access restored, the missing phone
             // alone decides the icon, and without a device nearby no test can run.
             c.desktop->setTrusted(true);
             phone->central(0).disconnect();
             c.time->advance(2);
         },
         "MenuBarIcon-away", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        c.time->runUntilIdle();
        EXPECT_EQ(model->menuBarIconName(), step.icon);
        EXPECT_EQ(model->canTest(), step.canTest);
    }
    // The table toggles the pause four times, so the coordinator has to end up unpaused along with
    // the model.
    EXPECT_EQ(model->coordinator()->isPaused(), false);
}

TEST(AppModel, GettingStartedShowsOnceEverAndFollowsTheAccessibilityFlag) {
    SimComputer c;
    // Refers to the presenter's own list, which is cleared between the phases so that each
    // expectation names only the calls of its own step.
    auto& calls = c.presenter->calls;
    {
        auto model = c.launch();
        EXPECT_EQ(calls, std::vector<std::string>{"showGettingStarted trusted"});
        EXPECT_TRUE(c.defaults->boolForKey("didShowGettingStarted"));

        // Asked again while open: raised, not opened twice.
        calls.clear();
        model->showGettingStarted();
        EXPECT_EQ(calls,
                  (std::vector<std::string>{"activateApplication", "bringGettingStartedToFront"}));
        calls.clear();
        c.desktop->setTrusted(false);
        // One polling interval: the check publishes the new flag, and the observer passes it on to
        // the open window.
        c.time->advance(2);
        EXPECT_EQ(calls, std::vector<std::string>{"updateGettingStarted untrusted"});

        // "Pair iPhone or iPad…" closes it and opens the pairing window with a fresh code.
        calls.clear();
        c.presenter->pairFromGettingStarted();
        EXPECT_FALSE(model->isGettingStartedShown());
        EXPECT_EQ(calls, (std::vector<std::string>{"activateApplication", "openWindow pair"}));
        EXPECT_EQ(model->pairFlow()->step()->kind, SetupFlow::Step::Case::showingCode);
        calls.clear();
        // Pairing closed the window and cleared the held flag, so this shows a new window instead
        // of raising the old one. The key that limits the automatic showing plays no part when the
        // window is asked for.
        model->showGettingStarted();
        EXPECT_EQ(calls, std::vector<std::string>{"showGettingStarted untrusted"});
        c.presenter->closeGettingStarted();
        c.desktop->setTrusted(true);
        c.time->advance(2);
        EXPECT_EQ(calls, std::vector<std::string>{"showGettingStarted untrusted"})
            << "a closed window gets no updates";
    }
    calls.clear();
    // The same computer with the same defaults. No pairing was completed above, so the stored key
    // is the only thing that can keep the window away.
    auto later = c.launch();
    EXPECT_TRUE(calls.empty()) << "a later launch does not show it again";
}

TEST(AppModel, GettingStartedIsNotShownWhileDevicesAreStoredAndTheKeyStaysUnset) {
    SimComputer c;
    {
        auto first = c.launch();
        c.pair(*first, "Telefoon van Eva");
    }
    // Fresh defaults do not have the key, so if the window stays away it must be because of the
    // stored device.
    c.defaults = std::make_shared<testing::MemoryUserDefaults>();
    c.presenter->calls.clear();
    auto model = c.launch();
    EXPECT_TRUE(c.presenter->calls.empty());
    EXPECT_FALSE(c.defaults->contains("didShowGettingStarted"));
}

TEST(AppModel, WithoutAccessibilityTheWelcomeWindowComesFirstAndTheServicesAfterIt) {
    SimComputer c;
    c.desktop->setTrusted(false);
    // The request itself brings the grant, as if the user had agreed straight away.
    c.trust->setUserGrantsOnRequest(true);
    auto model = c.launch();
    EXPECT_EQ(c.presenter->calls, std::vector<std::string>{"showWelcome"});
    EXPECT_FALSE(model->isAccessibilityTrusted().get());
    // Ten seconds cover five accessibility checks. Polling alone must neither start the services
    // nor ask for trust.
    c.time->advance(10);
    EXPECT_FALSE(c.radio->advertisement()) << "the link waits for the welcome window";
    EXPECT_EQ(c.desktop->searchCount(), 0);
    EXPECT_EQ(c.trust->requestCount(), 0);

    // Both calls below go through the same slot made by once, so the second finds it empty.
    // Without that, trust would be requested twice and the services started twice.
    auto finish = c.presenter->welcomeCompletion();
    finish();
    finish();  // a second close does nothing
    EXPECT_EQ(c.trust->requestCount(), 1);
    c.time->runUntilIdle();
    EXPECT_TRUE(c.radio->advertisement());
    EXPECT_GT(c.desktop->searchCount(), 0);
    // The grant shows in the getting-started window within one accessibility check.
    EXPECT_EQ(c.presenter->calls,
              (std::vector<std::string>{"showWelcome", "showGettingStarted untrusted"}));
    // The window was given the published flag, which still dated from before the request.
    // Finishing the welcome window does not refresh it; the next poll does.
    c.time->advance(2);
    EXPECT_TRUE(model->isAccessibilityTrusted().get());
    EXPECT_EQ(c.presenter->calls.back(), "updateGettingStarted trusted");
}

TEST(AppModel, AHelloStoresNewTraitsAndAHelloWithoutTraitsKeepsThem) {
    SimComputer c;
    auto model = c.launch();
    auto phone = c.pair(*model, "iPad van Eva", testing::faceIDiPhone);
    // Read from the store so that a new SimPhone with the old identity and id can stand in for the
    // paired phone without a second pairing.
    const auto macKeys = macKeysFor(c, *model, phone->phoneID());
    ASSERT_TRUE(macKeys);
    // The first SimPhone has to leave, so that only its replacement speaks for this id.
    phone->central(0).disconnect();
    c.time->advance(1);

    // The order matters: the first round replaces the traits from pairing with touchIDiPad, and
    // the second sends none, so it must find the first round's value untouched.
    for (const auto& traits :
         {std::optional<DeviceTraits>(testing::touchIDiPad), std::optional<DeviceTraits>()}) {
        SCOPED_TRACE(traits ? "with traits" : "without traits");
        // The same phone, its app now reporting these traits.
        SimPhone again(c.radio, c.time, traits, phone->identity(), phone->phoneID());
        again.trustMac(*macKeys);
        again.connect();
        c.time->advance(1);
        // The Mac's own hello shows that it recognised the replacement phone, so the checks below
        // do not pass merely because nothing happened.
        ASSERT_FALSE(again.receivedOfKind("hello").empty());
        ASSERT_EQ(model->devices()->size(), 1u);
        EXPECT_TRUE(model->devices()->front().isNearby);
        EXPECT_EQ(model->devices()->front().traits, testing::touchIDiPad);
        EXPECT_EQ(model->stateStore()->state().devices[0].traits, testing::touchIDiPad);
        again.central(0).disconnect();
        c.time->advance(1);
    }
}

TEST(AppModel, RenameStoresTheNameAndAFailedSaveIsLoggedAndChangesNothing) {
    SimComputer c;
    auto model = c.launch();
    auto phone = c.pair(*model, "Telefoon van Eva");
    // The spaces around the name are trimmed before it is stored. The row and the store are both
    // checked, since the row is read back from the store.
    model->renameDevice(phone->phoneID(), "  Werktelefoon ");
    EXPECT_EQ(model->devices()->front().name, "Werktelefoon");
    EXPECT_EQ(model->stateStore()->state().devices[0].name, "Werktelefoon");

    // The state folder replaced by a file: the save fails.
    const auto folder = c.dir.path() / "Norvanta";
    // With the folder moved away and a plain file under its name, no path below it can be created,
    // so the store has nowhere to write.
    std::filesystem::rename(folder, c.dir.path() / "elders");
    testing::writeFile(folder, "geen map");
    model->renameDevice(phone->phoneID(), "Privételefoon");
    EXPECT_TRUE(hasLine(*c.sink, LogLevel::error, "AppModel", "Naam opslaan mislukt: "));
    // A failed save leaves the old name in the store's state as well, so the refresh that follows
    // shows it again.
    EXPECT_EQ(model->devices()->front().name, "Werktelefoon");
}

TEST(AppModel, UnpairingFromTheMenuIsQuietAndADeviceThatUnpairsItselfIsAnnounced) {
    const struct {
        const char* what;
        bool byDevice;
        std::vector<std::string> notifications;
    } cases[] = {
        {"from the menu", false, {}},
        {"by the device", true, {"Your Telefoon van Eva unpaired from this Mac."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimComputer computer;
        auto model = computer.launch();
        auto phone = computer.pair(*model, "Telefoon van Eva");
        // A second device stays paired, to show that only the chosen one is removed.
        auto other = computer.pair(*model, "iPad van Eva", testing::touchIDiPad);
        if (c.byDevice) {
            ASSERT_TRUE(phone->unpair());
        } else {
            model->unpairDevice(phone->phoneID());
        }
        computer.time->advance(3);
        ASSERT_EQ(model->devices()->size(), 1u);
        EXPECT_EQ(model->devices()->front().phoneID, other->phoneID());
        // The mark is set in both cases but on different paths: the menu command tells the
        // coordinator directly, while the phone's own unpairing arrives through onUnpaired.
        EXPECT_EQ(model->coordinator()->removed().count(phone->phoneID()), 1u);
        EXPECT_EQ(computer.notificationBodies(), c.notifications);
        // The phone was connected, so an unpairing from the menu must also have reached it as a
        // message.
        if (!c.byDevice) {
            EXPECT_FALSE(phone->receivedOfKind("unpair").empty());
        }
    }
}

TEST(AppModel, AnUnpairingThatIsNotSavedKeepsTheDeviceOnlyWhileItStillAnswers) {
    // What happens after a failed save depends on whether the phone was told. A phone that is away
    // knows nothing, so the pairing can simply stay. A connected phone has already let go, so the
    // Mac cannot go back and has to try the save again.
    for (const bool away : {true, false}) {
        SCOPED_TRACE(away ? "phone away: kept paired" : "phone told: removal saved later");
        SimComputer c;
        auto model = c.launch();
        auto phone = c.pair(*model, "Telefoon van Eva");
        if (away) {
            phone->central(0).disconnect();
            c.time->advance(1);
        }
        // The temporary file's place is taken: every save fails.
        const auto blocker = c.dir.path() / "Norvanta" / ".state.json.tmp";
        // A directory that is not empty cannot be opened as a file, and a plain remove does not
        // clear it away either.
        std::filesystem::create_directories(blocker / "x");
        model->unpairDevice(phone->phoneID());
        c.time->advance(1);
        // Right after the failed save the device is listed in both cases, because the rows follow
        // the stored state.
        ASSERT_EQ(model->devices()->size(), 1u);
        EXPECT_TRUE(hasLine(*c.sink, LogLevel::error, "Unpairer", "Ontkoppelen opslaan mislukt"));
        // This is where the cases part: for the phone that is away, onUnpairFailed has lifted the
        // mark through devicePaired; for the one that was told, the mark stays.
        EXPECT_EQ(model->coordinator()->removed().contains(phone->phoneID()), !away);
        std::filesystem::remove_all(blocker);

        if (away) {
            // Still paired, and its requests reach it once it is back.
            phone->connect();
            c.time->advance(1);
            c.desktop->showAdminPrompt(c.agentPid, "Eva de Vries");
            c.time->advance(1);
            EXPECT_TRUE(phone->lastRequest());
        } else {
            // It has let go: the removal is saved on a later try.
            EXPECT_EQ(phone->receivedOfKind("unpair").size(), 1u);
            // The obstacle is gone by now, so the retry that falls due after this delay can save
            // the removal.
            c.time->advance(Unpairer::saveRetryDelay);
            EXPECT_TRUE(model->devices()->empty());
            EXPECT_TRUE(model->stateStore()->state().devices.empty());
            EXPECT_TRUE(model->coordinator()->removed().contains(phone->phoneID()));
        }
    }
}

TEST(AppModel, APhonePairedAgainUnderItsOldIdGetsRequestsAgain) {
    SimComputer c;
    auto model = c.launch();
    auto phone = c.pair(*model, "Telefoon van Eva");
    model->unpairDevice(phone->phoneID());
    c.time->advance(3);
    ASSERT_TRUE(model->devices()->empty());
    // Ends the old connection, so that only the new SimPhone speaks for this id.
    phone->central(0).disconnect();
    c.time->advance(1);

    // The same phone, having forgotten this Mac, pairs again with its old identity.
    auto again = c.pairPhone(*model,
                             std::make_unique<SimPhone>(c.radio, c.time, testing::faceIDiPhone,
                                                        phone->identity(), phone->phoneID()),
                             "Telefoon van Eva");
    ASSERT_EQ(model->devices()->size(), 1u);
    // The unpairing had marked this id as removed, and completing the pairing lifts the mark
    // through onPaired. If it stayed, the prompt below would bring the phone no request.
    EXPECT_FALSE(model->coordinator()->removed().contains(phone->phoneID()));
    c.desktop->showAdminPrompt(c.agentPid, "Eva de Vries");
    c.time->advance(1);
    EXPECT_TRUE(again->lastRequest());
}

TEST(AppModel, ARejectedPasswordPostsThatTheMacPasswordSeemsToHaveChanged) {
    SimComputer c;
    auto model = c.launch();
    auto phone = c.pair(*model, "Telefoon van Eva");
    // Changes the password in the directory only. The Mac still holds the old one sealed, so what
    // it fills in will be refused.
    c.directory->setUser("eva", "nieuw wachtwoord");

    auto prompt = c.desktop->showAdminPrompt(c.agentPid, "Eva de Vries");
    c.time->advance(1);
    ASSERT_TRUE(phone->lastRequest());
    // Approving lets the old password be filled in. The prompt refuses it and stays open, and the
    // coordinator reports the rejection, which the model turns into the notification.
    ASSERT_TRUE(phone->approve(phone->lastRequest()->id));
    c.time->advance(3);
    EXPECT_TRUE(c.desktop->isOpen(prompt.window)) << "the old password was refused";
    EXPECT_EQ(c.notificationBodies(),
              std::vector<std::string>{"Your Mac password seems to have changed – choose "
                                       "Update Password…"});
}

TEST(AppModel, TheSelfTestReportsEachStatusAndHoldsOffAnotherWhileItRuns) {
    SimComputer c;
    auto model = c.launch();
    auto phone = c.pair(*model, "Telefoon van Eva");
    // 7 stands for a status the platform has and the cases do not name: shown as it came.
    const struct {
        Result<void> answer;
        const char* text;
    } cases[] = {
        {{}, "Test passed – Norvanta filled in your password."},
        {fail(AuthorizationError::cancelled), "Test cancelled."},
        {fail(AuthorizationError::denied), "Test failed (error -60005)."},
        {fail(AuthorizationError::internalFailure), "Test failed (error -60008)."},
        {fail(static_cast<AuthorizationError>(7)), "Test failed (error 7)."},
    };
    int requests = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        // Cancelling has a text of its own, while the other failures show the number of their
        // status: the value 7 becomes "error 7".
        c.scriptedAuthorization->answer(testCase.answer);
        ASSERT_TRUE(model->canTest());
        model->startTest();
        // Already true before virtual time moves, because startTest sets the flag before it hands
        // the work to the queue.
        EXPECT_TRUE(model->isTesting().get());
        EXPECT_FALSE(model->canTest());
        model->startTest();  // refused: a test runs
        c.time->advance(1);
        // startTest was called twice in this round but the count rises by one, so the second call
        // never reached the platform.
        EXPECT_EQ(c.scriptedAuthorization->requestCount(), ++requests);
        EXPECT_FALSE(model->isTesting().get());
        ASSERT_FALSE(c.notificationBodies().empty());
        EXPECT_EQ(c.notificationBodies().back(), testCase.text);
    }
    // Five tests have run by now, all on the one queue made for the first.
    EXPECT_EQ(
        std::count(c.madeQueues.begin(), c.madeQueues.end(), "com.corvellian.norvanta.test-prompt"),
        1);
    // Not while paused.
    model->togglePause();
    model->startTest();
    c.time->advance(1);
    // The count still stands at five: canTest is false while paused, so nothing was queued.
    EXPECT_EQ(c.scriptedAuthorization->requestCount(), requests);
}

TEST(AppModel, APairingThatCompletesTurnsOpenAtLoginOnOnce) {
    SimComputer c;
    auto model = c.launch();
    EXPECT_FALSE(model->loginItem().isEnabled().get());
    c.pair(*model, "Telefoon van Eva");
    EXPECT_TRUE(model->loginItem().isEnabled().get());
    // Stands for the user's own choice, which the next pairing has to respect.
    model->loginItem().setEnabled(false);
    c.pair(*model, "iPad van Eva", testing::touchIDiPad);
    EXPECT_FALSE(model->loginItem().isEnabled().get());
    // The second pairing also reached its last step but registered nothing, so the single
    // registration belongs to the first.
    EXPECT_EQ(c.loginItems->registerCount(), 1);
}

TEST(AppModel, MenuCommandsOpenTheirWindowsAndQuitRunsTheCallback) {
    SimComputer c;
    auto model = c.launch();
    // The first launch without devices opened this window. It is closed and the list cleared, so
    // that only the command's own calls remain.
    c.presenter->closeGettingStarted();
    c.presenter->calls.clear();
    model->updatePassword();
    EXPECT_EQ(c.presenter->calls,
              (std::vector<std::string>{"activateApplication", "openWindow update-password"}));
    bool quit = false;
    // Set after the launch, which works because the model looks at onQuit only when quit is
    // called.
    model->onQuit = [&] { quit = true; };
    model->quit();
    EXPECT_TRUE(quit);
    EXPECT_TRUE(model->openAccessibilitySettings());
    // The count shows that the call reached the platform and that the model did not answer by
    // itself.
    EXPECT_EQ(c.trust->settingsOpenCount(), 1);
}

}  // namespace
}  // namespace norvanta
