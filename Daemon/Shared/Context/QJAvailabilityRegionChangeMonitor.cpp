/*
 * Compares each newly reported country code with the last one seen and calls the owner back when
 * exactly one of the two is the region's code. The constructor records the starting code and
 * registers on the silo's queue; each notification reads the current code afresh. The registration
 * captures a bare pointer to the monitor, so it has to be cancelled before the monitor goes away.
 */
#include "Daemon/Shared/Context/QJAvailabilityRegionChangeMonitor.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Net/PVCountryConfiguration.h"
#include "Platform/Notify/PVNotify.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <climits>

namespace {

PVLogRef regionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Position");
    return log;
}

// An absent code counts as outside, so losing the code while inside the region is an exit.
bool inRegion(const std::optional<std::string>& code) {
    return code && *code == QJAvailabilityRegionChangeMonitor::kRegionCountryCode;
}

// The pointer is valid only while the optional is neither changed nor destroyed.
const char* text(const std::optional<std::string>& code) {
    return code ? code->c_str() : "(null)";
}

} // namespace

QJAvailabilityRegionChangeMonitor::QJAvailabilityRegionChangeMonitor(QJSiloRef silo,
                                                                     std::function<void()> onRegionChanged)
    : fSilo(std::move(silo)), fRegionChangeCallback(std::move(onRegionChanged)),
      fLastCountryCode(PVCountryConfiguration::currentCountryCode()) {
    // With any other kind of silo the cast gives null: nothing is registered and the token stays
    // -1.
    auto dispatchSilo = std::dynamic_pointer_cast<QJDispatchSilo>(fSilo);
    if (dispatchSilo) {
        fObservation = PVNotify::observe(
            PVCountryConfiguration::kCountryCodeChangedNotification, dispatchSilo->queue(),
            [this](PVNotifyToken) { onGeoCountryCodeChangeNotification(fCountryCodeNotificationToken); }, this);
        // The registration's number as the monitor reports it; tokens past the 32-bit range stay -1.
        if (fObservation != kPVNotifyTokenNone && fObservation <= INT32_MAX)
            fCountryCodeNotificationToken = static_cast<int32_t>(fObservation);
    }
    QJ_COMMON_LOG(regionLog(), kPVLogTypeDefault, 2,
                  "#availabilityregionmonitor, monitor initialize, country code, %{private}s, token, %{public}d",
                  text(fLastCountryCode), fCountryCodeNotificationToken);
}

QJAvailabilityRegionChangeMonitor::~QJAvailabilityRegionChangeMonitor() {
    if (fObservation != kPVNotifyTokenNone)
        PVNotify::cancel(fObservation);
}

void QJAvailabilityRegionChangeMonitor::onGeoCountryCodeChangeNotification(int32_t token) {
    std::optional<std::string> code = PVCountryConfiguration::currentCountryCode();
    // From "US" to "CN" is an entry and from "CN" to no code an exit. From "US" to "FR" is
    // neither, yet the stored code still moves on.
    const bool entered = !inRegion(fLastCountryCode) && inRegion(code);
    const bool exited = inRegion(fLastCountryCode) && !inRegion(code);
    QJ_COMMON_LOG(regionLog(), kPVLogTypeDefault, 2,
                  "#availabilityregionmonitor, last, %{private}s, new, %{private}s, token, %{public}d, entered, "
                  "%{private}d, exited, %{private}d",
                  text(fLastCountryCode), text(code), token, entered, exited);
    if ((entered || exited) && fRegionChangeCallback) {
        // The owner may stop and release the monitor (or replace the callback) from its callback: the
        // callback runs from a copy, and nothing of the monitor is touched after a release.
        const std::weak_ptr<const bool> alive = fAlive;
        const std::function<void()> callback = fRegionChangeCallback;
        callback();
        if (alive.expired())
            return;
    }
    // Stored after the callback, so during it lastCountryCode() still gives the old code, and a
    // code the callback sets is overwritten here.
    fLastCountryCode = std::move(code);
}

void QJAvailabilityRegionChangeMonitor::stopMonitoring() {
    // The token keeps its value; the registration is gone.
    if (fObservation != kPVNotifyTokenNone) {
        PVNotify::cancel(fObservation);
        fObservation = kPVNotifyTokenNone;
    }
}
