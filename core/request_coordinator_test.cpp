#include "core/request_coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/testing/coordinator_harness.h"

namespace norvanta {
namespace {

using testing::CoordinatorHarness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Uuid A = CoordinatorHarness::device(1);
const Uuid B = CoordinatorHarness::device(2);
const Uuid C = CoordinatorHarness::device(3);
const Uuid U = CoordinatorHarness::device(9);     // connected, never paired
const Uuid X = CoordinatorHarness::device(0x77);  // an id no request ever had

// A coordinator on the test doubles, with the sends and log lines read back as short texts in
// which devices are A, B, C, U and requests R1, R2, ... in the order they were first sent.
class Scenario {
public:
    CoordinatorHarness h;

    // Devices and X get their labels up front; requests get theirs once a send shows them. X is
    // included so that a log line naming an id without a request can still be compared.
    Scenario() {
        labels_[A] = "A";
        labels_[B] = "B";
        labels_[C] = "C";
        labels_[U] = "U";
        labels_[X] = "X";
    }

    // A and B paired and connected; U connected only.
    static std::unique_ptr<Scenario> twoDevices() {
        // U is connected but has no sealed password, so it appears in no expected recipient list.
        // It serves as a sender whose answers must not count.
        auto s = std::make_unique<Scenario>();
        s->h.pair(A, "iPhone van Eva");
        s->h.pair(B, "iPad van Eva");
        s->h.transport->setConnected({A, B, U});
        return s;
    }

    RequestCoordinator& coordinator() { return *h.coordinator; }
    // Requires an active request: the optional is dereferenced unchecked. The reference points
    // into the coordinator, so a test that needs the values after a further step takes a copy
    // first.
    const RequestCoordinator::Active& active() { return *h.coordinator->active(); }

    // Delivers the approval and checks that no observer changed the event (every observer sees
    // the key; the event wipes it when it goes).
    void approve(const Uuid& from, Message::Approval approval) {
        // The transport gets a copy because the original is still needed for the comparison below.
        TransportEvent after = h.transport->deliverMessage(approval.copy(), from);
        EXPECT_EQ(after.received()->message, Message(std::move(approval)));
    }
    void approve(const Uuid& from) { approve(from, h.approvalFor(from)); }
    void decline(const Uuid& from) {
        (void)h.transport->deliverMessage(Message::Decline{active().request.id}, from);
    }

    // The sends since the last call.
    std::vector<std::string> sends() {
        // New requests need their labels before any send is turned into text.
        labelRequests();
        std::vector<std::string> out;
        const auto& all = h.transport->sent();
        // `consumed_` moves on while the transport's own list stays complete, so tests can still
        // reach an earlier send by its absolute index.
        for (; consumed_ < all.size(); ++consumed_) out.push_back(describe(all[consumed_]));
        return out;
    }

    // The log lines since the last call, as "level: message" with ids replaced by labels.
    std::vector<std::string> logs() {
        // Needed here as well, since a test may read the logs without having asked for the sends.
        labelRequests();
        std::vector<std::string> out;
        for (const auto& line : h.logs->lines()) {
            EXPECT_EQ(line.category, "RequestCoordinator");
            std::string message = line.message;
            for (const auto& [id, label] : labels_) {
                const std::string text = id.text();
                // Replaces each occurrence of an id in the line. The search restarts from the
                // front, which ends because a label does not contain the id's text.
                for (auto at = message.find(text); at != std::string::npos;
                     at = message.find(text)) {
                    message.replace(at, text.size(), label);
                }
            }
            out.push_back(std::string(logLevelName(line.level)) + ": " + message);
        }
        // Clearing is what limits the next call to new lines, where sends() uses an index instead.
        h.logs->clear();
        return out;
    }

    std::string label(const Uuid& id) {
        auto found = labels_.find(id);
        // An id without a label appears as its full text, so a mismatch shows which id it was.
        return found == labels_.end() ? id.text() : found->second;
    }
    std::string labelSet(const std::set<Uuid>& ids) {
        if (ids.empty()) return "nobody";
        std::string out;
        // Follows the order of the set, so the expected texts list A before B whatever order the
        // test paired or connected them in.
        for (const auto& id : ids) out += (out.empty() ? "" : " ") + label(id);
        return out;
    }

private:
    // Walks the complete list of sends on each call but labels an id only once, so a request that
    // is offered again later keeps its first label. The counter is raised before use, making the
    // first one R1.
    void labelRequests() {
        for (const auto& sent : h.transport->sent()) {
            const auto* request = sent.message.as<Message::Request>();
            if (request && !labels_.contains(request->request.id)) {
                labels_[request->request.id] = "R" + std::to_string(++requests_);
            }
        }
    }

    // Gives texts such as "request R1 → A B (queued: B)". The part in brackets appears only if the
    // transport took the message for other devices than those asked.
    std::string describe(const testing::FakeTransport::Sent& sent) {
        std::string text;
        const Message& m = sent.message;
        if (const auto* request = m.as<Message::Request>()) {
            text = "request " + label(request->request.id);
        } else if (const auto* revoke = m.as<Message::Revoke>()) {
            text =
                "revoke " + label(revoke->requestID) + " " + std::string(jsonText(revoke->reason));
            if (revoke->answered) {
                text += " answered(" + revoke->answered->deviceName + ", " +
                        std::string(jsonText(revoke->answered->outcome)) + ")";
            }
        } else if (const auto* result = m.as<Message::FillResult>()) {
            text =
                "result " + label(result->requestID) + " " + std::string(jsonText(result->outcome));
        } else {
            text = m.caseName();
        }
        text += " → " + labelSet(sent.to);
        if (sent.queued != sent.to) text += " (queued: " + labelSet(sent.queued) + ")";
        return text;
    }

