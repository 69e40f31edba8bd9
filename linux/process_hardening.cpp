/*
 * Applies two process-wide settings in turn and returns at the first failure, reading errno
 * straight after the failing call, before another call can overwrite it.
 */
#include "linux/process_hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <system_error>

namespace norvanta {

Result<void> hardenProcess() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return fail(std::error_code(errno, std::generic_category()));
    }
    const rlimit noCore{0, 0};
    if (::setrlimit(RLIMIT_CORE, &noCore) != 0) {
        return fail(std::error_code(errno, std::generic_category()));
    }
    return {};
}

}  // namespace norvanta
