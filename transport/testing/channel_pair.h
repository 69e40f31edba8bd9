// Key material for tests of the transport: a Mac identity and any number of phones, each phone
// with the Mac's channel to it and its own channel to the Mac, as pairing leaves them.
#pragma once

#include <memory>

#include "base/uuid.h"
#include "crypto/crypto.h"
#include "protocol/identity.h"
#include "protocol/secure_channel.h"

namespace norvanta::testing {

struct PhoneKeys {
    Uuid phoneID;
    std::shared_ptr<const SoftwareIdentity> identity;
    // The Mac's side: opens what the phone sends, seals for the phone.
    std::shared_ptr<SecureChannel> macChannel;
    // The phone's side.
    std::shared_ptr<SecureChannel> phoneChannel;
};

inline std::shared_ptr<const SoftwareIdentity> makeSoftwareIdentity() {
    return std::make_shared<const SoftwareIdentity>(SoftwareIdentity::create().value());
}

inline PhoneKeys makePhoneKeys(const std::shared_ptr<const SoftwareIdentity>& mac,
                               MonotonicSeconds monotonic = steadyClockSeconds) {
    PhoneKeys keys;
    keys.phoneID = randomUuid();
    keys.identity = makeSoftwareIdentity();
    keys.macChannel = std::make_shared<SecureChannel>(mac, keys.identity->publicKeys(),
                                                      DeviceRole::mac, monotonic);
    keys.phoneChannel = std::make_shared<SecureChannel>(keys.identity, mac->publicKeys(),
                                                        DeviceRole::phone, monotonic);
    return keys;
}

}  // namespace norvanta::testing
