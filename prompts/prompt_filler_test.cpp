/*
 * Drives the filler and confirmButton() against a simulated desktop and clock, so the waits
 * between the steps pass by advancing time. Most fills go through fillDetected(), which lets the
 * watcher find the prompt, clears the recorded calls, optionally changes the desktop, and then
 * fills and advances past the last step. The tests compare the outcome with the calls the desktop
 * recorded, the log and the password buffer as it was when typing ended. The confirmButton() tests
 * need no fill and look at the element returned.
 */
#include "prompts/prompt_filler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "prompts/testing/sim_prompt_world.h"

namespace norvanta {
namespace {

using Call = SimDesktop::CallKind;

// `outcome` stays empty and `finishedAt` stays -1 when the completion never ran. The count is kept
// so that a second completion is noticed instead of just replacing the first outcome.
struct FillRun {
    std::optional<PromptFillOutcome> outcome;
    int completions = 0;
    double finishedAt = -1;
};

// Detects the one prompt on screen and fills it with `password`.
FillRun fillDetected(SimPromptWorld& world, std::string_view password,
                     const std::function<void()>& beforeFill = {}) {
    world.startWatching();
    EXPECT_EQ(world.appeared.size(), 1u);
    // EXPECT does not stop the function, so this return guards the index below. The caller then
    // sees zero completions.
    if (world.appeared.empty()) return {};
    // Drops what detection recorded, so events[0] is the first call of the fill. `beforeFill` runs
    // after detection, so the failures it sets up are not used up by the watcher's first look.
    world.desktop->clearEvents();
    if (beforeFill) beforeFill();
    FillRun run;
    Bytes bytes = toBytes(password);
    // The lambda refers to the local `run`, so the completion has to arrive before this function
    // returns; the advance below sees to that.
    world.filler->fill(world.appeared[0], bytes, [&run, &world](PromptFillOutcome outcome) {
        EXPECT_TRUE(world.mainQueue->isCurrent());
        run.outcome = std::move(outcome);
        ++run.completions;
        run.finishedAt = world.time.monotonicSeconds();
    });
    wipe(bytes);  // the filler works on its own copy
    // Removed before time moves, so that the calls made from here on come from the filler and not
    // from the watcher.
    world.watcher.reset();
    // The last step is due 0.3 + 1.5 = 1.8 s after typing. The 3.2 s left over give a wrongly
    // repeated completion time to be counted.
    world.time.advance(5.0);
    return run;
}

TEST(AXPromptFiller, TypesTheRightPasswordPressesAndJudgesItAccepted) {
    SimPromptWorld world;
    auto pid = world.desktop->launch("polkit-gnome-authentication-agent-1");
    auto prompt = world.desktop->showAdminPrompt(pid, "Anna de Vries");
    // Taken before detection, so the 1.8 s of the two waits is a lower bound for the time measured
    // below, not an exact value.
    const double start = world.time.monotonicSeconds();
    FillRun run = fillDetected(world, SimPromptWorld::password);
    ASSERT_EQ(run.completions, 1);
    EXPECT_EQ(*run.outcome, PromptFillOutcome::accepted());
    EXPECT_GE(run.finishedAt - start, 1.8);
    EXPECT_FALSE(world.desktop->isOpen(prompt.window));

    const auto events = world.desktop->events();
    // Focus, value and press, in that order. The filler also reads attributes for its checks, but
    // those reads are not among the events.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "AXFocused");
    EXPECT_EQ(events[0].node, prompt.secureField);
    EXPECT_EQ(events[1].name, "AXValue");
    EXPECT_EQ(events[1].value, SimDesktop::Value(std::string(SimPromptWorld::password)));
    EXPECT_EQ(events[2].kind, Call::action);
    EXPECT_EQ(events[2].node, prompt.okButton);
    EXPECT_DOUBLE_EQ(events[2].at - events[1].at, 0.3);

    // One entry means the typing steps ended once. The buffer keeps its length when wiped, so it
    // is compared with as many zero bytes as the password has.
    ASSERT_EQ(world.bufferAtEnd.size(), 1u);
    EXPECT_EQ(world.bufferAtEnd[0], Bytes(std::string_view(SimPromptWorld::password).size(), 0));
    EXPECT_TRUE(world.log->contains(LogLevel::debug, "PromptFiller", "Focus op veld: 0"));
    EXPECT_TRUE(world.log->contains(LogLevel::info, "PromptFiller", "Invullen afgerond: accepted"));
    // The filler's line is the last record, and its outcome is hidden in the redacted form though
    // the plain message above contains it.
    EXPECT_EQ(world.log->records().back().redactedMessage, "Invullen afgerond: <private>");
}

struct OutcomeCase {
    const char* name;
    std::string password;
    // Changes the desktop after detection, before the fill.
    std::function<void(SimDesktop&, std::int32_t pid, const SimDesktop::Prompt&)> change;
    PromptFillOutcome expected;
    // Checked apart from the outcome because promptGone occurs with both values: false when the
    // window closed before the fill, true when the button went away after typing.
    bool typed;  // whether a value was set on the field
};

TEST(AXPromptFiller, EndsWithTheOutcomeOfEachPath) {
    const std::string right = SimPromptWorld::password;
    const auto nothing = [](SimDesktop&, std::int32_t, const SimDesktop::Prompt&) {};
    // In the case that is not UTF-8, the byte 0xC3 must be followed by a continuation byte from
    // 0x80 to 0xBF, and "(" is 0x28, so the password is refused before any value is set. In the
    // last case the one failing read falls in the first presence check, which goes on when it
    // cannot tell.
    const std::vector<OutcomeCase> cases{
        {"wrong password: the prompt stays", "wrong", nothing, PromptFillOutcome::rejected(), true},
        {"closed before the approval", right,
         [](SimDesktop& d, auto, const auto& p) { d.closeWindow(p.window); },
         PromptFillOutcome::promptGone(), false},
        {"no default button and no confirm title", right,
         [](SimDesktop& d, auto, const auto& p) {
             // Both changes are needed: with the default button left in place its title would not
             // matter, and with only the default button removed the search by title could still
             // find it.
             d.setValue(p.window, "AXDefaultButton", std::monostate{});
             d.setValue(p.okButton, "AXTitle", std::string("Go"));
         },
         PromptFillOutcome::failed("No confirm button found"), false},
        {"the field was hidden since it was found", right,
         [](SimDesktop& d, auto, const auto& p) { d.setShown(p.secureField, false); },
         PromptFillOutcome::failed("Password field is not shown"), false},
        {"password not UTF-8", "\xC3(bad", nothing,
         PromptFillOutcome::failed("Password is not valid UTF-8"), false},
        {"setting the value fails", right,
         [](SimDesktop& d, auto pid, const auto&) { d.failNextCalls(pid, Call::set, 2); },
         PromptFillOutcome::failed("Could not set password field (AX error -25204)"), false},
        {"the field goes away while set", right,
         [](SimDesktop& d, auto pid, const auto&) {
             // Two failures because focusing is a set call as well. The first is spent on the
             // focus, which the fill ignores, and the second hits the value.
             d.failNextCalls(pid, Call::set, 2, AXError::invalidElement);
         },
         PromptFillOutcome::promptGone(), false},
        {"pressing fails", right,
         [](SimDesktop& d, auto pid, const auto&) { d.failNextCalls(pid, Call::action, 1); },
         PromptFillOutcome::failed("Could not press button (AX error -25204)"), true},
        {"pressing fails with a number no case names", right,
         [](SimDesktop& d, auto pid, const auto&) {
             // The message is built from the error's number and not from a list of names, so a
             // value outside the named ones must still come through as -25299.
             d.failNextCalls(pid, Call::action, 1, static_cast<AXError>(-25299));
         },
         PromptFillOutcome::failed("Could not press button (AX error -25299)"), true},
        {"the button goes away before the press", right,
         [](SimDesktop& d, auto pid, const auto&) {
             // The same error as on the value above gives the same outcome, but by now the
             // password has been typed.
             d.failNextCalls(pid, Call::action, 1, AXError::invalidElement);
         },
         PromptFillOutcome::promptGone(), true},
        {"the process stops answering after the press", right,
         [](SimDesktop& d, auto pid, const auto&) {
             // The hook is copied for each read; the count lives outside it.
             auto reads = std::make_shared<int>(0);
             // The && skips the increment for other attributes, so only window list reads count.
             // Read 1 belongs to the check in type() and read 2 to verify(), which then gets no
             // answer and cannot tell whether the prompt closed.
             d.setReadHook([&d, pid, reads](auto, std::string_view attr) {
                 // The presence checks read the window list first; the second one fails.
                 if (attr == "AXWindows" && ++*reads == 2) d.setAnswering(pid, false);
             });
         },
         PromptFillOutcome::failed("Could not verify whether the prompt closed"), true},
        {"incomplete at the start still fills", right,
         [](SimDesktop& d, auto pid, const auto&) { d.failNextCalls(pid, Call::read, 1); },
         PromptFillOutcome::accepted(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh world for each case, so that hooks, queued failures and log lines do not carry
        // over to the next.
        SimPromptWorld world;
        auto pid = world.desktop->launch("polkit-gnome-authentication-agent-1");
        auto prompt = world.desktop->showAdminPrompt(pid, "Anna de Vries");
        FillRun run =
            fillDetected(world, c.password, [&] { c.change(*world.desktop, pid, prompt); });
        ASSERT_EQ(run.completions, 1);
        EXPECT_EQ(*run.outcome, c.expected) << outcomeText(*run.outcome);
        bool typed = false;
        for (const auto& e : world.desktop->events()) {
            // A set that failed is recorded too, with its error, so only an AXValue event without
            // one counts as typed.
            typed = typed || (e.name == "AXValue" && !e.error);
        }
        EXPECT_EQ(typed, c.typed);
        // Holds for every case, also those that end before typing, since start() wipes and calls
        // the hook whatever type() returned.
        ASSERT_EQ(world.bufferAtEnd.size(), 1u);
        EXPECT_EQ(world.bufferAtEnd[0], Bytes(c.password.size(), 0));
        EXPECT_TRUE(world.log->contains(LogLevel::info, "PromptFiller",
                                        "Invullen afgerond: " + outcomeText(c.expected)));
    }
}

TEST(AXPromptFiller, FillsOnlyTheShownFieldOfADialogWithAHiddenOne) {
    SimPromptWorld world;
    auto pid = world.desktop->launch("gcr-prompter");
    auto prompt = world.desktop->showKeychainPrompt(pid);
    // A confirmation field the dialog keeps in its tree but does not show this time.
    auto confirm = world.desktop->addNode(prompt.window, "AXTextField", "AXSecureTextField");
    // Starts out empty, so the comparison at the end shows whether anything was written into it.
    world.desktop->setValue(confirm, "AXValue", std::string());
    world.desktop->appendChild(prompt.window, confirm);
    world.desktop->setShown(confirm, false);
    FillRun run = fillDetected(world, SimPromptWorld::password);
    ASSERT_EQ(run.completions, 1);
    EXPECT_EQ(*run.outcome, PromptFillOutcome::accepted());
    std::vector<SimDesktop::NodeId> set;
    for (const auto& e : world.desktop->events()) {
        if (e.kind == Call::set) set.push_back(e.node);
    }
    // The shown field appears twice, once for the focus and once for the value. Comparing the
    // whole list also proves that the hidden field was not even focused.
    EXPECT_EQ(set, (std::vector<SimDesktop::NodeId>{prompt.secureField, prompt.secureField}));
    EXPECT_EQ(world.desktop->value(confirm, "AXValue"), SimDesktop::Value(std::string()));
}

TEST(AXPromptFiller, WrongPasswordLeavesTheFieldCleared) {
    SimPromptWorld world;
    auto pid = world.desktop->launch("gcr-prompter");
    auto prompt = world.desktop->showKeychainPrompt(pid);
    FillRun run = fillDetected(world, "not it");
    EXPECT_EQ(*run.outcome, PromptFillOutcome::rejected());
    // The filler sets the value once and does not clear it afterwards, so the empty field is the
    // simulated prompt's reaction to the wrong password.
    EXPECT_EQ(world.desktop->value(prompt.secureField, "AXValue"),
              SimDesktop::Value(std::string()));
}

TEST(AXPromptFiller, ChecksTheTrustRuleAgainBeforeTyping) {
    // The process may have exited, or its pid been taken by another program, since detection.
    struct Search final : ProcessSearch {
        // Gives one fixed trust answer whatever the pid. The remaining overrides return empty or
        // unknown values just to complete the interface.
        explicit Search(ProcessTrust answer) : answer(answer) {}
        ProcessMatches processesNamed(const std::vector<std::string>&) override { return {}; }
        std::vector<std::int32_t> settingsApplications() override { return {}; }
        ProcessTrust trust(std::int32_t, bool) override { return answer; }
        AgentKind agentKind(std::int32_t) override { return AgentKind::unknown; }
        std::string fullUserName() override { return {}; }
        std::string shortUserName() override { return {}; }
        ProcessTrust answer;
    };
    const std::vector<std::pair<ProcessTrust, PromptFillOutcome>> cases{
        {ProcessTrust::untrusted, PromptFillOutcome::failed("Prompt process is not trusted")},
        {ProcessTrust::gone, PromptFillOutcome::promptGone()},
    };
    for (const auto& [answer, expected] : cases) {
        SCOPED_TRACE(outcomeText(expected));
        SimPromptWorld world;
        auto pid = world.desktop->launch("gcr-prompter");
        world.desktop->showKeychainPrompt(pid);
        world.startWatching();
        ASSERT_EQ(world.appeared.size(), 1u);
        // Detection above used the world's own process search, so the prompt is found as usual.
        // Only this separate filler gets the fixed answer, as if the process had changed in
        // between. The last braces leave the typing hook unset, which start() allows.
        AXPromptFiller filler(AXPromptFiller::Environment{world.desktop,
                                                          std::make_shared<Search>(answer),
                                                          world.fillerQueue,
                                                          world.mainQueue,
                                                          world.log,
                                                          {}});
        world.desktop->clearEvents();
        std::optional<PromptFillOutcome> outcome;
        filler.fill(world.appeared[0], asBytes(SimPromptWorld::password),
                    [&](PromptFillOutcome o) { outcome = o; });
        world.watcher.reset();
        world.time.advance(3.0);
        // An empty optional is unequal to any outcome, so this also fails when the completion
        // never ran.
        EXPECT_EQ(outcome, expected);
        // The trust check comes before the focus, so a refused process sees no set or press at
        // all.
        EXPECT_TRUE(world.desktop->events().empty());
    }
}

struct ButtonCase {
    const char* name;
    // An empty string means that the attribute is not set on the button.
    std::vector<std::pair<std::string, std::string>> buttons;  // title, description
    int expected;                                              // index, -1 for none
};

TEST(ConfirmButton, FindsTheFirstButtonWithAConfirmTitleOrDescription) {
    // In the second case button 0 has no match. Button 1 has no title, which is read as "" and
    // matches nothing, but its description "allow" equals "Allow" without regard to case, so the
    // index is 1.
    const std::vector<ButtonCase> cases{
        {"cancel first, Toestaan second", {{"Annuleer", ""}, {"Toestaan", ""}}, 1},
        {"empty title, description allow in lower case", {{"Cancel", ""}, {"", "allow"}}, 1},
        {"case ignored", {{"iNsTaLl SoFtWaRe", ""}}, 0},
        {"first of two wins", {{"Unlock", ""}, {"OK", ""}}, 0},
        {"no match", {{"Cancel", "close"}, {"Continue", ""}}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimPromptWorld world;
        auto pid = world.desktop->launch("gcr-prompter");
        // No default button is set on this window, so confirmButton() has to search the tree.
        auto window = world.desktop->addWindow(pid);
        std::vector<SimDesktop::NodeId> nodes;
        for (const auto& [title, description] : c.buttons) {
            auto button = world.desktop->addNode(window, "AXButton");
            if (!title.empty()) world.desktop->setValue(button, "AXTitle", title);
            if (!description.empty()) world.desktop->setValue(button, "AXDescription", description);
            world.desktop->appendChild(window, button);
            // Kept in the order of `buttons`, so that `expected` can index both lists.
            nodes.push_back(button);
        }
        auto found = confirmButton(*world.desktop, world.desktop->element(window));
        // Handled first because -1 cannot be used as an index into `nodes`.
        if (c.expected < 0) {
            EXPECT_TRUE(found.isNull());
        } else {
            EXPECT_EQ(found, world.desktop->element(nodes[c.expected]));
        }
    }
}

TEST(ConfirmButton, TakesTheDefaultButtonOnlyWhenItIsAButton) {
    SimPromptWorld world;
    auto pid = world.desktop->launch("gcr-prompter");
    auto prompt = world.desktop->showKeychainPrompt(pid);
    auto ok = world.desktop->element(prompt.okButton);
    EXPECT_EQ(confirmButton(*world.desktop, world.desktop->element(prompt.window)), ok);
    // The default button now refers to a text, whose role is not that of a button, so it is passed
    // over. The title set next lets the search find the same OK button by its text instead.
    world.desktop->setValue(prompt.window, "AXDefaultButton", SimDesktop::NodeRef{prompt.texts[0]});
    world.desktop->setValue(prompt.okButton, "AXTitle", std::string("Unlock"));
    EXPECT_EQ(confirmButton(*world.desktop, world.desktop->element(prompt.window)), ok);
}

}  // namespace
}  // namespace norvanta
