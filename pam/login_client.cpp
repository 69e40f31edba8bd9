/*
 * Performs one login exchange over a Unix-domain socket and reduces whatever happens to a LoginAsk
 * value. askNorvanta passes its arguments to ask, which checks the folder and socket, connects,
 * checks the peer's uid, sends the encoded request and feeds what comes back to a
 * LoginAnswerReader. That order matters: the request leaves only after the ownership checks have
 * passed. The socket is non-blocking, so waiting happens in waitFor, against the one deadline
 * shared by sending and reading.
 */
#include "pam/login_client.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "base/file_descriptor.h"

namespace norvanta {
namespace {

using Clock = std::chrono::steady_clock;

// Owned by the account, of the right type, and no permission bit for group or others.
bool isTheAccountsAlone(const std::string& path, uid_t uid, mode_t type) {
    struct stat info {};
    // lstat looks at the name itself, so a symbolic link fails the type test below instead of
    // being followed.
    if (::lstat(path.c_str(), &info) != 0) return false;
    // Mode 0700 passes; 0750 leaves 050 under the mask and is refused.
    return (info.st_mode & S_IFMT) == type && info.st_uid == uid && (info.st_mode & 077) == 0;
}

// Turns the time left into a poll timeout. The cast drops fractions, so one is added to keep poll
// from waking early: 250.7 ms left becomes 250, then 251. Under one millisecond left counts as
// expired, and the 60 second cap keeps the value within an int.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 60'000 ? 60'000 : static_cast<int>(left) + 1;
}

// Waits for `events` on `fd` until the deadline: true when they came. A signal ends the wait
// too: the program asking (sudo, say) was told to stop, and the person should not wait on us.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    // When poll times out, the loop computes the time left again, so a deadline beyond the 60
    // second cap is waited for in several rounds.
    for (;;) {
        const int wait = millisecondsUntil(deadline);
        if (wait == 0) return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, wait);
        // poll also reports errors and hang-ups this way; the caller's next send or recv then
        // finds out which.
        if (ready > 0) return true;
        if (ready < 0) return false;
    }
}

}  // namespace

const char* text(LoginAsk outcome) {
    switch (outcome) {
        case LoginAsk::approved:
            return "approved";
        case LoginAsk::declined:
            return "declined";
        case LoginAsk::absent:
            return "absent";
        case LoginAsk::notTheAccounts:
            return "notTheAccounts";
        case LoginAsk::failed:
            return "failed";
        case LoginAsk::malformed:
            return "malformed";
        case LoginAsk::timedOut:
            return "timedOut";
    }
    // Reached only by a value outside the enumerators.
    return "failed";
}

std::string loginSocketFolder(const std::string& runtimeFolder) {
    return runtimeFolder + "/norvanta";
}

std::string loginSocketPath(const std::string& runtimeFolder) {
    return loginSocketFolder(runtimeFolder) + "/login.sock";
}

namespace {

LoginAsk ask(const std::string& runtimeFolder, uid_t accountUid, const LoginRequestRecord& request,
             Clock::time_point deadline, LoginAnswer& answer, const std::function<void()>& onSent) {
    auto outcome = [](LoginAsk o) { return o; };
    const std::string folder = loginSocketFolder(runtimeFolder);
    const std::string path = loginSocketPath(runtimeFolder);
    struct stat info {};
    // Looked up before the ownership checks so that a missing socket reads as absent and not as
    // notTheAccounts.
    if (::lstat(path.c_str(), &info) != 0) return outcome(LoginAsk::absent);
    if (!isTheAccountsAlone(folder, accountUid, S_IFDIR) ||
        !isTheAccountsAlone(path, accountUid, S_IFSOCK)) {
        return outcome(LoginAsk::notTheAccounts);
    }

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the copy below includes.
    if (path.size() >= sizeof(address.sun_path)) return outcome(LoginAsk::failed);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) return outcome(LoginAsk::failed);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
        0) {
        // A full backlog (EAGAIN) is a Norvanta too busy to take us in time.
        return outcome(errno == ECONNREFUSED || errno == ENOENT ? LoginAsk::absent
                                                                : LoginAsk::failed);
    }
    ucred peer{};
    socklen_t length = sizeof(peer);
    // The checks above looked at names in the file system; this asks the kernel who is at the
    // other end of the connection actually made.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        length != sizeof(peer)) {
        return outcome(LoginAsk::failed);
    }
    if (peer.uid != accountUid || peer.pid <= 0) return outcome(LoginAsk::notTheAccounts);

    const Bytes record = encodeLoginRequest(request);
    std::size_t sent = 0;
    while (sent < record.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE could kill the
        // program that loaded the module. A send may take only part of the record, hence the
        // running count.
        const ssize_t n =
            ::send(socket.get(), record.data() + sent, record.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(socket.get(), POLLOUT, deadline)) return outcome(LoginAsk::timedOut);
            continue;
        }
        return outcome(LoginAsk::failed);
    }
    // Runs once, after the last byte was handed to the socket and before the wait for the answer.
    if (onSent) onSent();

    LoginAnswerReader reader;
    // Smaller than the longest answer: 1031 bytes need at least three reads (512, 512 and 7), with
    // the reader joining the pieces.
    std::array<std::uint8_t, 512> chunk{};
    for (;;) {
        if (!waitFor(socket.get(), POLLIN, deadline)) return outcome(LoginAsk::timedOut);
        const ssize_t n = ::recv(socket.get(), chunk.data(), chunk.size(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // Closed before a whole answer, or a socket error.
        if (n <= 0) return outcome(LoginAsk::failed);
        const ReadState state = reader.feed(ByteView(chunk.data(), static_cast<std::size_t>(n)));
        // The chunk may hold part of a password, so it is wiped after each feed, before any return
        // below.
        secureZero(chunk.data(), chunk.size());
        if (state == ReadState::partial) continue;
        if (state == ReadState::malformed) return outcome(LoginAsk::malformed);
        if (!reader.isPassword()) return outcome(LoginAsk::declined);
        const ByteView password = reader.password();
        // The reader accepts at most 1024 password bytes and the array holds 1025, so the zero
        // always fits.
        std::memcpy(answer.password.data(), password.data(), password.size());
        answer.password[password.size()] = '\0';
        answer.passwordLength = password.size();
        // Must follow the copy, since password is a view into the reader's own buffer.
        reader.clear();
        return LoginAsk::approved;
    }
}

}  // namespace

// The password is written straight into the caller's answer, and only when the outcome is
// approved; on other outcomes the password fields stay as the caller passed them.
void askNorvanta(const std::string& runtimeFolder, uid_t accountUid,
                 const LoginRequestRecord& request, Clock::time_point deadline, LoginAnswer& answer,
                 const std::function<void()>& onSent) {
    answer.outcome = ask(runtimeFolder, accountUid, request, deadline, answer, onSent);
}

}  // namespace norvanta
