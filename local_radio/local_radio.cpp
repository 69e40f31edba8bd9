/*
 * Plays a Bluetooth peripheral over a Unix stream socket, with a connection standing for a
 * central. The main thread calls in through Manager, which forwards to Core; there an I/O thread
 * polls the listener and the connections, parses records and writes the answers. Both threads
 * share Core's state under one mutex, and an eventfd wakes the I/O thread when its poll set has to
 * be built again. Delegate callbacks are posted to the main queue and skipped once the manager is
 * gone. Budgets and time limits bound what a central can hold up.
 */
#include "local_radio/local_radio.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "local_radio/local_radio_records.h"

namespace norvanta {

namespace Limits = LocalRadioLimits;

namespace {

// A null sink drops the message, so callers need no check of their own.
void writeLog(LogSink* log, LogLevel level, const std::string& message) {
    if (!log) return;
    log->write(LogRecord{level, "com.corvellian.norvanta", "LocalRadio", message, message});
}

// Call this before anything else that may set errno, such as close or a log write.
std::error_code lastError() {
    return {errno, std::generic_category()};
}

// The steady clock keeps a change of the system time from firing the handshake and stall timeouts
// early or late.
double monotonicSeconds() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

// getrandom may be interrupted or return fewer bytes than asked for, so the loop goes on from
// `filled` until all 16 are there.
Uuid randomIdentifier() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const auto n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            // Uniqueness per connection is all the identifier needs.
            std::random_device device;
            // Overwrites all 16 bytes, those getrandom already filled included, so leaving the
            // loop here still gives a complete identifier.
            for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
            break;
        }
    }
    return Uuid::version4(bytes);
}

// False when the path does not fit with its terminating zero. On Linux sun_path has 108 bytes, so
// a path of 107 bytes fits and one of 108 is refused. The zero comes from clearing the struct
// first.
bool fillAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// How long a listener whose backlog is full has to make room before it counts as wedged.
constexpr auto probeTimeout = std::chrono::milliseconds(500);

// True when a peripheral takes connections at `address`; false when nobody listens there (a
// stale socket); socketNotAccepting when a listener's backlog stays full for probeTimeout. Never
// blocks for longer: a process that listens and never accepts must not hang start-up.
Result<bool> isLive(const sockaddr_un& address) {
    const auto deadline = std::chrono::steady_clock::now() + probeTimeout;
    while (true) {
        // Each attempt uses a new socket, because POSIX leaves a socket's state unspecified after
        // a failed connect.
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe < 0) return fail(lastError());
        const int connected =
            connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        // Saved before close, which may change errno.
        const int connectErrno = errno;
        close(probe);
        // In progress: somebody is there and answering.
        if (connected == 0 || connectErrno == EINPROGRESS) return true;
        // A full backlog (EAGAIN) means a listener that may yet make room.
        if (connectErrno != EAGAIN && connectErrno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(LocalRadioError::socketNotAccepting);
        }
        // With a timeout of 500 ms this pause allows about 25 attempts.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The device and inode identify the socket file that was bound, so stop() can tell it from a file
// put at the same path later.
struct Listener {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

// Binds first and examines the path only when it is taken, so a normal start needs no probe. On
// success the caller owns the descriptor; each failure after its creation goes through failWith,
// which closes it.
Result<Listener> listenAt(const std::string& path) {
    sockaddr_un address;
    if (!fillAddress(path, address)) return fail(LocalRadioError::pathTooLong);
    const auto directory = std::filesystem::path(path).parent_path().string();
    if (auto prepared = preparePrivateDirectory(directory); !prepared) {
        return fail(prepared.error());
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(lastError());
    // The argument is evaluated before the body runs, so a lastError() passed in has read errno
    // before close can change it.
    auto failWith = [fd](std::error_code e) -> Result<Listener> {
        close(fd);
        return fail(e);
    };
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno != EADDRINUSE) return failWith(lastError());
        // Only a socket of ours that nobody serves any more is ours to replace.
        struct stat existing {};
        if (lstat(path.c_str(), &existing) != 0) return failWith(lastError());
        // lstat does not follow links, so a link at the path is not a socket and gives pathInUse,
        // as does a socket of another user.
        if (!S_ISSOCK(existing.st_mode) || existing.st_uid != geteuid()) {
            return failWith(LocalRadioError::pathInUse);
        }
        auto live = isLive(address);
        if (!live) return failWith(live.error());
        if (*live) return failWith(LocalRadioError::socketInUse);
        // ENOENT means the stale file went away by itself, which serves as well. The second bind
        // is not retried: if another process took the path in between, its error is the answer.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) return failWith(lastError());
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            return failWith(lastError());
        }
    }
    struct stat bound {};
    // The identity is read from the path, because fstat on the descriptor would describe the
    // socket object and not its file. From listen on, the kernel queues connections even before
    // advertising starts.
    if (lstat(path.c_str(), &bound) != 0 || listen(fd, 16) != 0) {
        const auto e = lastError();
        unlink(path.c_str());
        return failWith(e);
    }
    return Listener{fd, bound.st_dev, bound.st_ino};
}

