/*
 * Runs one central's end of a stream socket by splitting the work between two threads. The main
 * queue's thread owns the connection state, encodes outgoing records and hands them to Io, whose
 * own thread writes them, parses incoming bytes and posts each record back to the main queue.
 * Subscriptions and writes are refused until an Accept record arrives; after that, write batches
 * pass through a waiting list into a bounded list of unanswered ones. Only the output queue and
 * the stop flag are shared between the threads, under Io's mutex.
 */
#include "local_radio/local_radio_central.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace norvanta {

namespace Limits = LocalRadioLimits;

// The socket's thread: writes what the main thread queued, reads records and posts them.
class LocalRadioCentral::Io {
public:
    // The descriptors belong to this object from here on; the destructor closes both.
    Io(int fd, int wakeFd, std::shared_ptr<DispatchQueue> mainQueue,
       std::weak_ptr<LocalRadioCentral*> owner)
        : fd_(fd), wakeFd_(wakeFd), mainQueue_(std::move(mainQueue)), owner_(std::move(owner)) {
        thread_ = std::thread([this] { run(); });
    }
    // Records still in the output queue are dropped, not flushed. The join comes before the closes
    // so that the thread never polls or reads a descriptor number the system may have given to
    // something else.
    ~Io() {
        {
            std::lock_guard lock(mutex_);
            isStopped_ = true;
            wake();
        }
        thread_.join();
        close(fd_);
        close(wakeFd_);
    }

    // Only queues the record and never touches the socket. The wake makes the loop rebuild its
    // poll set, this time with POLLOUT.
    void send(Bytes record) {
        std::lock_guard lock(mutex_);
        output_.push_back(std::move(record));
        wake();
    }

private:
    // An eventfd adds up its writes, so three wakes before the thread looks cost one read. A wake
    // sent between the loop's unlock and its poll is not lost, because the descriptor stays
    // readable.
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof(one));
    }

    // The lock fails once the central has dropped self_, so work that runs late does nothing
    // instead of using a dead object.
    void post(std::function<void(LocalRadioCentral&)> work) {
        mainQueue_->async([owner = owner_, work = std::move(work)] {
            if (auto central = owner.lock()) work(**central);
        });
    }

    void run() {
        Bytes input;
        std::unique_lock lock(mutex_);
        while (!isStopped_) {
            // The set is built under the lock because it reads output_. POLLOUT is asked for only
            // while there is output; a socket with room is always writable, and the loop would
            // spin otherwise.
            pollfd fds[2] = {
                {wakeFd_, POLLIN, 0},
                {fd_, static_cast<short>(POLLIN | (output_.empty() ? 0 : POLLOUT)), 0}};
            lock.unlock();
            const int ready = poll(fds, 2, -1);
            lock.lock();
            if (isStopped_) return;
            if (ready < 0) continue;  // EINTR; nothing else can fail with these arguments
            if (fds[0].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof(count));
            }
            if ((fds[1].revents & POLLOUT) && !flush()) return end();
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const std::size_t before = input.size();
                // Room for two of the largest records. Input must never fill this completely
                // before a read: a read of zero bytes returns 0, which is taken below as the peer
                // closing.
                const std::size_t capacity =
                    2 * (Limits::headerLength + Limits::maximumRecordLength);
                input.resize(capacity);
                const auto n = ::read(fd_, input.data() + before, capacity - before);
                input.resize(before + (n > 0 ? static_cast<std::size_t>(n) : 0));
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return end();
                auto parsed = parseRecords(input);
                if (!parsed) return end();
                // The bytes of an unfinished record stay at the front, and the next read appends
                // to them.
                input.erase(input.begin(),
                            input.begin() + static_cast<std::ptrdiff_t>(parsed->consumed));
                for (auto& record : parsed->records) {
                    post([record = std::move(record)](LocalRadioCentral& c) mutable {
                        c.received(std::move(record));
                    });
                }
            }
        }
    }

    // Called with the mutex held, so it must not block. Returns false only when the connection has
    // failed; a full socket returns true and the rest waits for the next POLLOUT.
    bool flush() {
        while (!output_.empty()) {
            const auto& front = output_.front();
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // could end the process.
            const auto n = ::send(fd_, front.data() + offset_, front.size() - offset_,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) return errno == EAGAIN || errno == EINTR;
            // A send may be partial: if 60 of 100 bytes went out, the next call starts at byte 60
            // of the same record.
            offset_ += static_cast<std::size_t>(n);
            if (offset_ == front.size()) {
                output_.pop_front();
                offset_ = 0;
            }
        }
        return true;
    }

    void end() {
        // Shuts down without closing, since the descriptor stays ours until the destructor has
        // joined this thread.
        shutdown(fd_, SHUT_RDWR);
        post([](LocalRadioCentral& c) { c.lost(); });
    }

    const int fd_;
    const int wakeFd_;
    const std::shared_ptr<DispatchQueue> mainQueue_;
    const std::weak_ptr<LocalRadioCentral*> owner_;
    std::mutex mutex_;
    bool isStopped_ = false;
    std::deque<Bytes> output_;
    // Bytes of the front record already sent; used by the I/O thread alone.
    std::size_t offset_ = 0;
    std::thread thread_;
};

