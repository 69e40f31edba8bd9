/*
 * Turns a MacState into JSON bytes and such bytes back into a MacState, giving either a whole
 * state or an error. Encoding goes through the `toJson` overloads, from the state down to its
 * devices and tombstones. Decoding parses the bytes, reads macID and hands over to one of two
 * layout decoders, which share `decodeDevice` and `decodeTombstone`. A path is passed down along
 * with each nested value, so that an error can tell where it arose. No state is kept between
 * calls.
 */
#include "state/state_file_format.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/identity.h"
#include "protocol/identity_json.h"
#include "protocol/json_coding.h"
#include "protocol/messages.h"
#include "protocol/messages_json.h"

namespace norvanta {

namespace {

Json toJson(const MacState::Device& device) {
    Json json = Json::object();
    json["phoneID"] = jsonUuid(device.phoneID);
    json["name"] = device.name;
    json["signingBlob"] = jsonBytes(device.signingBlob);
    json["agreementBlob"] = jsonBytes(device.agreementBlob);
    json["phoneKeys"] = toJson(device.phoneKeys);
    if (device.traits) json["traits"] = toJson(*device.traits);
    if (device.sealedPassword) json["sealedPassword"] = jsonBytes(*device.sealedPassword);
    return json;
}

Json toJson(const MacState::Tombstone& tombstone) {
    Json json = Json::object();
    json["signingBlob"] = jsonBytes(tombstone.signingBlob);
    json["agreementBlob"] = jsonBytes(tombstone.agreementBlob);
    json["phoneID"] = jsonUuid(tombstone.phoneID);
    json["phoneKeys"] = toJson(tombstone.phoneKeys);
    return json;
}

// The result holds a pointer to the member, hence the two dereferences, which are valid only once
// the error check has passed.
Decoded<PeerKeys> peerKeys(const ObjectReader& reader, std::string_view key) {
    auto value = reader.required(key);
    if (!value) return Failure{value.error()};
    return decodePeerKeys(**value, reader.pathOf(key));
}

// An optional member: absent when missing or null, otherwise decoded and required to be right.
Decoded<std::optional<DeviceTraits>> optionalTraits(const ObjectReader& reader) {
    // `find` gives a null pointer for a missing key, so it is dereferenced only after `has` has
    // confirmed the member.
    if (!reader.has("traits")) return std::optional<DeviceTraits>{};
    auto traits = decodeDeviceTraits(*reader.find("traits"), reader.pathOf("traits"));
    if (!traits) return Failure{traits.error()};
    return std::optional<DeviceTraits>{*traits};
}

// A value that is present but malformed is an error and not an absent one; otherwise a damaged
// sealed password would look like a password setup that was never done.
Decoded<std::optional<Bytes>> optionalBytes(const ObjectReader& reader, std::string_view key) {
    if (!reader.has(key)) return std::optional<Bytes>{};
    auto bytes = reader.bytes(key);
    if (!bytes) return Failure{bytes.error()};
    return std::optional<Bytes>{std::move(*bytes)};
}

// The device form; `nameKey` is "name" in the current layout and "phoneName" in the legacy
// pairing, which has no sealed password of its own.
Decoded<MacState::Device> decodeDevice(const Json& json, const std::string& path,
                                       std::string_view nameKey, bool readsSealedPassword) {
    auto reader = ObjectReader::of(json, path);
    if (!reader) return Failure{reader.error()};
    auto phoneID = reader->uuid("phoneID");
    auto name = reader->string(nameKey);
    auto signingBlob = reader->bytes("signingBlob");
    auto agreementBlob = reader->bytes("agreementBlob");
    auto keys = peerKeys(*reader, "phoneKeys");
    auto traits = optionalTraits(*reader);
    // The reads do not depend on each other, so they all run before one check covers them. None of
    // the results may be dereferenced above this line.
    if (auto failed = firstFailure(phoneID, name, signingBlob, agreementBlob, keys, traits))
        return *failed;
    std::optional<Bytes> sealedPassword;
    // When this is false, a "sealedPassword" inside the object is ignored like an unknown key; the
    // legacy decoder takes it from the top level instead.
    if (readsSealedPassword) {
        auto sealed = optionalBytes(*reader, "sealedPassword");
        if (!sealed) return Failure{sealed.error()};
        sealedPassword = std::move(*sealed);
    }
    // The values are matched to the fields of `Device` by position. The two blobs have the same
    // type, so swapping them would still compile.
    return MacState::Device{
        *phoneID,         std::move(*name), std::move(*signingBlob),  std::move(*agreementBlob),
        std::move(*keys), *traits,          std::move(sealedPassword)};
}

Decoded<MacState::Tombstone> decodeTombstone(const Json& json, const std::string& path) {
    auto reader = ObjectReader::of(json, path);
    if (!reader) return Failure{reader.error()};
    auto signingBlob = reader->bytes("signingBlob");
    auto agreementBlob = reader->bytes("agreementBlob");
    auto phoneID = reader->uuid("phoneID");
    auto keys = peerKeys(*reader, "phoneKeys");
    if (auto failed = firstFailure(signingBlob, agreementBlob, phoneID, keys)) return *failed;
    // The field order of `Tombstone` differs from that of `Device`: the blobs come first and
    // phoneID third.
    return MacState::Tombstone{std::move(*signingBlob), std::move(*agreementBlob), *phoneID,
                               std::move(*keys)};
}

template <class T, class DecodeItem>
Decoded<std::vector<T>> decodeArray(const ObjectReader& reader, std::string_view key,
                                    DecodeItem decodeItem) {
    auto value = reader.required(key);
    if (!value) return Failure{value.error()};
    const Json& array = **value;
    // `required` has already refused a missing or null member, so this catches the other types.
    // Without it an empty object, whose size is 0, would pass as an empty list.
    if (!array.is_array()) {
        return decodingFailure(DecodingErrorKind::typeMismatch, reader.pathOf(key),
                               "Expected to decode an array but found another type instead.");
    }
    std::vector<T> items;
    items.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        // The index becomes part of the path: the second device gets the path of "devices"
        // followed by ".1".
        auto item = decodeItem(array[i], reader.pathOf(key) + "." + std::to_string(i));
        // One bad item fails the whole array. If it were skipped, it would be missing from the
        // state and from the next file written from that state.
        if (!item) return Failure{item.error()};
        items.push_back(std::move(*item));
    }
    return items;
}

Decoded<MacState> decodeCurrentLayout(const ObjectReader& reader, const Uuid& macID) {
    auto devices = decodeArray<MacState::Device>(
        reader, "devices", [](const Json& json, const std::string& path) {
            return decodeDevice(json, path, "name", /*readsSealedPassword=*/true);
        });
    if (!devices) return Failure{devices.error()};
    std::vector<MacState::Tombstone> tombstones;
    // Unlike "devices", this list may be missing or null, and both give an empty one.
    if (reader.has("tombstones")) {
        auto decoded = decodeArray<MacState::Tombstone>(reader, "tombstones", decodeTombstone);
        if (!decoded) return Failure{decoded.error()};
        tombstones = std::move(*decoded);
    }
    return MacState{macID, std::move(*devices), std::move(tombstones)};
}

// The older layout with at most one pairing: {"macID", "pairing", "sealedPassword",
// "tombstone"}, converted to the current one.
Decoded<MacState> decodeLegacyLayout(const ObjectReader& reader, const Uuid& macID) {
    MacState state{macID, {}, {}};
    if (reader.has("pairing")) {
        auto device = decodeDevice(*reader.find("pairing"), reader.pathOf("pairing"), "phoneName",
                                   /*readsSealedPassword=*/false);
        // Read only beside a pairing, since without a device there is nowhere to put it; a
        // malformed password without a pairing therefore goes unnoticed. Both results are checked
        // before `device` is touched.
        auto sealed = optionalBytes(reader, "sealedPassword");
        if (auto failed = firstFailure(device, sealed)) return *failed;
        device->sealedPassword = std::move(*sealed);
        // Made unique against no other names, the name stays as it was.
        state.devices.push_back(std::move(*device));
    }
    if (reader.has("tombstone")) {
        auto tombstone = decodeTombstone(*reader.find("tombstone"), reader.pathOf("tombstone"));
        if (!tombstone) return Failure{tombstone.error()};
        state.tombstones.push_back(std::move(*tombstone));
    }
    return state;
}

Json toJson(const MacState& state) {
    // Starting from an array makes an empty list come out as []. A null here would not read back,
    // because "devices" is required.
    Json devices = Json::array();
    for (const auto& device : state.devices) devices.push_back(toJson(device));
    Json tombstones = Json::array();
    for (const auto& tombstone : state.tombstones) tombstones.push_back(toJson(tombstone));
    Json json = Json::object();
    json["macID"] = jsonUuid(state.macID);
    json["devices"] = std::move(devices);
    json["tombstones"] = std::move(tombstones);
    return json;
}

// macID is common to both layouts, so it is read before one is chosen. A file with "devices": null
// goes to `decodeCurrentLayout` and fails there; taken for a legacy file without a pairing, it
// would decode to a state with no devices.
Decoded<StateFileContents> decodeContents(const Json& json) {
    auto reader = ObjectReader::of(json);
    if (!reader) return Failure{reader.error()};
    auto macID = reader->uuid("macID");
    if (!macID) return Failure{macID.error()};
    // The key alone selects the layout: a null "devices" is a malformed current file.
    const bool isLegacy = reader->find("devices") == nullptr;
    auto state =
        isLegacy ? decodeLegacyLayout(*reader, *macID) : decodeCurrentLayout(*reader, *macID);
    if (!state) return Failure{state.error()};
    return StateFileContents{std::move(*state), isLegacy};
}

}  // namespace

Bytes encodeStateFile(const MacState& state) {
    return protocolJsonBytes(toJson(state));
}

Result<StateFileContents> decodeStateFile(ByteView bytes) {
    // `decodeContents` runs only if the parsing succeeded, so one check below covers syntax errors
    // and wrong members alike.
    auto contents = parseJson(bytes).and_then(decodeContents);
    // Only the code is handed on; the rest of the decoding error, such as its path, stays here.
    if (!contents) return fail(contents.error().code());
    return std::move(*contents);
}

}  // namespace norvanta
