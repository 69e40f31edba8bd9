// pam_norvanta.so: the auth-stage PAM module that asks the running Norvanta of the account being
// authenticated for its password, which the person approves on the phone.
//
// It only ever supplies PAM_AUTHTOK and returns PAM_IGNORE: it never decides that anybody is
// authenticated. The system's own password check further down the stack (pam_unix with
// use_first_pass or try_first_pass) verifies the token, so a program that poses as Norvanta can
// at most hand over a password the system then refuses. Without an answer (declined, expired,
// no phone, Norvanta not running, a socket that is not the account's, anything malformed) no
// token is set and the stack asks for the password as it always did.
//
// Arguments: runtime_dir=PATH, the account's runtime folder (default /run/user/UID); timeout=N,
// seconds to wait in all, 1 to 35 (default 35: the phone's request lives 30 s); quiet, no
// line telling the person to look at the phone. Nothing here logs or keeps the password.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_descriptor.h"
#include "pam/login_client.h"

namespace norvanta {
namespace {

constexpr int defaultTimeoutSeconds = 35;
constexpr int longestTimeoutSeconds = 35;

struct Arguments {
    std::string runtimeFolder;
    int timeoutSeconds = defaultTimeoutSeconds;
    bool isQuiet = false;
};

Arguments parseArguments(pam_handle_t* pamh, int argc, const char** argv) {
    Arguments arguments;
    for (int i = 0; i < argc; ++i) {
        const std::string_view argument = argv[i] ? argv[i] : "";
        if (argument.starts_with("runtime_dir=")) {
            arguments.runtimeFolder = argument.substr(12);
        } else if (argument.starts_with("timeout=")) {
            const auto digits = argument.substr(8);
            int seconds = 0;
            const auto [end, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
            if (error == std::errc() && end == digits.data() + digits.size()) {
                arguments.timeoutSeconds = std::clamp(seconds, 1, longestTimeoutSeconds);
            }
        } else if (argument == "quiet") {
            arguments.isQuiet = true;
        } else {
            pam_syslog(pamh, LOG_ERR, "unknown argument ignored");
        }
    }
    return arguments;
}

std::string item(pam_handle_t* pamh, int type) {
    const void* value = nullptr;
    if (pam_get_item(pamh, type, &value) != PAM_SUCCESS || value == nullptr) return {};
    return static_cast<const char*>(value);
}

// The command line of the program that runs this stack (sudo's own, with what it is to run),
// spaces between its words and control characters shown as '?'.
std::string commandLine() {
    std::array<char, loginWire::maximumFieldLength> buffer{};
    std::size_t length = 0;
    const FileDescriptor file(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    while (file.get() >= 0 && length < buffer.size()) {
        const ssize_t n = ::read(file.get(), buffer.data() + length, buffer.size() - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<std::size_t>(n);
    }
    std::string text(buffer.data(), length);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text) {
        if (c == '\0') {
            c = ' ';
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return text;
}

bool accountUid(const std::string& user, uid_t& uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return false;
    }
    uid = found->pw_uid;
    return true;
}

int authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    const auto start = std::chrono::steady_clock::now();
    const Arguments arguments = parseArguments(pamh, argc, argv);
    // A token from an earlier module is left to the check as it is.
    const void* token = nullptr;
    if (pam_get_item(pamh, PAM_AUTHTOK, &token) == PAM_SUCCESS && token != nullptr) {
        return PAM_IGNORE;
    }
    LoginRequestRecord request;
    request.user = item(pamh, PAM_USER);
    uid_t uid = 0;
    if (request.user.empty() || !accountUid(request.user, uid)) return PAM_IGNORE;
    request.service = item(pamh, PAM_SERVICE);
    request.requestingUser = item(pamh, PAM_RUSER);
    request.tty = item(pamh, PAM_TTY);
    request.remoteHost = item(pamh, PAM_RHOST);
    request.command = commandLine();
    const std::string runtimeFolder = arguments.runtimeFolder.empty()
                                          ? "/run/user/" + std::to_string(uid)
                                          : arguments.runtimeFolder;

    LoginAnswer answer;
    askNorvanta(runtimeFolder, uid, request, start + std::chrono::seconds(arguments.timeoutSeconds),
                answer, [&] {
                    if (!arguments.isQuiet && (flags & PAM_SILENT) == 0) {
                        pam_info(pamh,
                                 "Norvanta: approve on your phone, or wait for the password "
                                 "question.");
                    }
                });
    if (answer.outcome == LoginAsk::notTheAccounts) {
        pam_syslog(pamh, LOG_WARNING,
                   "the login socket of %s is not that account's alone; not asked",
                   request.user.c_str());
    } else if (answer.outcome == LoginAsk::malformed) {
        pam_syslog(pamh, LOG_WARNING, "Norvanta's answer was malformed; ignored");
    }
    if (answer.outcome != LoginAsk::approved) return PAM_IGNORE;

    // PAM keeps its own copy of the token, which it wipes itself; ours goes with `answer`.
    (void)pam_set_item(pamh, PAM_AUTHTOK, answer.password.data());
    return PAM_IGNORE;
}

}  // namespace
}  // namespace norvanta

// The two names PAM looks up; everything else in the module stays hidden.
#define NORVANTA_PAM_ENTRY extern "C" __attribute__((visibility("default"))) int

NORVANTA_PAM_ENTRY pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    try {
        return norvanta::authenticate(pamh, flags, argc, argv);
    } catch (...) {
        // Out of memory, most likely: the stack goes on as if this module were not there.
        return PAM_IGNORE;
    }
}

NORVANTA_PAM_ENTRY pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    (void)pamh;
    (void)flags;
    (void)argc;
    (void)argv;
    return PAM_IGNORE;
}
