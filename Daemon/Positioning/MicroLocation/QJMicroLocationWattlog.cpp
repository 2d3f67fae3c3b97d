/*
 * Estimates the Wi-Fi and Bluetooth scanning time of one past day and posts it as a single
 * power-log event. The constructor wraps logMetrics() in the only work step; logMetrics() checks
 * the switches, counts the day's scans in the database, multiplies the counts by the configured
 * durations and hands the report to the log and then to the observer.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationWattlog.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationTimeUtils.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Time/PVTime.h"

#include <cstdint>
#include <string>

namespace settings = QJMicroLocationSettings;

namespace {
constexpr settings::Key<bool> kWattlogEnabled{"MicroLocationsWattlogEnabled", true};
constexpr settings::Key<bool> kScanDomiraEnabled{"MicroLocationsScanDomiraEnabled", false};
constexpr settings::Key<bool> kScanSTBEnabled{"MicroLocationsScanSTBEnabled", false};

long trunc32(double seconds) {
    return long(PVSaturateToInteger<int32_t>(seconds)); // clamped to 32 bits, NaN as 0
}
} // namespace

QJMicroLocationWattlog::QJMicroLocationWattlog(QJMicroDavezadaZatabase& database) : fDatabase(database) {
    // The step captures this, so the object must outlive every copy of its steps, and a copied
    // object would hold a step that still calls the first one. The cancel function is ignored: the
    // step runs to its end once started.
    fWorkSteps.emplace_back([this](const ShouldCancelFunction&) { logMetrics(nullptr); });
}

void QJMicroLocationWattlog::logMetrics(const ObserverWattlogFunction& observer) const {
    // An observer bypasses the power-log switch only; the setting tested next can still turn the
    // report off.
    const bool allowed = observer ? true : QJWattlogIsEnabled();
    if (!allowed || !settings::get(kWattlogEnabled)) {
        QJ_MICROLOCATION_DEBUG("Wattlog is not enabled so not writing microlocation metrics");
        if (observer) {
            QJNameValuePair empty;
            observer(empty);
        }
        return;
    }
    // Read once, so that both bounds belong to the same reference day even when midnight passes
    // during the run. On a Wednesday the window runs from Monday 00:00 to Tuesday 00:00.
    const PVDateRef now = PVDate::create(PVAbsoluteTimeGetCurrent());
    const std::string start = std::to_string(getTimeDeltaDaysAgo(*now, -2));
    const std::string end = std::to_string(getTimeDeltaDaysAgo(*now, -1));
    const uint32_t localizing = fDatabase.numLocalizationScansBetweenTimes(start, end);
    const uint32_t recording = fDatabase.numRecordingScansBetweenTimes(start, end);
    // The durations are the settings of now applied to scans of the past, so the totals below are
    // estimates and not measured times.
    const double a = settings::seconds(settings::kLocalizingDurationMinimum);
    const double p = settings::seconds(settings::kRecordingDuration);
    const double scans = double(localizing) + double(recording);
    const double domira = settings::get(kScanDomiraEnabled) ? scans : 0;
    const double stb = settings::get(kScanSTBEnabled) ? scans : 0;

    QJNameValuePair report;
    report.set("TrailmarksMetricsStart", start);
    report.set("TrailmarksMetricsEnd", end);
    report.set("TrailmarksNumChannelsAt50msDwell", localizing);
    report.set("TrailmarksNumChannelsAt110msDwell", recording);
    report.set("TrailmarksTotalDurationActiveScansSecs", trunc32(a * localizing));
    report.set("TrailmarksTotalDurationPassiveScansSecs", trunc32(p * recording));
    report.set("TrailmarksActiveScanDutyCycle", double(settings::get(settings::kLocalizingWifiDutyCyclePercentage)));
    report.set("TrailmarksPassiveScanDutyCycle", double(settings::get(settings::kRecordingWifiDutyCyclePercentage)));
    report.set("TrailmarksTotalDurationYBDomiraSecs", trunc32(a * domira + p * domira));
    report.set("TrailmarksTotalDurationYBCastwaveSoloSecs", trunc32(a * stb + p * stb));
    QJWattlogLogEvent(report, "Trailmarks"); // posts a copy: the observer below may change the report
    if (observer)
        observer(report);
    std::string text;
    report.describe(text);
    QJ_MICROLOCATION_DEBUG("Wrote microlocation metrics to power log: %{private}s", text.c_str());
}
