// Process hardening for the executables that hold keys (norvanta and norvanta-phone).
//
// Called first thing in main, before any secret exists. It marks the process non-dumpable,
// which keeps other processes of the same user from attaching with ptrace or reading
// /proc/PID/mem (only a holder of CAP_SYS_PTRACE still can) and keeps the kernel from writing
// a core file, and it sets the core-file limit, soft and hard, to zero, so that without privilege
// neither this process nor a child it starts can raise it again. The secrets' own pages are left
// out of any dump as well (base/secret_memory.h).
#pragma once

#include "base/result.h"

namespace norvanta {

// The first failure is the system's error; the steps before it stay in effect.
Result<void> hardenProcess();

}  // namespace norvanta
