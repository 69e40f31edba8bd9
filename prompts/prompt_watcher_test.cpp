/*
 * Drives the real watcher over a simulated desktop and checks which prompts it reports, in what
 * order and with which text. A test builds windows and fields first, then startWatching runs the
 * first scan and scan() a further one, and the results are read from the lists that the world
 * collects. Failures, hidden elements and malformed trees are set on the desktop, so the watcher
 * meets them through the same interfaces as ordinary answers. The last test is apart from this and
 * checks the parser for the process search's output.
 */
#include "prompts/prompt_watcher.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "prompts/testing/sim_prompt_world.h"

namespace norvanta {
namespace {

using NodeId = SimDesktop::NodeId;

struct KindCase {
    const char* name;
    // Builds the desktop; returns nothing.
    std::function<void(SimDesktop&)> build;
    // One entry for each reported prompt, in order of delivery; empty when the desktop must give
    // none.
    std::vector<DetectedPromptKind> expected;
};

// Covers the decisions of detectPrompt when the fields decide the kind, and the filters ahead of
// it: which processes are candidates and which elements count as containers.
TEST(PromptWatcher, ClassifiesPromptsByTheirFields) {
    const std::vector<KindCase> cases{
        {"admin with the full name",
         [](SimDesktop& d) {
             d.showAdminPrompt(d.launch("polkit-gnome-authentication-agent-1"), "Anna de Vries");
         },
         {DetectedPromptKind::admin}},
        {"admin with the short name",
         [](SimDesktop& d) { d.showAdminPrompt(d.launch("lxpolkit"), "anna"); },
         {DetectedPromptKind::admin}},
        {"name canonically equivalent, not byte-equal",
         [](SimDesktop& d) {
             // The two spellings differ in bytes, C3 A9 against 65 CC 81. A plain string
             // comparison would find no name field and the result would be keychain instead of
             // admin.
             d.setUserNames("Ren\xC3\xA9 Smit", "rene");                    // precomposed é
             d.showAdminPrompt(d.launch("lxpolkit"), "Rene\xCC\x81 Smit");  // e + combining acute
         },
         {DetectedPromptKind::admin}},
        {"name differs in case: keychain",
         [](SimDesktop& d) { d.showAdminPrompt(d.launch("lxpolkit"), "ANNA"); },
         {DetectedPromptKind::keychain}},
        {"keychain: no name field",
         [](SimDesktop& d) { d.showKeychainPrompt(d.launch("gcr-prompter")); },
         {DetectedPromptKind::keychain}},
        {"two secure fields: no prompt",
         [](SimDesktop& d) {
             auto p = d.showKeychainPrompt(d.launch("gcr-prompter"));
             // Both secure fields show, so the count is 2 and the window is turned down, although
             // each field alone would make a prompt.
             NodeId second = d.addNode(p.window, "AXTextField", "AXSecureTextField");
             d.appendChild(p.window, second);
         },
         {}},
        {"a hidden second secure field does not count",
         [](SimDesktop& d) {
             auto p = d.showKeychainPrompt(d.launch("gcr-prompter"));
             NodeId confirm = d.addNode(p.window, "AXTextField", "AXSecureTextField");
             d.appendChild(p.window, confirm);
             // The subrole still says secure, but the field is not counted, so the count stays at
             // 1 and the visible field decides.
             d.setShown(confirm, false);
         },
         {DetectedPromptKind::keychain}},
        {"a secure field in a hidden group does not count",
         [](SimDesktop& d) {
             auto p = d.showKeychainPrompt(d.launch("gcr-prompter"));
             NodeId group = d.addNode(p.window, "AXGroup");
             d.appendChild(p.window, group);
             NodeId inside = d.addNode(p.window, "AXTextField", "AXSecureTextField");
             d.appendChild(group, inside);
             // The group is hidden, not the field. The watcher asks the field alone and does not
             // look at its ancestors, so the field's own answer has to reflect the hidden parent.
             d.setShown(group, false);
         },
         {DetectedPromptKind::keychain}},
        {"the only secure field hidden: no prompt",
         [](SimDesktop& d) {
             auto p = d.showAdminPrompt(d.launch("lxpolkit"), "anna");
             // The name field is still there, but without a showing secure field the count is 0
             // and the kind is not looked at.
             d.setShown(p.secureField, false);
         },
         {}},
        {"settings sheet with the name",
         [](SimDesktop& d) {
             auto pid = d.launch("settings", true, true);
             // The sheet hangs below a window, because for the settings application the containers
             // are the sheets among the windows' children and not the windows themselves.
             d.showSettingsSheet(pid, d.addWindow(pid), "anna");
         },
         {DetectedPromptKind::settings}},
        {"settings sheet without a name field: no prompt",
         [](SimDesktop& d) {
             auto pid = d.launch("settings", true, true);
             // The same dialog in an agent's window would be a keychain prompt; in the settings
             // application a missing name means no prompt.
             d.showSettingsSheet(pid, d.addWindow(pid), std::nullopt);
         },
         {}},
        {"settings: a prompt in a window, not a sheet, is no container",
         [](SimDesktop& d) { d.showAdminPrompt(d.launch("settings", true, true), "anna"); },
         {}},
        {"a process not watched",
         [](SimDesktop& d) { d.showAdminPrompt(d.launch("zenity"), "anna"); },
         {}},
        {"an agent's name on a process that fails the trust rule",
         [](SimDesktop& d) { d.showAdminPrompt(d.launch("gcr-prompter", false), "anna"); },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh world for each case, so no prompt, process or user name carries over.
        SimPromptWorld world;
        c.build(*world.desktop);
        world.startWatching();
        // The second scan finds the desktop unchanged. A prompt that was reported again would show
        // up as an extra kind.
        world.scan();
        std::vector<DetectedPromptKind> kinds;
        for (const auto& p : world.appeared) kinds.push_back(p.kind);
        EXPECT_EQ(kinds, c.expected);
        EXPECT_EQ(world.offMainDeliveries, 0);
    }
}

// A wrong target would put the password into the field nobody sees, so this checks which field is
// chosen and not just that a prompt is found.
TEST(PromptWatcher, TargetsTheShownSecureFieldNextToAHiddenOne) {
    // Both orders are needed: choosing the first secure field would pass with the hidden one last,
    // and choosing the last would pass with it first.
    for (bool hiddenFirst : {false, true}) {
        SCOPED_TRACE(hiddenFirst ? "hidden field first" : "hidden field last");
        SimPromptWorld world;
        auto pid = world.desktop->launch("gcr-prompter");
        auto prompt = world.desktop->showKeychainPrompt(pid);
        NodeId hidden = world.desktop->addNode(prompt.window, "AXTextField", "AXSecureTextField");
        world.desktop->setShown(hidden, false);
        if (hiddenFirst) {
            // Ahead of every other element of the window.
            auto children = world.desktop->value(prompt.window, "AXChildren");
            auto list = std::get<SimDesktop::NodeList>(*children);
            // The walk lists children in order, so the hidden field is met before the visible one.
            list.ids.insert(list.ids.begin(), hidden);
            world.desktop->setValue(prompt.window, "AXChildren", list);
        } else {
            world.desktop->appendChild(prompt.window, hidden);
        }
        world.startWatching();
        ASSERT_EQ(world.appeared.size(), 1u);
        EXPECT_EQ(world.appeared[0].target->field, world.desktop->element(prompt.secureField));
    }
}

// The process search tells the kind of some agent programs; the desktop stays the simulated one.
struct KindTellingSearch final : ProcessSearch {
    // Passes everything but agentKind on to the desktop, so the watcher sees the same processes
    // and user names as in the other tests.
    KindTellingSearch(std::shared_ptr<SimDesktop> desktop, std::map<std::int32_t, AgentKind> kinds)
        : desktop(std::move(desktop)), kinds(std::move(kinds)) {}
    ProcessMatches processesNamed(const std::vector<std::string>& names) override {
        return desktop->processesNamed(names);
    }
    std::vector<std::int32_t> settingsApplications() override {
        return desktop->settingsApplications();
    }
    ProcessTrust trust(std::int32_t pid, bool isSettings) override {
        return desktop->trust(pid, isSettings);
    }
    AgentKind agentKind(std::int32_t pid) override {
        // Counted to show that the watcher asks for new prompts and leaves the settings
        // application out.
        ++asked;
        auto found = kinds.find(pid);
        return found == kinds.end() ? AgentKind::unknown : found->second;
    }
    std::string fullUserName() override { return desktop->fullUserName(); }
    std::string shortUserName() override { return desktop->shortUserName(); }

    std::shared_ptr<SimDesktop> desktop;
    std::map<std::int32_t, AgentKind> kinds;
    int asked = 0;
};

// The dialogs are chosen so that the fields point to the other kind than the program does; a
// watcher that looked at the fields first would swap the first two results.
TEST(PromptWatcher, TakesTheKindFromAnAgentProgramOfFixedKind) {
    SimPromptWorld world;
    SimDesktop& d = *world.desktop;
    // A polkit agent's dialog for one administrator shows no name field; a keyring prompter's
    // dialog that happens to show the user's name is still a keychain prompt.
    auto polkit = d.launch("polkit-gnome-authentication-agent-1");
    // No name field, so the fields alone would say keychain; the program makes it admin.
    d.showKeychainPrompt(polkit);
    auto prompter = d.launch("gcr-prompter");
    // The full name is shown, so the fields alone would say admin; the program makes it keychain.
    d.showAdminPrompt(prompter, "Anna de Vries");
    // Of no fixed kind: the fields decide.
    auto plain = d.launch("lxpolkit");
    d.showKeychainPrompt(plain);
    auto settings = d.launch("settings", true, true);
    d.showSettingsSheet(settings, d.addWindow(settings), "anna");
    // The settings process is entered as a keyring agent on purpose. Its result must still be
    // settings, which shows that this entry is not used.
    auto search = std::make_shared<KindTellingSearch>(
        world.desktop, std::map<std::int32_t, AgentKind>{{polkit, AgentKind::authorization},
                                                         {prompter, AgentKind::keyring},
                                                         {settings, AgentKind::keyring}});
    // Replaces the watcher of the world, so the new one has no callbacks until onAppeared is set
    // below, before the start. The initializers follow the order of the members of Environment,
    // and the watched names keep their default.
    world.watcher = std::make_unique<PromptWatcher>(
        PromptWatcher::Environment{world.desktop, search, world.watcherQueue, world.mainQueue,
                                   [n = 0]() mutable {
                                       std::array<std::uint8_t, 16> bytes{};
                                       // The last byte counts up from 1 with each call, so the ids
                                       // are distinct and the same in each run.
                                       bytes[15] = static_cast<std::uint8_t>(++n);
                                       return Uuid::version4(bytes);
                                   },
                                   world.log});
    // Keyed by pid, so the check does not depend on the order in which the processes are searched.
    std::map<std::int32_t, DetectedPromptKind> kinds;
    world.watcher->onAppeared = [&](const DetectedPrompt& p) { kinds[p.pid] = p.kind; };
    world.startWatching();
    EXPECT_EQ(kinds, (std::map<std::int32_t, DetectedPromptKind>{
                         {polkit, DetectedPromptKind::admin},
                         {prompter, DetectedPromptKind::keychain},
                         {plain, DetectedPromptKind::keychain},
                         {settings, DetectedPromptKind::settings}}));
    // Asked once for each agent's new prompt, never for the settings application.
    EXPECT_EQ(search->asked, 3);
}

// Follows one prompt from its first report to its closing, with the target and the log lines in
// between.
TEST(PromptWatcher, ReportsAppearanceOnceAndClosingWithTheSameId) {
    SimPromptWorld world;
    auto pid = world.desktop->launch("polkit-gnome-authentication-agent-1");
    auto prompt = world.desktop->showAdminPrompt(pid, "Anna de Vries",
                                                 {"Authentication is needed to run a program."});
    world.startWatching();
    // Two more scans of the same window; it is known by now, so they must report nothing.
    world.scan();
    world.scan();
    ASSERT_EQ(world.appeared.size(), 1u);
    const DetectedPrompt& found = world.appeared[0];
    EXPECT_EQ(found.pid, pid);
    EXPECT_EQ(found.summary, "Authentication is needed to run a program.");
    EXPECT_EQ(found.target->container, world.desktop->element(prompt.window));
    EXPECT_EQ(found.target->field, world.desktop->element(prompt.secureField));
    EXPECT_FALSE(found.target->isSettings);

    world.desktop->closeWindow(prompt.window);
    world.scan();
    ASSERT_EQ(world.closed, std::vector<Uuid>{found.id});
    const auto lines = world.log->lines();
    // Three scans before the closing and one after it leave two lines, so a scan without changes
    // writes nothing.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (LogLine{LogLevel::info, "PromptWatcher",
                                 "Prompt verschenen: admin (pid " + std::to_string(pid) +
                                     ") Authentication is needed to run a program."}));
    // The kind and the summary are both hidden in the redacted form; the number of the process
    // stays readable.
    EXPECT_EQ(world.log->records()[0].redactedMessage,
              "Prompt verschenen: <private> (pid " + std::to_string(pid) + ") <private>");
    EXPECT_EQ(lines[1].message, "Prompt gesloten: " + found.id.text());
}

