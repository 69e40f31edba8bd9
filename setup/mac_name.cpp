#include "setup/mac_name.h"

#include <unistd.h>

#include <array>
#include <fstream>
#include <system_error>

namespace norvanta {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// A value as a shell reads it: inside double quotes a backslash escapes the next character,
// inside single quotes nothing is special; an unclosed quote runs to the end of the line.
std::string unquoted(std::string_view value) {
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (quote != 0 && c == quote) {
            quote = 0;
        } else if (quote != '\'' && c == '\\' && i + 1 < value.size()) {
            out.push_back(value[++i]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> readBounded(const std::filesystem::path& file) {
    std::error_code error;
    // Only a regular file: a FIFO or device at that path could block or never end.
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string contents(maximumMachineInfoSize, '\0');
    in.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    contents.resize(static_cast<std::size_t>(in.gcount()));
    return contents;
}

}  // namespace

std::optional<std::string> prettyHostName(std::string_view machineInfo) {
    std::optional<std::string> found;
    while (!machineInfo.empty()) {
        const auto end = machineInfo.find('\n');
        std::string_view line = trimmed(machineInfo.substr(0, end));
        machineInfo.remove_prefix(end == std::string_view::npos ? machineInfo.size() : end + 1);
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (!line.starts_with(key)) continue;
        // The last assignment wins, as when the file is sourced.
        found = unquoted(trimmed(line.substr(key.size())));
    }
    if (!found || trimmed(*found).empty()) return std::nullopt;
    return found;
}

std::string macName(const std::filesystem::path& machineInfoFile, std::string_view hostName) {
    if (auto contents = readBounded(machineInfoFile)) {
        if (auto pretty = prettyHostName(*contents)) return *pretty;
    }
    if (!trimmed(hostName).empty()) return std::string(hostName);
    return std::string(fallbackMacName);
}

std::string localMacName() {
    std::array<char, 256> host{};
    std::string_view hostName;
    if (gethostname(host.data(), host.size() - 1) == 0) hostName = host.data();
    return macName("/etc/machine-info", hostName);
}

}  // namespace norvanta
