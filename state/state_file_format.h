// The file format of state.json: a MacState as bytes, and bytes back as a MacState.
//
// Pure functions without state, used by the state store on the main thread and by anything that
// needs to read a state file (tests, the fuzzer). The file is compact UTF-8 JSON: "/" escaped,
// byte strings in standard Base64 with padding, UUIDs as upper-case text. The top-level object
// holds "macID", "devices" and "tombstones"; a device's "traits" and "sealedPassword" are
// written only when present (never as null).
//
// Reading also accepts the older layout, which held at most one pairing ("pairing",
// "sealedPassword", "tombstone" beside "macID"); it is converted to the current one, and the
// caller learns that it was legacy so that it can write the file back in the current layout.
// Unknown keys are ignored and a null optional counts as absent; any required key missing or
// malformed, at any level, fails the whole file.
#pragma once

#include "base/bytes.h"
#include "base/result.h"
#include "state/mac_state.h"

namespace norvanta {

// What reading a state file gives.
struct StateFileContents {
    MacState state;
    // True when the file has the older single-pairing layout (no "devices" key at the top,
    // where a null value still counts as a key).
    bool isLegacy = false;

    friend bool operator==(const StateFileContents&, const StateFileContents&) = default;
};

Bytes encodeStateFile(const MacState& state);

// A failure is an error of the DecodingError category (dataCorrupted for bytes that are not
// JSON, keyNotFound, valueNotFound or typeMismatch for a member); its description never holds
// the file's contents.
Result<StateFileContents> decodeStateFile(ByteView bytes);

}  // namespace norvanta
