// StateStore and MacState: what the Mac remembers between launches.
//
// One store per application, owned by the app model, created, loaded and changed on the main
// thread only (no lock). It holds the current `MacState` in memory and the file `state.json`
// on disk. Every change follows copy – save – commit: the caller copies `state()`, changes the
// copy, `save`s it, and only a successful save makes the copy current. A failed save therefore
// leaves file and memory as they were and hands the error to the caller, who logs it; the store
// itself logs only while loading and when it keeps an unreadable file aside.
//
// Saves are durable (state/durable_file.h): after a crash or power loss the file holds the last
// state whose save returned, or the one being written, never a mix. An unreadable state.json is
// never overwritten: loading leaves it alone, and the first save after such a load renames it
// to "state.json.unreadable-<UTC time>" beside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/uuid.h"
#include "core/log.h"
#include "platform/dispatch.h"
#include "protocol/identity.h"
#include "protocol/json_coding.h"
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

// The JSON of the file in the current layout: "macID", "devices" and "tombstones" always;
// a device's "traits" and "sealedPassword" only when present (never null).
Json toJson(const MacState& state);
// Reads the current layout (selected by a "devices" key) or the legacy single-pairing layout,
// converting the latter. Unknown keys are ignored; a null optional counts as absent; any
// required key missing or malformed, at any level, fails the whole state.
Decoded<MacState> decodeMacState(const Json& json);
// The file's bytes: compact JSON, "/" escaped, Base64 byte strings, upper-case UUIDs.
Bytes encodeStateFile(const MacState& state);
Decoded<MacState> decodeStateFile(ByteView bytes);

// The state file's place: $XDG_DATA_HOME (when set to an absolute path) else $HOME/.local/share,
// then "Norvanta/state.json". Nothing when neither gives a directory.
std::optional<std::filesystem::path> stateFileURL(const char* xdgDataHome, const char* home);
// The same from this process's environment (HOME falls back on the password database).
std::optional<std::filesystem::path> defaultStateFileURL();

class StateStore {
public:
    // `appModelLog` receives the loading lines (category "AppModel"); `clock` dates the name
    // of a kept-aside unreadable file. Nothing is written at construction.
    StateStore(std::filesystem::path fileURL, Logger appModelLog, const Clock& clock);
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    const std::filesystem::path& fileURL() const { return fileURL_; }
    const MacState& state() const { return state_; }

    // Run once at launch. A missing file keeps the fresh state; an unreadable one is logged
    // ("state.json is onleesbaar: ...") and left alone; a legacy file is converted and written
    // back in the current layout (a failed rewrite is ignored: it is converted again next time).
    void load();

    // Writes `state` to the file; the current state does not change.
    Result<void> save(const MacState& state);
    // Saves `state` and, when that succeeded, makes it the current state.
    Result<void> saveAndCommit(MacState state);

    // `base`, or `base` + " " + the first n ≥ 2 that makes a name no current device has.
    std::string uniqueName(std::string_view base) const;

    // Replaces every device and tombstone with the same phoneID by `device`, at the end.
    Result<void> addDevice(MacState::Device device);
    // Trims and cuts `name` to 40 characters; false (and no save) when it is empty, the device
    // is unknown or already has that name.
    Result<bool> setDeviceName(const Uuid& phoneID, std::string_view name);
    // Sets a device's traits when they are new or different; never clears them.
    Result<bool> updateTraits(const Uuid& phoneID, const std::optional<DeviceTraits>& traits);
    // Removes the device and its tombstones; with `keepTombstone` a single fresh tombstone of it
    // takes their place. An unknown phoneID saves nothing.
    Result<void> removeDevice(const Uuid& phoneID, bool keepTombstone);
    // An unknown phoneID saves nothing.
    Result<void> removeTombstone(const Uuid& phoneID);

private:
    const std::filesystem::path fileURL_;
    Logger log_;
    const Clock& clock_;
    MacState state_;
    // Set when loading met a file it could not read; cleared once that file is kept aside.
    bool needsToKeepUnreadableFile_ = false;
};

}  // namespace norvanta
