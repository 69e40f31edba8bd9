// MacState: what the Mac remembers between launches, as a plain value.
//
// The state store (state/state_store.h) holds the current one and saves it to state.json in the
// form of state/state_file_format.h. A MacState is copied freely: changes are made to a copy,
// which becomes current only once it is saved.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/uuid.h"
#include "protocol/identity.h"
#include "protocol/messages.h"

namespace norvanta {

struct MacState {
    // A paired device and the key material of its pairing.
    struct Device {
        Uuid phoneID;
        std::string name;
        // The Mac's own key blobs for this device (opaque, from the key store).
        Bytes signingBlob;
        Bytes agreementBlob;
        PeerKeys phoneKeys;
        // Absent until the device has reported them.
        std::optional<DeviceTraits> traits;
        // The account password sealed for this device; absent until password setup is done.
        std::optional<Bytes> sealedPassword;

        friend bool operator==(const Device&, const Device&) = default;
    };

    // A device unpaired while out of reach: what it takes to tell it so when it comes back.
    struct Tombstone {
        Bytes signingBlob;
        Bytes agreementBlob;
        Uuid phoneID;
        PeerKeys phoneKeys;

        friend bool operator==(const Tombstone&, const Tombstone&) = default;
    };

    Uuid macID;
    std::vector<Device> devices;
    std::vector<Tombstone> tombstones;

    // A new random macID, no devices, no tombstones.
    static MacState fresh();

    friend bool operator==(const MacState&, const MacState&) = default;
};

}  // namespace norvanta
