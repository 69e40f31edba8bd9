// StateStore: keeps what the Mac remembers between launches (state/mac_state.h) in memory and
// in the file state.json (state/state_file_format.h).
//
// One store per application, owned by the app model, created, loaded and changed on the main
// thread only (no lock). It holds the current `MacState` in memory and the file `state.json`
// on disk. Every change follows copy – save – commit: the caller copies `state()`, changes the
// copy, `save`s it, and only a successful save makes the copy current. A failed save therefore
// leaves file and memory as they were and hands the error to the caller, who logs it; the store
// itself logs only while loading, when it keeps an unreadable file aside, and when it refuses or
// repairs its folder.
//
// Saves are durable (state/durable_file.h): after a crash or power loss the file holds the last
// state whose save returned, or the one being written, never a mix. An unreadable state.json is
// never overwritten: loading leaves it alone, and the first save after such a load renames it
// to "state.json.unreadable-<UTC time>" beside it. Loading reads only a regular file of at most
// maximumFileSize bytes, opened without following a symbolic link and without waiting: anything
// else at that path (a link, a directory, a FIFO, a device, a larger file) is unreadable, and so
// is a file of another user.
//
// The folder of state.json must be ours alone, as anyone who can write to it can replace the
// file: loading and every save first check it (state/durable_file.h, makeFolderPrivate). A
// folder of ours with another mode is set to 0700 and logged; a folder of another user, a
// symbolic link or something else than a folder is refused with a log line: loading then reads
// nothing (the store keeps its fresh state) and every save fails with that error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/uuid.h"
#include "core/log.h"
#include "platform/dispatch.h"
#include "state/mac_state.h"

namespace norvanta {

// The state file's place: $XDG_DATA_HOME (when set to an absolute path) else $HOME/.local/share,
// then "Norvanta/state.json". Nothing when neither gives a directory.
std::optional<std::filesystem::path> stateFileURL(const char* xdgDataHome, const char* home);
// The same from this process's environment (HOME falls back on the password database).
std::optional<std::filesystem::path> defaultStateFileURL();

class StateStore {
public:
    // The largest state.json that loading reads; far above any real state (a device takes well
    // under a kilobyte).
    static constexpr std::size_t maximumFileSize = 1024 * 1024;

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
    // Makes the folder of state.json private, or logs why it is refused.
    Result<void> checkFolder();

    // Set when loading met a file it could not read; cleared once that file is kept aside.
    bool needsToKeepUnreadableFile_ = false;
};

}  // namespace norvanta
