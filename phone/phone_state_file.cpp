/*
 * Turns a phone's identity, phone ID and optional pairing into JSON and back, and judges whether
 * the place on disk may hold it. checkDirectory() looks at the directory alone; load() and save()
 * do not call it, so a caller that wants the directory judged runs it first. Loading goes from
 * checks on the file itself to a size-limited read, then through decodeState and decodePairing;
 * the first failure ends it, and its reason goes into a sentence that names the path. Saving runs
 * encodeState and replaces the file in one step. The object holds only the directory's path, so
 * each call looks at the disk afresh.
 */
#include "phone/phone_state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "protocol/identity_json.h"
#include "protocol/json_coding.h"
#include "state/durable_file.h"

namespace norvanta {
namespace {

namespace fs = std::filesystem;

using Refusal = Failure<std::string>;

// Masks off the file type and keeps the permission, set-ID and sticky bits: an st_mode of 040750
// becomes "0750".
std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Makes the directory (0700) and its missing parents; the failure's text when that fails.
std::optional<std::string> createDirectory(const fs::path& directory) {
    std::error_code error;
    // Missing parents get default permissions under the umask; only the last directory is made
    // 0700, by mkdir below.
    if (directory.has_parent_path()) fs::create_directories(directory.parent_path(), error);
    // EEXIST passes, as another process may have made the directory since the caller's lstat. The
    // caller looks again afterwards and judges whatever is there.
    if (error || (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)) {
        return "cannot create the state directory " + directory.string() + ": " +
               (error ? error.message() : std::strerror(errno));
    }
    return std::nullopt;
}

// The Mac's ID, name and keys are required together, while the key may be absent. A key that is
// present but unreadable fails the whole pairing rather than passing for one not yet provisioned.
Result<PhoneState::Pairing, std::string> decodePairing(const ObjectReader& pairing) {
    auto macID = pairing.uuid("macID");
    auto macName = pairing.string("macName");
    auto keysObject = pairing.find("macKeys");
    if (!macID || !macName || !keysObject) return Refusal{"pairing incomplete"};
    auto macKeys = decodePeerKeys(*keysObject, "pairing.macKeys");
    if (!macKeys) return Refusal{macKeys.error().description};
    std::optional<SecretBytes> key;
    if (pairing.has("key")) {
        auto read = pairing.secret("key");
        if (!read) return Refusal{read.error().description};
        key = std::move(*read);
    }
    return PhoneState::Pairing{*macID, *macName, *macKeys, std::move(key)};
}

// The state in the file's text, or why it is damaged.
Result<PhoneState, std::string> decodeState(const SecretBytes& text) {
    auto json = parseJson(text.view());
    if (!json) return Refusal{json.error().description};
    auto reader = ObjectReader::of(*json);
    if (!reader) return Refusal{reader.error().description};
    auto signing = reader->secret("signing");
    auto agreement = reader->secret("agreement");
    auto phoneID = reader->uuid("phoneID");
    // One reason serves all three members: {"phoneID": 1} has neither scalar and ends here.
    if (!signing || !agreement || !phoneID) return Refusal{"identity missing"};
    // Only the private scalars are stored; the public keys come back with the identity built from
    // them.
    auto identity = SoftwareIdentity::fromScalars(signing->view(), agreement->view());
    if (!identity) return Refusal{"invalid private key"};
    PhoneState state{std::make_shared<const SoftwareIdentity>(std::move(*identity)), *phoneID,
                     std::nullopt};
    // Without a "pairing" member the phone is simply unpaired. One that is present but broken
    // fails the load, so damage never passes for being unpaired.
    if (reader->has("pairing")) {
        auto pairing = reader->object("pairing");
        if (!pairing) return Refusal{pairing.error().description};
        auto decoded = decodePairing(*pairing);
        if (!decoded) return Refusal{decoded.error()};
        state.pairing = std::move(*decoded);
    }
    return state;
}

// Needs a non-null identity. An absent pairing or key is left out instead of written as null,
// because the decoders ask has(); member names must match those they read.
Json encodeState(const PhoneState& state) {
    Json json = Json::object();
    json["signing"] = jsonBytes(state.identity->signingScalar().view());
    json["agreement"] = jsonBytes(state.identity->agreementScalar().view());
    json["phoneID"] = jsonUuid(state.phoneID);
    if (state.pairing) {
        Json pairing = Json::object();
        pairing["macID"] = jsonUuid(state.pairing->macID);
        pairing["macName"] = Json::string_t(state.pairing->macName);
        pairing["macKeys"] = toJson(state.pairing->macKeys);
        if (state.pairing->key) pairing["key"] = jsonBytes(state.pairing->key->view());
        json["pairing"] = std::move(pairing);
    }
    return json;
}

}  // namespace

Result<bool, std::string> PhoneStateFile::checkDirectory(bool create) const {
    const fs::path& directory = directory_;
    struct stat info {};
    // lstat does not follow a final symbolic link, so a link standing in for the directory fails
    // the S_ISDIR test below.
    if (lstat(directory.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            return Refusal{"cannot use the state directory " + directory.string() + ": " +
                           std::strerror(errno)};
        }
        if (!create) return false;
        if (auto failed = createDirectory(directory)) return Refusal{*failed};
        // Fills `info` for the directory just made, or for one that appeared in between, so both
        // go through the same tests.
        if (lstat(directory.c_str(), &info) != 0) {
            return Refusal{"cannot use the state directory " + directory.string() + ": " +
                           std::strerror(errno)};
        }
    }
    if (!S_ISDIR(info.st_mode)) {
        return Refusal{"the state directory " + directory.string() + " is not a directory"};
    }
    // The effective user counts: run as root, this refuses a directory owned by an ordinary user.
    if (info.st_uid != geteuid()) {
        return Refusal{"the state directory " + directory.string() + " belongs to another user"};
    }
    // Only group and other bits matter: 0750 & 077 leaves 050 and is refused, 0700 leaves 0 and
    // passes.
    if ((info.st_mode & 077) != 0) {
        return Refusal{"the state directory " + directory.string() +
                       " is open to other users (mode " + modeText(info.st_mode) +
                       "); it must be 0700"};
    }
    return true;
}

Result<std::optional<PhoneState>, std::string> PhoneStateFile::load() {
    const fs::path path = file();
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        // ENOENT also covers a missing directory, so load() works before anything was created and
        // answers "nothing kept".
        if (errno == ENOENT) return std::optional<PhoneState>{};
        return Refusal{"cannot read " + path.string() + ": " + std::strerror(errno)};
    }
    if (!S_ISREG(info.st_mode)) return Refusal{path.string() + " is not a regular file"};
    if (info.st_uid != geteuid()) return Refusal{path.string() + " belongs to another user"};
    if ((info.st_mode & 077) != 0) {
        return Refusal{path.string() + " is open to other users (mode " + modeText(info.st_mode) +
                       "); it must be 0600"};
    }
    auto bytes = readSmallFile(path, maximumSize);
    if (!bytes) return Refusal{"cannot read " + path.string() + ": " + bytes.error().message()};
    // The text holds private scalars, so the buffer moves into SecretBytes before it is parsed.
    auto state = decodeState(SecretBytes(std::move(*bytes)));
    if (!state) {
        return Refusal{path.string() + " is damaged (" + state.error() +
                       "); remove it and pair again"};
    }
    return std::optional<PhoneState>(std::move(*state));
}

Result<void, std::string> PhoneStateFile::save(const PhoneState& state) {
    const SecretBytes text = protocolJsonSecretBytes(encodeState(state));
    // No mode is passed here, yet load() refuses a file with group or other bits: the replacement
    // must come out closed to others.
    auto saved = replaceFileDurably(file(), text.view());
    if (!saved) return Refusal{"cannot save " + file().string() + ": " + saved.error().message()};
    return {};
}

Result<void, std::string> PhoneStateFile::forget() {
    std::error_code error;
    // Removing a missing file sets no error, so forgetting twice succeeds.
    fs::remove(file(), error);
    if (error) return Refusal{"cannot remove the state: " + error.message()};
    return {};
}

}  // namespace norvanta
