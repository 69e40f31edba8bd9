// PhoneStateStore: where a phone keeps what it must remember between runs, and PhoneState, what
// that is: its identity and phone ID always, and once a Mac accepted it, the pairing (the Mac's
// ID, name and keys, and the key the Mac provisioned once it did).
//
// A store is used from one thread. Its failures are sentences for a person (they name the place
// and the fault), since the one thing a caller can do with them is show them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "base/uuid.h"
#include "protocol/identity.h"

namespace norvanta {

struct PhoneState {
    std::shared_ptr<const SoftwareIdentity> identity;
    Uuid phoneID;
    struct Pairing {
        Uuid macID;
        std::string macName;
        PeerKeys macKeys;
        std::optional<SecretBytes> key;
    };
    std::optional<Pairing> pairing;
};

class PhoneStateStore {
public:
    virtual ~PhoneStateStore() = default;

    // What was kept, or nothing when nothing was kept yet.
    virtual Result<std::optional<PhoneState>, std::string> load() = 0;
    // Keeps `state` in place of what was kept; a failure leaves the earlier state as it was.
    virtual Result<void, std::string> save(const PhoneState& state) = 0;
    // Forgets what was kept; nothing kept is no failure.
    virtual Result<void, std::string> forget() = 0;
};

}  // namespace norvanta
