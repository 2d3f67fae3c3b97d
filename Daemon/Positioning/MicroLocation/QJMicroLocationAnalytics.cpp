/*
 * Counts Wi-Fi readings by channel for each location-of-interest type and stores the counts as
 * timestamped configurations. The constructor puts the analysis into the step list that the
 * activity runner walks. The step reads types and measurements from the database, lets the
 * analyzer count them and keeps the finished entries in memory. They are written in one call after
 * the last type, and the delegate is told only when that write succeeds.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationAnalytics.h"

#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationTimeUtils.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Time/PVTime.h"

#include <string>

namespace ml = QJMicroLocationProto;
namespace analyzer = QJMicroLocationWiFiChannelHistogramAnalyzer;

namespace {
constexpr QJMicroLocationSettings::Key<uint32_t> kNumberDaysToAnalyze{
    "MicroLocationsNumberDaysToAnalyzeWiFiChannels", 1};
} // namespace

QJMicroLocationAnalytics::QJMicroLocationAnalytics(IAnalyticsDelegate& delegate,
                                                   QJMicroDavezadaZatabase& database)
    : fDelegate(delegate), fDatabase(database) {
    // The step holds this object's address, so it may run only while this object exists; runWork
    // keeps the work object alive until its runner is gone.
    fWorkSteps.emplace_back(
        [this](const ShouldCancelFunction& shouldCancel) { return analyzeWiFiChannels(shouldCancel); });
}

ml::Configuration QJMicroLocationAnalytics::makeConfiguration(const ml::WifiHistogram& histogram,
                                                              double absoluteTime) {
    ml::Configuration configuration;
    // The table entry takes its generation time and type from this message, so both must be set
    // here.
    configuration.set_type(histogram.type());
    configuration.set_timestamp(absoluteTime);
    *configuration.mutable_wifihistogram() = histogram;
    return configuration;
}

bool QJMicroLocationAnalytics::analyzeWiFiChannels(const ShouldCancelFunction& shouldCancel) {
    QJ_MICROLOCATION_DEBUG("analyzing WiFi channels");
    const std::vector<std::string> types = fDatabase.selectAllLOITypes();
    if (types.empty()) {
        QJ_MICROLOCATION_DEBUG("no LOI types found");
        return false;
    }
    const uint32_t days = QJMicroLocationSettings::get(kNumberDaysToAnalyze);
    const PVDateRef now = PVDate::create(PVAbsoluteTimeGetCurrent());
    std::vector<QJMicroLocationConfigurationTable::Entry> entries;
    for (const std::string& type : types) {
        analyzer::CountingMap counts;
        for (uint32_t i = 0; i < days; ++i) {
            // Asked before every measurement query, so a defer is noticed between days; entries
            // gathered so far are dropped, because nothing is written before the loops end.
            if (shouldCancel())
                return true;
            // Adjacent one-day windows going back: i = 0 runs from -2 to -1, i = 1 from -3 to -2.
            // The cast comes before the minus sign, as negating the unsigned sum would wrap.
            const std::string start = std::to_string(getTimeDeltaDaysAgo(*now, -int(i + 2)));
            const std::string end = std::to_string(getTimeDeltaDaysAgo(*now, -int(i + 1)));
            std::vector<ml::WiFiRssi> readings;
            for (const auto& entry :
                 fDatabase.selectLearningMeasurementsByLOITypeBetweenTimes(type, start, end))
                if (entry.measurement->datatype() == ml::WIFI_RSSI)
                    readings.push_back(entry.measurement->wifirssi());
            analyzer::addWifiRssis(counts, readings);
        }
        if (analyzer::isEmpty(counts))
            continue;
        ml::WifiHistogram histogram;
        for (const auto& bin : analyzer::sortedHistogram(counts)) {
            ml::ChannelAndCount* stored = histogram.add_channelandcounts();
            stored->set_channel(uint32_t(bin.channel));
            stored->set_count(bin.count);
        }
        entries.emplace_back(type, makeConfiguration(histogram, PVAbsoluteTimeGetCurrent()));
    }
    if (entries.empty())
        return false;
    // A failed write is only logged; false is still returned, so the run is not deferred for it.
    const bool inserted = fDatabase.insertOrReplace(entries);
    if (inserted) {
        QJ_MICROLOCATION_DEBUG("Wifi Channel Histogram generated successfully for type");
        fDelegate.onWifiChannelHistogramGenerated();
    } else {
        QJ_MICROLOCATION_DEFAULT(
            "#Warning Wifi Channel Histogram was not generated properly. Inserted: %{public,bool}d",
            inserted);
    }
    return false;
}
