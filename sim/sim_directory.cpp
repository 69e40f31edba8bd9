/*
 * Decides password checks against an in-memory table of accounts and delivers each answer later
 * through the answer queue. `verifyPassword` takes the verdict at once through `decide`, then
 * schedules the completion with a delay that depends on it. Account changes made while an answer
 * is pending therefore do not alter it. One mutex guards the table, the availability switch and
 * the log of checked names.
 */
#include "sim/sim_directory.h"

#include <memory>
#include <utility>

namespace norvanta {

SimDirectory::SimDirectory(DispatchQueue& answerQueue, std::string currentUser,
                           double latencySeconds, double refusalDelaySeconds)
    : answerQueue_(answerQueue),
      currentUser_(std::move(currentUser)),
      latencySeconds_(latencySeconds),
      refusalDelaySeconds_(refusalDelaySeconds) {}

void SimDirectory::setUser(const std::string& name, std::optional<std::string> password) {
    std::lock_guard lock(mutex_);
    std::optional<SecretBytes> stored;
    // An empty password is stored as no password; kept as an empty secret, it would match an empty
    // typed one.
    if (password && !password->empty()) stored.emplace(asBytes(*password));
    users_.insert_or_assign(name, std::move(stored));
}

void SimDirectory::removeUser(const std::string& name) {
    std::lock_guard lock(mutex_);
    users_.erase(name);
}

void SimDirectory::setAvailable(bool isAvailable) {
    std::lock_guard lock(mutex_);
    isAvailable_ = isAvailable;
}

Result<std::string> SimDirectory::currentUserName() {
    std::lock_guard lock(mutex_);
    if (!users_.contains(currentUser_)) return fail(DirectoryError::noSuchUser);
    return currentUser_;
}

std::vector<std::string> SimDirectory::checkedUsers() const {
    std::lock_guard lock(mutex_);
    return checkedUsers_;
}

Result<PasswordVerdict> SimDirectory::decide(const std::string& userName,
                                             const SecretBytes& password) {
    std::lock_guard lock(mutex_);
    // Logged before the checks below, so names that end in unavailable or noSuchUser are listed
    // too.
    checkedUsers_.push_back(userName);
    if (!isAvailable_) return fail(DirectoryError::unavailable);
    auto user = users_.find(userName);
    if (user == users_.end()) return fail(DirectoryError::noSuchUser);
    const auto& stored = user->second;
    if (stored && constantTimeEqual(stored->view(), password.view())) {
        return PasswordVerdict::accepted;
    }
    return PasswordVerdict::wrongPassword;
}

void SimDirectory::verifyPassword(const std::string& userName, SecretBytes password,
                                  PasswordCheckCompletion completion) {
    Result<PasswordVerdict> result = decide(userName, password);
    password.wipe();
    double delay = latencySeconds_;
    // With the default times a wrong password answers after 0.05 + 2.0 = 2.05 s; acceptance and
    // errors answer after 0.05 s.
    if (result && *result == PasswordVerdict::wrongPassword) delay += refusalDelaySeconds_;
    answerQueue_.after(delay, [result = std::move(result), completion = std::move(completion)] {
        completion(result);
    });
}

}  // namespace norvanta