    std::map<Uuid, std::string> labels_;
    int requests_ = 0;
    // Index of the first entry in the transport's list that sends() has not returned yet.
    std::size_t consumed_ = 0;
};

TEST(RequestCoordinator, StartsARequestForTheFirstPromptAndQueuesTheNext) {
    auto s = Scenario::twoDevices();
    const DetectedPrompt first = CoordinatorHarness::prompt(1, DetectedPromptKind::keychain);
    s->coordinator().promptAppeared(first);
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(2));

    // Two prompts give one send: the second waits in the queue without a request of its own.
    EXPECT_THAT(s->sends(), ElementsAre("request R1 → A B"));
    EXPECT_THAT(s->logs(),
                ElementsAre("info: Verzoek R1 verstuurd naar 2 toestel(len) (keychain)"));
    const auto& request = s->active().request;
    EXPECT_EQ(request.kind, PromptKind::keychain);
    EXPECT_EQ(request.summary, "Installer wil wijzigingen aanbrengen");
    EXPECT_EQ(request.macName, CoordinatorHarness::macName);
    EXPECT_EQ(request.nonce.size(), 32u);
    EXPECT_EQ(request.createdAt, s->h.time->now());
    EXPECT_EQ(request.expiresAt, s->h.time->now().addingSeconds(30));
    EXPECT_EQ(s->active().prompt, first);
    EXPECT_EQ(s->active().offered, (std::set<Uuid>{A, B}));
    EXPECT_EQ(s->active().recipients, (std::set<Uuid>{A, B}));
    // The single timer belongs to the first request. A queued prompt's 30 seconds do not start
    // until its own request is made.
    ASSERT_EQ(s->h.scheduler->tasks().size(), 1u);
    EXPECT_EQ(s->h.scheduler->tasks()[0]->delaySeconds(), 30.0);
    EXPECT_TRUE(s->h.scheduler->tasks()[0]->isPending());
    ASSERT_EQ(s->coordinator().queue().size(), 1u);
    EXPECT_EQ(s->coordinator().queue().front().id, CoordinatorHarness::prompt(2).id);
}

TEST(RequestCoordinator, ApprovalFillsThenReportsAndTheQueuedPromptGetsAFreshRequest) {
    auto s = Scenario::twoDevices();
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(2, DetectedPromptKind::settings));
    // A copy, because the active request is replaced by the next one before the comparisons at the
    // end.
    const PasswordRequest first = s->active().request;
    s->sends();
    s->logs();

    s->approve(A);
    // B learns the name of the device that answered and that its own copy is void. A gets nothing
    // yet, as its message is the fill result.
    EXPECT_THAT(s->sends(),
                ElementsAre("revoke R1 closedOnMac answered(iPhone van Eva, approved) → B"));
    EXPECT_EQ(s->active().approver, A);
    EXPECT_TRUE(s->h.scheduler->tasks()[0]->wasCancelled()) << "expiry still pending while filling";
    ASSERT_EQ(s->h.filler->fills().size(), 1u);
    const auto& fill = s->h.filler->fills()[0];
    EXPECT_EQ(fill.prompt.id, CoordinatorHarness::prompt(1).id);
    EXPECT_EQ(fill.password, SecretBytes(asBytes(CoordinatorHarness::passwordOf(A))));
    // Checked while the fill is still unfinished: the coordinator must have wiped the opened
    // password as soon as it was handed to the filler.
    EXPECT_EQ(s->h.vault->handedOut().watched(), 1u);
    EXPECT_EQ(s->h.vault->handedOut().releasedWiped(), 1u) << "opened password kept or not wiped";

    // B answers while A's fill runs: too late, and the expiry no longer fires.
    Message::Approval late{first.id, first.nonce, SecretBytes(CoordinatorHarness::keyOf(B))};
    s->approve(B, late.copy());
    // Sixty seconds is twice the lifetime, so an expiry that had not been cancelled would fire
    // here and show up as a revocation.
    s->h.time->advance(60);
    EXPECT_THAT(s->sends(), IsEmpty());
    EXPECT_EQ(s->h.filler->fills().size(), 1u);

    ASSERT_TRUE(s->h.filler->finish(0, PromptFillOutcome::accepted()));
    // Order matters: the approver's result leaves before the next prompt's request takes over.
    EXPECT_THAT(s->sends(), ElementsAre("result R1 accepted → A", "request R2 → A B"));
    EXPECT_THAT(s->logs(),
                ElementsAre("info: Approval genegeerd: geen lopend verzoek R1",
                            "info: Verzoek R1 ingevuld: accepted",
                            "info: Verzoek R2 verstuurd naar 2 toestel(len) (settings)"));
    // A new id and nonce mean that an approval made for the first request cannot be used for the
    // second.
    EXPECT_NE(s->active().request.id, first.id);
    EXPECT_NE(s->active().request.nonce, first.nonce);
    EXPECT_EQ(s->active().request.kind, PromptKind::settings);
    EXPECT_TRUE(s->coordinator().queue().empty());
    EXPECT_EQ(s->h.rejectedCalls, 0);
}

