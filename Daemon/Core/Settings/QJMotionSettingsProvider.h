#pragma once
// Where the motion components get their settings: in the daemon, the daemon settings; in any other
// process, the motion framework's domain "com.veltrix.Kinetra" (user "mobile"). Install the provider at
// start-up, before the motion thread first starts (QJMotionCore::instance). Any thread.
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <memory>

class QJPreferences;

// Integer settings of a preferences object (QJNameValuePair's 64-bit typed read: a boolean reads as 0
// or 1, a fraction or another kind is refused and leaves the value).
class QJMotionSettingsFromPreferences final : public QJMotionSettings {
public:
    explicit QJMotionSettingsFromPreferences(std::shared_ptr<QJPreferences> preferences);
    bool getInteger(const std::string& key, int64_t& value) const override;

private:
    std::shared_ptr<QJPreferences> fPreferences;
};

constexpr const char* kQJMotionSettingsDomain = "com.veltrix.Kinetra";

// The provider above; QJInstallMotionSettingsProvider hands it to QJMotionCore.
std::shared_ptr<const QJMotionSettings> QJMakeMotionSettings(bool inDaemon);
void QJInstallMotionSettingsProvider();
