// XdgAutostartLoginItem: open-at-login as an XDG autostart entry.
//
// The entry is `<config home>/autostart/norvanta.desktop`, where the config home is
// $XDG_CONFIG_HOME when it is an absolute path and ~/.config otherwise. Status:
// - `enabled`: the entry exists, is ours, and is not hidden (`Hidden=true` is how a desktop's
//   session settings switch an entry off);
// - `notFound`: the program to start (given at construction) does not exist or cannot be run;
// - `notRegistered`: otherwise, an entry that is not ours included.
// An entry is ours when it is a regular file (not a link) carrying our marker key
// `X-Norvanta-Autostart=true` and starting exactly our program. An entry that is not ours is never
// overwritten or removed: registering and unregistering answer LoginItemError::notOurs and log it.
//
// Registering writes the whole entry to a temporary file in the same folder, with mode 0644,
// syncs it and renames it over the entry, then syncs the folder, so a crash leaves either the old
// entry or the new one. Folders that are missing are created (mode 0700). File-system errors are
// answered as POSIX error codes and logged (category "LoginItem").
//
// Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/log_sink.h"
#include "platform/login_item.h"

namespace norvanta {

class XdgAutostartLoginItem final : public LoginItemService {
public:
    static constexpr const char* marker = "X-Norvanta-Autostart";

    // `configHome` set: used instead of the environment's (tests).
    XdgAutostartLoginItem(std::string programPath, std::shared_ptr<LogSink> log,
                          std::optional<std::string> configHome = std::nullopt);

    LoginItemStatus status() override;
    Result<void> registerItem() override;
    Result<void> unregisterItem() override;
    // There are no login-item settings to open.
    void openSettings() override {}

    // The entry's path.
    std::string entryPath() const;
    // The text of the entry this item writes; unrepresentable when the program's path holds
    // control characters.
    Result<std::string> entryText() const;

private:
    enum class Entry { absent, ours, oursHidden, notOurs, unreadable };
    Entry readEntry(int* error) const;
    void logLine(LogLevel level, const std::string& message) const;

    const std::string programPath_;
    std::shared_ptr<LogSink> log_;
    std::string configHome_;
};

}  // namespace norvanta
