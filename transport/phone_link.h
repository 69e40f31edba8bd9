// PhoneLink: the Mac's Bluetooth LE peripheral and its only connection to the paired devices.
//
// It publishes one GATT service (a notify characteristic to the phones, a write characteristic
// from them) and advertises it; cuts sealed envelopes into frames and pushes them through one
// outbox, strictly first in, first out across all centrals, with the platform's refusal and
// "ready" as the only back-pressure; joins each central's incoming frames and routes complete
// messages: pair requests only while a pairing window is open, envelopes through the device
// channels to the observers. It greets every subscribing central with the Mac's hello, answers
// every device hello, tells tombstoned devices that they are unpaired, and reports changes of
// the connected set. A central is an untrusted peer: whatever it writes ends in a log line and a
// dropped message at worst, and holds at most one reassembler's 16384 bytes. The table of
// connections is bounded: a central the radio reports gone is forgotten, a new one beyond the
// bound pushes out the one heard from least recently (one that never subscribed first), and one
// that never subscribed is forgotten after silentConnectionLifetime to twice that of silence, for
// radios that never say a central went away.
//
// Owned by the app model for the life of the application; everything runs on the main thread,
// the platform's callbacks included. Delivery-wait time-outs run on the injected scheduler and do
// nothing once the link is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/bytes.h"
#include "base/uuid.h"
#include "core/link.h"
#include "core/log.h"
#include "core/seams.h"
#include "platform/bluetooth.h"
#include "protocol/framing.h"
#include "protocol/pairing.h"
#include "transport/device_channels.h"

namespace norvanta {

class PhoneLink final : public SetupLink, public PairingLink, public PeripheralManagerDelegate {
public:
    static constexpr std::int64_t reassemblerLimit = 16384;
    static constexpr std::string_view localName = "Norvanta";
    static constexpr std::size_t maximumConnections = 64;
    static constexpr double silentConnectionLifetime = 30.0;

    struct Connection {
        BluetoothCentral central;
        Framer framer;
        Reassembler reassembler{reassemblerLimit};
        bool isSubscribed = false;
        // When the central was last heard from, as a count of the link's events: orders the
        // connections for eviction and tells the sweep which were silent.
        std::uint64_t lastHeard = 0;
        // An "unpair" for a tombstoned device is queued here and not yet taken by the radio:
        // however often the device writes, it gets one.
        bool isTellingTombstone = false;
    };
    struct OutboxEntry {
        BluetoothCentral central;
        Bytes frame;
        // The queued message the frame belongs to (one per message and connection).
        std::uint64_t message = 0;
    };
    struct SendWaiter {
        std::set<Uuid> centrals;
        std::function<void(bool)> completion;
    };

    PhoneLink(std::shared_ptr<BluetoothPlatform> platform, std::shared_ptr<Scheduler> scheduler,
              std::shared_ptr<LogSink> logSink = defaultLogSink());
    ~PhoneLink() override;
    PhoneLink(const PhoneLink&) = delete;
    PhoneLink& operator=(const PhoneLink&) = delete;

    // Sets macID; the first call creates the peripheral manager, later calls change only macID.
    void start(const Uuid& macID);

    // MessageTransport
    std::set<Uuid> connectedDevices() const override;
    std::set<Uuid> send(const Message& message, const std::set<Uuid>& phoneIDs,
                        DropHandler onDropped = nullptr) override;
    void addObserver(Observer observer) override;

    // SetupLink
    void openPairingWindow(const PairingInvite& invite, PairRequestHandler handler) override;
    void closePairingWindow() override;
    void registerDevice(const Uuid& phoneID, std::shared_ptr<SecureChannel> channel,
                        std::optional<Uuid> central) override;

    // PairingLink
    void setOnTombstoneDone(TombstoneDone onTombstoneDone) override;
    void waitForDelivery(const Uuid& phoneID, double timeoutSeconds,
                         std::function<void(bool delivered)> completion) override;
    void forget(const Uuid& phoneID, bool keepTombstone) override;