// Every refused approval logs once, sends nothing but what is listed, leaves the request
// waiting, fills nothing and wipes the received key.
TEST(RequestCoordinator, RefusesApprovalsThatFailAnyCheck) {
    struct Case {
        const char* name;
        // Receives a valid approval from A and spoils one thing: the message, the sender or the
        // clock. Each case therefore isolates one check.
        std::function<void(Scenario&, Message::Approval&, Uuid& from)> tamper;
        std::vector<std::string> logs;
        std::vector<std::string> sends;
        // Expected after the refusal. Failures before the password is opened leave both devices as
        // recipients; a key that fails to open it costs A its place and earns it a failed result.
        std::set<Uuid> recipients;
    };
    const std::vector<std::string> nothing;
    const std::vector<Case> cases = {
        {"another request",
         [](Scenario&, Message::Approval& a, Uuid&) { a.requestID = X; },
         {"info: Approval genegeerd: geen lopend verzoek X"},
         nothing,
         {A, B}},
        {"device was not sent the request",
         [](Scenario&, Message::Approval&, Uuid& from) { from = U; },
         {"error: Approval genegeerd: het toestel kreeg verzoek R1 niet"},
         nothing,
         {A, B}},
        {"nonce one byte short",
         [](Scenario&, Message::Approval& a, Uuid&) { a.requestNonce.pop_back(); },
         {"error: Approval genegeerd: verkeerde nonce voor R1"},
         nothing,
         {A, B}},
        {"nonce differs in its last byte",
         [](Scenario&, Message::Approval& a, Uuid&) { a.requestNonce.back() ^= 0x01; },
         {"error: Approval genegeerd: verkeerde nonce voor R1"},
         nothing,
         {A, B}},
        {"empty nonce",
         [](Scenario&, Message::Approval& a, Uuid&) { a.requestNonce.clear(); },
         {"error: Approval genegeerd: verkeerde nonce voor R1"},
         nothing,
         {A, B}},
        {"1 ms after expiresAt, before the expiry ran",
         [](Scenario& s, Message::Approval&, Uuid&) {
             // setNow moves the clock without running the scheduled expiry, so the refusal has to
             // come from the check made when the approval arrives.
             s.h.time->setNow(s.active().request.expiresAt.addingSeconds(0.001));
         },
         {"info: Approval genegeerd: verzoek R1 is verlopen"},
         nothing,
         {A, B}},
        {"key does not open the password",
         [](Scenario&, Message::Approval& a, Uuid&) { a.key.data()[31] ^= 0x80; },
         {"error: Wachtwoord ontsleutelen mislukt voor R1"},
         {"result R1 failed → A"},
         {B}},
        {"another device's key",
         [](Scenario&, Message::Approval& a, Uuid&) {
             // B is a recipient too and its key is genuine, but each device's copy opens only with
             // its own key, and the sender decides which copy is tried.
             a.key = SecretBytes(CoordinatorHarness::keyOf(B));
         },
         {"error: Wachtwoord ontsleutelen mislukt voor R1"},
         {"result R1 failed → A"},
         {B}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Scenario::twoDevices();
        s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
        s->sends();
        s->logs();
        // Copies the state, because active() returns a reference that would show the values after
        // the approval.
        const RequestCoordinator::Active before = s->active();
        Message::Approval approval = s->h.approvalFor(A);
        Uuid from = A;
        c.tamper(*s, approval, from);

        s->approve(from, approval.copy());

        EXPECT_EQ(s->logs(), c.logs);
        EXPECT_EQ(s->sends(), c.sends);
        // An assertion that ends the test, since the lines below dereference the active request.
        ASSERT_TRUE(s->coordinator().active());
        EXPECT_EQ(s->active().request, before.request);
        // Stays the same even where A is dropped as a recipient: A did get the request and must
        // not be offered it again.
        EXPECT_EQ(s->active().offered, before.offered);
        EXPECT_EQ(s->active().recipients, c.recipients);
        EXPECT_FALSE(s->active().approver);
        EXPECT_TRUE(s->h.filler->fills().empty());
        // No password was opened, not even briefly, so there was nothing to wipe.
        EXPECT_EQ(s->h.vault->handedOut().watched(), 0u);
    }
}

TEST(RequestCoordinator, ApprovalAtTheVeryInstantOfExpiryIsStillAccepted) {
    auto s = Scenario::twoDevices();
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
    // With the 1 ms case above this fixes the boundary: a request is still valid at expiresAt
    // itself and expired just after it. The expiry timer does not run, because only the clock is
    // set.
    s->h.time->setNow(s->active().request.expiresAt);
    s->approve(A);
    EXPECT_EQ(s->active().approver, A);
    EXPECT_EQ(s->h.filler->fills().size(), 1u);
}

TEST(RequestCoordinator, ExpiryRevokesTheWaitingRequestAndStartsTheNext) {
    auto s = Scenario::twoDevices();
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(2));
    // Stops one millisecond short of the 30 seconds to show that nothing is sent early; the next
    // step completes them and the timer fires.
    s->h.time->advance(29.999);
    EXPECT_THAT(s->sends(), ElementsAre("request R1 → A B"));
    s->h.time->advance(0.001);
    // The old request is revoked before the new one goes out, so a device does not hold two open
    // requests.
    EXPECT_THAT(s->sends(), ElementsAre("revoke R1 expired → A B", "request R2 → A B"));
    EXPECT_THAT(s->logs(), ElementsAre("info: Verzoek R1 verstuurd naar 2 toestel(len) (admin)",
                                       "info: Verzoek R1 verlopen",
                                       "info: Verzoek R2 verstuurd naar 2 toestel(len) (admin)"));
}