LocalRadioCentral::LocalRadioCentral(std::shared_ptr<DispatchQueue> mainQueue, std::int64_t length)
    : mainQueue_(std::move(mainQueue)), maximumUpdateValueLength_(length) {}

// Posted work is cut off first, then the I/O thread is joined while the other members still exist.
LocalRadioCentral::~LocalRadioCentral() {
    self_.reset();
    io_.reset();
}

Result<std::unique_ptr<LocalRadioCentral>> LocalRadioCentral::connect(
    const std::string& socketPath, std::int64_t maximumUpdateValueLength,
    std::shared_ptr<DispatchQueue> mainQueue) {
    // Encoded before any descriptor is opened, so a failure here has nothing to clean up. The
    // length is clamped first, so -5 is sent as 0.
    auto connectRecord = encodeRecord(LocalRadioRecord::Connect{
        Limits::version, static_cast<std::uint32_t>(std::clamp<std::int64_t>(
                             maximumUpdateValueLength, 0, Limits::maximumValueLength))});
    if (!connectRecord) return fail(connectRecord.error());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal size is refused too, which leaves at least one zero byte after the path.
    if (socketPath.size() >= sizeof(address.sun_path)) {
        return fail(std::make_error_code(std::errc::filename_too_long));
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::error_code(errno, std::generic_category()));
    // Non-blocking mode is set only after connecting, so a full backlog makes this call wait
    // rather than fail with EAGAIN.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        // The error is saved first because close may overwrite errno.
        const std::error_code e(errno, std::generic_category());
        close(fd);
        return fail(e);
    }
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        const std::error_code e(errno, std::generic_category());
        close(fd);
        return fail(e);
    }
    std::unique_ptr<LocalRadioCentral> central(
        new LocalRadioCentral(mainQueue, maximumUpdateValueLength));
    central->io_ = std::make_unique<Io>(fd, wakeFd, std::move(mainQueue), central->self_);
    central->io_->send(std::move(*connectRecord));
    return central;
}

void LocalRadioCentral::received(LocalRadioRecordValue record) {
    using namespace LocalRadioRecord;
    // Records posted before a disconnect can still arrive after it.
    if (!isConnected_) return;
    if (auto* accept = std::get_if<Accept>(&record)) {
        if (accepted_) return;
        identifier_ = accept->identifier;
        maximumUpdateValueLength_ = accept->maximumUpdateValueLength;
        accepted_ = std::move(*accept);
        if (onAccepted_) onAccepted_();
        // The list is taken out before it runs, so work may call whenReady again. A disconnect by
        // one piece of work cannot clear this local list, hence the check in the loop.
        auto ready = std::exchange(readyWork_, {});
        for (auto& work : ready) {
            if (!isConnected_) break;
            work();
        }
    } else if (auto* notification = std::get_if<Notification>(&record)) {
        // Drops notifications that were already on their way when the central unsubscribed.
        if (subscriptions_.contains(notification->characteristic) && onNotification_) {
            onNotification_(notification->characteristic, notification->value);
        }
    } else if (auto* response = std::get_if<WriteResponse>(&record)) {
        auto it = std::find(unanswered_.begin(), unanswered_.end(), response->batch);
        if (it == unanswered_.end()) return;
        unanswered_.erase(it);
        // The freed slot is refilled before the handler runs, so the handler sees the current
        // count of unanswered batches.
        sendWaitingBatches();
        if (onWriteResponse_) onWriteResponse_(response->batch, response->result);
    }
    // A peripheral sends nothing else; what a central would send is ignored.
}