    // Filled by the app model at launch (tombstones go straight in with addTombstone).
    DeviceChannels& channels() { return channels_; }
    const DeviceChannels& channels() const { return channels_; }
    const Uuid& macID() const { return macID_; }
    const std::map<Uuid, Connection>& connections() const { return connections_; }
    const std::deque<OutboxEntry>& outbox() const { return outbox_; }
    std::size_t pendingWaits() const { return sendWaiters_.size(); }

    // PeripheralManagerDelegate
    void peripheralManagerDidUpdateState(BluetoothState state) override;
    void peripheralManagerDidAddService(const ServiceDescription& service,
                                        const std::optional<std::string>& error) override;
    void peripheralManagerDidStartAdvertising(const std::optional<std::string>& error) override;
    void peripheralManagerDidSubscribe(const BluetoothCentral& central,
                                       const Uuid& characteristic) override;
    void peripheralManagerDidUnsubscribe(const BluetoothCentral& central,
                                         const Uuid& characteristic) override;
    void peripheralManagerDidReceiveWriteRequests(
        const std::vector<WriteRequest>& requests) override;
    void peripheralManagerIsReadyToUpdateSubscribers() override;
    void peripheralManagerDidDisconnect(const BluetoothCentral& central) override;

private:
    Connection& connectionFor(const BluetoothCentral& central);
    void forgetConnection(const Uuid& central);
    void scheduleSweep();
    void sweepSilentConnections();
    bool isPairingWindowOpen() const;
    void handleFrame(const BluetoothCentral& central, ByteView frame);
    void handlePairRequest(const Uuid& central, ByteView data);
    void handleEnvelope(const Uuid& central, ByteView data);
    void handleTombstone(const Uuid& central, const Uuid& phoneID, const Message& message);
    void tombstoneDone(const Uuid& phoneID);
    // `onDone`, when given, learns once whether the radio took every frame of this copy (true)
    // or the frames were dropped first (false); never from inside this call.
    bool enqueue(const Message& message, Connection& connection, const SecureChannel& channel,
                 std::function<void(bool taken)> onDone = nullptr);
    bool enqueueMacHello(Connection& connection, const SecureChannel& channel);
    void flush();
    // Removes the frames queued for `central` (for every central when absent) and tells the
    // watches of their messages; false when nothing was queued.
    bool dropFrames(const std::optional<Uuid>& central);
    void waitUntilSent(std::set<Uuid> centrals, double timeoutSeconds,
                       std::function<void(bool)> completion);
    void checkWaits();
    // Fails the waits sharing a central with `centrals`, or every wait when absent.
    void failWaits(const std::optional<std::set<Uuid>>& centrals);
    void refreshConnected();
    void deliver(const TransportEvent& event);

    Logger log_;
    std::shared_ptr<BluetoothPlatform> platform_;
    std::shared_ptr<Scheduler> scheduler_;
    std::unique_ptr<PeripheralManager> manager_;
    bool hasMacToPhone_ = false;
    std::map<Uuid, Connection> connections_;
    std::uint64_t heardCount_ = 0;
    // The sweep forgets the connections without subscription not heard from since this mark.
    std::uint64_t sweepMark_ = 0;
    bool isSweepScheduled_ = false;
    std::deque<OutboxEntry> outbox_;
    std::vector<Observer> observers_;
    std::set<Uuid> lastConnected_;
    std::map<Uuid, SendWaiter> sendWaiters_;
    // Queued messages whose fate someone waits for, by message number.
    struct MessageWatch {
        std::size_t framesLeft = 0;
        std::function<void(bool taken)> done;
    };
    std::map<std::uint64_t, MessageWatch> messageWatches_;
    std::uint64_t nextMessage_ = 1;
    Uuid macID_;
    DeviceChannels channels_;
    TombstoneDone onTombstoneDone_;
    std::optional<PairingInvite> invite_;
    PairRequestHandler pairRequestHandler_;

    const Uuid serviceUUID_;
    const Uuid macToPhoneUUID_;
    const Uuid phoneToMacUUID_;
    // Scheduled time-outs hold this weakly and do nothing once the link is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace norvanta