// Swaps one window for another between two scans, so that a single scan has both a closing and an
// appearance to deliver.
TEST(PromptWatcher, DeliversClosedBeforeAppearedWithinOneScan) {
    SimPromptWorld world;
    auto pid = world.desktop->launch("gcr-prompter");
    auto first = world.desktop->showKeychainPrompt(pid);
    world.startWatching();
    world.desktop->closeWindow(first.window);
    world.desktop->showKeychainPrompt(pid);
    world.scan();
    // A for an appearance and C for a closing: the first scan gives A, the second gives C and then
    // A.
    EXPECT_EQ(world.deliveries, "ACA");
    ASSERT_EQ(world.appeared.size(), 2u);
    // The second window is a new container, so it gets its own id even though process and kind are
    // the same.
    EXPECT_NE(world.appeared[0].id, world.appeared[1].id);
}

// A prompt may be reported closed on evidence, not because a call failed. The steps go from a
// failed read, through a failed search, to a search that works again.
TEST(PromptWatcher, KeepsPromptsWhileTheirProcessCannotBeReadOrSearched) {
    SimPromptWorld world;
    auto agent = world.desktop->launch("gcr-prompter");
    world.desktop->showKeychainPrompt(agent);
    auto settings = world.desktop->launch("settings", true, true);
    world.desktop->showSettingsSheet(settings, world.desktop->addWindow(settings), "anna");
    world.startWatching();
    ASSERT_EQ(world.appeared.size(), 2u);

    // An incomplete window read keeps the known prompt.
    world.desktop->failNextCalls(agent, SimDesktop::CallKind::read, 1);
    world.scan();
    EXPECT_TRUE(world.closed.empty());

    // While the search fails, the agent's prompt stays, even after the agent exited; the
    // settings prompt goes as soon as no settings process is listed.
    for (auto failure :
         {SimDesktop::SearchFailure::launchFails, SimDesktop::SearchFailure::exitStatus2}) {
        world.desktop->setSearchFailure(failure);
        // The agent is gone from the first round on. The failed search lists no agents but does
        // not prove that there are none, so nothing closes in either round.
        world.desktop->exit(agent);
        world.scan();
    }
    world.desktop->exit(settings);
    world.scan();
    // Agents are scanned before settings, so appeared[1] is the settings prompt. It closes
    // although the search by name is still failing.
    ASSERT_EQ(world.closed, std::vector<Uuid>{world.appeared[1].id});

    world.desktop->setSearchFailure(SimDesktop::SearchFailure::none);
    // Now the search works and does not list the agent, which is what the watcher needs to close
    // its prompt.
    world.scan();
    EXPECT_EQ(world.closed, (std::vector<Uuid>{world.appeared[1].id, world.appeared[0].id}));
}

