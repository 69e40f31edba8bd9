// The deciders a phone is commonly given: one that approves every request, one that declines
// every request, and one that asks a person, a line of input per question.
//
// Approving means sending the approval with the key the Mac provisioned; a request that cannot be
// approved so (no key yet, or the write refused) is declined instead, after `onNoKey` was told.
// `onAnswered` is told after each answer was given, whether or not the radio took it. All run on
// the phone's thread.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>

#include "phone/request_decider.h"

namespace norvanta {

class AnsweringDecider : public RequestDecider {
public:
    std::function<void(const PasswordRequest&)> onNoKey;
    std::function<void(const PasswordRequest&)> onAnswered;

protected:
    void approveOrDecline(RequestAnswer& answer);
    void decline(RequestAnswer& answer);
};

class ApprovingDecider final : public AnsweringDecider {
public:
    void decide(RequestAnswer answer) override { approveOrDecline(answer); }
};

class DecliningDecider final : public AnsweringDecider {
public:
    void decide(RequestAnswer answer) override { decline(answer); }
};

// Asks one question at a time, in the order the requests came: `ask` shows the question of the
// request at the head of the queue, and the next line answers it ("y", "Y" or "yes" approves,
// anything else declines). A line given before its question waits for it. Once the input has
// ended, every question left is declined, `onUnanswered` told first of one that got no line at
// all. A withdrawn request leaves the queue; when it was the one asked, `onWithdrawn` is told
// and the next question asked.
class AskingDecider final : public AnsweringDecider {
public:
    std::function<void(const PasswordRequest&)> ask;
    std::function<void()> onUnanswered;
    std::function<void()> onWithdrawn;

    void decide(RequestAnswer answer) override;
    void withdrawn(const Uuid& requestID) override;

    // One line of input, without its line end.
    void answerLine(std::string line);
    void endOfInput();
    // Its owner is leaving: the answer being given is the last one that asks a next question.
    void stop() { isStopped_ = true; }

private:
    void answerWaiting();
    void askNext();

    std::map<Uuid, RequestAnswer> questions_;
    std::deque<Uuid> asked_;
    std::deque<std::string> lines_;
    bool isInputClosed_ = false;
    bool isStopped_ = false;
};

}  // namespace norvanta
