/*
 * Keeps booleans and strings in a QSettings store, either a given INI file or the default
 * location. The constructor reports an unreadable store once and carries on, so the readers need
 * no error path: a missing or odd value becomes false or the fallback.
 */
#include "app/views/settings_user_defaults.h"

#include "core/log.h"

namespace norvanta::views {

SettingsUserDefaults::SettingsUserDefaults(const QString& file, std::shared_ptr<LogSink> logSink)
    : settings_(file.isEmpty() ? std::make_unique<QSettings>("Norvanta", "Norvanta")
                               : std::make_unique<QSettings>(file, QSettings::IniFormat)) {
    if (settings_->status() != QSettings::NoError) {
        Logger("AppModel", std::move(logSink))
            .error("Settings file %{public}s is unreadable; starting from defaults",
                   settings_->fileName().toStdString());
    }
}

bool SettingsUserDefaults::boolForKey(const std::string& key) const {
    const QVariant value = settings_->value(QString::fromStdString(key));
    // Anything but a stored boolean (a hand-edited or damaged value) reads as false.
    if (!value.isValid()) return false;
    // The comparison is exact: "true" passes, while "1", "TRUE" and "maybe" read as false.
    const QString text = value.toString();
    return text == "true";
}

void SettingsUserDefaults::setBool(const std::string& key, bool value) {
    settings_->setValue(QString::fromStdString(key), value);
    // Written out at once, so another instance on the same file sees the value.
    settings_->sync();
}

QString SettingsUserDefaults::text(const QString& key, const QString& fallback) const {
    const QVariant value = settings_->value(key);
    // The fallback stands in only for a missing key; a stored empty string is returned as it is.
    return value.isValid() ? value.toString() : fallback;
}

}  // namespace norvanta::views