// The fill outcome decides what the approver is told and whether the app hears of a refusal.
TEST(RequestCoordinator, ReportsEachFillOutcomeToTheApprover) {
    struct Case {
        PromptFillOutcome outcome;
        const char* reported;
        int rejectedCalls;
    };
    // A vanished prompt is reported to the device as "failed", just like a real failure. The
    // failure's own text appears neither in the result nor in the log. Only a rejection reaches
    // the app.
    const Case cases[] = {
        {PromptFillOutcome::accepted(), "accepted", 0},
        {PromptFillOutcome::rejected(), "rejected", 1},
        {PromptFillOutcome::failed("Secure text field not focusable"), "failed", 0},
        {PromptFillOutcome::promptGone(), "failed", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        auto s = Scenario::twoDevices();
        s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
        s->approve(A);
        s->sends();
        s->logs();
        // Stays at -1 unless the callback runs, so a call that never came cannot pass for one with
        // a valid count.
        int rejectedWhenResultSent = -1;
        // Takes the place of the callback the harness had set, so it has to raise `rejectedCalls`
        // itself for the check below.
        s->h.coordinator->onPasswordRejected = [&] {
            // The result is on its way before the app is told.
            rejectedWhenResultSent = static_cast<int>(s->h.transport->sent().size());
            ++s->h.rejectedCalls;
        };
        ASSERT_TRUE(s->h.filler->finish(0, c.outcome));
        EXPECT_THAT(s->sends(), ElementsAre("result R1 " + std::string(c.reported) + " → A"));
        EXPECT_THAT(s->logs(),
                    ElementsAre("info: Verzoek R1 ingevuld: " + std::string(c.reported)));
        EXPECT_FALSE(s->coordinator().active());
        EXPECT_EQ(s->h.rejectedCalls, c.rejectedCalls);
        if (c.rejectedCalls) {
            // Three sends by then: the request, the revocation for B and the result for A.
            EXPECT_EQ(rejectedWhenResultSent, 3);
        }
    }
}

TEST(RequestCoordinator, PromptClosingWithdrawsOnlyWhatIsNotApproved) {
    auto s = Scenario::twoDevices();
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(2));
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(3));

    // A queued prompt closes before its turn: only the queue changes.
    s->coordinator().promptClosed(CoordinatorHarness::prompt(2).id);
    ASSERT_EQ(s->coordinator().queue().size(), 1u);
    EXPECT_EQ(s->coordinator().queue().front().id, CoordinatorHarness::prompt(3).id);
    EXPECT_EQ(s->active().prompt.id, CoordinatorHarness::prompt(1).id);

    // The active prompt closes while waiting: revoked, and the next one starts.
    s->coordinator().promptClosed(CoordinatorHarness::prompt(1).id);
    // R2 belongs to prompt 3: prompt 2 closed while queued and never had a request, so it took no
    // label.
    EXPECT_THAT(s->sends(),
                ElementsAre("request R1 → A B", "revoke R1 closedOnMac → A B", "request R2 → A B"));
    EXPECT_EQ(s->active().prompt.id, CoordinatorHarness::prompt(3).id);

    // Once approved, the prompt closing is the fill's doing: nothing changes until the result.
    s->approve(B);
    s->sends();
    s->logs();
    s->coordinator().promptClosed(CoordinatorHarness::prompt(3).id);
    EXPECT_THAT(s->sends(), IsEmpty());
    EXPECT_THAT(s->logs(), IsEmpty());
    // Index 0 although this is the second request: the filler counts fills, and the first request
    // ended without one.
    ASSERT_TRUE(s->h.filler->finish(0, PromptFillOutcome::accepted()));
    EXPECT_THAT(s->sends(), ElementsAre("result R2 accepted → B"));
}

TEST(RequestCoordinator, ClosingTheActivePromptLogsTheWithdrawal) {
    auto s = Scenario::twoDevices();
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
    s->coordinator().promptClosed(CoordinatorHarness::prompt(1).id);
    // Nothing was queued, so the withdrawal is the last line and the coordinator goes idle.
    EXPECT_THAT(s->logs(), ElementsAre("info: Verzoek R1 verstuurd naar 2 toestel(len) (admin)",
                                       "info: Prompt gesloten op de Mac: verzoek R1 ingetrokken"));
    EXPECT_FALSE(s->coordinator().active());
}

TEST(RequestCoordinator, DeclineRevokesForTheOthersAndLeavesThePromptToTheUser) {
    auto s = Scenario::twoDevices();
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(2));
    s->sends();
    s->logs();
    // Declines that do not count are ignored without a word.
    (void)s->h.transport->deliverMessage(Message::Decline{X}, A);
    (void)s->h.transport->deliverMessage(Message::Decline{s->active().request.id}, U);
    // The first decline names an id that no request had, the second comes from a device that was
    // not sent R1. Neither ends the request.
    EXPECT_THAT(s->sends(), IsEmpty());
    EXPECT_THAT(s->logs(), IsEmpty());

    s->decline(B);
    // A is told who declined, while B, which gave the answer, gets no revocation. The decline
    // applies to R1 alone, so B is offered R2 like any other device.
    EXPECT_THAT(s->sends(),
                ElementsAre("revoke R1 closedOnMac answered(iPad van Eva, declined) → A",
                            "request R2 → A B"));
    EXPECT_THAT(s->logs(), ElementsAre("info: Verzoek R1 afgewezen op een toestel",
                                       "info: Verzoek R2 verstuurd naar 2 toestel(len) (admin)"));
    EXPECT_TRUE(s->h.filler->fills().empty());
}

TEST(RequestCoordinator, DeclineFromTheOnlyRecipientSendsNoRevocation) {
    auto s = std::make_unique<Scenario>();
    s->h.pair(A, "iPhone van Eva");
    s->h.transport->setConnected({A});
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
    s->decline(A);
    // With the answering device left out nobody remains to be told, and a revocation to an empty
    // set is not sent at all.
    EXPECT_THAT(s->sends(), ElementsAre("request R1 → A"));
    EXPECT_FALSE(s->coordinator().active());
}

