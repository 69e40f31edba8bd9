/*
 * Works out where state.json belongs, reads it at launch, and sends changes through one route:
 * check the folder, move a pending unreadable file aside, replace the file, and only then swap the
 * new state into state_. The device and tombstone operations edit a copy of state_ and hand it to
 * saveAndCommit; all but addDevice return early when nothing would change.
 * needsToKeepUnreadableFile_ ties loading to saving: load sets it and a successful save clears it.
 * load must therefore run before the first save, or an unreadable file would be replaced without
 * being kept.
 */
#include "state/state_store.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "state/device_name.h"
#include "state/durable_file.h"
#include "state/state_file_format.h"

namespace norvanta {

namespace fs = std::filesystem;

// --- Location ------------------------------------------------------------------------------

std::optional<fs::path> stateFileURL(const char* xdgDataHome, const char* home) {
    // An empty path is not absolute, so an empty variable falls through to the next choice just
    // like an unset or relative one.
    fs::path dataHome;
    // Relative values are invalid by the XDG base directory rules and are ignored.
    if (xdgDataHome != nullptr && fs::path(xdgDataHome).is_absolute()) {
        dataHome = xdgDataHome;
    } else if (home != nullptr && fs::path(home).is_absolute()) {
        dataHome = fs::path(home) / ".local" / "share";
    } else {
        return std::nullopt;
    }
    return dataHome / "Norvanta" / "state.json";
}

std::optional<fs::path> defaultStateFileURL() {
    const char* home = std::getenv("HOME");
    // Declared outside the block because home may point into this string until stateFileURL has
    // built its path.
    std::string homeFromDatabase;
    // An empty HOME counts as unset. A relative one is not looked up in the password database;
    // stateFileURL then ignores it.
    if (home == nullptr || *home == '\0') {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        // A return of 0 with a null result means that the user has no entry. pw_dir points into
        // buffer, so it is copied before the block ends.
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr && found->pw_dir != nullptr) {
            homeFromDatabase = found->pw_dir;
            home = homeFromDatabase.c_str();
        }
    }
    return stateFileURL(std::getenv("XDG_DATA_HOME"), home);
}

// --- Store ---------------------------------------------------------------------------------

