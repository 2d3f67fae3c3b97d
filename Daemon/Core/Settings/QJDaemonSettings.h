#pragma once
// QJDaemonSettings: the daemon's settings, the one QJSettings over "com.veltrix.vantaged" (user
// "mobile", writable), created on first use and kept until the process ends. Every component reads its
// settings through QJDaemonSettings::instance() with a typed get into a variable that already holds the
// default (a missing key leaves it). It is also the settings source of the silo cohort configuration
// (QJSiloSettings), so the runtime reads the real daemon settings. Shared by every silo and thread.
#include "Daemon/Core/Settings/QJPreferences.h"
#include "Shared/Intersilo/QJSiloSettings.h"

#include <memory>

class QJDaemonSettings : public QJSettings, public QJSiloSettings {
public:
    static constexpr const char* kDomain = "com.veltrix.vantaged";

    // The shared object; its pointer never deletes it.
    static std::shared_ptr<QJDaemonSettings> instance();

    // QJSiloSettings: quiet typed access (false, value untouched, for a missing key or another type).
    bool getUnsigned(const std::string& key, uint64_t& value) const override;
    bool getString(const std::string& key, std::string& value) const override;
    bool getDictionary(const std::string& key, StringDictionary& value) const override;
    void setUnsigned(const std::string& key, uint64_t value) override;
    void setString(const std::string& key, const std::string& value) override;
    void setDictionary(const std::string& key, const StringDictionary& value) override;
    void remove(const std::string& key) override;

    using QJSettings::get;
    using QJSettings::set;

private:
    QJDaemonSettings();
    ~QJDaemonSettings() override;
    PVTypeRef rawValue(const std::string& key) const;

    std::shared_ptr<QJDaemonSettings> fSelf;
};