// All the manager's state; the I/O thread and the main thread meet under its mutex.
class Core final : public std::enable_shared_from_this<Core> {
public:
    // The delegate is kept as a plain pointer; `token` tells posted callbacks whether it may still
    // be used.
    Core(std::shared_ptr<DispatchQueue> mainQueue, std::shared_ptr<LogSink> log,
         LocalRadioOptions options, PeripheralManagerDelegate& delegate, std::weak_ptr<int> token)
        : mainQueue_(std::move(mainQueue)),
          log_(std::move(log)),
          options_(std::move(options)),
          delegate_(&delegate),
          token_(std::move(token)) {
        // A check given in the options replaces this one entirely. The default compares against
        // the effective user at construction, not at the time of each connection.
        if (!options_.isPeerAllowed) {
            const uid_t ourUid = geteuid();
            options_.isPeerAllowed = [ourUid](const PeerCredentials& peer) {
                return isSameUser(peer, ourUid);
            };
        }
    }

    // Destroying a joinable std::thread ends the process, so the thread must be joined here if
    // nobody called stop() before.
    ~Core() { stop(); }

    // Must run after construction, since post() uses weak_from_this(), which is empty until a
    // shared_ptr owns the object. The new thread waits for the mutex held here, so the state
    // callback is queued ahead of anything the thread posts.
    void start() {
        std::lock_guard lock(mutex_);
        state_ = open();
        const auto state = state_;
        post([state](PeripheralManagerDelegate& d) { d.peripheralManagerDidUpdateState(state); });
        if (state_ == BluetoothState::poweredOn) thread_ = std::thread([this] { run(); });
    }

    // May be called twice; the second call returns at the flag. It must not run on the I/O thread,
    // which would then join itself.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (isStopped_) return;
            isStopped_ = true;
            wake();
        }
        // Joined without the mutex, because run() needs it to see the flag and leave. After this
        // nothing else uses the descriptors, so they can be closed.
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        for (auto& [id, peer] : peers_) close(peer.fd);
        peers_.clear();
        if (listener_.fd >= 0) {
            close(listener_.fd);
            // Remove the file only while it is still the socket we bound.
            struct stat current {};
            if (lstat(path_.c_str(), &current) == 0 && current.st_dev == listener_.device &&
                current.st_ino == listener_.inode) {
                unlink(path_.c_str());
            }
            listener_.fd = -1;
        }
        if (wakeFd_ >= 0) close(wakeFd_);
        wakeFd_ = -1;
    }

    // Needs no mutex: state_ is written only in start(), before the I/O thread exists and before
    // Manager's constructor returns.
    BluetoothState state() const { return state_; }

    // Subscriptions already held stay in place; only later subscribe records are checked against
    // the new list.
    void removeAllServices() {
        std::lock_guard lock(mutex_);
        services_.clear();
    }

    // The outcome always arrives through the delegate, never as a return value. The list of
    // characteristics is sent once, in the answer to connect, so a central already connected is
    // not told of a later service.
    void addService(const ServiceDescription& service) {
        std::lock_guard lock(mutex_);
        std::optional<std::string> error;
        if (state_ != BluetoothState::poweredOn) {
            error = "Bluetooth is not powered on.";
        } else {
            services_.push_back(service);
        }
        post([service, error](PeripheralManagerDelegate& d) {
            d.peripheralManagerDidAddService(service, error);
        });
    }

    void startAdvertising(const AdvertisementData& advertisement) {
        std::lock_guard lock(mutex_);
        std::optional<std::string> error;
        if (state_ != BluetoothState::poweredOn) {
            error = "Bluetooth is not powered on.";
        } else {
            advertisement_ = advertisement;
            // The listener is polled only once an advertisement is set, so a sleeping poll has to
            // be ended for the change to count.
            wake();
        }
        post([error](PeripheralManagerDelegate& d) {
            d.peripheralManagerDidStartAdvertising(error);
        });
    }

    // Tests the queue's room before the central, so a full queue gives queueFull even for a
    // central that is gone. That answer also arms needsReady_, which owes the delegate one ready
    // callback when room appears.
    UpdateResult updateValue(ByteView value, const Uuid& characteristic,
                             const BluetoothCentral& central) {
        std::lock_guard lock(mutex_);
        if (queued_ >= options_.transmitQueueCapacity) {
            needsReady_ = true;
            return UpdateResult::queueFull;
        }
        auto it = peers_.find(central.identifier);
        // Like a radio stack: accepted, but what cannot go out never does.
        if (it == peers_.end() || !it->second.subscriptions.contains(characteristic) ||
            value.size() > it->second.maximumUpdateValueLength) {
            return UpdateResult::accepted;
        }
        auto record = encodeRecord(
            LocalRadioRecord::Notification{characteristic, Bytes(value.begin(), value.end())});
        if (!record) return UpdateResult::accepted;
        it->second.output.push_back(Outgoing{std::move(*record), true});
        // Counts notifications of all centrals together, so one slow central can use up the room
        // of the others.
        ++queued_;
        wake();
        return UpdateResult::accepted;
    }

    // The delegate answers with a request, not a batch number, so the batch is found by the
    // content of its first request. When two waiting batches begin with equal requests, the older
    // is answered first. An unknown central or an already answered batch is ignored.
    void respond(const WriteRequest& request, std::int64_t result) {
        std::lock_guard lock(mutex_);
        auto it = peers_.find(request.central.identifier);
        if (it == peers_.end()) return;
        auto& unanswered = it->second.unanswered;
        auto batch = std::find_if(unanswered.begin(), unanswered.end(), [&](const Unanswered& u) {
            return u.first.characteristic == request.characteristic &&
                   u.first.offset == request.offset && u.first.value == request.value;
        });
        if (batch == unanswered.end()) return;
        auto record = encodeRecord(LocalRadioRecord::WriteResponse{batch->batch, result});
        // Erased even if encoding failed, so the batch no longer counts towards the limit of
        // outstanding batches.
        unanswered.erase(batch);
        if (!record) return;
        it->second.output.push_back(Outgoing{std::move(*record), false});
        wake();
    }