// The window list of the hidden application is complete and empty at first. The prompt must not
// have to wait for the next scan after the application is made visible.
TEST(PromptWatcher, UnhidesAHiddenAgentAndReadsItsWindowsInTheSameScan) {
    SimPromptWorld world;
    auto pid = world.desktop->launch("gcr-prompter");
    world.desktop->showKeychainPrompt(pid);
    world.desktop->setHidden(pid, true);
    world.startWatching();
    ASSERT_EQ(world.appeared.size(), 1u);
    const auto events = world.desktop->events();
    // Exactly one event: apart from making the application visible, the scan changes nothing on
    // the desktop.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "AXHidden");
    EXPECT_EQ(events[0].value, SimDesktop::Value(false));
}

TEST(PromptWatcher, StartingTwiceMakesOneTimerThatScansEvery400Milliseconds) {
    SimPromptWorld world;
    world.watcher->start();
    world.watcher->start();
    world.time.runUntilIdle();
    // Both posted starts have run by now, and the second has returned without a scan. Without that
    // check the count would be 2.
    EXPECT_EQ(world.desktop->searchCount(), 1);
    world.time.advance(4.0);
    // 4.0 seconds hold 10 intervals of 0.4, which with the first scan makes 11. A second timer
    // would add 10 more.
    EXPECT_EQ(world.desktop->searchCount(), 11);
}

