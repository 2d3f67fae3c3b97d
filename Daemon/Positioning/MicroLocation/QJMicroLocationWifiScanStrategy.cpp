/*
 * Decides, one call at a time, which channels a micro-location Wi-Fi scan covers and how long it
 * waits first. update() turns settings and a histogram into scan parameters and delays,
 * beginScanPeriod() fixes the end of the period and rewinds the channels, and
 * getNextScanSettings() then answers each request, with getScanDelay() judging the results. The
 * period end, the validity reference and the due time of the next scan carry over between calls,
 * so beginScanPeriod() has to come before the first getNextScanSettings() of a period.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationWifiScanStrategy.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace settings = QJMicroLocationSettings;
using Type = QJWifiService_Type;

namespace {

const std::vector<int32_t>& defaultGroup() {
    static const std::vector<int32_t> group = settings::localizingTopChannels().defaultValue.at(0).values;
    return group;
}

// Maps histogram positions to channel numbers in the order given. With bins for channels 1, 6 and
// 11, positions 0, 2 and 7 give channels 1 and 11; the result is empty when no position fits.
std::vector<int32_t> channelsAt(const QJMicroLocationWifiScanStrategy::Histogram& histogram,
                                const std::vector<int32_t>& positions) {
    std::vector<int32_t> channels;
    for (int32_t position : positions)
        if (position >= 0 && size_t(position) < histogram.size())
            channels.push_back(histogram[size_t(position)].channel);
    return channels;
}

// Returns a reference to its argument or to the static default, so the argument must outlive the
// use of the result.
const QJMicroLocationWifiScanStrategy::Histogram&
usable(const QJMicroLocationWifiScanStrategy::Histogram& histogram) {
    return histogram.empty() ? QJMicroLocationWiFiChannelHistogramAnalyzer::defaultHistogram() : histogram;
}

// Refers to the keys instead of holding their values, so that update() reads the current settings
// and dutyCycleOf() can reach a key's name and default.
struct VariantSettings {
    const settings::Key<uint32_t>& scanType;
    const settings::Key<int32_t>& modes;
    const settings::Key<uint32_t>& maxAgeFirstScan;
    const settings::Key<bool>& lowPriority;
    const settings::Key<float>& dutyCycle;
};

VariantSettings settingsOf(QJMicroLocationWifiScanStrategy::Variant variant) {
    if (variant == QJMicroLocationWifiScanStrategy::Variant::kLocalizing)
        return {settings::kLocalizing80211ScanType, settings::kLocalizing80211Modes,
                settings::kLocalizingWifiMaxAgeFirstScan, settings::kLocalizingScanLowPriority,
                settings::kLocalizingWifiDutyCyclePercentage};
    return {settings::kRecording80211ScanType, settings::kRecording80211Modes,
            settings::kRecordingWifiMaxAgeFirstScan, settings::kRecordingScanLowPriority,
            settings::kRecordingWifiDutyCyclePercentage};
}

float dutyCycleOf(const settings::Key<float>& key) {
    const float value = settings::get(key);
    // Written so that NaN fails as well: both comparisons are false for it and the default
    // applies. A value of 50 meant as a percentage is rejected too.
    if (value > 0.0f && value <= 1.0f)
        return value;
    QJ_MICROLOCATION_FAULT("{\"msg%{public}.0s\":\"Duty cycle percentage should be between 0 and 1\", "
                           "\"key\":%{public, location:escape_only}s, \"dutyCycle\":\"%{public}f\", "
                           "\"event\":\"default applies\"}",
                           "", key.name, double(value));
    return key.defaultValue;
}

std::string joined(const std::vector<int32_t>& channels) {
    std::string text;
    for (int32_t channel : channels) {
        if (!text.empty())
            text += ",";
        text += std::to_string(channel);
    }
    return text;
}

} // namespace

QJMicroLocationWifiScanStrategy::ChannelIterator
QJMicroLocationWifiScanStrategy::Localizing::makeChannelIterator(Histogram histogram) {
    // The iterator owns its histogram and its counter, so a later change of fHistogram does not
    // reach it until a new iterator is made, and a copy of it counts on by itself.
    return [histogram = std::move(histogram), counter = size_t(0)]() mutable {
        std::vector<settings::BoundedIntList> groups = settings::getArray(settings::localizingTopChannels());
        std::vector<int32_t> channels;
        // The setting is read again on each call, and the modulo keeps the index in range even if
        // the number of groups has changed. Three groups are used in the order 0, 1, 2, 0.
        if (!groups.empty())
            channels = channelsAt(usable(histogram), groups[counter % groups.size()].values);
        ++counter;
        // Covers an empty setting, an empty group and a group whose positions all lie beyond the
        // histogram. Position 0 of the default group exists in any usable histogram, so at least
        // one channel results.
        if (channels.empty())
            channels = channelsAt(usable(histogram), defaultGroup());
        return channels;
    };
}

QJMicroLocationWifiScanStrategy::ChannelIterator
QJMicroLocationWifiScanStrategy::Recording::makeChannelIterator(Histogram histogram) {
    return [histogram = std::move(histogram)] {
        std::vector<int32_t> channels;
        for (const auto& bin : usable(histogram))
            channels.push_back(bin.channel);
        return channels;
    };
}

QJMicroLocationWifiScanStrategy::QJMicroLocationWifiScanStrategy(
    Variant variant, Histogram histogram, const std::optional<AccessPoint>& associatedAccessPoint,
    uint32_t durationMs) {
    // The registration is the same for both variants, so it is made here once and update() leaves
    // it alone.
    fRegistrations.emplace_back(Type::kNotificationScan, Type::RegInfo{3600, false, false});
    update(variant, std::move(histogram), associatedAccessPoint, double(durationMs) / 1000.0);
}

// Replaces the configuration in place. The end of a running period, its validity reference and the
// due time stay as they were, so a new duration counts from the next beginScanPeriod(), while the
// channel iterator starts over at once.
void QJMicroLocationWifiScanStrategy::update(Variant variant, Histogram histogram,
                                             const std::optional<AccessPoint>& associatedAccessPoint,
                                             double durationSeconds) {
    fHistogram = std::move(histogram);
    fChannelIteratorFactory =
        variant == Variant::kLocalizing ? &Localizing::makeChannelIterator : &Recording::makeChannelIterator;
    fChannelIterator = fChannelIteratorFactory(fHistogram);
    const VariantSettings keys = settingsOf(variant);
    const uint32_t scanType = settings::get(keys.scanType);
    // Calling the iterator here uses up its first group; beginScanPeriod() makes a fresh iterator,
    // so the period still starts with that group.
    fScanParameters =
        Type::ScanParameters(1, int32_t(scanType), settings::get(keys.modes), fChannelIterator(),
                             scanType == 2 ? 110 : 50, settings::get(keys.maxAgeFirstScan),
                             settings::get(keys.lowPriority), Type::kScanTypeCustomScanParameters);
    fAssociatedAccessPoint = associatedAccessPoint;
    fScanPeriodDuration = durationSeconds;
    fDutyCycle = dutyCycleOf(keys.dutyCycle);
    fInitialDelay =
        variant == Variant::kLocalizing ? 0.0 : double(settings::get(settings::kRecordingInitialDelay));
    // Has to come last, because the delays depend on the scan parameters, the access point and the
    // duty cycle set above.
    recomputeDelays();
}

void QJMicroLocationWifiScanStrategy::recomputeDelays() {
    fNominalScanDelay = fScanParameters.getExpectedScanDelay(fDutyCycle, fAssociatedAccessPoint);
    fBusyRetryDelay = settings::seconds(settings::kWifiBusyRetryDelay);
    fErrorRetryDelay = settings::seconds(settings::kWifiErrorRetryDelay);
    fExpectedScanDuration = fScanParameters.getExpectedScanDuration(fAssociatedAccessPoint);
}

void QJMicroLocationWifiScanStrategy::beginScanPeriod(double now) {
    fScanPeriodEnd = now + fScanPeriodDuration;
    // Readings older than this do not count as relevant. With a maximum age of 5 seconds, a period
    // begun at 100 accepts readings stamped 95 or later.
    fValidityReference = now - settings::get(settings::kMaximumAgeForValidity);
    fChannelIterator = fChannelIteratorFactory(fHistogram);
}

double QJMicroLocationWifiScanStrategy::getExpectedNextScanEndTime(double now) const {
    // Assumes a scan that starts now: a delay chosen afterwards is not included.
    const double end = now + fExpectedScanDuration;
    QJ_MICROLOCATION_INFO(
        "Next scan expected to take %{public}.3Lfs (ending at %{public}0.3fs). Expected time "
        "that the scan timer will end: %{public}.03fs",
        static_cast<long double>(fExpectedScanDuration), end, fScanPeriodEnd);
    return end;
}

bool QJMicroLocationWifiScanStrategy::isGoodAccessPoint(const AccessPoint& accessPoint, double scanTime,
                                                        double ageLimit) {
    const bool isValid = Type::is2GhzChannel(accessPoint.channel()) &&
                         accessPoint.rssi() < 0 && !accessPoint.isVeltrixPersonalHotspot();
    const bool isNotTooOld = scanTime - accessPoint.timestamp() <= ageLimit;
    const bool isGood = isValid && isNotTooOld;
    PVLOG_DEBUG(QJMicroLocationLog(),
                "{\"msg%{public}.0s\":\"wifiScanResults\", \"ap\":%{private, location:escape_only}s, "
                "\"isValid\":%{private}d, \"isNotTooOld\":%{private}d, \"isGood\":%{private}d}",
                "", accessPoint.toJson().c_str(), int(isValid), int(isNotTooOld), int(isGood));
    return isGood;
}

// Returns the seconds to wait before the next scan, or kNever when none should be scheduled. The
// order of the checks matters: the time left in the period comes first, so that not even a retry
// is scheduled when a scan no longer fits.
double QJMicroLocationWifiScanStrategy::getScanDelay(
    double now, double expectedEnd,
    const std::optional<QJWifiScanner::WifiNotificationResults>& results) const {
    // Ending exactly with the period is still allowed. With the period ending at 110 and scans of
    // 6 seconds, a call at 104 goes on and a call at 105 stops.
    if (fScanPeriodEnd < expectedEnd) {
        QJ_MICROLOCATION_INFO("Not enough time for another scan");
        return kNever;
    }
    if (!results) {
        QJ_MICROLOCATION_INFO("No wifi results so issue a scan with initial delay of %{public}0.3Lfs",
                              static_cast<long double>(fInitialDelay));
        return fInitialDelay;
    }
    // A busy or error notification carries no scan result: the scanner stamps it 0, before its last
    // activity, so it would read as cached and the retry would never come.
    const bool failedScan = results->notification == Type::kNotificationScanErrorBusy ||
                            results->notification == Type::kNotificationScanError;
    if (results->predatesLastActivity && !failedScan) {
        QJ_MICROLOCATION_INFO("Ignoring a cached notification");
        return kNever;
    }
    if (results->notification == Type::kNotificationScanErrorBusy) {
        QJ_MICROLOCATION_INFO("Got a scan busy error so returning a scan delay of %{public}0.3Lfs",
                              static_cast<long double>(fBusyRetryDelay));
        return fBusyRetryDelay;
    }
    if (results->notification == Type::kNotificationScanError) {
        QJ_MICROLOCATION_INFO("Got a scan error so returning a scan delay of %{public}0.3Lfs",
                              static_cast<long double>(fErrorRetryDelay));
        return fErrorRetryDelay;
    }
    bool relevant = false;
    if (results->notification == Type::kNotificationScan) {
        const double t = results->scanTime;
        // Turns the validity reference into an age relative to this scan: with the reference at 95
        // and a scan at 100, readings up to 5 seconds old pass. A scan stamped before the
        // reference gets a limit of 0, not a negative one.
        const double ageLimit = std::max(t - fValidityReference, 0.0);
        relevant = std::any_of(results->accessPoints.begin(), results->accessPoints.end(),
                               [&](const AccessPoint& ap) { return isGoodAccessPoint(ap, t, ageLimit); });
    }
    const std::string text = std::string("results are ") + (relevant ? "" : "NOT ") + "relevant";
    const int scanType = int(results->notificationData.scanType);
    // update() gives this strategy's own requests this type, so such a result is taken as the
    // answer to our scan: useful readings earn the nominal pause, useless ones an immediate new
    // scan.
    if (results->notificationData.scanType == Type::kScanTypeCustomScanParameters) {
        if (relevant) {
            QJ_MICROLOCATION_INFO("%{public}s. returning scan delay: %{public}03Lfs", text.c_str(),
                                  static_cast<long double>(fNominalScanDelay));
            return fNominalScanDelay;
        }
        QJ_MICROLOCATION_INFO("%{public}s. issuing a scan without delay", text.c_str());
        return 0;
    }
    // Another scan type reported while ours is still waiting. Useful readings let ours be put off
    // by the nominal delay; otherwise only the remaining wait is returned, so with ours due at 20
    // and a call at 17 the answer is 3 and the due time stays 20.
    if (now < fNextScanDue) {
        if (relevant) {
            QJ_MICROLOCATION_INFO("%{public}s. scan type %{public}d, returning scan delay: %{public}03Lfs",
                                  text.c_str(), scanType, static_cast<long double>(fNominalScanDelay));
            return fNominalScanDelay;
        }
        QJ_MICROLOCATION_INFO("%{public}s. scan type %{public}d, returning scan delay: %{public}03LFs",
                              text.c_str(), scanType, static_cast<long double>(fNextScanDue - now));
        return fNextScanDue - now;
    }
    QJ_MICROLOCATION_INFO("%{public}s. scan type %{public}d, our scan is already in-flight", text.c_str(),
                          scanType);
    return kNever;
}

std::shared_ptr<QJWifiScanner::WifiScanSettings> QJMicroLocationWifiScanStrategy::getNextScanSettings(
    double now, std::optional<QJWifiScanner::WifiNotificationResults> results) {
    const double expectedEnd = getExpectedNextScanEndTime(now);
    fScanParameters.setMaxAge(settings::get(settings::kWifiMaxAgeNextScan));
    // Must run before the validity reference moves: measured against its own scan time, a result
    // would get an age limit of 0.
    const double delay = getScanDelay(now, expectedEnd, results);
    // The same condition as the first check in getScanDelay(), so results arriving too late for
    // another scan do not move the reference. The maximum keeps it from going back, for instance
    // on a failed scan stamped 0.
    if (results && fScanPeriodEnd >= expectedEnd)
        fValidityReference = std::max(fValidityReference, results->scanTime);
    // Without a new scan the iterator does not advance, so no channel group is skipped, and the
    // due time of the scan already planned is kept.
    if (delay != kNever) {
        fScanParameters.setChannels(fChannelIterator());
        // The new channels may change the expected duration and the nominal delay; both take
        // effect from the next call, since this delay is already chosen.
        recomputeDelays();
        fNextScanDue = now + delay;
    }
    PVLOG_DEBUG(QJMicroLocationLog(), "Setting channels to scan: %{private}s",
                joined(fScanParameters.getChannels()).c_str());
    auto next = std::make_shared<QJWifiScanner::WifiScanSettings>();
    next->fScanParameters = fScanParameters;
    next->fNotifications = fRegistrations;
    next->fScanDelay = qj::chrono::secondsf(delay);
    return next;
}
