#pragma once
// QJAvailabilityRegionChangeMonitor: tells its owner when the device enters or leaves the availability
// region of the country code "CN". It follows the country configuration's country-code-changed
// notification on the owner's silo, remembers the code it saw last and calls the callback on every
// crossing of the region's border. Created at a code inside the region, it reports no entry.
//
// Create, use and destroy it on the owner's silo (a dispatch silo: the notification is delivered on its
// queue). stopMonitoring cancels the registration; destruction cancels it too, so that no later change
// calls into a freed monitor. The owner may stop and release it from inside its callback.
#include "Shared/Intersilo/QJSilo.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QJAvailabilityRegionChangeMonitor {
public:
    static constexpr const char* kRegionCountryCode = "CN";

    QJAvailabilityRegionChangeMonitor(QJSiloRef silo, std::function<void()> onRegionChanged);
    ~QJAvailabilityRegionChangeMonitor();
    QJAvailabilityRegionChangeMonitor(const QJAvailabilityRegionChangeMonitor&) = delete;
    QJAvailabilityRegionChangeMonitor& operator=(const QJAvailabilityRegionChangeMonitor&) = delete;

    void onGeoCountryCodeChangeNotification(int32_t token);
    void stopMonitoring();

    const QJSiloRef& silo() const { return fSilo; }
    int32_t countryCodeNotificationToken() const { return fCountryCodeNotificationToken; }
    const std::optional<std::string>& lastCountryCode() const { return fLastCountryCode; }
    void setLastCountryCode(std::optional<std::string> code) { fLastCountryCode = std::move(code); }
    void setRegionChangeCallback(std::function<void()> callback) { fRegionChangeCallback = std::move(callback); }

private:
    QJSiloRef fSilo;
    std::function<void()> fRegionChangeCallback;
    int32_t fCountryCodeNotificationToken = -1;
    std::optional<std::string> fLastCountryCode;
    uint64_t fObservation = 0; // the notification facility's token; 0 when none is held
    std::shared_ptr<const bool> fAlive = std::make_shared<const bool>(true); // expires with the monitor
};
