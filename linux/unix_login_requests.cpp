#include "linux/unix_login_requests.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pam/login_wire.h"

namespace norvanta {
namespace {

std::error_code lastError() {
    return {errno, std::generic_category()};
}

double monotonicSeconds() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

// The folder of the socket: made 0700 when missing, otherwise ours and 0700, never a link.
Result<void> preparePrivateFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0) {
        // The umask may have taken more than we asked for.
        if (::chmod(folder.c_str(), 0700) != 0) return fail(lastError());
    } else if (errno != EEXIST) {
        return fail(lastError());
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return fail(lastError());
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700) {
        return fail(std::make_error_code(std::errc::permission_denied));
    }
    return {};
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether some process still listens on the socket file at `address`.
bool isServed(const sockaddr_un& address) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return true;
    const int result =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const int error = errno;
    ::close(probe);
    return result == 0 || error == EAGAIN || error == EINPROGRESS;
}

}  // namespace

class UnixLoginRequests::Core final : public std::enable_shared_from_this<Core> {
public:
    Core(std::shared_ptr<DispatchQueue> mainQueue, std::shared_ptr<LogSink> log,
         UnixLoginRequestsOptions options)
        : mainQueue_(std::move(mainQueue)), log_(std::move(log)), options_(std::move(options)) {}

    ~Core() { stop(); }

    void start(Delegate delegate) {
        std::lock_guard lock(mutex_);
        if (isStarted_) return;
        isStarted_ = true;
        delegate_ = std::move(delegate);
        auto opened = open();
        if (opened) thread_ = std::thread([this] { run(); });
        post([opened](Delegate& d) {
            if (d.onListening) d.onListening(opened);
        });
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (isStopped_) return;
            isStopped_ = true;
            wake();
        }
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        for (auto& [id, client] : clients_) ::close(client.fd);
        clients_.clear();
        if (listener_ >= 0) {
            ::close(listener_);
            struct stat current {};
            if (::lstat(path_.c_str(), &current) == 0 && current.st_dev == device_ &&
                current.st_ino == inode_) {
                ::unlink(path_.c_str());
            }
            listener_ = -1;
        }
        if (wakeFd_ >= 0) ::close(wakeFd_);
        wakeFd_ = -1;
    }

    void respond(RequestID id, const SecretBytes* password) {
        std::lock_guard lock(mutex_);
        auto found = clients_.find(id);
        if (found == clients_.end() || found->second.phase != Phase::waiting) return;
        Client& client = found->second;
        client.output = encodeLoginAnswer(password);
        client.written = 0;
        client.phase = Phase::writing;
        client.deadline = monotonicSeconds() + options_.answerTimeout;
        wake();
    }

    std::string path() const {
        std::lock_guard lock(mutex_);
        return listener_ >= 0 ? path_ : std::string();
    }

