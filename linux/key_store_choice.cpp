/*
 * Asks a newly built TPM store whether it is available and calls the factory only when it is not,
 * so a working TPM means no fallback store is ever created.
 */
#include "linux/key_store_choice.h"

#include "linux/tpm_key_store.h"

namespace norvanta {

namespace {

void logChoice(LogSink* log, LogLevel level, std::string_view message) {
    // Without a log the line is dropped.
    if (!log) return;
    log->write(LogRecord{level, "com.corvellian.norvanta", "KeyStore", message, message});
}

}  // namespace

std::unique_ptr<KeyStore> makeBestKeyStore(
    std::shared_ptr<LogSink> log, const std::function<std::unique_ptr<KeyStore>()>& makeFallback,
    const std::string& tcti) {
    auto tpm = std::make_unique<TpmKeyStore>(tcti, log);
    if (tpm->isAvailable()) {
        logChoice(log.get(), LogLevel::info, "Using the TPM key store");
        return tpm;
    }
    // Destroys the unavailable store before the fallback is built.
    tpm.reset();
    logChoice(log.get(), LogLevel::error,
              "No TPM available: using the simulated key store, private keys in software");
    return makeFallback();
}

}  // namespace norvanta
