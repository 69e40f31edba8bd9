#include "state/state_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>

#include "protocol/crypto.h"
#include "protocol/identity_json.h"
#include "protocol/messages_json.h"
#include "state/device_name.h"
#include "state/durable_file.h"

namespace norvanta {

namespace fs = std::filesystem;

// --- Coding --------------------------------------------------------------------------------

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

Decoded<PeerKeys> peerKeys(const ObjectReader& reader, std::string_view key) {
    auto value = reader.required(key);
    if (!value) return Failure{value.error()};
    return decodePeerKeys(**value, reader.pathOf(key));
}

// An optional member: absent when missing or null, otherwise decoded and required to be right.
Decoded<std::optional<DeviceTraits>> optionalTraits(const ObjectReader& reader) {
    if (!reader.has("traits")) return std::optional<DeviceTraits>{};
    auto traits = decodeDeviceTraits(*reader.find("traits"), reader.pathOf("traits"));
    if (!traits) return Failure{traits.error()};
    return std::optional<DeviceTraits>{*traits};
}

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
    if (!phoneID) return Failure{phoneID.error()};
    auto name = reader->string(nameKey);
    if (!name) return Failure{name.error()};
    auto signingBlob = reader->bytes("signingBlob");
    if (!signingBlob) return Failure{signingBlob.error()};
    auto agreementBlob = reader->bytes("agreementBlob");
    if (!agreementBlob) return Failure{agreementBlob.error()};
    auto keys = peerKeys(*reader, "phoneKeys");
    if (!keys) return Failure{keys.error()};
    auto traits = optionalTraits(*reader);
    if (!traits) return Failure{traits.error()};
    std::optional<Bytes> sealedPassword;
    if (readsSealedPassword) {
        auto sealed = optionalBytes(*reader, "sealedPassword");
        if (!sealed) return Failure{sealed.error()};
        sealedPassword = std::move(*sealed);
    }
    return MacState::Device{
        *phoneID,         std::move(*name), std::move(*signingBlob),  std::move(*agreementBlob),
        std::move(*keys), *traits,          std::move(sealedPassword)};
}

Decoded<MacState::Tombstone> decodeTombstone(const Json& json, const std::string& path) {
    auto reader = ObjectReader::of(json, path);
    if (!reader) return Failure{reader.error()};
    auto signingBlob = reader->bytes("signingBlob");
    if (!signingBlob) return Failure{signingBlob.error()};
    auto agreementBlob = reader->bytes("agreementBlob");
    if (!agreementBlob) return Failure{agreementBlob.error()};
    auto phoneID = reader->uuid("phoneID");
    if (!phoneID) return Failure{phoneID.error()};
    auto keys = peerKeys(*reader, "phoneKeys");
    if (!keys) return Failure{keys.error()};
    return MacState::Tombstone{std::move(*signingBlob), std::move(*agreementBlob), *phoneID,
                               std::move(*keys)};
}

template <class T, class DecodeItem>
Decoded<std::vector<T>> decodeArray(const ObjectReader& reader, std::string_view key,
                                    DecodeItem decodeItem) {
    auto value = reader.required(key);
    if (!value) return Failure{value.error()};
    const Json& array = **value;
    if (!array.is_array()) {
        return decodingFailure(DecodingErrorKind::typeMismatch, reader.pathOf(key),
                               "Expected to decode an array but found another type instead.");
    }
    std::vector<T> items;
    items.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        auto item = decodeItem(array[i], reader.pathOf(key) + "." + std::to_string(i));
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
        if (!device) return Failure{device.error()};
        auto sealed = optionalBytes(reader, "sealedPassword");
        if (!sealed) return Failure{sealed.error()};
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

// True when the top-level object has no "devices" key (a null value still counts as a key).
Decoded<bool> probeIsLegacy(ByteView bytes) {
    auto json = parseJson(bytes);
    if (!json) return Failure{json.error()};
    auto reader = ObjectReader::of(*json);
    if (!reader) return Failure{reader.error()};
    return reader->find("devices") == nullptr;
}

}  // namespace