TEST(RequestCoordinator, PauseWithdrawsWhatIsWaitingAndResumeRestartsNothing) {
    auto s = Scenario::twoDevices();
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(2));
    // Takes both the active request and the queue. Only the active one leads to messages and a log
    // line, because no device knew of the queued prompt.
    s->coordinator().setPaused(true);
    EXPECT_THAT(s->sends(), ElementsAre("request R1 → A B", "revoke R1 paused → A B"));
    EXPECT_FALSE(s->coordinator().active());
    EXPECT_TRUE(s->coordinator().queue().empty());

    // While paused, prompts are dropped.
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(3));
    s->coordinator().setPaused(false);
    // After resuming, both a connection change and the passing of time could wake something that
    // was left behind; the checks below show that neither does.
    s->h.transport->setConnected({A, B, C});
    s->h.time->advance(60);
    EXPECT_THAT(s->sends(), IsEmpty());
    EXPECT_FALSE(s->coordinator().active());
    EXPECT_THAT(
        s->logs(),
        ElementsAre(
            "info: Verzoek R1 verstuurd naar 2 toestel(len) (admin)",
            "info: Gepauzeerd: verzoek R1 ingetrokken",
            "info: Prompt niet doorgestuurd: gepauzeerd of geen bruikbaar toestel in de buurt"));

    s->coordinator().promptAppeared(CoordinatorHarness::prompt(4));
    // R2 is prompt 4: prompt 2 was cleared with the queue and prompt 3 was dropped on arrival.
    EXPECT_THAT(s->sends(), ElementsAre("request R2 → A B"));
}

TEST(RequestCoordinator, PauseDuringTheFillLetsItFinishAndReport) {
    auto s = Scenario::twoDevices();
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(2));
    s->approve(A);
    s->sends();
    s->coordinator().setPaused(true);
    // The pause sends nothing because an approved request runs to its end. The queue is emptied
    // all the same, so no new request follows the result.
    EXPECT_THAT(s->sends(), IsEmpty());
    EXPECT_TRUE(s->coordinator().queue().empty());
    ASSERT_TRUE(s->h.filler->finish(0, PromptFillOutcome::rejected()));
    EXPECT_THAT(s->sends(), ElementsAre("result R1 rejected → A"));
    EXPECT_FALSE(s->coordinator().active());
    EXPECT_EQ(s->h.rejectedCalls, 1);
}