// State is cleared before the handler is told. Batches waiting or unanswered get no response call.
void LocalRadioCentral::lost() {
    if (!isConnected_) return;
    isConnected_ = false;
    readyWork_.clear();
    subscriptions_.clear();
    waiting_.clear();
    unanswered_.clear();
    if (onDisconnected_) onDisconnected_();
}

bool LocalRadioCentral::sendRecord(const LocalRadioRecordValue& record) {
    auto encoded = encodeRecord(record);
    if (!encoded) return false;
    io_->send(std::move(*encoded));
    return true;
}

void LocalRadioCentral::whenReady(std::function<void()> work) {
    if (!isConnected_) return;
    if (accepted_) {
        work();
    } else {
        readyWork_.push_back(std::move(work));
    }
}

bool LocalRadioCentral::subscribe(const Uuid& characteristic) {
    if (!isConnected_ || !accepted_) return false;
    const auto& shown = accepted_->characteristics;
    if (std::none_of(shown.begin(), shown.end(),
                     [&](const auto& c) { return c.type == characteristic; })) {
        return false;
    }
    // A repeated subscription succeeds without sending a second record.
    if (!subscriptions_.insert(characteristic).second) return true;
    return sendRecord(LocalRadioRecord::Subscribe{characteristic});
}

bool LocalRadioCentral::unsubscribe(const Uuid& characteristic) {
    if (!isConnected_ || subscriptions_.erase(characteristic) == 0) return false;
    return sendRecord(LocalRadioRecord::Unsubscribe{characteristic});
}

void LocalRadioCentral::disconnect() {
    if (!isConnected_) return;
    isConnected_ = false;
    readyWork_.clear();
    subscriptions_.clear();
    waiting_.clear();
    unanswered_.clear();
    // Joins the I/O thread and closes the socket; records not yet written are lost.
    io_.reset();
}

bool LocalRadioCentral::write(const Uuid& characteristic, std::optional<Bytes> value) {
    return writeBatch({LocalRadioRecord::BatchRequest{characteristic, 0, std::move(value)}});
}

bool LocalRadioCentral::writeLong(const Uuid& characteristic, ByteView value,
                                  std::size_t chunkLength) {
    // A zero length would never advance the offset.
    if (chunkLength == 0) return false;
    std::vector<LocalRadioRecord::BatchRequest> batch;
    std::size_t offset = 0;
    // Ten bytes in chunks of 4 give offsets 0, 4 and 8 with lengths 4, 4 and 2. An empty value
    // still gives one empty chunk at offset 0.
    do {
        const auto length = std::min(chunkLength, value.size() - offset);
        const auto begin = value.begin() + static_cast<std::ptrdiff_t>(offset);
        batch.push_back({characteristic, static_cast<std::uint32_t>(offset),
                         Bytes(begin, begin + static_cast<std::ptrdiff_t>(length))});
        offset += length;
    } while (offset < value.size());
    return writeBatch(std::move(batch));
}

// True means the batch was queued, not that it was sent or answered. A refused batch uses up no
// number.
bool LocalRadioCentral::writeBatch(std::vector<LocalRadioRecord::BatchRequest> requests) {
    if (!isConnected_ || !accepted_) return false;
    LocalRadioRecord::WriteBatch batch{nextBatch_, std::move(requests)};
    // Refuse here what the peripheral would take as malformed.
    if (!encodeRecord(batch)) return false;
    ++nextBatch_;
    waiting_.push_back(std::move(batch));
    sendWaitingBatches();
    return true;
}

// Runs after each new batch and each answer, the two events that can let a batch go. Taking from
// the front keeps the order of the calls.
void LocalRadioCentral::sendWaitingBatches() {
    while (!waiting_.empty() && unanswered_.size() < Limits::maximumOutstandingBatches) {
        unanswered_.push_back(waiting_.front().batch);
        sendRecord(waiting_.front());
        waiting_.pop_front();
    }
}

}  // namespace norvanta
