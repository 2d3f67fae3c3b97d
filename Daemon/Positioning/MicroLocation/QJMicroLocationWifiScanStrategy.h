#pragma once
// QJMicroLocationWifiScanStrategy: how a QJWifiScanner scans during one micro-location scan period:
// which channels (from the Wi-Fi channel histogram of the current location-of-interest type), with
// which scan type, dwell and priority, and how long to wait before the next scan. Two variants: a
// localizing scan probes the top channels ("MicroLocationsLocalizingTopChannels", groups of histogram
// positions, cycled scan by scan), a recording scan every channel of the histogram. The logic state owns
// one of each and updates them in place; the notifier's scanners share them. On the micro-location silo.
//
// Settings are outside input: a group position beyond the histogram is skipped, an empty setting or
// group (or one that names nothing) uses the default group (0, 1, 2, 3, 4), and an empty histogram the
// default channel order, so no scan is ever asked for with no channels; a duty cycle outside (0, 1] is
// logged and the variant's default applies.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationWiFiChannelHistogramAnalyzer.h"
#include "Daemon/Positioning/Utilities/QJWifiScanner.h"

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QJMicroLocationWifiScanStrategy : public QJWifiScanner::IWifiScanningStrategy {
public:
    using Histogram = std::vector<QJMicroLocationWiFiChannelHistogram>;
    using ChannelIterator = std::function<std::vector<int32_t>()>;
    using ChannelIteratorFactory = std::function<ChannelIterator(Histogram)>;
    using AccessPoint = QJWifiService_Type::AccessPoint;
    static constexpr double kNever = std::numeric_limits<double>::max();

    enum class Variant { kLocalizing, kRecording };
    struct Localizing {
        static ChannelIterator makeChannelIterator(Histogram histogram);
    };
    struct Recording {
        static ChannelIterator makeChannelIterator(Histogram histogram);
    };

    QJMicroLocationWifiScanStrategy(Variant variant, Histogram histogram,
                                    const std::optional<AccessPoint>& associatedAccessPoint,
                                    uint32_t durationMs);

    void update(Variant variant, Histogram histogram, const std::optional<AccessPoint>& associatedAccessPoint,
                double durationSeconds);

    // The scan-period start (the scanner's start hook): the period's end and validity reference, and
    // the channel iterator from its first group.
    void beginScanPeriod(double now);
    void onScanningStarted(double now) override { beginScanPeriod(now); }
    std::shared_ptr<QJWifiScanner::WifiScanSettings>
    getNextScanSettings(double now, std::optional<QJWifiScanner::WifiNotificationResults> results) override;

    double getExpectedNextScanEndTime(double now) const;
    double getScanDelay(double now, double expectedEnd,
                        const std::optional<QJWifiScanner::WifiNotificationResults>& results) const;

    // A usable reading: channel 1 to 14, a negative RSSI, no personal hotspot, and at most ageLimit
    // seconds older than the scan.
    static bool isGoodAccessPoint(const AccessPoint& accessPoint, double scanTime, double ageLimit);

    const QJWifiService_Type::ScanParameters& scanParameters() const { return fScanParameters; }
    double nominalScanDelay() const { return fNominalScanDelay; }
    double expectedScanDuration() const { return fExpectedScanDuration; }
    double scanPeriodEnd() const { return fScanPeriodEnd; }
    double nextScanDue() const { return fNextScanDue; }
    double validityReference() const { return fValidityReference; }

private:
    void recomputeDelays();

    QJWifiService_Type::ScanParameters fScanParameters;
    std::vector<std::pair<QJWifiService_Type::Notification, QJWifiService_Type::RegInfo>> fRegistrations;
    std::optional<AccessPoint> fAssociatedAccessPoint;
    double fNominalScanDelay = 0;
    double fBusyRetryDelay = 0;
    double fErrorRetryDelay = 0;
    double fExpectedScanDuration = 0;
    double fInitialDelay = 0;
    float fDutyCycle = 1.0f;
    double fNextScanDue = 0;
    double fScanPeriodDuration = 0;
    double fScanPeriodEnd = 0;
    double fValidityReference = 0;
    ChannelIteratorFactory fChannelIteratorFactory;
    ChannelIterator fChannelIterator;
    Histogram fHistogram;
};