TEST(PromptWatcher, StopsScanningOnceItIsGone) {
    SimPromptWorld world;
    world.startWatching();
    world.watcher.reset();
    world.time.advance(2.0);
    // 2.0 seconds would have held 5 more scans. With the watcher gone, the armed timer finds no
    // State and does not arm another.
    EXPECT_EQ(world.desktop->searchCount(), 1);
}

TEST(PromptWatcher, IncompleteTreeIsNoPromptUntilItReadsCompletely) {
    SimPromptWorld world;
    auto pid = world.desktop->launch("gcr-prompter");
    world.desktop->showKeychainPrompt(pid);
    // The window list reads, the first children read of the tree fails.
    bool failed = false;
    world.desktop->setReadHook([&](NodeId, std::string_view attribute) {
        // For an agent, the first children read comes from the walk that starts at the window
        // itself. The flag limits the failure to that one read, so the second scan gets the full
        // tree.
        if (attribute == "AXChildren" && !failed) {
            failed = true;
            world.desktop->failNextCalls(pid, SimDesktop::CallKind::read, 1);
        }
    });
    world.startWatching();
    EXPECT_TRUE(world.appeared.empty());
    // The window was turned down but not remembered, so this scan examines it afresh and reports
    // it.
    world.scan();
    EXPECT_EQ(world.appeared.size(), 1u);
}