TEST(RequestCoordinator, PromptsWithoutAnEligibleDeviceAreDroppedForGood) {
    struct Case {
        const char* name;
        std::function<void(Scenario&)> setUp;
    };
    // Each case lacks one condition for being eligible: a connection, a sealed password, or not
    // having been unpaired. In the last case A is still connected.
    const Case cases[] = {
        {"nothing connected", [](Scenario& s) { s.h.pair(A, "a"); }},
        {"connected without a password", [](Scenario& s) { s.h.transport->setConnected({U}); }},
        {"unpaired during this run",
         [](Scenario& s) {
             s.h.pair(A, "a");
             s.h.transport->setConnected({A});
             s.coordinator().deviceUnpaired(A);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        c.setUp(s);
        s.coordinator().promptAppeared(CoordinatorHarness::prompt(1));
        EXPECT_THAT(s.sends(), IsEmpty());
        EXPECT_THAT(s.logs(), ElementsAre("info: Prompt niet doorgestuurd: gepauzeerd of geen "
                                          "bruikbaar toestel in de buurt"));
        // The watcher reports a prompt once: a device connecting later does not revive it.
        s.h.pair(B, "b");
        // B would be eligible now, but the prompt was dropped rather than queued, so the
        // connection finds no request to offer.
        s.h.transport->connect(B);
        EXPECT_THAT(s.sends(), IsEmpty());
        EXPECT_FALSE(s.coordinator().active());
    }
}

TEST(RequestCoordinator, RequestThatReachedNobodyWaitsForALaterConnectionOrExpires) {
    auto s = std::make_unique<Scenario>();
    s->h.pair(A, "iPhone van Eva");
    s->h.pair(B, "iPad van Eva");
    s->h.transport->setConnected({A});
    s->h.transport->setRefusing({A});
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
    // The transport was asked for A but took no copy. The request stays active nonetheless, with
    // its expiry running and no device on record as offered.
    EXPECT_THAT(s->sends(), ElementsAre("request R1 → A (queued: nobody)"));
    EXPECT_THAT(s->logs(), ElementsAre("info: Verzoek R1 verstuurd naar 0 toestel(len) (admin)"));
    ASSERT_TRUE(s->coordinator().active());
    EXPECT_TRUE(s->active().offered.empty());

    // A is still refused on the next try; B connects and gets the same request.
    const PasswordRequest request = s->active().request;
    s->h.transport->connect(B);
    // A is asked again because a refused copy does not count as offered. The log line below counts
    // the one device that took it, not the two that were asked.
    EXPECT_THAT(s->sends(), ElementsAre("request R1 → A B (queued: B)"));
    EXPECT_EQ(s->active().request, request);
    EXPECT_EQ(s->active().offered, (std::set<Uuid>{B}));
    EXPECT_THAT(s->logs(), ElementsAre("info: Verzoek R1 ook naar 1 later verbonden toestel(len)"));

    s->h.time->advance(30);
    // A never took a copy, so the revocation goes to B alone.
    EXPECT_THAT(s->sends(), ElementsAre("revoke R1 expired → B"));
}

TEST(RequestCoordinator, LateConnectionsGetTheSameRequestOnce) {
    auto s = Scenario::twoDevices();
    s->h.pair(C, "iPhone van Daan");
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
    const PasswordRequest request = s->active().request;
    // C is paired already but out of reach when the prompt appears; connecting is what brings it
    // the request.
    s->h.transport->connect(C);
    s->h.transport->disconnect(C);
    s->h.transport->connect(C);
    s->h.transport->disconnect(A);
    s->h.transport->connect(A);
    // The reconnections of C and A send nothing: their copies had already left, and losing the
    // connection afterwards does not undo the offer.
    EXPECT_THAT(s->sends(), ElementsAre("request R1 → A B", "request R1 → C"));
    // Index 1 is the late offer; the list counts from the start of the scenario, whatever sends()
    // has returned.
    const auto* sentToC = s->h.transport->sent()[1].message.as<Message::Request>();
    ASSERT_NE(sentToC, nullptr);
    EXPECT_EQ(sentToC->request, request);
    EXPECT_EQ(s->active().recipients, (std::set<Uuid>{A, B, C}));
    EXPECT_THAT(s->logs(), ElementsAre("info: Verzoek R1 verstuurd naar 2 toestel(len) (admin)",
                                       "info: Verzoek R1 ook naar 1 later verbonden toestel(len)"));
}

TEST(RequestCoordinator, ARequestDroppedBeforeItLeftIsOfferedAgainWhenTheDeviceIsBack) {
    auto s = Scenario::twoDevices();
    // Copies for these devices are queued but wait for the radio, which is the state in which a
    // disconnection loses them.
    s->h.transport->setHolding({A, B});
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
    const PasswordRequest request = s->active().request;
    // B's copy reaches the radio; A leaves while its copy still waits and loses it.
    s->h.transport->transmit(B);
    s->h.transport->disconnect(A);
    // The drop takes A out of both sets, and that is what lets the next connection offer it the
    // request again.
    EXPECT_EQ(s->active().offered, (std::set<Uuid>{B}));
    EXPECT_EQ(s->active().recipients, (std::set<Uuid>{B}));
    // B had its copy: a reconnection sends it nothing. A gets the very same request.
    s->h.transport->disconnect(B);
    s->h.transport->connect(B);
    s->h.transport->connect(A);
    EXPECT_THAT(s->sends(), ElementsAre("request R1 → A B", "request R1 → A"));
    const auto* again = s->h.transport->sent()[1].message.as<Message::Request>();
    ASSERT_NE(again, nullptr);
    // The same request and not a new one, so whichever device answers, the approval is checked
    // against one id and one nonce.
    EXPECT_EQ(again->request, request);
    EXPECT_EQ(s->active().recipients, (std::set<Uuid>{A, B}));
    EXPECT_THAT(
        s->logs(),
        ElementsAre("info: Verzoek R1 verstuurd naar 2 toestel(len) (admin)",
                    "info: Verzoek R1 niet afgeleverd bij een toestel: opnieuw bij verbinding",
                    "info: Verzoek R1 ook naar 1 later verbonden toestel(len)"));
    // A's approval counts again because the second offer made it a recipient once more.
    s->approve(A);
    EXPECT_THAT(s->sends(),
                ElementsAre("revoke R1 closedOnMac answered(iPhone van Eva, approved) → B"));
}

TEST(RequestCoordinator, ADroppedRequestIsOwedNothingAndNotOfferedOnceThePromptIsGone) {
    auto s = Scenario::twoDevices();
    s->h.transport->setHolding({A});
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
    s->h.transport->disconnect(A);
    s->coordinator().promptClosed(CoordinatorHarness::prompt(1).id);
    s->h.transport->connect(A);
    // A lost its copy, so it is owed no revocation, and when it returns the request has ended and
    // there is nothing left to offer.
    EXPECT_THAT(s->sends(), ElementsAre("request R1 → A B", "revoke R1 closedOnMac → B"));
    // A drop reported once the request is being filled changes nothing.
    s->h.transport->setHolding({B});
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(2));
    s->approve(A);
    // B loses its waiting copy after A's approval. During a fill the recipients stay as they are
    // and B's return brings no new offer.
    s->h.transport->disconnect(B);
    s->h.transport->connect(B);
    EXPECT_THAT(s->sends(),
                ElementsAre("request R2 → A B",
                            "revoke R2 closedOnMac answered(iPhone van Eva, approved) → B"));
    EXPECT_EQ(s->active().recipients, (std::set<Uuid>{A, B}));
}

TEST(RequestCoordinator, ADevicePairedAgainOrKeptPairedGetsRequestsAgain) {
    auto s = Scenario::twoDevices();
    s->coordinator().deviceUnpaired(A);
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
    // Ends R1, so that the second prompt gets its request at once instead of being queued.
    s->decline(B);
    s->coordinator().devicePaired(A);
    // Leaving this set is what makes A eligible again; it was connected throughout, yet R1 went to
    // B alone.
    EXPECT_TRUE(s->coordinator().removed().empty());
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(2));
    EXPECT_THAT(s->sends(), ElementsAre("request R1 → B", "request R2 → A B"));
}

