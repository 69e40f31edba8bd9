/*
 * Makes a program start at login by keeping one desktop entry in the autostart folder of the
 * user's configuration. Reading, registering and unregistering all begin with readEntry, which
 * sorts what it finds into absent, ours, ours but hidden, not ours, or unreadable; an entry that
 * is not ours is neither replaced nor removed. An entry is ours when it carries the marker and its
 * Exec value equals what execValue makes of the program path. The writer and the reader share that
 * function, so a change to the escaping turns entries already written into foreign ones.
 */
#include "linux/xdg_autostart_login_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>

#include "base/file_descriptor.h"

namespace norvanta {

namespace {

constexpr const char* entryName = "norvanta.desktop";
// No entry of ours comes near this; a larger file is not ours.
constexpr off_t maxEntryBytes = 64 * 1024;

std::error_code posixError(int error) {
    return {error, std::generic_category()};
}

// A relative or empty XDG_CONFIG_HOME is ignored, as the base directory rules ask. With
// XDG_CONFIG_HOME=conf and HOME=/home/u the result is /home/u/.config.
std::string defaultConfigHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    return std::string(home && home[0] == '/' ? home : "") + "/.config";
}

// The Exec value that starts `path` with no arguments: quoted, with the characters that are
// special inside quotes escaped, then escaped again as a string value, and % doubled
// (the desktop-entry rules for the Exec key).
std::optional<std::string> execValue(std::string_view path) {
    // Two passes, in this order. For the path /a$b/5% the first gives "/a\$b/5%" and the second
    // "/a\\$b/5%%". A backslash in the path ends up as four.
    std::string quoted = "\"";
    for (char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // A line break in the path would end the Exec line and start a new key, so control
        // characters make the path unrepresentable. The unsigned byte keeps UTF-8 bytes from 0x80
        // up from comparing as negative and being refused.
        if (byte < 0x20 || byte == 0x7f) return std::nullopt;
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value.push_back('\\');
        if (c == '%') value.push_back('%');
        value.push_back(c);
    }
    return value;
}

// The keys of the [Desktop Entry] group, raw values; the first of duplicate keys counts.
std::map<std::string, std::string, std::less<>> desktopEntryKeys(std::string_view text) {
    std::map<std::string, std::string, std::less<>> keys;
    bool inGroup = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line break leaves text empty, which ends the loop after that line
        // is handled.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other header switches collecting off, so an Exec key in an action group is not
            // mistaken for the entry's own.
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = line.substr(0, equals);
        std::string_view value = line.substr(equals + 1);
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        // emplace leaves an existing key alone, which is what makes the first duplicate count.
        keys.emplace(std::string(key), std::string(value));
    }
    return keys;
}

Result<void> makeFolder(const std::string& path) {
    // Creates one level only, so the parent must exist. EEXIST also covers something there that is
    // not a folder; creating the temporary file in it then fails.
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
    return fail(posixError(errno));
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::string programPath, std::shared_ptr<LogSink> log,
                                             std::optional<std::string> configHome)
    : programPath_(std::move(programPath)),
      log_(std::move(log)),
      configHome_(configHome ? std::move(*configHome) : defaultConfigHome()) {}

std::string XdgAutostartLoginItem::entryPath() const {
    return configHome_ + "/autostart/" + entryName;
}

Result<std::string> XdgAutostartLoginItem::entryText() const {
    auto exec = execValue(programPath_);
    if (!exec) return fail(LoginItemError::unrepresentable);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Norvanta\n"
           "Exec=" +
           *exec +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n" +
           std::string(marker) + "=true\n";
}

void XdgAutostartLoginItem::logLine(LogLevel level, const std::string& message) const {
    if (!log_) return;
    log_->write(LogRecord{level, "com.corvellian.norvanta", "LoginItem", message, message});
}

