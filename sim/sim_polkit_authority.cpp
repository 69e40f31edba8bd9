/*
 * Decides authorization requests by pairing each one that needs a password with the registered
 * agent. checkAuthorization either settles a request at once or parks it in `pending_` under a new
 * cookie, and that cookie ties the later steps together. The agent's check goes to the directory
 * and comes back through checked, which records the verdict in the entry; complete or cancel then
 * takes the entry out through end. Callbacks are posted to the main queue, or run from work
 * already posted there, so callers are not re-entered.
 */
#include "sim/sim_polkit_authority.h"

#include <algorithm>
#include <utility>

namespace norvanta {

// Forwards to the authority through a weak pointer, so an agent may outlive it; its calls then do
// nothing.
class SimPolkitAuthority::Agent final : public AuthenticationAgent {
public:
    Agent(std::weak_ptr<SimPolkitAuthority> authority, std::uint32_t uid)
        : authority_(std::move(authority)), uid_(uid) {}
    ~Agent() override {
        if (auto authority = authority_.lock()) authority->unregisterAgent(this);
    }

    void start(Delegate delegate) override {
        // Set even when registration is refused, so trying again takes a new agent.
        if (isStarted_) return;
        isStarted_ = true;
        if (auto authority = authority_.lock()) authority->registerAgent(this, std::move(delegate));
    }
    void check(const std::string& cookie, const std::string& userName, SecretBytes password,
               std::function<void(AgentCheck)> completion) override {
        auto authority = authority_.lock();
        // With the authority gone, the password is wiped and `completion` is dropped without being
        // called.
        if (!authority) {
            password.wipe();
            return;
        }
        authority->check(cookie, userName, std::move(password), std::move(completion));
    }
    void complete(const std::string& cookie, bool dismissed) override {
        if (auto authority = authority_.lock()) authority->complete(cookie, dismissed);
    }