private:
    // `isNotification` marks the records counted in queued_. Whatever removes such a record,
    // flush() or drop(), must lower the count.
    struct Outgoing {
        Bytes record;
        bool isNotification = false;
    };
    // `first` is a copy of the batch's first request, kept as the key respond() searches by.
    struct Unanswered {
        std::uint32_t batch = 0;
        WriteRequest first;
    };
    // One connection. While the I/O thread runs, it alone adds and removes peers, so their
    // descriptors stay open during a poll; the main thread only changes fields under the mutex.
    struct Peer {
        int fd = -1;
        bool isConnected = false;
        // Replaced by the central's own value when its connect arrives.
        std::size_t maximumUpdateValueLength = 20;
        std::set<Uuid> subscriptions;
        Bytes input;
        std::deque<Outgoing> output;
        // Bytes of the front record already sent; zero whenever a new record comes to the front.
        std::size_t outputOffset = 0;
        std::deque<Unanswered> unanswered;
        // Callbacks for this central that were posted with a count and have not finished yet.
        std::size_t pendingDeliveries = 0;
        // Set only while output waits. It holds the time of the last progress, or of the start of
        // the wait.
        std::optional<double> stalledSince;
        // When the connection was taken; from its `connect` on, when that came.
        double since = 0;
    };
    using Peers = std::map<Uuid, Peer>;
    // Twice the largest record with its header, so a whole record always fits even when part of
    // another is in the buffer.
    static constexpr std::size_t inputCapacity =
        2 * (Limits::headerLength + Limits::maximumRecordLength);

    // Under the mutex, at start.
    BluetoothState open() {
        auto path = options_.socketPath.empty() ? defaultLocalRadioSocketPath()
                                                : Result<std::string>(options_.socketPath);
        if (!path) {
            writeLog(log_.get(), LogLevel::error,
                     "Local radio unavailable: " + errorDescription(path.error()));
            return BluetoothState::unsupported;
        }
        path_ = *path;
        auto listener = listenAt(path_);
        if (!listener) {
            const auto e = listener.error();
            std::string line = "Local radio unavailable at " + path_ + ": " + errorDescription(e);
            if (e == LocalRadioError::socketNotAccepting) {
                line +=
                    " (a process listens there but takes no connections; its socket is left "
                    "alone)";
            }
            writeLog(log_.get(), LogLevel::error, line);
            // Lack of permission is reported as unauthorized; all other failures, such as a path
            // in use, as unsupported.
            const bool denied = e == LocalRadioError::directoryNotPrivate ||
                                e == std::errc::permission_denied ||
                                e == std::errc::operation_not_permitted;
            return denied ? BluetoothState::unauthorized : BluetoothState::unsupported;
        }
        // Stored before the eventfd is created, so stop() closes the listener and removes its file
        // even when that step fails.
        listener_ = *listener;
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) {
            writeLog(log_.get(), LogLevel::error,
                     "Local radio unavailable: " + errorDescription(lastError()));
            return BluetoothState::unsupported;
        }
        writeLog(log_.get(), LogLevel::info, "Local radio listening at " + path_);
        return BluetoothState::poweredOn;
    }

    // Wakes add up in the eventfd's counter, so several before the thread's next read cost one
    // turn. Without a descriptor there is no thread to wake.
    void wake() {
        if (wakeFd_ < 0) return;
        const std::uint64_t one = 1;
        // A full counter still wakes the thread; nothing else can go wrong here.
        [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof(one));
    }

    // Under the mutex. Runs `work` on the main queue while the manager exists; `counted` ties
    // it to a central's budget of waiting deliveries.
    void post(std::function<void(PeripheralManagerDelegate&)> work,
              std::optional<Uuid> counted = std::nullopt) {
        if (counted) {
            if (auto it = peers_.find(*counted); it != peers_.end()) {
                ++it->second.pendingDeliveries;
            }
        }
        // `core` is held weakly, so a queued callback does not keep it alive. `work` runs without
        // the mutex, which lets the delegate call back into the manager; for the same reason async
        // must not run it inline here, as the mutex is not recursive.
        mainQueue_->async([token = token_, core = weak_from_this(), delegate = delegate_, counted,
                           work = std::move(work)] {
            if (auto alive = token.lock()) work(*delegate);
            if (!counted) return;
            if (auto self = core.lock()) self->deliveryRan(*counted);
        });
    }

    // Gives back one unit of the central's budget after its callback ran. Only the step off the
    // limit wakes the thread: with a maximum of 8, going from 8 to 7 makes the central readable
    // again, while 7 to 6 changes nothing for poll.
    void deliveryRan(const Uuid& id) {
        std::lock_guard lock(mutex_);
        auto it = peers_.find(id);
        if (it == peers_.end() || it->second.pendingDeliveries == 0) return;
        if (it->second.pendingDeliveries-- == options_.maximumPendingDeliveries) wake();
    }

    // The buffer must have room, or readInput() would ask for zero bytes and take the resulting 0
    // for a closed connection.
    bool canRead(const Peer& peer) const {
        return peer.pendingDeliveries < options_.maximumPendingDeliveries &&
               peer.input.size() < inputCapacity;
    }

    BluetoothCentral describe(const Uuid& id, const Peer& peer) const {
        return BluetoothCentral{id, static_cast<std::int64_t>(peer.maximumUpdateValueLength)};
    }

    // Each turn builds the poll set from the current state, waits without the mutex, then handles
    // the wake-up, a new connection, reads and writes, parsing and deadlines in that order.
    void run() {
        std::vector<pollfd> fds;
        std::vector<Uuid> ids;
        std::unique_lock lock(mutex_);
        while (!isStopped_) {
            fds.clear();
            ids.clear();
            fds.push_back({wakeFd_, POLLIN, 0});
            const double now = monotonicSeconds();
            const bool isFull = peers_.size() >= options_.maximumCentrals;
            const bool accepting =
                advertisement_.has_value() && (!isFull || evictable(now) != peers_.end());
            // poll ignores a negative descriptor, so the listener keeps its slot while switched
            // off and the peers always start at index 2.
            fds.push_back({accepting ? listener_.fd : -1, POLLIN, 0});
            int timeout = -1;
            // Keeps the nearest deadline as the timeout; -1 waits without limit. Rounding up
            // matters: with 12.3 ms left it waits 13 ms, where 12 would wake too early and spin
            // through turns with a timeout of 0.
            auto wakeAt = [&](double deadline) {
                const int ms = static_cast<int>(std::ceil(std::max(0.0, deadline - now) * 1000));
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
            };
            for (auto& [id, peer] : peers_) {
                short events = 0;
                if (canRead(peer)) events |= POLLIN;
                if (!peer.output.empty()) {
                    events |= POLLOUT;
                    // Waiting to write from now on; flush restarts the clock on progress.
                    if (!peer.stalledSince) peer.stalledSince = now;
                }
                fds.push_back({peer.fd, events, 0});
                // Filled in step with fds, so ids[i] belongs to fds[i + 2].
                ids.push_back(id);
                if (peer.stalledSince) wakeAt(*peer.stalledSince + options_.stallTimeout);
                // The handshake's end; in a full table, also the moment a central without
                // subscriptions may be pushed out (once it may, the listener is polled).
                const double handshakeEnd = peer.since + options_.handshakeTimeout;
                if (!peer.isConnected ||
                    (isFull && peer.subscriptions.empty() && handshakeEnd > now)) {
                    wakeAt(handshakeEnd);
                }
            }
            // Released for the wait, so the main thread can queue output and change the state
            // meanwhile.
            lock.unlock();
            const int ready = poll(fds.data(), fds.size(), timeout);
            const int pollErrno = errno;
            lock.lock();
            if (isStopped_) break;
            if (ready < 0) {
                if (pollErrno == EINTR) continue;
                writeLog(log_.get(), LogLevel::error,
                         "Local radio poll failed: " + std::string(std::strerror(pollErrno)));
                // Pauses without the mutex, so a failure that repeats neither spins nor holds up
                // the main thread.
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                lock.lock();
                continue;
            }
            if (fds[0].revents != 0) {
                std::uint64_t count = 0;
                // Resets the counter to zero; otherwise poll would report the eventfd ready on
                // each following turn.
                [[maybe_unused]] auto n = read(wakeFd_, &count, sizeof(count));
            }
            // A connection taken here is not in `ids`, so it is first polled on the next turn.
            if (fds[1].revents & POLLIN) acceptOne();
            for (std::size_t i = 0; i < ids.size(); ++i) {
                // Looked up again, because accepting a connection or serving may have dropped a
                // peer since the set was built.
                auto it = peers_.find(ids[i]);
                if (it != peers_.end()) serve(it, fds[i + 2].revents);
            }
            // Events a full budget held back may be parsed now.
            for (auto it = peers_.begin(); it != peers_.end();) {
                // parseInput() may erase `it`. Erasing from a map leaves other iterators valid, so
                // the successor is taken first.
                auto next = std::next(it);
                parseInput(it);
                it = next;
            }
            checkDeadlines();
        }
    }

    // Takes one connection per turn; further ones keep the listener readable for the next turn.
    void acceptOne() {
        const int fd = accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // gone again, or out of descriptors: the next turn tries again
        ucred credentials{};
        socklen_t length = sizeof(credentials);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
            writeLog(log_.get(), LogLevel::error,
                     "Connection refused: no peer credentials: " + errorDescription(lastError()));
            close(fd);
            return;
        }
        const PeerCredentials peer{credentials.pid, credentials.uid, credentials.gid};
        // Checked before room is made, so a process that is refused cannot push out a central.
        if (!options_.isPeerAllowed(peer)) {
            writeLog(log_.get(), LogLevel::error,
                     "Connection refused: process " + std::to_string(peer.pid) + " runs as user " +
                         std::to_string(peer.uid));
            close(fd);
            return;
        }
        const double now = monotonicSeconds();
        if (peers_.size() >= options_.maximumCentrals) {
            // Idle connections must not keep out a central that is about to connect.
            auto victim = evictable(now);
            if (victim == peers_.end()) {
                writeLog(log_.get(), LogLevel::error,
                         "Connection refused: all " + std::to_string(options_.maximumCentrals) +
                             " central slots are taken");
                close(fd);
                return;
            }
            // The reason is chosen from the victim before drop() erases it.
            drop(victim, LogLevel::info,
                 victim->second.isConnected
                     ? "made room for a new connection, holding no subscription"
                     : "made room for a new connection before it sent connect");
        }
        // Zero or less leaves the system's buffer size as it is.
        if (options_.sendBufferBytes > 0) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options_.sendBufferBytes,
                       sizeof(options_.sendBufferBytes));
        }
        Peer entry;
        entry.fd = fd;
        entry.since = now;
        // The identifier is new for each connection, so a central that reconnects is a different
        // one to the delegate.
        peers_.emplace(randomIdentifier(), std::move(entry));
    }

    // The connection a newcomer may push out of a full table: the oldest that has not sent
    // `connect`, else the oldest central that has held no subscription for handshakeTimeout
    // since its `connect`. End when every slot is worth keeping.
    Peers::iterator evictable(double now) {
        auto chosen = peers_.end();
        for (auto it = peers_.begin(); it != peers_.end(); ++it) {
            const auto& peer = it->second;
            if (peer.isConnected &&
                (!peer.subscriptions.empty() || now - peer.since < options_.handshakeTimeout)) {
                continue;
            }
            // false sorts before true, so a connection without connect goes first whatever its
            // age: (false, 50) is less than (true, 10). Among equals the smaller time, the older
            // connection, is chosen.
            if (chosen == peers_.end() ||
                std::pair(peer.isConnected, peer.since) <
                    std::pair(chosen->second.isConnected, chosen->second.since)) {
                chosen = it;
            }
        }
        return chosen;
    }

    // `it` may be erased on return, so the caller must not use it again.
    void serve(Peers::iterator it, short revents) {
        // Reading first: a central that hung up is "closed", not a failed write.
        if (revents & POLLIN) {
            if (!readInput(it)) return;
        } else if (revents & (POLLHUP | POLLERR)) {
            // Hung up while its budget held us from reading: what it sent last is lost with it.
            drop(it, LogLevel::info, "closed the connection");
            return;
        }
        if (revents & POLLOUT) flush(it);
    }

    // False when the central was dropped. Reads once per turn and only stores the bytes;
    // parseInput() interprets them later in the same turn.
    bool readInput(Peers::iterator it) {
        auto& peer = it->second;
        const std::size_t before = peer.input.size();
        // Grown to full size so read can append after the bytes already held, then cut back to
        // what arrived. With 100 bytes held and 40 read, 140 remain; on an error, 100.
        peer.input.resize(inputCapacity);
        const auto n = read(peer.fd, peer.input.data() + before, inputCapacity - before);
        const int readErrno = errno;
        peer.input.resize(before + (n > 0 ? static_cast<std::size_t>(n) : 0));
        // A central that closes with our notifications unread resets the connection.
        if (n == 0 || (n < 0 && readErrno == ECONNRESET)) {
            drop(it, LogLevel::info, "closed the connection");
            return false;
        }
        if (n < 0 && readErrno != EAGAIN && readErrno != EINTR) {
            drop(it, LogLevel::error, "read failed: " + std::string(std::strerror(readErrno)));
            return false;
        }
        return true;
    }

    // Runs for peers without new bytes too, since a callback that finished may have freed budget
    // for records already in the buffer.
    void parseInput(Peers::iterator it) {
        auto& peer = it->second;
        if (peer.input.empty() || peer.pendingDeliveries >= options_.maximumPendingDeliveries) {
            return;
        }
        // A record posts at most one counted callback, so limiting the records to the free budget
        // keeps the count within it. With a maximum of 8 and 6 pending, at most 2 records are
        // taken.
        auto parsed =
            parseRecords(peer.input, options_.maximumPendingDeliveries - peer.pendingDeliveries);
        if (!parsed) {
            drop(it, LogLevel::error, "sent a bad record: " + errorDescription(parsed.error()));
            return;
        }
        // Done before handling, because handle() may drop the peer and with it the buffer. Bytes
        // not consumed wait for a later turn.
        peer.input.erase(peer.input.begin(),
                         peer.input.begin() + static_cast<std::ptrdiff_t>(parsed->consumed));
        for (auto& record : parsed->records) {
            if (!handle(it, std::move(record))) return;
        }
    }

    // False when the central was dropped.
    bool handle(Peers::iterator it, LocalRadioRecordValue record) {
        using namespace LocalRadioRecord;
        const Uuid id = it->first;
        auto& peer = it->second;
        if (!isCentralRecord(record)) {
            drop(it, LogLevel::error, "sent a record of the peripheral");
            return false;
        }
        if (auto* connect = std::get_if<Connect>(&record)) {
            if (peer.isConnected) {
                drop(it, LogLevel::error, "sent connect twice");
                return false;
            }
            peer.isConnected = true;
            // Restarts the clock, so a central has the full handshakeTimeout after its connect to
            // subscribe before it can be pushed out.
            peer.since = monotonicSeconds();
            peer.maximumUpdateValueLength = connect->maximumUpdateValueLength;
            Accept accept;
            accept.identifier = id;
            accept.maximumUpdateValueLength = connect->maximumUpdateValueLength;
            if (advertisement_) {
                accept.localName = advertisement_->localName;
                accept.serviceUUIDs = advertisement_->serviceUUIDs;
            }
            for (const auto& service : services_) {
                for (const auto& c : service.characteristics) {
                    accept.characteristics.push_back({c.type, c.properties});
                }
            }
            auto encoded = encodeRecord(accept);
            if (!encoded) {
                drop(it, LogLevel::error,
                     "cannot describe the service: " + errorDescription(encoded.error()));
                return false;
            }
            // No wake is needed: this is the I/O thread, and its next turn sees the output and
            // polls for writing.
            peer.output.push_back(Outgoing{std::move(*encoded), false});
            writeLog(log_.get(), LogLevel::info,
                     "Central " + id.text() + " connected, maximum update value length " +
                         std::to_string(peer.maximumUpdateValueLength));
            return true;
        }
        if (!peer.isConnected) {
            drop(it, LogLevel::error, "sent a record before connect");
            return false;
        }
        if (auto* subscribe = std::get_if<Subscribe>(&record)) {
            // A characteristic nobody published cannot be subscribed to; the stack refuses.
            if (!isPublished(subscribe->characteristic) ||
                !peer.subscriptions.insert(subscribe->characteristic).second) {
                return true;
            }
            post([central = describe(id, peer), c = subscribe->characteristic](
                     PeripheralManagerDelegate& d) { d.peripheralManagerDidSubscribe(central, c); },
                 id);
            return true;
        }
        if (auto* unsubscribe = std::get_if<Unsubscribe>(&record)) {
            // Unsubscribing from something not subscribed is ignored, so the delegate sees each
            // unsubscribe paired with a subscribe.
            if (peer.subscriptions.erase(unsubscribe->characteristic) == 0) return true;
            post(
                [central = describe(id, peer),
                 c = unsubscribe->characteristic](PeripheralManagerDelegate& d) {
                    d.peripheralManagerDidUnsubscribe(central, c);
                },
                id);
            return true;
        }
        auto& batch = std::get<WriteBatch>(record);
        // Tested before the new batch is added, so exactly the maximum may wait and the next one
        // ends the connection.
        if (peer.unanswered.size() >= Limits::maximumOutstandingBatches) {
            drop(it, LogLevel::error,
                 "flooding: more than " + std::to_string(Limits::maximumOutstandingBatches) +
                     " write batches unanswered");
            return false;
        }
        std::vector<WriteRequest> requests;
        requests.reserve(batch.requests.size());
        for (auto& r : batch.requests) {
            requests.push_back(WriteRequest{r.characteristic, std::move(r.value),
                                            static_cast<std::int64_t>(r.offset),
                                            describe(id, peer)});
        }
        // Copies the first request before the list is moved into the callback, and relies on a
        // batch holding at least one. Recorded before posting, so respond() finds the batch when
        // the delegate answers from within its callback.
        peer.unanswered.push_back(Unanswered{batch.batch, requests.front()});
        post(
            [requests = std::move(requests)](PeripheralManagerDelegate& d) {
                d.peripheralManagerDidReceiveWriteRequests(requests);
            },
            id);
        return true;
    }

    // Looks through the services published now, not those the central was told of when it
    // connected.
    bool isPublished(const Uuid& characteristic) const {
        for (const auto& service : services_) {
            for (const auto& c : service.characteristics) {
                if (c.type == characteristic) return true;
            }
        }
        return false;
    }

    // False when the central was dropped.
    bool flush(Peers::iterator it) {
        auto& peer = it->second;
        bool progressed = false;
        bool freedRoom = false;
        // Sends until the queue is empty or the socket is full. MSG_NOSIGNAL turns a closed
        // connection into EPIPE, where the default SIGPIPE would end the process.
        while (!peer.output.empty()) {
            const auto& front = peer.output.front().record;
            const auto n = send(peer.fd, front.data() + peer.outputOffset,
                                front.size() - peer.outputOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) break;
                if (errno == EPIPE || errno == ECONNRESET) {
                    drop(it, LogLevel::info, "closed the connection");
                    return false;
                }
                drop(it, LogLevel::error, "write failed: " + std::string(std::strerror(errno)));
                return false;
            }
            progressed = true;
            peer.outputOffset += static_cast<std::size_t>(n);
            // A short write keeps the record in front: of 300 bytes with 120 sent, the next send
            // starts at byte 120 with 180 to go.
            if (peer.outputOffset < front.size()) continue;
            if (peer.output.front().isNotification) {
                --queued_;
                freedRoom = true;
            }
            peer.output.pop_front();
            peer.outputOffset = 0;
        }
        if (peer.output.empty()) {
            // With nothing waiting the clock must stop, or an idle central would be dropped as
            // stalled.
            peer.stalledSince.reset();
        } else if (progressed || !peer.stalledSince) {
            peer.stalledSince = monotonicSeconds();
        }
        // Signalled once after the loop, however many notifications went out.
        if (freedRoom) signalReady();
        return true;
    }

    // Posts one callback for a run of queueFull answers. The flag is cleared first, so the next
    // callback takes another refused update.
    void signalReady() {
        if (!needsReady_) return;
        needsReady_ = false;
        post([](PeripheralManagerDelegate& d) { d.peripheralManagerIsReadyToUpdateSubscribers(); });
    }

    // Timeouts are applied on each turn, whatever ended the wait. A stalled write is tested before
    // a missing connect, and a peer is dropped for one reason only.
    void checkDeadlines() {
        const double now = monotonicSeconds();
        for (auto it = peers_.begin(); it != peers_.end();) {
            auto next = std::next(it);
            const auto& peer = it->second;
            if (peer.stalledSince && now - *peer.stalledSince >= options_.stallTimeout) {
                drop(it, LogLevel::error, "takes nothing from its socket");
            } else if (!peer.isConnected && now - peer.since >= options_.handshakeTimeout) {
                drop(it, LogLevel::error, "sent no connect in time");
            }
            it = next;
        }
    }

    // Ends a connection and erases its peer, so `it` and references to the peer are invalid
    // afterwards. Unsubscribes are posted before the disconnect, so the delegate sees
    // subscriptions end while it still knows the central.
    void drop(Peers::iterator it, LogLevel level, const std::string& reason) {
        const Uuid id = it->first;
        auto& peer = it->second;
        close(peer.fd);
        writeLog(log_.get(), level, "Central " + id.text() + " disconnected: " + reason);
        for (const auto& characteristic : peer.subscriptions) {
            // Posted without a count, as the peer is about to go and its budget with it.
            post([central = describe(id, peer), characteristic](PeripheralManagerDelegate& d) {
                d.peripheralManagerDidUnsubscribe(central, characteristic);
            });
        }
        // Before its `connect` the central was never shown to the delegate.
        if (peer.isConnected) {
            post([central = describe(id, peer)](PeripheralManagerDelegate& d) {
                d.peripheralManagerDidDisconnect(central);
            });
        }
        // Notifications that were never sent leave with the peer. Unless they are subtracted,
        // queued_ would stay too high and in time refuse all updates.
        const auto lost = static_cast<std::size_t>(
            std::count_if(peer.output.begin(), peer.output.end(),
                          [](const Outgoing& o) { return o.isNotification; }));
        queued_ -= lost;
        peers_.erase(it);
        // The freed room may be what another central's refused update waits for.
        if (lost > 0) signalReady();
    }

    const std::shared_ptr<DispatchQueue> mainQueue_;
    const std::shared_ptr<LogSink> log_;
    LocalRadioOptions options_;
    PeripheralManagerDelegate* const delegate_;
    const std::weak_ptr<int> token_;

    // Guards the fields below it, apart from state_, which is fixed after start(), and thread_,
    // which only start() and stop() touch.
    std::mutex mutex_;
    BluetoothState state_ = BluetoothState::unknown;
    std::string path_;
    Listener listener_;
    int wakeFd_ = -1;
    bool isStopped_ = false;
    std::vector<ServiceDescription> services_;
    // Empty until advertising starts; until then connections wait in the kernel's backlog.
    std::optional<AdvertisementData> advertisement_;
    Peers peers_;
    // Always the number of notifications in the output queues of all peers while the thread runs.
    std::size_t queued_ = 0;
    // True after a queueFull answer that has not been followed by a ready callback.
    bool needsReady_ = false;
    std::thread thread_;
};

