/*
 * Turns requests into answers, at once or by pairing queued questions with queued input lines. New
 * requests, new lines and the end of input all run one loop, answerWaiting. The id queue keeps the
 * order and the map holds the answers, so both change together.
 */
#include "phone/request_deciders.h"

#include <algorithm>
#include <utility>

namespace norvanta {

void AnsweringDecider::approveOrDecline(RequestAnswer& answer) {
    if (!answer.approve()) {
        if (onNoKey) onNoKey(answer.request());
        answer.decline();
    }
    if (onAnswered) onAnswered(answer.request());
}

void AnsweringDecider::decline(RequestAnswer& answer) {
    answer.decline();
    if (onAnswered) onAnswered(answer.request());
}

void AskingDecider::decide(RequestAnswer answer) {
    const Uuid id = answer.request().id;
    questions_.insert_or_assign(id, std::move(answer));
    asked_.push_back(id);
    if (asked_.size() == 1) askNext();
    answerWaiting();
}

void AskingDecider::withdrawn(const Uuid& requestID) {
    // Read before the erase, which would bring another id to the front.
    const bool wasAsked = !asked_.empty() && asked_.front() == requestID;
    asked_.erase(std::remove(asked_.begin(), asked_.end(), requestID), asked_.end());
    questions_.erase(requestID);
    if (wasAsked) {
        if (onWithdrawn) onWithdrawn();
        askNext();
    }
}

void AskingDecider::answerLine(std::string line) {
    lines_.push_back(std::move(line));
    answerWaiting();
}

void AskingDecider::endOfInput() {
    isInputClosed_ = true;
    answerWaiting();
}

void AskingDecider::answerWaiting() {
    while (!asked_.empty() && (!lines_.empty() || isInputClosed_)) {
        // Once input has ended, an empty line stands in: with two questions and only "y" given,
        // the second is declined.
        const std::string line = lines_.empty() ? "" : lines_.front();
        if (!lines_.empty()) lines_.pop_front();
        const Uuid id = asked_.front();
        asked_.pop_front();
        // Leaves the map first, so a callback withdrawing this request cannot destroy the answer
        // in use.
        auto question = questions_.extract(id);
        if (question.empty()) continue;
        RequestAnswer& answer = question.mapped();
        if (line == "y" || line == "Y" || line == "yes") {
            approveOrDecline(answer);
        } else {
            if (lines_.empty() && isInputClosed_ && line.empty() && onUnanswered) onUnanswered();
            decline(answer);
        }
        // A callback may have called stop, so this comes before the next question.
        if (isStopped_) return;
        askNext();
    }
}

void AskingDecider::askNext() {
    if (asked_.empty()) return;
    const auto it = questions_.find(asked_.front());
    if (it == questions_.end()) return;
    if (ask) ask(it->second.request());
}

}  // namespace norvanta
