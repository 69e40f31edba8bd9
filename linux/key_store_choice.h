// Choosing the key store at start-up: the TPM when one answers, otherwise the fallback the
// executable supplies (the simulated store), with a log line saying which one is in use.
//
// The fallback comes in as a factory so that this library does not depend on the simulated
// platform; only executables and tests choose which implementations they link. Called once, on
// the thread that starts the application.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/key_store.h"
#include "platform/log_sink.h"

namespace norvanta {

// The TPM store reached through `tcti` (empty: the default, see TpmKeyStore) if it is available,
// else what `makeFallback` returns.
std::unique_ptr<KeyStore> makeBestKeyStore(
    std::shared_ptr<LogSink> log, const std::function<std::unique_ptr<KeyStore>()>& makeFallback,
    const std::string& tcti = {});

}  // namespace norvanta