private:
    enum class Phase { reading, waiting, writing };
    struct Client {
        int fd = -1;
        Phase phase = Phase::reading;
        double deadline = 0;
        LoginRequestReader reader;
        SecretBytes output;
        std::size_t written = 0;
    };

    void log(LogLevel level, const std::string& message) {
        if (log_) {
            log_->write(
                LogRecord{level, "com.corvellian.norvanta", "LoginRequests", message, message});
        }
    }

    // Runs `call` with the delegate on the main queue, unless the facility is gone by then.
    void post(std::function<void(Delegate&)> call) {
        mainQueue_->async([weak = weak_from_this(), call = std::move(call)] {
            auto self = weak.lock();
            if (!self) return;
            call(self->delegate_);
        });
    }

    void wake() {
        if (wakeFd_ >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(wakeFd_, &one, sizeof(one));
        }
    }

    Result<void> open() {
        path_ = options_.socketPath;
        if (path_.empty()) {
            const char* runtime = std::getenv("XDG_RUNTIME_DIR");
            if (!runtime || runtime[0] != '/') {
                log(LogLevel::error, "Login requests: no runtime folder (XDG_RUNTIME_DIR)");
                return fail(std::make_error_code(std::errc::no_such_file_or_directory));
            }
            path_ = std::string(runtime) + "/norvanta/login.sock";
        }
        auto failed = [this](const std::string& what, std::error_code error) -> Result<void> {
            log(LogLevel::error, "Login requests: " + what + " " + path_ + ": " + error.message());
            return fail(error);
        };
        sockaddr_un address{};
        if (!fillAddress(path_, address)) {
            return failed("path too long", std::make_error_code(std::errc::filename_too_long));
        }
        if (auto prepared = preparePrivateFolder(std::filesystem::path(path_).parent_path());
            !prepared) {
            return failed("folder not private or not ours for", prepared.error());
        }
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) return failed("no eventfd for", lastError());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return failed("no socket for", lastError());
        auto closeAndFail = [&](const std::string& what, std::error_code error) {
            ::close(fd);
            return failed(what, error);
        };
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            if (errno != EADDRINUSE) return closeAndFail("cannot bind", lastError());
            // Only a socket of ours that nobody serves any more is ours to replace.
            struct stat existing {};
            if (::lstat(path_.c_str(), &existing) != 0 || !S_ISSOCK(existing.st_mode) ||
                existing.st_uid != ::geteuid() || isServed(address)) {
                return closeAndFail("in use:", std::make_error_code(std::errc::address_in_use));
            }
            if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
                return closeAndFail("cannot replace", lastError());
            }
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
                return closeAndFail("cannot bind", lastError());
            }
        }
        struct stat bound {};
        if (::chmod(path_.c_str(), 0600) != 0 || ::lstat(path_.c_str(), &bound) != 0 ||
            ::listen(fd, 16) != 0) {
            const auto error = lastError();
            ::unlink(path_.c_str());
            return closeAndFail("cannot listen on", error);
        }
        listener_ = fd;
        device_ = bound.st_dev;
        inode_ = bound.st_ino;
        return {};
    }

    void run() {
        for (;;) {
            std::vector<pollfd> fds;
            std::vector<RequestID> ids;
            double nextDeadline = 0;
            {
                std::lock_guard lock(mutex_);
                if (isStopped_) return;
                fds.push_back({wakeFd_, POLLIN, 0});
                fds.push_back({listener_, POLLIN, 0});
                for (auto& [id, client] : clients_) {
                    const short events = client.phase == Phase::writing ? POLLOUT : POLLIN;
                    fds.push_back({client.fd, events, 0});
                    ids.push_back(id);
                    if (client.phase != Phase::waiting &&
                        (nextDeadline == 0 || client.deadline < nextDeadline)) {
                        nextDeadline = client.deadline;
                    }
                }
            }
            int wait = -1;
            if (nextDeadline != 0) {
                wait =
                    std::max(0, static_cast<int>((nextDeadline - monotonicSeconds()) * 1000) + 1);
            }
            const int ready = ::poll(fds.data(), fds.size(), wait);
            if (ready < 0 && errno != EINTR) {
                log(LogLevel::error, "Login requests: poll failed: " + lastError().message());
                return;
            }
            std::lock_guard lock(mutex_);
            if (isStopped_) return;
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!::read(wakeFd_, &count, sizeof(count));
            }
            if (fds[1].revents & POLLIN) acceptOne();
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (fds[i + 2].revents != 0) serve(ids[i], fds[i + 2].revents);
            }
            // Clients whose answer was just set are tried at once, without waiting for poll.
            for (auto it = clients_.begin(); it != clients_.end();) {
                auto next = std::next(it);
                if (it->second.phase == Phase::writing) write(it);
                it = next;
            }
            const double now = monotonicSeconds();
            for (auto it = clients_.begin(); it != clients_.end();) {
                auto next = std::next(it);
                if (it->second.phase != Phase::waiting && now > it->second.deadline) {
                    if (it->second.phase == Phase::reading) {
                        log(LogLevel::error, "Login request dropped: nothing well-formed in time");
                    }
                    drop(it, false);
                }
                it = next;
            }
        }
    }

    void acceptOne() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        ucred peer{};
        socklen_t length = sizeof(peer);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            length != sizeof(peer)) {
            log(LogLevel::error, "Login request refused: no peer credentials");
            ::close(fd);
            return;
        }
        // The module runs inside a program that runs its PAM stack as root; anyone else could be
        // a program of this user fishing for the password.
        if (peer.uid != 0) {
            log(LogLevel::error, "Login request refused: process " + std::to_string(peer.pid) +
                                     " runs as user " + std::to_string(peer.uid) + ", not as root");
            ::close(fd);
            return;
        }
        if (clients_.size() >= options_.maximumClients) {
            log(LogLevel::error,
                "Login request refused: " + std::to_string(options_.maximumClients) +
                    " requests are open already");
            ::close(fd);
            return;
        }
        Client client;
        client.fd = fd;
        client.deadline = monotonicSeconds() + options_.requestTimeout;
        clients_.emplace(nextID_++, std::move(client));
    }

    void serve(RequestID id, short revents) {
        auto it = clients_.find(id);
        if (it == clients_.end()) return;
        Client& client = it->second;
        if (client.phase == Phase::writing) return;  // written after this loop
        std::array<std::uint8_t, 1024> chunk{};
        const ssize_t n = ::recv(client.fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            if ((revents & (POLLHUP | POLLERR)) == 0) return;
        }
        if (client.phase == Phase::waiting) {
            // The module closed, or broke the record order: either way it waits no more.
            drop(it, true);
            return;
        }
        if (n <= 0) {
            drop(it, false);
            return;
        }
        const ReadState state =
            client.reader.feed(ByteView(chunk.data(), static_cast<std::size_t>(n)));
        if (state == ReadState::malformed) {
            log(LogLevel::error, "Login request dropped: malformed record");
            drop(it, false);
            return;
        }
        if (state == ReadState::partial) return;
        client.phase = Phase::waiting;
        const LoginRequestRecord& record = *client.reader.request();
        LoginRequest request{record.service, record.user,       record.requestingUser,
                             record.tty,     record.remoteHost, record.command};
        post([id, request = std::move(request)](Delegate& d) {
            if (d.onRequest) d.onRequest(id, request);
        });
    }

    void write(std::map<RequestID, Client>::iterator it) {
        Client& client = it->second;
        while (client.written < client.output.size()) {
            const ssize_t n = ::send(client.fd, client.output.data() + client.written,
                                     client.output.size() - client.written, MSG_NOSIGNAL);
            if (n > 0) {
                client.written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            break;  // the module went away; nothing left to tell
        }
        drop(it, false);
    }

    void drop(std::map<RequestID, Client>::iterator it, bool reportGone) {
        const RequestID id = it->first;
        ::close(it->second.fd);
        clients_.erase(it);
        if (reportGone) {
            post([id](Delegate& d) {
                if (d.onGone) d.onGone(id);
            });
        }
    }

    const std::shared_ptr<DispatchQueue> mainQueue_;
    const std::shared_ptr<LogSink> log_;
    const UnixLoginRequestsOptions options_;
    mutable std::mutex mutex_;
    Delegate delegate_;
    bool isStarted_ = false;
    bool isStopped_ = false;
    std::thread thread_;
    std::string path_;
    int listener_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    int wakeFd_ = -1;
    RequestID nextID_ = 1;
    std::map<RequestID, Client> clients_;
};

UnixLoginRequests::UnixLoginRequests(std::shared_ptr<DispatchQueue> mainQueue,
                                     std::shared_ptr<LogSink> log, UnixLoginRequestsOptions options)
    : core_(std::make_shared<Core>(std::move(mainQueue), std::move(log), std::move(options))) {}

UnixLoginRequests::~UnixLoginRequests() {
    core_->stop();
}

void UnixLoginRequests::start(Delegate delegate) {
    core_->start(std::move(delegate));
}

void UnixLoginRequests::answer(RequestID request, SecretBytes password) {
    core_->respond(request, &password);
    password.wipe();
}

void UnixLoginRequests::decline(RequestID request) {
    core_->respond(request, nullptr);
}

std::string UnixLoginRequests::socketPath() const {
    return core_->path();
}

}  // namespace norvanta
