#include "linux/pam_directory.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace norvanta {

namespace {

class PamCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "PAM"; }
    std::string message(int value) const override {
        // Linux-PAM's texts do not depend on the handle.
        const char* text = ::pam_strerror(nullptr, value);
        return text != nullptr ? text : "unknown PAM error";
    }
};

std::error_code pamError(int status) {
    return {status, pamCategory()};
}

struct ConversationData {
    const SecretBytes* password;
};

void freeResponses(pam_response* responses, int count) {
    if (responses == nullptr) return;
    for (int i = 0; i < count; ++i) {
        if (responses[i].resp != nullptr) {
            secureZero(responses[i].resp, std::strlen(responses[i].resp));
            std::free(responses[i].resp);
        }
    }
    std::free(responses);
}

// Answers hidden prompts with the password and lets informational messages pass; any prompt
// that would show what is typed, or asks for something else, ends the conversation. PAM takes
// over the answers (and frees them); copies made here before a failure are zeroed.
int converse(int count, const pam_message** messages, pam_response** out, void* appdata) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG || messages == nullptr || out == nullptr) {
        return PAM_CONV_ERR;
    }
    const auto* data = static_cast<const ConversationData*>(appdata);
    auto* responses = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
    if (responses == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF: {
                const SecretBytes& password = *data->password;
                auto* copy = static_cast<char*>(std::malloc(password.size() + 1));
                if (copy == nullptr) {
                    freeResponses(responses, count);
                    return PAM_BUF_ERR;
                }
                if (!password.empty()) std::memcpy(copy, password.data(), password.size());
                copy[password.size()] = '\0';
                responses[i].resp = copy;
                break;
            }
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                break;
            default:
                freeResponses(responses, count);
                return PAM_CONV_ERR;
        }
    }
    *out = responses;
    return PAM_SUCCESS;
}

}  // namespace

const std::error_category& pamCategory() {
    static const PamCategory category;
    return category;
}

Result<std::string> PamDirectory::currentUserName() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int status = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (status == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0) return fail(std::error_code(status, std::generic_category()));
        if (found == nullptr) return fail(DirectoryError::noSuchUser);
        return std::string(found->pw_name);
    }
}

Result<PasswordVerdict> PamDirectory::check(const std::string& userName,
                                            const SecretBytes& password) {
    // Whether the stack refuses an empty password depends on its modules (some ignore
    // PAM_DISALLOW_NULL_AUTHTOK); an empty password must never count, whatever the stack.
    if (password.empty()) return PasswordVerdict::wrongPassword;
    // A C string ends at the first zero byte; a password holding one cannot be any account's.
    if (std::find(password.data(), password.data() + password.size(), 0) !=
        password.data() + password.size()) {
        return PasswordVerdict::wrongPassword;
    }

    ConversationData data{&password};
    const pam_conv conversation{&converse, &data};
    pam_handle_t* handle = nullptr;
    int status = ::pam_start(service_.c_str(), userName.c_str(), &conversation, &handle);
    if (status != PAM_SUCCESS) {
        if (handle != nullptr) ::pam_end(handle, status);
        return fail(pamError(status));
    }

    status = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status == PAM_SUCCESS) {
        status = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        // The password is right; only its age asks for a change, which is not ours to make.
        if (status == PAM_NEW_AUTHTOK_REQD) status = PAM_SUCCESS;
    }
    ::pam_end(handle, status);

    switch (status) {
        case PAM_SUCCESS:
            return PasswordVerdict::accepted;
        case PAM_AUTH_ERR:
        case PAM_MAXTRIES:
            return PasswordVerdict::wrongPassword;
        case PAM_USER_UNKNOWN:
            return fail(DirectoryError::noSuchUser);
        default:
            return fail(pamError(status));
    }
}

void PamDirectory::verifyPassword(const std::string& userName, SecretBytes password,
                                  PasswordCheckCompletion completion) {
    Result<PasswordVerdict> result = check(userName, password);
    password.wipe();
    completion(std::move(result));
}

}  // namespace norvanta
