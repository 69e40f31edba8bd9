// The Mac's name as pairing shows it to a phone: the host's pretty name, else its host name,
// else "Mac".
//
// The pretty name is PRETTY_HOSTNAME of the machine-info file (an environment-style file of
// KEY=VALUE lines, values optionally quoted). The app model reads the name once per run and
// hands the same value to the request coordinator and the setup flows. Reading never writes and
// reads at most `maximumMachineInfoSize` bytes, so an odd file cannot stall start-up.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvanta {

inline constexpr std::string_view fallbackMacName = "Mac";
inline constexpr std::size_t maximumMachineInfoSize = 64 * 1024;

// PRETTY_HOSTNAME from the text of a machine-info file, unquoted; nothing when absent or blank.
std::optional<std::string> prettyHostName(std::string_view machineInfo);

// The pretty name from `machineInfoFile` when it has one, else `hostName` when not blank, else
// "Mac". A missing or unreadable file counts as one without a pretty name.
std::string macName(const std::filesystem::path& machineInfoFile, std::string_view hostName);

// The same for this machine: /etc/machine-info and the kernel's host name.
std::string localMacName();

}  // namespace norvanta