    std::uint32_t uid() const { return uid_; }

private:
    std::weak_ptr<SimPolkitAuthority> authority_;
    std::uint32_t uid_;
    bool isStarted_ = false;
};

std::shared_ptr<SimPolkitAuthority> SimPolkitAuthority::create(
    std::shared_ptr<DispatchQueue> mainQueue, std::shared_ptr<SimDirectory> directory) {
    // The constructor is private, out of reach of make_shared. Shared ownership is required
    // because weak_from_this guards the posted work.
    return std::shared_ptr<SimPolkitAuthority>(
        new SimPolkitAuthority(std::move(mainQueue), std::move(directory)));
}

SimPolkitAuthority::SimPolkitAuthority(std::shared_ptr<DispatchQueue> mainQueue,
                                       std::shared_ptr<SimDirectory> directory)
    : mainQueue_(std::move(mainQueue)), directory_(std::move(directory)) {}

void SimPolkitAuthority::addAccount(Account account) {
    // An account with the same uid is replaced. Requests already pending keep the identities they
    // were given.
    std::erase_if(accounts_, [&](const Account& a) { return a.uid == account.uid; });
    accounts_.push_back(std::move(account));
}

void SimPolkitAuthority::defineAction(Action action) {
    // The key is copied first because the move empties `action.id`.
    std::string id = action.id;
    actions_[id] = std::move(action);
}

void SimPolkitAuthority::occupySession(bool isOccupied) {
    // Read only when an agent registers; an agent already registered stays.
    isOccupied_ = isOccupied;
}

void SimPolkitAuthority::setRunning(bool isRunning) {
    // Stopping refuses new requests and registrations, but pending ones can still be checked and
    // completed.
    isRunning_ = isRunning;
}

std::string SimPolkitAuthority::accountName(std::uint32_t uid) const {
    for (const auto& account : accounts_) {
        if (account.uid == uid) return account.name;
    }
    return {};
}

// Work whose turn comes after the authority is destroyed is dropped, including answers to
// requesters. That is why posted work may capture `this`.
void SimPolkitAuthority::post(std::function<void()> work) {
    std::weak_ptr<SimPolkitAuthority> weak = weak_from_this();
    mainQueue_->async([weak, work = std::move(work)] {
        if (weak.lock()) work();
    });
}

namespace {

// A request's handle: withdrawing it once is enough.
class Withdrawal final : public Cancellable {
public:
    explicit Withdrawal(std::function<void()> withdraw) : withdraw_(std::move(withdraw)) {}
    void cancel() override {
        // Emptied before the call, so a second cancel finds nothing, even one made from inside
        // `withdraw`. Destroying the handle withdraws nothing.
        if (auto withdraw = std::exchange(withdraw_, nullptr)) withdraw();
    }

private:
    std::function<void()> withdraw_;
};

}  // namespace

std::shared_ptr<Cancellable> SimPolkitAuthority::checkAuthorization(
    const std::string& actionID, std::uint32_t subjectUid, std::function<void(bool)> done) {
    // Answers without a pending entry; the handle and the posted work share a flag instead. It
    // moves `done` away, so it can be used once, and every use returns immediately.
    auto answer = [this, &done](bool authorized) -> std::shared_ptr<Cancellable> {
        auto cancelled = std::make_shared<bool>(false);
        post([done = std::move(done), authorized, cancelled] {
            if (!*cancelled) done(authorized);
        });
        return std::make_shared<Withdrawal>([cancelled] { *cancelled = true; });
    };
    auto action = actions_.find(actionID);
    // Comes before the uid 0 test, so root too is refused an undefined action or a stopped
    // authority.
    if (!isRunning_ || action == actions_.end()) return answer(false);
    if (subjectUid == 0) return answer(true);
    std::vector<AgentIdentity> identities;
    switch (action->second.implicit) {
        case Implicit::yes:
            return answer(true);
        case Implicit::no:
            return answer(false);
        case Implicit::authSelf:
            // The subject needs an entry in `accounts_` as well, since check finds the uid by
            // account name.
            identities.push_back({AgentIdentity::Kind::unixUser, subjectUid});
            break;
        case Implicit::authAdmin:
            // With accounts 1000 (admin) and 1001 (not), a request from 1001 names only 1000.
            for (const auto& account : accounts_) {
                if (account.isAdmin) {
                    identities.push_back({AgentIdentity::Kind::unixUser, account.uid});
                }
            }
            break;
    }
    // `identities` is empty here when no account is marked admin.
    if (!agent_ || identities.empty()) return answer(false);

    const std::string cookie = "sim-cookie-" + std::to_string(++nextCookie_);
    Pending& pending = pending_[cookie];
    pending.actionID = actionID;
    pending.identities = identities;
    pending.done = std::move(done);
    AgentRequest request{cookie, actionID,  action->second.message, "dialog-password",
                         {},     identities};
    post([this, request = std::move(request)] {
        // The request may have been withdrawn before this runs, so the cookie is looked up again.
        if (pending_.contains(request.cookie) && delegate_.onBegin) delegate_.onBegin(request);
    });
    std::weak_ptr<SimPolkitAuthority> weak = weak_from_this();
    return std::make_shared<Withdrawal>([weak, cookie] {
        if (auto self = weak.lock()) self->cancel(cookie, /*tellRequester=*/false);
    });
}

std::shared_ptr<AuthenticationAgent> SimPolkitAuthority::makeAgent(std::uint32_t uid) {
    return std::make_shared<Agent>(weak_from_this(), uid);
}

void SimPolkitAuthority::registerAgent(Agent* agent, AuthenticationAgent::Delegate delegate) {
    Result<void> answer;
    if (!isRunning_) {
        answer = fail(AgentError::noAuthority);
    } else if (isOccupied_ || agent_) {
        answer = fail(AgentError::agentExists);
    } else {
        agent_ = agent;
        // Copied, not moved, because `onRegistered` is still needed below.
        delegate_ = delegate;
    }
    post([onRegistered = delegate.onRegistered, answer] {
        if (onRegistered) onRegistered(answer);
    });
}

void SimPolkitAuthority::unregisterAgent(Agent* agent) {
    // An agent whose registration was refused must not remove the registered one.
    if (agent_ != agent) return;
    // The agent left: polkitd ends what it was asked, without telling it any more.
    agent_ = nullptr;
    // Cleared before the cancels below, so they find no `onCancel` to post.
    delegate_ = {};
    std::vector<std::string> cookies;
    // Cookies are collected first because cancel erases from `pending_`, which would invalidate
    // the loop's iterator.
    for (const auto& [cookie, pending] : pending_) cookies.push_back(cookie);
    for (const auto& cookie : cookies) cancel(cookie, /*tellRequester=*/true);
}

void SimPolkitAuthority::check(const std::string& cookie, const std::string& userName,
                               SecretBytes password, std::function<void(AgentCheck)> completion) {
    auto found = pending_.find(cookie);
    // A second check during a running one is answered `ended`; the first goes on undisturbed.
    if (found == pending_.end() || found->second.isChecking) {
        password.wipe();
        post([completion = std::move(completion)] { completion(AgentCheck::ended); });
        return;
    }
    Pending& pending = found->second;
    pending.isChecking = true;
    pending.checkCompletion = std::move(completion);
    std::optional<std::uint32_t> uid;
    for (const auto& account : accounts_) {
        if (account.name == userName) uid = account.uid;
    }
    // An unknown name leaves `uid` empty and this false. The password still goes to the directory,
    // and checked refuses afterwards.
    const bool isIdentity =
        uid && std::any_of(pending.identities.begin(), pending.identities.end(),
                           [&](const AgentIdentity& identity) {
                               return identity.kind == AgentIdentity::Kind::unixUser &&
                                      identity.id == *uid;
                           });
    std::weak_ptr<SimPolkitAuthority> weak = weak_from_this();
    directory_->verifyPassword(userName, std::move(password),
                               [weak, cookie, isIdentity](Result<PasswordVerdict> verdict) {
                                   auto self = weak.lock();
                                   if (!self) return;
                                   // The directory answers on its own queue; the agent hears it on
                                   // the main queue.
                                   self->post([weak, cookie, isIdentity, verdict] {
                                       if (auto authority = weak.lock()) {
                                           authority->checked(cookie, isIdentity, verdict);
                                       }
                                   });
                               });
}

void SimPolkitAuthority::checked(const std::string& cookie, bool isIdentity,
                                 const Result<PasswordVerdict>& verdict) {
    auto found = pending_.find(cookie);
    // Cookies are never reused, so an answer for an authentication that ended finds nothing.
    if (found == pending_.end()) return;
    Pending& pending = found->second;
    // The helper checked the password, but the authority takes it only from one of the
    // identities it named.
    const bool isAccepted = isIdentity && verdict && *verdict == PasswordVerdict::accepted;
    // Stays set: a later refused check on the same cookie does not take it back.
    if (isAccepted) pending.isAuthenticated = true;
    pending.isChecking = false;
    // Called last, with the entry already settled, because `done` may call complete, which erases
    // the entry `pending` refers to.
    if (auto done = std::exchange(pending.checkCompletion, nullptr)) {
        done(isAccepted ? AgentCheck::authenticated : AgentCheck::refused);
    }
}

// Both ways out of `pending_` pass here. The entry is removed before anyone is told, so a second
// complete or cancel gets nullopt and the requester is answered at most once.
std::optional<SimPolkitAuthority::Pending> SimPolkitAuthority::end(const std::string& cookie) {
    auto found = pending_.find(cookie);
    if (found == pending_.end()) return std::nullopt;
    Pending pending = std::move(found->second);
    pending_.erase(found);
    // A check still running is cut off with its authentication.
    if (auto done = std::exchange(pending.checkCompletion, nullptr)) {
        post([done] { done(AgentCheck::ended); });
    }
    return pending;
}

void SimPolkitAuthority::complete(const std::string& cookie, bool dismissed) {
    auto pending = end(cookie);
    if (!pending) return;
    // The agent cannot grant what the check did not, but its dismissal withholds what it did.
    post([done = std::move(pending->done), authorized = pending->isAuthenticated && !dismissed] {
        done(authorized);
    });
}

void SimPolkitAuthority::cancel(const std::string& cookie, bool tellRequester) {
    auto pending = end(cookie);
    if (!pending) return;
    if (delegate_.onCancel) {
        post([onCancel = delegate_.onCancel, cookie] { onCancel(cookie); });
    }
    // After a withdrawal, `done` is destroyed uncalled along with the entry.
    if (tellRequester) post([done = std::move(pending->done)] { done(false); });
}

}  // namespace norvanta