namespace {

// "20250102T030405Z": sorts by time and is valid in any file name.
std::string utcStamp(Date date) {
    // Fractions of a second are dropped: 1735787045000 ms becomes 1735787045 s, which prints as
    // 20250102T030405Z.
    std::time_t seconds = static_cast<std::time_t>(date.millisecondsSince1970() / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

constexpr const char* unreadableMessage = "state.json is onleesbaar: %{public}s";

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

}  // namespace

StateStore::StateStore(fs::path fileURL, Logger appModelLog, const Clock& clock)
    : fileURL_(std::move(fileURL)),
      log_(std::move(appModelLog)),
      clock_(clock),
      state_(MacState::fresh()) {}

Result<void> StateStore::checkFolder() {
    // A bare file name has no parent path; its folder is the current directory.
    const fs::path folder = fileURL_.has_parent_path() ? fileURL_.parent_path() : fs::path(".");
    auto checked = makeFolderPrivate(folder);
    if (!checked) {
        log_.error(
            "Map %{public}s geweigerd (%{public}s): state.json hoort in een eigen map met "
            "modus 0700",
            folder.string(), errorDescription(checked.error()));
        return fail(checked.error());
    }
    // A repaired folder counts as success: the change is logged and the caller goes on.
    if (checked->wasRepaired) {
        log_.error("Map %{public}s stond op modus %{public}s; teruggezet op 0700", folder.string(),
                   octal(checked->previousMode));
    }
    return {};
}

void StateStore::load() {
    // A folder that others could write to may hold their state.json: nothing in it is read.
    if (!checkFolder()) return;
    // lstat looks at the entry itself, so a dangling symbolic link is not mistaken for a missing
    // file. If it fails for another reason, the zeroed mode is not that of a regular file, and
    // readSmallFile gets to report the error.
    struct stat info {};
    if (::lstat(fileURL_.c_str(), &info) != 0 && errno == ENOENT) return;

    // The folder is ours alone now, but a file another user put there while it was open is not.
    Result<Bytes> read = S_ISREG(info.st_mode) && info.st_uid != ::geteuid()
                             ? Result<Bytes>(fail(FileError::fileNotOurs))
                             : readSmallFile(fileURL_, maximumFileSize);
    // Decoding runs only when reading succeeded, so errors from the owner check, the read and the
    // decoder all end in the one branch below.
    auto contents = std::move(read).and_then(decodeStateFile);
    if (!contents) {
        log_.error(unreadableMessage, errorDescription(contents.error()));
        needsToKeepUnreadableFile_ = true;
        return;
    }
    // Set before the rewrite, so a legacy state is in use even when writing it back fails.
    state_ = std::move(contents->state);
    if (contents->isLegacy) {
        // A failure leaves the legacy file as it is; it is converted again at the next launch.
        (void)save(state_);
    }
}

Result<void> StateStore::save(const MacState& state) {
    if (auto folder = checkFolder(); !folder) return folder;
    std::optional<std::filesystem::path> kept;
    // The move must come before the write, which would otherwise replace the unreadable file. If
    // that file has vanished since loading there is nothing to keep, and the save goes on with
    // kept empty.
    if (needsToKeepUnreadableFile_) {
        auto moved = moveFileAside(fileURL_, utcStamp(clock_.now()));
        if (moved) {
            kept = std::move(*moved);
        } else if (moved.error() != std::errc::no_such_file_or_directory) {
            // Writing now would destroy the only copy of what the user had; try again next time.
            return fail(moved.error());
        }
    }
    auto written = replaceFileDurably(fileURL_, encodeStateFile(state));
    if (!written) {
        // A failed save leaves the file as it was: the unreadable file goes back in its place,
        // to be kept aside again at the next save.
        if (kept) {
            std::error_code ignored;
            // The caller needs the write error, so a failure to move back is not reported. The
            // flag stays set for the next attempt.
            std::filesystem::rename(*kept, fileURL_, ignored);
        }
        return written;
    }
    if (needsToKeepUnreadableFile_) {
        needsToKeepUnreadableFile_ = false;
        if (kept) {
            log_.error("Onleesbare state.json bewaard als %{public}s", kept->filename().string());
        }
    }
    return {};
}

Result<void> StateStore::saveAndCommit(MacState state) {
    auto saved = save(state);
    if (!saved) return saved;
    state_ = std::move(state);
    return {};
}

std::string StateStore::uniqueName(std::string_view base) const {
    std::set<std::string, std::less<>> names;
    for (const auto& device : state_.devices) names.insert(device.name);
    if (!names.contains(base)) return std::string(base);
    // Ends because finitely many names are taken: with "iPhone" and "iPhone 3" in use, n = 2 is
    // free at once.
    for (unsigned long n = 2;; ++n) {
        std::string candidate = std::string(base) + " " + std::to_string(n);
        if (!names.contains(candidate)) return candidate;
    }
}

Result<void> StateStore::addDevice(MacState::Device device) {
    MacState copy = state_;
    std::erase_if(copy.devices, [&](const auto& d) { return d.phoneID == device.phoneID; });
    std::erase_if(copy.tombstones, [&](const auto& t) { return t.phoneID == device.phoneID; });
    // The device is moved from here, so both erasures, which compare with its phoneID, have to
    // come first.
    copy.devices.push_back(std::move(device));
    return saveAndCommit(std::move(copy));
}

Result<bool> StateStore::setDeviceName(const Uuid& phoneID, std::string_view name) {
    std::string cut = cutDeviceName(name);
    if (cut.empty()) return false;
    auto found = std::find_if(state_.devices.begin(), state_.devices.end(),
                              [&](const auto& d) { return d.phoneID == phoneID; });
    // The comparison uses the trimmed and cut name, so a name that differs only in what
    // cutDeviceName removes causes no save.
    if (found == state_.devices.end() || found->name == cut) return false;
    MacState copy = state_;
    // found points into state_, not into copy; its index is valid in both because the copy has the
    // same order.
    copy.devices[static_cast<std::size_t>(found - state_.devices.begin())].name = std::move(cut);
    auto saved = saveAndCommit(std::move(copy));
    if (!saved) return fail(saved.error());
    return true;
}

Result<bool> StateStore::updateTraits(const Uuid& phoneID,
                                      const std::optional<DeviceTraits>& traits) {
    if (!traits) return false;
    auto found = std::find_if(state_.devices.begin(), state_.devices.end(),
                              [&](const auto& d) { return d.phoneID == phoneID; });
    if (found == state_.devices.end() || found->traits == traits) return false;
    MacState copy = state_;
    copy.devices[static_cast<std::size_t>(found - state_.devices.begin())].traits = traits;
    auto saved = saveAndCommit(std::move(copy));
    if (!saved) return fail(saved.error());
    return true;
}

Result<void> StateStore::removeDevice(const Uuid& phoneID, bool keepTombstone) {
    auto found = std::find_if(state_.devices.begin(), state_.devices.end(),
                              [&](const auto& d) { return d.phoneID == phoneID; });
    if (found == state_.devices.end()) return {};
    // Built while the device still exists in state_, since its keys are taken from that entry.
    MacState::Tombstone tombstone{found->signingBlob, found->agreementBlob, found->phoneID,
                                  found->phoneKeys};
    MacState copy = state_;
    std::erase_if(copy.devices, [&](const auto& d) { return d.phoneID == phoneID; });
    std::erase_if(copy.tombstones, [&](const auto& t) { return t.phoneID == phoneID; });
    if (keepTombstone) copy.tombstones.push_back(std::move(tombstone));
    return saveAndCommit(std::move(copy));
}

Result<void> StateStore::removeTombstone(const Uuid& phoneID) {
    auto matches = [&](const auto& t) { return t.phoneID == phoneID; };
    if (std::none_of(state_.tombstones.begin(), state_.tombstones.end(), matches)) return {};
    MacState copy = state_;
    std::erase_if(copy.tombstones, matches);
    return saveAndCommit(std::move(copy));
}

}  // namespace norvanta