TEST(RequestCoordinator, NoLateOfferWhenPausedApprovedOrPastExpiry) {
    struct Case {
        const char* name;
        std::function<void(Scenario&)> before;
    };
    const Case cases[] = {
        {"past expiresAt, expiry not yet run",
         [](Scenario& s) { s.h.time->setNow(s.active().request.expiresAt.addingSeconds(0.001)); }},
        {"approved", [](Scenario& s) { s.approve(A); }},
        {"C unpaired", [](Scenario& s) { s.coordinator().deviceUnpaired(C); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Scenario::twoDevices();
        s->h.pair(C, "iPhone van Daan");
        s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
        // Runs after the request has gone out but before C connects, so the connection finds the
        // request in the state being tested.
        c.before(*s);
        s->sends();
        s->h.transport->connect(C);
        EXPECT_THAT(s->sends(), IsEmpty());
        // The request must still be there: without one, the absence of an offer to C would prove
        // nothing.
        ASSERT_TRUE(s->coordinator().active());
        EXPECT_FALSE(s->active().offered.contains(C));
    }
}

TEST(RequestCoordinator, OnlyRecipientsVaultFailureEndsTheRequestAndStartsTheNext) {
    auto s = std::make_unique<Scenario>();
    s->h.pair(A, "iPhone van Eva");
    s->h.transport->setConnected({A});
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(2));
    Message::Approval approval = s->h.approvalFor(A);
    // A key cut to 16 bytes cannot open the sealed password. A thereby stops being a recipient,
    // and as it was the only one the request ends.
    approval.key.resize(16);
    s->approve(A, approval.copy());
    // No revocation for R1, because the failed result already tells A. Its sealed password is
    // kept, so it is still eligible for R2.
    EXPECT_THAT(s->sends(),
                ElementsAre("request R1 → A", "result R1 failed → A", "request R2 → A"));
    EXPECT_EQ(s->active().prompt.id, CoordinatorHarness::prompt(2).id);
    EXPECT_TRUE(s->h.scheduler->tasks()[0]->wasCancelled());
}

TEST(RequestCoordinator, UnpairingTheApproverDuringTheFillSilencesTheResult) {
    auto s = Scenario::twoDevices();
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
    s->approve(A);
    s->sends();
    s->logs();
    s->coordinator().deviceUnpaired(A);
    // The fill goes on, but its outcome now has no one to go to. A also leaves the recipients,
    // while B stays.
    EXPECT_FALSE(s->active().countsOutcome);
    EXPECT_EQ(s->active().recipients, (std::set<Uuid>{B}));
    // A rejection would normally cause both a result and a call to the app, so this one outcome
    // shows that both are suppressed.
    ASSERT_TRUE(s->h.filler->finish(0, PromptFillOutcome::rejected()));
    EXPECT_THAT(s->sends(), IsEmpty());
    EXPECT_THAT(s->logs(),
                ElementsAre("info: Verzoek R1 ingevuld; het toestel is intussen ontkoppeld"));
    EXPECT_FALSE(s->coordinator().active());
    EXPECT_EQ(s->h.rejectedCalls, 0);
    EXPECT_EQ(s->coordinator().removed(), (std::set<Uuid>{A}));
}

TEST(RequestCoordinator, UnpairingTheLastRecipientEndsTheRequestWithoutRevocation) {
    auto s = Scenario::twoDevices();
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(2));
    s->coordinator().deviceUnpaired(A);
    EXPECT_EQ(s->active().recipients, (std::set<Uuid>{B}));
    s->coordinator().deviceUnpaired(B);
    // An unpaired device is sent nothing, not even a revocation, so after the original request
    // nothing follows.
    EXPECT_THAT(s->sends(), ElementsAre("request R1 → A B"));
    EXPECT_THAT(s->logs(), ElementsAre("info: Verzoek R1 verstuurd naar 2 toestel(len) (admin)",
                                       "info: Ontkoppeld: verzoek R1 ingetrokken"));
    // Nobody is eligible any more, so the queued prompt is dropped.
    EXPECT_FALSE(s->coordinator().active());
    // The end of R1 tries the next prompt, finds no eligible device and drops it, without a log
    // line of its own.
    EXPECT_TRUE(s->coordinator().queue().empty());
}

TEST(RequestCoordinator, KeyInvalidatedRemovesThePasswordAndTellsTheApp) {
    auto s = std::make_unique<Scenario>();
    s->h.pair(A, "iPhone van Eva");
    s->h.pair(B, "iPad van Eva");
    s->h.transport->setConnected({A, B});

    // Without a request.
    (void)s->h.transport->deliverMessage(Message::KeyInvalidated{}, B);
    EXPECT_EQ(s->h.invalidatedCalls, 1);
    // Only the sender's copy is removed; A keeps its password and can receive the request that
    // follows.
    EXPECT_EQ(s->h.vault->devicesWithPassword(), (std::set<Uuid>{A}));

    // From the only recipient: the request ends without a revocation.
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
    (void)s->h.transport->deliverMessage(Message::KeyInvalidated{}, A);
    // The sender was the last recipient and has just been heard from, so there is nobody to revoke
    // for.
    EXPECT_THAT(s->sends(), ElementsAre("request R1 → A"));
    EXPECT_FALSE(s->coordinator().active());
    EXPECT_EQ(s->h.invalidatedCalls, 2);
    EXPECT_THAT(s->h.vault->removals(), ElementsAre(std::set<Uuid>{B}, std::set<Uuid>{A}));
    const std::string line =
        "info: Biometrie gewijzigd op een toestel: wachtwoord moet daar opnieuw ingesteld worden";
    EXPECT_THAT(s->logs(),
                ElementsAre(line, "info: Verzoek R1 verstuurd naar 1 toestel(len) (admin)", line));
}

