// PhoneStateFile: the phone's state kept in one JSON file, state.json, of a private state
// directory: base64 identity scalars ("signing", "agreement"), "phoneID", and a "pairing" object
// ("macID", "macName", "macKeys", "key" once provisioned).
//
// The directory must belong to this user and be closed to everyone else (no group or other
// permission bits); the file too (a regular file, ours, mode 0600, at most 64 KiB). Anything
// else is refused, never repaired, as the file holds private keys. Saving replaces the file
// durably (state/durable_file.h): a reader finds the old state or the new one, never a part.
#pragma once

#include <filesystem>

#include "phone/phone_state_store.h"

namespace norvanta {

class PhoneStateFile final : public PhoneStateStore {
public:
    static constexpr const char* fileName = "state.json";
    static constexpr std::size_t maximumSize = 64 * 1024;

    explicit PhoneStateFile(std::filesystem::path directory) : directory_(std::move(directory)) {}

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path file() const { return directory_ / fileName; }

    // Checks that the directory is ours and closed to others. A missing one is made (0700, with
    // its missing parents) when `create`; otherwise the answer is false.
    Result<bool, std::string> checkDirectory(bool create) const;

    Result<std::optional<PhoneState>, std::string> load() override;
    Result<void, std::string> save(const PhoneState& state) override;
    Result<void, std::string> forget() override;

private:
    std::filesystem::path directory_;
};

}  // namespace norvanta
