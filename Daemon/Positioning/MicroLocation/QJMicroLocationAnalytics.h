#pragma once
// QJMicroLocationAnalytics: the work of the "MicroLocationAnalytics" background activity: for each
// location-of-interest type of the recording events, the channels of the Wi-Fi readings recorded over
// the last "MicroLocationsNumberDaysToAnalyzeWiFiChannels" whole days (1: the day before yesterday),
// stored as a channel histogram in the configuration table. A type without readings keeps its previous
// histogram; a cancellation stores nothing and ends the run deferred. Built per run over the
// notifier's database; on the micro-location silo.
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
    // True: the step stopped on a cancellation and stored nothing (the run is to be done again).
    using WorkStep = std::function<bool(const ShouldCancelFunction&)>;

    QJMicroLocationAnalytics(IAnalyticsDelegate& delegate, QJMicroDavezadaZatabase& database);

    const std::vector<WorkStep>& workSteps() const { return fWorkSteps; }
    // True when it stopped on shouldCancel, nothing stored.
    bool analyzeWiFiChannels(const ShouldCancelFunction& shouldCancel);

    static QJMicroLocationProto::Configuration
    makeConfiguration(const QJMicroLocationProto::WifiHistogram& histogram, double absoluteTime);

private:
    IAnalyticsDelegate& fDelegate;
    QJMicroDavezadaZatabase& fDatabase;
    std::vector<WorkStep> fWorkSteps;
};