// *error is nonzero only together with Entry::unreadable; for the other results it stays 0.
XdgAutostartLoginItem::Entry XdgAutostartLoginItem::readEntry(int* error) const {
    *error = 0;
    const std::string path = entryPath();
    // O_NOFOLLOW makes a link fail with ELOOP instead of reading its target. O_NONBLOCK keeps the
    // open from waiting for a writer if the entry is a FIFO, which the S_ISREG check then turns
    // away.
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        // ENOTDIR means that a part of the path is not a folder, so no entry can be there either.
        if (errno == ENOENT || errno == ENOTDIR) return Entry::absent;
        // A link where the entry should be is someone else's.
        if (errno == ELOOP) return Entry::notOurs;
        *error = errno;
        return Entry::unreadable;
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) {
        *error = errno;
        return Entry::unreadable;
    }
    // The size is checked before it is used to allocate the buffer.
    if (!S_ISREG(info.st_mode) || info.st_size > maxEntryBytes) return Entry::notOurs;
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        const ssize_t got = read(fd.get(), text.data() + have, text.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = errno;
            return Entry::unreadable;
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    // Drops the unread tail of zero bytes if the file shrank after fstat.
    text.resize(have);
    const auto keys = desktopEntryKeys(text);
    const auto exec = execValue(programPath_);
    auto has = [&keys](std::string_view key, std::string_view value) {
        auto found = keys.find(key);
        return found != keys.end() && found->second == value;
    };
    // The test of exec comes first because *exec needs a value; a path that cannot be written as
    // an Exec value cannot have an entry of ours.
    if (!exec || !has(marker, "true") || !has("Exec", *exec)) return Entry::notOurs;
    // Hidden=true means the entry is to be treated as deleted. status() then reports
    // notRegistered, while registerItem() writes a fresh entry over it.
    return has("Hidden", "true") ? Entry::oursHidden : Entry::ours;
}

LoginItemStatus XdgAutostartLoginItem::status() {
    if (access(programPath_.c_str(), X_OK) != 0) return LoginItemStatus::notFound;
    int error = 0;
    switch (readEntry(&error)) {
        case Entry::ours:
            return LoginItemStatus::enabled;
        case Entry::notOurs:
            logLine(LogLevel::info, entryPath() + " was not written by Norvanta; left alone");
            break;
        case Entry::unreadable:
            logLine(LogLevel::error,
                    entryPath() + " cannot be read: " + posixError(error).message());
            break;
        case Entry::absent:
        case Entry::oursHidden:
            break;
    }
    return LoginItemStatus::notRegistered;
}

Result<void> XdgAutostartLoginItem::registerItem() {
    if (access(programPath_.c_str(), X_OK) != 0) return fail(LoginItemError::notFound);
    auto text = entryText();
    if (!text) return fail(text.error());
    int error = 0;
    // The checks come before any folder or file is made, so a refusal changes nothing on disk. An
    // entry that is already ours is written again.
    const Entry entry = readEntry(&error);
    if (entry == Entry::notOurs) {
        logLine(LogLevel::error, entryPath() + " was not written by Norvanta; not replaced");
        return fail(LoginItemError::notOurs);
    }
    if (entry == Entry::unreadable) return fail(posixError(error));

    const std::string folder = configHome_ + "/autostart";
    // and_then runs the second step only if the first succeeded, so the outer folder exists before
    // the inner one is made.
    if (auto made = makeFolder(configHome_).and_then([&] { return makeFolder(folder); }); !made) {
        return made;
    }
    // In the same folder as the entry, so that rename stays within one file system and replaces it
    // in one step. The name does not end in .desktop, so a half-written file is not taken for an
    // entry.
    std::string temporary = folder + "/.norvanta.desktop.XXXXXX";
    FileDescriptor fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return fail(posixError(errno));
    // The code arrives as a value, taken from errno before unlink can overwrite it.
    auto failAndRemove = [&temporary](int code) -> Result<void> {
        unlink(temporary.c_str());
        return fail(posixError(code));
    };
    // mkostemp creates the file with mode 0600; fchmod sets 0644 regardless of the umask.
    if (fchmod(fd.get(), 0644) != 0) return failAndRemove(errno);
    std::size_t written = 0;
    while (written < text->size()) {
        const ssize_t put = write(fd.get(), text->data() + written, text->size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return failAndRemove(errno);
        written += static_cast<std::size_t>(put);
    }
    // The contents must reach the disk before the rename, or a crash could leave the entry's name
    // on an empty file.
    if (fsync(fd.get()) != 0) return failAndRemove(errno);
    if (rename(temporary.c_str(), entryPath().c_str()) != 0) return failAndRemove(errno);
    FileDescriptor directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Makes the rename itself last through a crash. A failure is not reported, since the entry is
    // already in place.
    if (directory.get() >= 0) fsync(directory.get());
    return {};
}

Result<void> XdgAutostartLoginItem::unregisterItem() {
    int error = 0;
    switch (readEntry(&error)) {
        case Entry::absent:
            return {};
        case Entry::notOurs:
            logLine(LogLevel::error, entryPath() + " was not written by Norvanta; not removed");
            return fail(LoginItemError::notOurs);
        case Entry::unreadable:
            return fail(posixError(error));
        case Entry::ours:
        case Entry::oursHidden:
            break;
    }
    // ENOENT means the entry vanished after readEntry saw it, which is the result asked for.
    if (unlink(entryPath().c_str()) != 0 && errno != ENOENT) return fail(posixError(errno));
    return {};
}

}  // namespace norvanta
