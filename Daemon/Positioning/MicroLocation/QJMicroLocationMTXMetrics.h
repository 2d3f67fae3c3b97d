#pragma once
// QJMicroLocationMTXMetrics: the work of the "MicroLocationMTXMetrics" background activity, built per
// run over the notifier's database. Three steps in order: compute the daily metrics of the last
// "MicroLocationsMTXMetricsInterval" / 86400 whole days (the first ending at the start of yesterday) per
// location-of-interest type (home and work only) and model type (PIVELLA and DOMIRA), log them as JSON
// lines (debug level only), and post one LocationMicroLocationStatistics message under the metric
// identifier 655386 (Platform/Metrics). "MicroLocationsMTXMetricsEnabled" (true) gates every step. The
// cancellation check is accepted and never called. On the micro-location silo.
#include <functional>
#include <memory>
#include <vector>

class QJMicroDavezadaZatabase;
struct QJMicroLocationMTXMetricsRecords; // QJMicroLocationMTXMetricsRecords.h

class QJMicroLocationMTXMetrics {
public:
    using ShouldCancelFunction = std::function<bool()>;
    using WorkStep = std::function<void(const ShouldCancelFunction&)>;
    static constexpr uint32_t kMetricIdentifier = 655386;

    explicit QJMicroLocationMTXMetrics(QJMicroDavezadaZatabase& database);
    ~QJMicroLocationMTXMetrics();

    const std::vector<WorkStep>& workSteps() const { return fWorkSteps; }
    void computeMetrics();
    void logMetrics() const;
    void pushMetrics();

    const QJMicroLocationMTXMetricsRecords& records() const { return *fRecords; }

private:
    QJMicroDavezadaZatabase& fDatabase;
    std::unique_ptr<QJMicroLocationMTXMetricsRecords> fRecords;
    std::vector<WorkStep> fWorkSteps;
};
