#include "prompts/login_prompt_source.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/virtual_time.h"

namespace norvanta {
namespace {

// Records what the source tells the module; requests are played in by the test.
class RecordingLoginRequests final : public LoginRequests {
public:
    void start(Delegate delegate) override { delegate_ = std::move(delegate); }
    void answer(RequestID request, SecretBytes password) override {
        answers[request] = std::string(password.view().begin(), password.view().end());
    }
    void decline(RequestID request) override { declines.push_back(request); }

    Delegate delegate_;
    std::map<RequestID, std::string> answers;
    std::vector<RequestID> declines;
};

class LoginPromptSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The source has to be owned by a shared_ptr: its delegate and posted work hold it through
        // weak_from_this, which would be empty otherwise. Ids count up in the first byte, so the
        // first prompt gets 1 and the next 2.
        source_ = std::make_shared<LoginPromptSource>(requests_, queue_, "anna", [this] {
            Uuid id;
            id.bytes[0] = static_cast<std::uint8_t>(++ids_);
            return id;
        });
        source_->onAppeared = [this](const DetectedPrompt& p) { appeared_.push_back(p); };
        source_->onClosed = [this](const Uuid& id) { closed_.push_back(id); };
        source_->start();
    }

    void request(LoginRequests::RequestID id, std::string user = "anna",
                 std::string requestingUser = "anna") {
        // Runs the source's handler before returning, so a test can look at the prompts and
        // declines right away. It needs the delegate that start() stored.
        requests_->delegate_.onRequest(id,
                                       {"sudo", user, requestingUser, "/dev/pts/3", "", "sudo ls"});
    }

    std::optional<PromptFillOutcome> fill(const DetectedPrompt& prompt) {
        std::optional<PromptFillOutcome> outcome;
        // Capturing the local by reference holds up because the queue is drained below, before
        // this function returns.
        source_->filler()->fill(prompt, asBytes("geheim"),
                                [&](PromptFillOutcome o) { outcome = std::move(o); });
        EXPECT_FALSE(outcome) << "the completion runs later, never inside fill";
        // Runs the completion and also the posted withdrawal, so closed_ is up to date once this
        // helper returns.
        time_.runUntilIdle();
        return outcome;
    }

    // Declared before queue_, whose initializer uses it; members are initialized in declaration
    // order.
    VirtualTime time_;
    std::shared_ptr<VirtualQueue> queue_ = time_.makeQueue("main");
    std::shared_ptr<RecordingLoginRequests> requests_ = std::make_shared<RecordingLoginRequests>();
    std::shared_ptr<LoginPromptSource> source_;
    int ids_ = 0;
    std::vector<DetectedPrompt> appeared_;
    std::vector<Uuid> closed_;
};

TEST_F(LoginPromptSourceTest, AnsweringFillsTheModuleOnceAndWithdrawsThePrompt) {
    request(7);
    ASSERT_EQ(appeared_.size(), 1u);
    EXPECT_EQ(appeared_[0].kind, DetectedPromptKind::admin);
    EXPECT_EQ(appeared_[0].summary, "sudo on pts/3: sudo ls");
    EXPECT_EQ(fill(appeared_[0]), PromptFillOutcome::accepted());
    EXPECT_EQ(requests_->answers, (std::map<LoginRequests::RequestID, std::string>{{7, "geheim"}}));
    EXPECT_EQ(closed_, std::vector{appeared_[0].id});
    // The module has its answer: a second fill, or the module hanging up now, changes nothing.
    EXPECT_EQ(fill(appeared_[0]), PromptFillOutcome::promptGone());
    // The fill already dropped the entry for 7, so this finds no prompt to close.
    requests_->delegate_.onGone(7);
    EXPECT_EQ(closed_.size(), 1u);
    EXPECT_EQ(requests_->answers.size(), 1u);
}

TEST_F(LoginPromptSourceTest, OtherAccountsAreDeclinedUnannouncedAndUnansweredPromptsAtOnce) {
    request(1, "root");
    // Another user asking for this account: su to it from their terminal.
    request(4, "anna", "bert");
    EXPECT_TRUE(appeared_.empty());
    EXPECT_EQ(requests_->declines, (std::vector<LoginRequests::RequestID>{1, 4}));

    request(2);
    ASSERT_EQ(appeared_.size(), 1u);
    source_->unanswered(appeared_[0].id);
    EXPECT_EQ(requests_->declines, (std::vector<LoginRequests::RequestID>{1, 4, 2}));
    EXPECT_TRUE(closed_.empty()) << "withdrawn on a later turn, never inside the call";
    time_.runUntilIdle();
    EXPECT_EQ(closed_, std::vector{appeared_[0].id});
    EXPECT_EQ(fill(appeared_[0]), PromptFillOutcome::promptGone());
    EXPECT_TRUE(requests_->answers.empty());
}

TEST_F(LoginPromptSourceTest, AModuleThatHangsUpWithdrawsItsPromptAndIsNeverFilled) {
    request(3);
    ASSERT_EQ(appeared_.size(), 1u);
    requests_->delegate_.onGone(3);
    // Unlike a withdrawal after a fill, this one is reported inside the call, so no virtual time
    // has to run first.
    EXPECT_EQ(closed_, std::vector{appeared_[0].id});
    EXPECT_EQ(fill(appeared_[0]), PromptFillOutcome::promptGone());
    EXPECT_TRUE(requests_->answers.empty());
}

TEST_F(LoginPromptSourceTest, SummariesSayWhereFromAndStayShort) {
    LoginRequest remote{"sshd", "anna", "", "ssh", "192.0.2.7", ""};
    EXPECT_EQ(LoginPromptSource::summary(remote), "sshd on ssh from 192.0.2.7");
    LoginRequest other{"su", "anna", "bert", "", "", ""};
    EXPECT_EQ(LoginPromptSource::summary(other), "su by bert");
    // The text before the x's takes 20 bytes ("sudo on pts/1: sudo "), so the cut at 160 keeps 140
    // of them; the three-byte ellipsis then makes 163.
    LoginRequest longCommand{"sudo",  "anna", "anna",
                             "pts/1", "",     "sudo " + std::string(300, 'x') + "\xC3\xA9"};
    const std::string summary = LoginPromptSource::summary(longCommand);
    EXPECT_LE(summary.size(), 163u);
    EXPECT_EQ(summary.substr(summary.size() - 3), "\xE2\x80\xA6");
}

}  // namespace
}  // namespace norvanta
