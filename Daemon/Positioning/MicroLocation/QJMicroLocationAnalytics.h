#pragma once
// QJMicroLocationAnalytics: the work of the "MicroLocationAnalytics" background activity: for each
// location-of-interest type of the recording events, the channels of the Wi-Fi readings recorded over
// the last "MicroLocationsNumberDaysToAnalyzeWiFiChannels" whole days (1: the day before yesterday),
// stored as a channel histogram in the configuration table. A type without readings keeps its previous
// histogram; a cancellation stores nothing. Built per run over the notifier's database; on the
// micro-location silo.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationWiFiChannelHistogramAnalyzer.h"

#include <functional>
#include <vector>

class QJMicroDavezadaZatabase;

class QJMicroLocationAnalytics {
public:
    class IAnalyticsDelegate {
    public:
        virtual ~IAnalyticsDelegate() = default;
        virtual void onWifiChannelHistogramGenerated() = 0;
    };
    using ShouldCancelFunction = std::function<bool()>;
    using WorkStep = std::function<void(const ShouldCancelFunction&)>;

    QJMicroLocationAnalytics(IAnalyticsDelegate& delegate, QJMicroDavezadaZatabase& database);

    const std::vector<WorkStep>& workSteps() const { return fWorkSteps; }
    void analyzeWiFiChannels(const ShouldCancelFunction& shouldCancel);

    static QJMicroLocationProto::Configuration
    makeConfiguration(const QJMicroLocationProto::WifiHistogram& histogram, double absoluteTime);

private:
    IAnalyticsDelegate& fDelegate;
    QJMicroDavezadaZatabase& fDatabase;
    std::vector<WorkStep> fWorkSteps;
};
