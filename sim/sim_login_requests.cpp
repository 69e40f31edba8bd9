/*
 * Plays both ends of the login socket: a simulated module asks, the delegate hears of it on a
 * later turn of the main queue, and an answer, a decline or a give-up settles it. Each request is
 * an entry in `modules_` that starts as waiting and takes one final outcome through `end`. Entries
 * stay after that, so the outcome can still be read. Posted callbacks hold weak references, so the
 * object must be owned by a shared_ptr for them to run.
 */
#include "sim/sim_login_requests.h"

#include <utility>

#include "pam/login_wire.h"

namespace norvanta {

SimLoginRequests::SimLoginRequests(std::shared_ptr<DispatchQueue> mainQueue,
                                   std::shared_ptr<LogSink> log, Options options)
    : mainQueue_(std::move(mainQueue)), log_(std::move(log)), options_(options) {}

void SimLoginRequests::log(const std::string& message) {
    if (log_) {
        log_->write(LogRecord{LogLevel::error, "com.corvellian.norvanta", "LoginRequests", message,
                              message});
    }
}

void SimLoginRequests::start(Delegate delegate) {
    // A failed start counts too: a second call does nothing, and every `ask` stays refused.
    if (isStarted_) return;
    isStarted_ = true;
    delegate_ = std::move(delegate);
    Result<void> result{};
    if (startError_) {
        result = fail(*startError_);
        log("Login requests: cannot listen: " + startError_->message());
    } else {
        isListening_ = true;
    }
    mainQueue_->async([weak = weak_from_this(), result] {
        auto self = weak.lock();
        if (self && self->delegate_.onListening) self->delegate_.onListening(result);
    });
}

std::size_t SimLoginRequests::openCount() const {
    std::size_t count = 0;
    for (const auto& [id, module] : modules_) {
        if (module.outcome == ModuleOutcome::waiting) ++count;
    }
    return count;
}

SimLoginRequests::ModuleID SimLoginRequests::ask(const LoginRequest& request, std::uint32_t uid,
                                                 double timeout) {
    const ModuleID id = nextID_++;
    Module& module = modules_[id];
    if (!isListening_) {
        module.outcome = ModuleOutcome::refused;
        return id;
    }
    if (uid != 0) {
        log("Login request refused: process runs as user " + std::to_string(uid) + ", not as root");
        module.outcome = ModuleOutcome::refused;
        return id;
    }
    // The new module is already in `modules_` as waiting and counts itself, hence `>`: with a
    // maximum of 8, the eighth request sees 8 and passes, the ninth sees 9 and is refused.
    if (openCount() > options_.maximumClients) {
        log("Login request refused: " + std::to_string(options_.maximumClients) +
            " requests are open already");
        module.outcome = ModuleOutcome::refused;
        return id;
    }
    // Through the wire, so that what arrives is what the real module's record carries.
    LoginRequestReader reader;
    (void)reader.feed(encodeLoginRequest({request.service, request.user, request.requestingUser,
                                          request.tty, request.remoteHost, request.command}));
    const LoginRequestRecord& record = *reader.request();
    LoginRequest arrived{record.service, record.user,       record.requestingUser,
                         record.tty,     record.remoteHost, record.command};
    const std::weak_ptr<SimLoginRequests> weak = weak_from_this();
    module.timeout = mainQueue_->after(timeout, [weak, id] {
        if (auto self = weak.lock()) self->giveUp(id);
    });
    mainQueue_->async([weak, id, arrived = std::move(arrived)] {
        auto self = weak.lock();
        // The module may have been settled between the post and this turn; the delegate then never
        // hears of the request.
        if (!self || self->outcome(id) != ModuleOutcome::waiting) return;
        if (self->delegate_.onRequest) self->delegate_.onRequest(id, arrived);
    });
    return id;
}

void SimLoginRequests::end(ModuleID id, ModuleOutcome outcome, std::string password) {
    auto found = modules_.find(id);
    // The first outcome wins: a late answer, a repeated one or an unknown id changes nothing.
    if (found == modules_.end() || found->second.outcome != ModuleOutcome::waiting) return;
    found->second.outcome = outcome;
    found->second.password = std::move(password);
    if (found->second.timeout) found->second.timeout->cancel();
}

void SimLoginRequests::answer(RequestID request, SecretBytes password) {
    // Encoding and reading back lets the wire format decide whether this counts as a password or a
    // decline.
    const SecretBytes record = encodeLoginAnswer(&password);
    LoginAnswerReader reader;
    (void)reader.feed(record.view());
    if (reader.isPassword()) {
        const ByteView sent = reader.password();
        end(request, ModuleOutcome::password, std::string(sent.begin(), sent.end()));
    } else {
        end(request, ModuleOutcome::declined);
    }
    password.wipe();
}

void SimLoginRequests::decline(RequestID request) {
    end(request, ModuleOutcome::declined);
}

void SimLoginRequests::giveUp(ModuleID id) {
    auto found = modules_.find(id);
    // `end` makes the same check but returns nothing, so it is repeated here to keep `onGone` from
    // being posted for a request that was already settled.
    if (found == modules_.end() || found->second.outcome != ModuleOutcome::waiting) return;
    end(id, ModuleOutcome::gaveUp);
    mainQueue_->async([weak = weak_from_this(), id] {
        auto self = weak.lock();
        if (self && self->delegate_.onGone) self->delegate_.onGone(id);
    });
}

SimLoginRequests::ModuleOutcome SimLoginRequests::outcome(ModuleID id) const {
    auto found = modules_.find(id);
    // An unknown id reads as refused, never as waiting.
    return found == modules_.end() ? ModuleOutcome::refused : found->second.outcome;
}

std::string SimLoginRequests::receivedPassword(ModuleID id) const {
    auto found = modules_.find(id);
    return found == modules_.end() ? std::string() : found->second.password;
}

}  // namespace norvanta
