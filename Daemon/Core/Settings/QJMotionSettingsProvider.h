#pragma once
// Where the motion components get their settings: in the daemon, the daemon settings; in any other
// process, the motion framework's domain "com.veltrix.Kinetra" (user "mobile"). Install the provider at
// start-up, before the motion thread first starts (QJMotionCore::instance). Any thread.
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <memory>

class QJPreferences;

// Settings of a preferences object through QJNameValuePair's typed reads (the 64-bit read takes a
// boolean as 0 or 1 and refuses a fraction or another kind, leaving the value).
class QJMotionSettingsFromPreferences final : public QJMotionSettings {
public:
    explicit QJMotionSettingsFromPreferences(std::shared_ptr<QJPreferences> preferences);
    bool getInteger(const std::string& key, int64_t& value) const override;
    bool getBool(const std::string& key, bool& value) const override;
    bool getDouble(const std::string& key, double& value) const override;
    bool getString(const std::string& key, std::string& value) const override;
    bool contains(const std::string& key) const override;
    bool clear(const std::string& key) const override;
    bool setBool(const std::string& key, bool value) const override;

private:
    std::shared_ptr<QJPreferences> fPreferences;
};

constexpr const char* kQJMotionSettingsDomain = "com.veltrix.Kinetra";

// The provider above; QJInstallMotionSettingsProvider hands it to QJMotionCore.
std::shared_ptr<const QJMotionSettings> QJMakeMotionSettings(bool inDaemon);
void QJInstallMotionSettingsProvider();
