#include "Daemon/Core/Settings/QJMotionSettingsProvider.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"

QJMotionSettingsFromPreferences::QJMotionSettingsFromPreferences(std::shared_ptr<QJPreferences> preferences)
    : fPreferences(std::move(preferences)) {}

bool QJMotionSettingsFromPreferences::getInteger(const std::string& key, int64_t& value) const {
    long long read = 0;
    if (!fPreferences || !fPreferences->get(key.c_str(), read))
        return false;
    value = read;
    return true;
}

bool QJMotionSettingsFromPreferences::getBool(const std::string& key, bool& value) const {
    return fPreferences && fPreferences->get(key.c_str(), value);
}

bool QJMotionSettingsFromPreferences::getDouble(const std::string& key, double& value) const {
    return fPreferences && fPreferences->get(key.c_str(), value);
}

bool QJMotionSettingsFromPreferences::getString(const std::string& key, std::string& value) const {
    return fPreferences && fPreferences->get(key.c_str(), value);
}

bool QJMotionSettingsFromPreferences::contains(const std::string& key) const {
    PVTypeRef value;
    return fPreferences && fPreferences->get(key.c_str(), value);
}

bool QJMotionSettingsFromPreferences::clear(const std::string& key) const {
    if (!fPreferences)
        return false;
    fPreferences->clear(key.c_str(), -1);
    return true;
}

bool QJMotionSettingsFromPreferences::setBool(const std::string& key, bool value) const {
    return fPreferences && fPreferences->set(key.c_str(), value);
}

std::shared_ptr<const QJMotionSettings> QJMakeMotionSettings(bool inDaemon) {
    std::shared_ptr<QJPreferences> preferences;
    if (inDaemon)
        preferences = QJDaemonSettings::instance();
    else
        preferences = std::make_shared<QJSettings>(kQJMotionSettingsDomain, false);
    return std::make_shared<QJMotionSettingsFromPreferences>(std::move(preferences));
}

void QJInstallMotionSettingsProvider() {
    QJMotionCore::setSettingsProvider(&QJMakeMotionSettings);
}
