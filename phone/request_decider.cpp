/*
 * Each answer goes through a weakly held phone, and one shared state lets every copy of a handle
 * see that it was sent.
 */
#include "phone/request_decider.h"

#include <utility>

#include "phone/phone.h"

namespace norvanta {

RequestAnswer::RequestAnswer(std::weak_ptr<Phone*> phone, PasswordRequest request,
                             std::size_t centralIndex)
    : state_(std::make_shared<State>(State{std::move(phone), std::move(request), centralIndex})) {}

bool RequestAnswer::approve() {
    auto phone = state_->phone.lock();
    if (!phone || state_->isAnswered) return false;
    // Storing the phone's result keeps a refused approval open, so approveOrDecline can still
    // decline it.
    state_->isAnswered = (*phone)->approve(state_->request.id, state_->centralIndex);
    return state_->isAnswered;
}

bool RequestAnswer::decline() {
    auto phone = state_->phone.lock();
    if (!phone || state_->isAnswered) return false;
    state_->isAnswered = (*phone)->decline(state_->request.id, state_->centralIndex);
    return state_->isAnswered;
}

}  // namespace norvanta
