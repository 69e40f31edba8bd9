// LocalRadioCentral: a central of the local radio (local_radio/local_radio.h), for a process
// that stands in for a phone. A Central (platform/bluetooth_central.h) like SimCentral, so a
// simulated phone can speak through either; it is ready once accepted.
//
// connect opens the socket and sends `connect`; the peripheral answers with `accept` once it
// advertises, and from then on the central can subscribe, write and receive notifications. Write
// batches go out in order with at most maximumOutstandingBatches unanswered; further batches
// wait here until answers come back, as a radio stack's queue of write requests would.
//
// The object, its calls and its destruction belong to the main queue's thread; every handler
// runs on the main queue. Socket I/O runs on a thread of its own. Destroying the central (or
// disconnect) closes the connection, which the peripheral sees as unsubscribing from everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/uuid.h"
#include "local_radio/local_radio_records.h"
#include "platform/bluetooth_central.h"
#include "platform/dispatch.h"

namespace norvanta {

class LocalRadioCentral final : public Central {
public:
    using WriteResponseHandler = std::function<void(std::uint32_t batch, std::int64_t result)>;

    // Fails with the socket's error (no such file, connection refused: nobody listening).
    static Result<std::unique_ptr<LocalRadioCentral>> connect(
        const std::string& socketPath, std::int64_t maximumUpdateValueLength,
        std::shared_ptr<DispatchQueue> mainQueue);
    ~LocalRadioCentral() override;
    LocalRadioCentral(const LocalRadioCentral&) = delete;
    LocalRadioCentral& operator=(const LocalRadioCentral&) = delete;

    // The nil UUID until accepted.
    const Uuid& identifier() const { return identifier_; }
    std::int64_t maximumUpdateValueLength() const { return maximumUpdateValueLength_; }
    // What the peripheral showed when it accepted us.
    const std::optional<LocalRadioRecord::Accept>& accepted() const { return accepted_; }
    bool isConnected() const { return isConnected_; }
    bool isSubscribed(const Uuid& characteristic) const {
        return subscriptions_.contains(characteristic);
    }

    // Each returns false when it cannot be sent: not accepted yet, disconnected, or (to
    // subscribe) a characteristic the peripheral did not show.
    void whenReady(std::function<void()> work) override;
    bool subscribe(const Uuid& characteristic) override;
    bool unsubscribe(const Uuid& characteristic);
    void disconnect();
    // One write request as a batch of one.
    bool write(const Uuid& characteristic, std::optional<Bytes> value) override;
    // One batch of chunks of at most `chunkLength` bytes with increasing offsets.
    bool writeLong(const Uuid& characteristic, ByteView value, std::size_t chunkLength);
    bool writeBatch(std::vector<LocalRadioRecord::BatchRequest> requests);
    std::size_t unansweredBatches() const { return unanswered_.size(); }

    void setOnNotification(NotificationHandler handler) override {
        onNotification_ = std::move(handler);
    }
    void setOnWriteResponse(WriteResponseHandler handler) { onWriteResponse_ = std::move(handler); }
    void setOnAccepted(std::function<void()> handler) { onAccepted_ = std::move(handler); }
    // When the connection ends from the other side or through a fault (not after disconnect).
    void setOnDisconnection(DisconnectionHandler handler) override {
        onDisconnected_ = std::move(handler);
    }

private:
    class Io;
    LocalRadioCentral(std::shared_ptr<DispatchQueue> mainQueue, std::int64_t length);

    void received(LocalRadioRecordValue record);
    void lost();
    bool sendRecord(const LocalRadioRecordValue& record);
    void sendWaitingBatches();

    std::shared_ptr<DispatchQueue> mainQueue_;
    std::int64_t maximumUpdateValueLength_;
    Uuid identifier_;
    std::optional<LocalRadioRecord::Accept> accepted_;
    bool isConnected_ = true;
    std::set<Uuid> subscriptions_;
    std::uint32_t nextBatch_ = 0;
    std::deque<std::uint32_t> unanswered_;
    std::deque<LocalRadioRecord::WriteBatch> waiting_;
    NotificationHandler onNotification_;
    WriteResponseHandler onWriteResponse_;
    std::function<void()> onAccepted_;
    std::vector<std::function<void()>> readyWork_;
    std::function<void()> onDisconnected_;
    // Work posted by the I/O thread holds this weakly.
    std::shared_ptr<LocalRadioCentral*> self_ = std::make_shared<LocalRadioCentral*>(this);
    std::unique_ptr<Io> io_;
};

}  // namespace norvanta