TEST(RequestCoordinator, OtherMessagesAreLeftToOtherObservers) {
    auto s = Scenario::twoDevices();
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
    const RequestCoordinator::Active before = s->active();
    s->sends();
    s->logs();
    // Message kinds the coordinator does not handle, including a result, which it sends but does
    // not accept. The fill result even carries the active request's id and must still change
    // nothing.
    const Message others[] = {Message::Hello{A, DeviceTraits::fallback},
                              Message::KeyConfirmed{Bytes(32, 1)}, Message::Unpair{},
                              Message::KeyProvision{SecretBytes(Bytes(32, 2))},
                              Message::FillResult{before.request.id, FillOutcome::accepted}};
    for (const auto& m : others) {
        TransportEvent after = s->h.transport->deliverMessage(m.copy(), A);
        // Other observers read the same event, so the coordinator must leave the message intact,
        // secrets included.
        EXPECT_EQ(after.received()->message, m) << m.caseName();
    }
    EXPECT_THAT(s->sends(), IsEmpty());
    EXPECT_THAT(s->logs(), IsEmpty());
    EXPECT_EQ(s->active().recipients, before.recipients);
}

// Nothing handed out holds the coordinator: once the app drops it, a pending expiry, a fill
// completion or a transport event finds nothing to act on.
TEST(RequestCoordinator, CallbacksAfterTheCoordinatorIsGoneDoNothing) {
    // The two states leave different callbacks behind: while waiting the expiry is pending, while
    // filling the fill's completion is.
    for (bool filling : {false, true}) {
        SCOPED_TRACE(filling ? "filling" : "waiting");
        auto s = Scenario::twoDevices();
        // Makes C eligible, so that its connection below would lead to a late offer if the
        // observer still reached a coordinator.
        s->h.pair(C, "iPhone van Daan");
        s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
        s->coordinator().promptAppeared(CoordinatorHarness::prompt(2));
        if (filling) s->approve(A);
        s->sends();
        // Made while the coordinator still exists, because it answers the request that is active
        // now.
        const Message::Approval approval = s->h.approvalFor(B);
        std::weak_ptr<RequestCoordinator> gone = s->h.coordinator;
        s->h.coordinator.reset();
        // The harness gives up its reference just above. If the weak pointer has not expired,
        // something handed out still owns the coordinator.
        EXPECT_TRUE(gone.expired()) << "a callback holds the coordinator strongly";

        if (filling) {
            // The filler still has the fill and finishes it; its completion then finds no
            // coordinator, so neither a result nor the queued prompt's request goes out.
            EXPECT_TRUE(s->h.filler->finish(0, PromptFillOutcome::accepted()));
        }
        s->h.transport->connect(C);
        (void)s->h.transport->deliverMessage(approval.copy(), B);
        (void)s->h.transport->deliverMessage(Message::KeyInvalidated{}, B);
        // Well past the 30 seconds, so an expiry that was left pending gets its turn.
        s->h.time->advance(60);
        EXPECT_THAT(s->sends(), IsEmpty());
        // B's approval starts no fill in either state; the one counted when filling was begun by A
        // before the coordinator went.
        EXPECT_EQ(s->h.filler->fills().size(), filling ? 1u : 0u);
        EXPECT_EQ(s->h.invalidatedCalls, 0);
    }
}

}  // namespace
}  // namespace norvanta

namespace norvanta {
namespace {

// Which prompts the coordinator gives up on: the source of a prompt without a window of its own
// must then let the person answer it another way, and must not hear it for a prompt that was
// filled or that the source itself withdrew.
TEST(RequestCoordinator, TellsWhichPromptsItWillNotFill) {
    const auto p1 = CoordinatorHarness::prompt(1).id;
    const auto p2 = CoordinatorHarness::prompt(2).id;
    struct Case {
        const char* name;
        std::function<void(Scenario&)> act;
        std::vector<Uuid> unanswered;
    };
    const Case cases[] = {
        {"declined", [](Scenario& s) { s.decline(A); }, {p1}},
        {"expired", [](Scenario& s) { s.h.time->advance(31); }, {p1}},
        {"paused: the queued one first",
         [](Scenario& s) { s.coordinator().setPaused(true); },
         {p2, p1}},
        {"approved and filled",
         [](Scenario& s) {
             s.approve(A);
             ASSERT_TRUE(s.h.filler->finish(0, PromptFillOutcome::accepted()));
         },
         {}},
        {"approved, then paused while filling",
         [](Scenario& s) {
             s.approve(A);
             s.coordinator().setPaused(true);
             ASSERT_TRUE(s.h.filler->finish(0, PromptFillOutcome::rejected()));
         },
         {p2}},
        {"withdrawn by its source", [&](Scenario& s) { s.coordinator().promptClosed(p1); }, {}},
        {"only recipient's vault failure",
         [](Scenario& s) {
             auto approval = s.h.approvalFor(A);
             approval.key = SecretBytes(Bytes(32, 1));
             s.approve(A, std::move(approval));
         },
         {p1}},
        {"only recipient unpaired",
         [](Scenario& s) { s.coordinator().deviceUnpaired(A); },
         {p1, p2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = std::make_unique<Scenario>();
        s->h.pair(A, "iPhone van Eva");
        s->h.transport->setConnected({A});
        std::vector<Uuid> told;
        s->coordinator().onPromptUnanswered = [&](const Uuid& id) { told.push_back(id); };
        s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
        s->coordinator().promptAppeared(CoordinatorHarness::prompt(2));
        c.act(*s);
        EXPECT_EQ(told, c.unanswered);
    }
}

TEST(RequestCoordinator, APromptDroppedOnArrivalIsUnanswered) {
    auto s = std::make_unique<Scenario>();
    std::vector<Uuid> told;
    s->coordinator().onPromptUnanswered = [&](const Uuid& id) { told.push_back(id); };
    s->coordinator().promptAppeared(CoordinatorHarness::prompt(1));
    EXPECT_EQ(told, std::vector<Uuid>{CoordinatorHarness::prompt(1).id});
}

}  // namespace
}  // namespace norvanta