struct SummaryCase {
    const char* name;
    // Texts of the dialog, in the order in which the summary considers them.
    std::vector<std::string> texts;
    std::string expected;
};

TEST(PromptSummary, PicksTheFirstTextThatIsNeitherALabelNorABeginning) {
    std::string longText;
    // Each character takes two code points and three bytes. A cut at 200 code points would keep
    // 100 characters and a cut at 200 bytes would split one, so neither would equal `cut`.
    for (int i = 0; i < 300; ++i) longText += "e\xCC\x81";  // 300 characters, 600 code points
    std::string cut;
    for (int i = 0; i < 200; ++i) cut += "e\xCC\x81";
    // In the second case the shorter text comes first, so taking the first text would fail. The
    // third has a space outside ASCII, which must be trimmed too. With labels alone nothing is
    // left and the default is used.
    const std::vector<SummaryCase> cases{
        {"label with a colon skipped",
         {"Password:", "Unlock the login keyring"},
         "Unlock the login keyring"},
        {"beginning of a longer text skipped",
         {"Unlock", "Unlock the login keyring"},
         "Unlock the login keyring"},
        {"white space trimmed, empty dropped", {" \n ", "\t Allow? \u2003"}, "Allow?"},
        {"no text", {}, "Password required"},
        {"only labels", {"Name:", "Password:"}, "Password required"},
        {"cut to 200 user-perceived characters", {longText}, cut},
        {"invalid UTF-8 is not text", {"\xFF\xFE", "Fine"}, "Fine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimPromptWorld world;
        auto pid = world.desktop->launch("gcr-prompter");
        world.desktop->showKeychainPrompt(pid, c.texts);
        world.startWatching();
        ASSERT_EQ(world.appeared.size(), 1u);
        EXPECT_EQ(world.appeared[0].summary, c.expected);
    }
}

TEST(PromptSummary, UsesTheTitleWhenTheValueIsNotText) {
    SimPromptWorld world;
    auto pid = world.desktop->launch("gcr-prompter");
    auto prompt = world.desktop->showKeychainPrompt(pid, {"ignored"});
    // A number is readable but not text, so the summary moves on to the title. The text given when
    // the prompt was made is overwritten and must not appear.
    world.desktop->setValue(prompt.texts[0], "AXValue", 3.0);
    world.desktop->setValue(prompt.texts[0], "AXTitle", std::string("From the title"));
    world.startWatching();
    ASSERT_EQ(world.appeared.size(), 1u);
    EXPECT_EQ(world.appeared[0].summary, "From the title");
}

// Hostile trees: each case changes a keychain prompt; the watcher must end the scan with the
// expected number of prompts, without crashing or hanging.
struct HostileCase {
    const char* name;
    std::function<void(SimDesktop&, std::int32_t pid, const SimDesktop::Prompt&)> change;
    // Counts the changed dialog alone; the ordinary one beside it is added in the check.
    std::size_t expectedPrompts;
};

TEST(PromptWatcher, SurvivesHostileTrees) {
    // In the first case the window is its own descendant, so the walk meets the secure field again
    // at deeper levels and the count passes 1. In the second the button contains itself; the depth
    // bound ends that chain and the field is still met once.
    const std::vector<HostileCase> cases{
        {"a cycle back to the window: the field repeats, no single secure field",
         [](SimDesktop& d, auto, const auto& p) { d.appendChild(p.secureField, p.window); }, 0},
        {"a cycle without the field below it is harmless",
         [](SimDesktop& d, auto, const auto& p) { d.appendChild(p.cancelButton, p.cancelButton); },
         1},
        {"a secure field at level 16 is found",
         [](SimDesktop& d, auto, const auto& p) {
             NodeId parent = p.window;
             // Groups fill levels 1 to 15, which puts the new field at level 16, the deepest level
             // that the walk lists.
             for (int level = 1; level < 16; ++level) {
                 NodeId group = d.addNode(p.window, "AXGroup");
                 d.appendChild(parent, group);
                 parent = group;
             }
             // Takes the dialog's own field out of the count; otherwise it would be a second
             // secure field beside the deep one.
             d.setValue(p.secureField, "AXSubrole", std::string("AXTextField"));
             NodeId deep = d.addNode(p.window, "AXTextField", "AXSecureTextField");
             d.appendChild(parent, deep);
         },
         1},
        {"a secure field at level 17 is not",
         [](SimDesktop& d, auto, const auto& p) {
             NodeId parent = p.window;
             // One group more: the last one sits at level 16 and is listed, but its children are
             // not read. The tree still counts as complete, so the result is a count of 0, not a
             // failed read.
             for (int level = 1; level < 17; ++level) {
                 NodeId group = d.addNode(p.window, "AXGroup");
                 d.appendChild(parent, group);
                 parent = group;
             }
             d.setValue(p.secureField, "AXSubrole", std::string("AXTextField"));
             NodeId deep = d.addNode(p.window, "AXTextField", "AXSecureTextField");
             d.appendChild(parent, deep);
         },
         0},
        {"tens of thousands of children",
         [](SimDesktop& d, auto, const auto& p) {
             // The walk stops at 2000 elements and marks the tree incomplete, so the dialog is
             // turned down although its secure field may have been listed.
             for (int i = 0; i < 30000; ++i) d.appendChild(p.window, p.cancelButton);
         },
         0},
        {"wrong types: children as text, subrole as a number, value as a list",
         [](SimDesktop& d, auto, const auto& p) {
             // Text in place of children counts as no children, and a number in place of a subrole
             // as no subrole. Neither makes the read incomplete, so the dialog is still a prompt.
             d.setValue(p.cancelButton, "AXChildren", std::string("not a list"));
             d.setValue(p.cancelButton, "AXSubrole", 7.0);
             d.setValue(p.texts[0], "AXValue", SimDesktop::NodeList{{p.window}});
         },
         1},
        {"the subrole in invalid UTF-8",
         [](SimDesktop& d, auto, const auto& p) {
             // The name is right up to the last byte. Text that is not valid UTF-8 is dropped
             // whole, so the field is not secure to the watcher and the count is 0.
             d.setValue(p.secureField, "AXSubrole", std::string("AXSecureTextField\xC0"));
         },
         0},
        {"the window vanishes during the walk",
         [](SimDesktop& d, auto, const auto& p) {
             // Subroles are read after a dialog's tree has been listed, so the window can go
             // between the two steps. The elements already in hand must then not lead to a prompt.
             d.setReadHook([&d, window = p.window](NodeId, std::string_view attribute) {
                 if (attribute == "AXSubrole") d.closeWindow(window);
             });
         },
         0},
        {"the secure field's showing state answered as a number",
         [](SimDesktop& d, auto, const auto& p) { d.setValue(p.secureField, "AXShowing", 1.0); },
         0},
        {"the process does not answer",
         [](SimDesktop& d, auto pid, const auto&) { d.setAnswering(pid, false); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimPromptWorld world;
        auto pid = world.desktop->launch("gcr-prompter");
        auto prompt = world.desktop->showKeychainPrompt(pid);
        // A well-behaved prompt next to it is still found.
        auto other = world.desktop->launch("lxpolkit");
        // It has a process of its own, so trouble in the changed tree must not end the scan or
        // spill over into this one.
        world.desktop->showAdminPrompt(other, "anna");
        c.change(*world.desktop, pid, prompt);
        world.startWatching();
        EXPECT_EQ(world.appeared.size(), c.expectedPrompts + 1);
        // One scan waits at most one messaging time-out per process.
        EXPECT_LE(world.desktop->waitedSeconds(), 1.0);
    }
}

// An exit status and the printed text go in; the process ids and whether the search counts as
// having worked come out.
struct ParseCase {
    const char* name;
    int status;
    std::string output;
    std::vector<std::int32_t> pids;
    bool worked;
};

TEST(ProcessSearchOutput, ParsesLinesUnderTheToolsRules) {
    // Status 0 and 1 both count as a search that worked, 1 with nothing found. With 2 or -1 the
    // printed 12 is dropped, so half a result is not taken for a full one. A line counts when all
    // of it is a number: 8x is skipped and -5 is kept. 2147483648 is one above the largest 32-bit
    // value and is skipped, while 2147483647 is kept.
    const std::vector<ParseCase> cases{
        {"found", 0, "12\n345\n", {12, 345}, true},
        {"nothing found", 1, "", {}, true},
        {"empty lines and junk skipped", 0, "\n\n7\nabc\n8x\n\r\n-5\n", {7, -5}, true},
        {"out of range skipped", 0, "2147483648\n2147483647\n", {2147483647}, true},
        {"invalid UTF-8 replaced", 0, "\xFF\n9\n", {9}, true},
        {"no final line break", 0, "41", {41}, true},
        {"status 2", 2, "12\n", {}, false},
        {"killed", -1, "12\n", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto matches = parseProcessSearchOutput(c.status, c.output);
        EXPECT_EQ(matches.pids, c.pids);
        // The watcher depends on this flag: when it is false, agents missing from the list keep
        // their prompts.
        EXPECT_EQ(matches.searchWorked, c.worked);
    }
}

}  // namespace
}  // namespace norvanta
