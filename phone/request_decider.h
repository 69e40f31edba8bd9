// RequestDecider: how a phone decides on the password requests it opens. The phone tells its
// decider of each request as it opens it, with a RequestAnswer for it: the request, the central
// it came through, and the way to answer. The decider answers through that handle now, later
// (from the same thread as the phone) or never; a phone without a decider answers nothing by
// itself.
//
// A RequestAnswer may be copied; the copies answer the same request, and a request is answered
// once: after an approval or decline was sent, every further answer sends nothing and returns
// false. An answer given after the phone is gone sends nothing either.
#pragma once

#include <cstddef>
#include <memory>

#include "base/uuid.h"
#include "protocol/messages.h"

namespace norvanta {

class Phone;

class RequestAnswer {
public:
    RequestAnswer(std::weak_ptr<Phone*> phone, PasswordRequest request, std::size_t centralIndex);

    const PasswordRequest& request() const { return state_->request; }
    std::size_t centralIndex() const { return state_->centralIndex; }
    bool isAnswered() const { return state_->isAnswered; }

    // Sends the approval with the key the Mac provisioned. False, and the request still open,
    // when there is no key or the radio refused the write.
    bool approve();
    // Sends the decline; false when the radio refused it.
    bool decline();

private:
    struct State {
        std::weak_ptr<Phone*> phone;
        PasswordRequest request;
        std::size_t centralIndex;
        bool isAnswered = false;
    };
    std::shared_ptr<State> state_;
};

class RequestDecider {
public:
    virtual ~RequestDecider() = default;

    // A request the phone has just opened.
    virtual void decide(RequestAnswer answer) = 0;
    // The Mac withdrew a request (answered elsewhere, expired, cancelled): any answer to it is
    // now pointless. Nothing to do by default.
    virtual void withdrawn(const Uuid& requestID) { (void)requestID; }
};

}  // namespace norvanta