MacState MacState::fresh() {
    return MacState{randomUuid(), {}, {}};
}

Json toJson(const MacState& state) {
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

Decoded<MacState> decodeMacState(const Json& json) {
    auto reader = ObjectReader::of(json);
    if (!reader) return Failure{reader.error()};
    auto macID = reader->uuid("macID");
    if (!macID) return Failure{macID.error()};
    if (reader->find("devices") != nullptr) return decodeCurrentLayout(*reader, *macID);
    return decodeLegacyLayout(*reader, *macID);
}

Bytes encodeStateFile(const MacState& state) {
    return protocolJsonBytes(toJson(state));
}

Decoded<MacState> decodeStateFile(ByteView bytes) {
    auto json = parseJson(bytes);
    if (!json) return Failure{json.error()};
    return decodeMacState(*json);
}

// --- Location ------------------------------------------------------------------------------

std::optional<fs::path> stateFileURL(const char* xdgDataHome, const char* home) {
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
    std::string homeFromDatabase;
    if (home == nullptr || *home == '\0') {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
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

Result<Bytes> readWholeFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::error_code(errno, std::generic_category()));
    Bytes contents;
    std::uint8_t buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::error_code error(errno, std::generic_category());
            ::close(fd);
            return fail(error);
        }
        if (n == 0) break;
        contents.insert(contents.end(), buffer, buffer + n);
    }
    ::close(fd);
    return contents;
}

// "20250102T030405Z": sorts by time and is valid in any file name.
std::string utcStamp(Date date) {
    std::time_t seconds = static_cast<std::time_t>(date.millisecondsSince1970() / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

constexpr const char* unreadableMessage = "state.json is onleesbaar: %{public}s";

}  // namespace

StateStore::StateStore(fs::path fileURL, Logger appModelLog, const Clock& clock)
    : fileURL_(std::move(fileURL)),
      log_(std::move(appModelLog)),
      clock_(clock),
      state_(MacState::fresh()) {}

void StateStore::load() {
    struct stat info {};
    if (::lstat(fileURL_.c_str(), &info) != 0 && errno == ENOENT) return;

    auto bytes = readWholeFile(fileURL_);
    if (!bytes) {
        log_.error(unreadableMessage, errorDescription(bytes.error()));
        needsToKeepUnreadableFile_ = true;
        return;
    }
    auto decoded = decodeStateFile(*bytes);
    if (!decoded) {
        log_.error(unreadableMessage, errorDescription(decoded.error().code()));
        needsToKeepUnreadableFile_ = true;
        return;
    }
    state_ = std::move(*decoded);

    auto isLegacy = probeIsLegacy(*bytes);
    if (!isLegacy) {
        log_.error(unreadableMessage, errorDescription(isLegacy.error().code()));
        return;
    }
    if (*isLegacy) {
        // A failure leaves the legacy file as it is; it is converted again at the next launch.
        (void)save(state_);
    }
}

Result<void> StateStore::save(const MacState& state) {
    std::optional<std::filesystem::path> kept;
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
    for (unsigned long n = 2;; ++n) {
        std::string candidate = std::string(base) + " " + std::to_string(n);
        if (!names.contains(candidate)) return candidate;
    }
}

Result<void> StateStore::addDevice(MacState::Device device) {
    MacState copy = state_;
    std::erase_if(copy.devices, [&](const auto& d) { return d.phoneID == device.phoneID; });
    std::erase_if(copy.tombstones, [&](const auto& t) { return t.phoneID == device.phoneID; });
    copy.devices.push_back(std::move(device));
    return saveAndCommit(std::move(copy));
}

Result<bool> StateStore::setDeviceName(const Uuid& phoneID, std::string_view name) {
    std::string cut = cutDeviceName(name);
    if (cut.empty()) return false;
    auto found = std::find_if(state_.devices.begin(), state_.devices.end(),
                              [&](const auto& d) { return d.phoneID == phoneID; });
    if (found == state_.devices.end() || found->name == cut) return false;
    MacState copy = state_;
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