// Owns the I/O side for as long as it lives. Core is a separate shared object because queued
// callbacks hold weak references to it and may run after the manager is gone.
class Manager final : public PeripheralManager {
public:
    Manager(std::shared_ptr<DispatchQueue> mainQueue, std::shared_ptr<LogSink> log,
            LocalRadioOptions options, PeripheralManagerDelegate& delegate)
        : core_(std::make_shared<Core>(std::move(mainQueue), std::move(log), std::move(options),
                                       delegate, token_)) {
        // Called here and not in Core's constructor, once make_shared has set up the shared
        // ownership post() needs.
        core_->start();
    }
    ~Manager() override {
        // The token goes first, so callbacks still in the main queue skip the delegate. This holds
        // when the manager is destroyed on the main queue's thread; elsewhere a callback could be
        // running at that moment.
        token_.reset();
        core_->stop();
    }

    BluetoothState state() const override { return core_->state(); }
    void removeAllServices() override { core_->removeAllServices(); }
    void addService(const ServiceDescription& service) override { core_->addService(service); }
    void startAdvertising(const AdvertisementData& advertisement) override {
        core_->startAdvertising(advertisement);
    }
    UpdateResult updateValue(ByteView value, const Uuid& characteristic,
                             const BluetoothCentral& central) override {
        return core_->updateValue(value, characteristic, central);
    }
    void respond(const WriteRequest& request, std::int64_t result) override {
        core_->respond(request, result);
    }

private:
    // Queued callbacks find it expired once the manager is gone.
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
    std::shared_ptr<Core> core_;
};

}  // namespace

