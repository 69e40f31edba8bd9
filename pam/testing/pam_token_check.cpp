// pam_token_check.so: the tests' stand-in for the system's password check as
// scripts/install-pam.sh sets it up behind pam_norvanta.so ("pam_unix.so use_first_pass"): it
// checks only a token an earlier module set, against the account's password in a pam_matrix
// password file (passdb=FILE, lines "user:password:service"), and never asks for one.
//   no token → PAM_AUTHTOK_RECOVERY_ERR; right → PAM_SUCCESS; wrong → PAM_AUTH_ERR.
#include <security/pam_modules.h>

#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#define NORVANTA_PAM_ENTRY extern "C" __attribute__((visibility("default"))) int

NORVANTA_PAM_ENTRY pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    (void)flags;
    const void* token = nullptr;
    const void* user = nullptr;
    if (pam_get_item(pamh, PAM_AUTHTOK, &token) != PAM_SUCCESS || token == nullptr) {
        return PAM_AUTHTOK_RECOVERY_ERR;
    }
    if (pam_get_item(pamh, PAM_USER, &user) != PAM_SUCCESS || user == nullptr) {
        return PAM_USER_UNKNOWN;
    }
    std::string passdb;
    for (int i = 0; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with("passdb=")) passdb = argument.substr(7);
    }
    std::ifstream file(passdb);
    const std::string prefix = std::string(static_cast<const char*>(user)) + ":";
    for (std::string line; std::getline(file, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        const std::string rest = line.substr(prefix.size());
        const std::string password = rest.substr(0, rest.find(':'));
        return password == static_cast<const char*>(token) ? PAM_SUCCESS : PAM_AUTH_ERR;
    }
    return PAM_USER_UNKNOWN;
}

NORVANTA_PAM_ENTRY pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    (void)pamh;
    (void)flags;
    (void)argc;
    (void)argv;
    return PAM_SUCCESS;
}
