// The remembered booleans in the application's settings file (QSettings, organisation
// "Norvanta"). A file that cannot be read or is corrupt reads as "nothing remembered" and is
// logged; the application goes on. Main thread only.
#pragma once

#include <QSettings>
#include <memory>

#include "app/user_defaults.h"
#include "core/log.h"
#include "platform/log_sink.h"

namespace norvanta::views {

class SettingsUserDefaults final : public UserDefaults {
public:
    // The settings of the given file, or the application's default location when empty.
    explicit SettingsUserDefaults(const QString& file = {},
                                  std::shared_ptr<LogSink> logSink = defaultLogSink());

    bool boolForKey(const std::string& key) const override;
    void setBool(const std::string& key, bool value) override;
    // A string setting (feed URL, public key, store URL), or the fallback.
    QString text(const QString& key, const QString& fallback = {}) const;

private:
    std::unique_ptr<QSettings> settings_;
};

}  // namespace norvanta::views