bool isSameUser(const PeerCredentials& peer, uid_t ourUid) {
    return peer.uid == ourUid;
}

// Refuses a missing, empty or relative value. With /run/user/1000 the result is
// /run/user/1000/norvanta/radio.sock, whose folder listenAt() creates.
Result<std::string> defaultLocalRadioSocketPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return fail(LocalRadioError::noRuntimeDirectory);
    return std::string(runtime) + "/norvanta/radio.sock";
}

// Creates only the last folder of the path; its parent must exist. A folder that was already there
// is checked but never changed, so one with mode 0750 is refused rather than tightened.
Result<void> preparePrivateDirectory(const std::string& directory) {
    if (mkdir(directory.c_str(), 0700) == 0) {
        // The umask may have taken more than we asked for.
        if (chmod(directory.c_str(), 0700) != 0) return fail(lastError());
    } else if (errno != EEXIST) {
        return fail(lastError());
    }
    struct stat info {};
    // Checked for a new folder as well as an old one. lstat looks at the name itself, so a link to
    // a folder is refused.
    if (lstat(directory.c_str(), &info) != 0) return fail(lastError());
    // The mask includes the set-id and sticky bits, so 01700 fails as 0750 does.
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 07777) != 0700) {
        return fail(LocalRadioError::directoryNotPrivate);
    }
    return {};
}

LocalRadio::LocalRadio(std::shared_ptr<DispatchQueue> mainQueue, std::shared_ptr<LogSink> log,
                       LocalRadioOptions options)
    : mainQueue_(std::move(mainQueue)), log_(std::move(log)), options_(std::move(options)) {}

// The delegate is held by pointer and must outlive the manager. A second manager made while the
// first is listening finds the path served and reports unsupported.
std::unique_ptr<PeripheralManager> LocalRadio::makePeripheralManager(
    PeripheralManagerDelegate& delegate) {
    return std::make_unique<Manager>(mainQueue_, log_, options_, delegate);
}

}  // namespace norvanta
