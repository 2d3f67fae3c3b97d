#pragma once
// QJActivityAggregator<T, DataProtectionPolicy>: thins and expires one recorder history by its rules.
// The rules start with (0 s, full resolution); setExpirationRule appends the age past which records go.
// aggregateRecords hands the rules to the recorder (which deletes what they expire) and, with logging
// on, writes the record count before and after and warns when far more records remain than the rules
// need. Used on its owner's silo; the recorder guards itself.
#include "Daemon/Core/Sqlite/QJActivityRecorderDb.h"
#include "Platform/Log/PVAssert.h"

#include <cfloat>
#include <memory>

namespace QJActivityDB {
// The aggregator's lines (QJActivityRecorderDb.cpp).
void logAggregationStart(int32_t count);
void logAggregationStop(int32_t count);
void logAggregationExceedsEstimate(int32_t count, int32_t estimate);
void logInvalidExpirationRule(double age);
void logInvalidAggregationRule(double age, double interval);
} // namespace QJActivityDB

template <class T, class DataProtectionPolicy> class QJActivityAggregator {
public:
    using Recorder = QJActivityRecorderDb<T, DataProtectionPolicy>;

    explicit QJActivityAggregator(std::shared_ptr<Recorder> recorder, bool logging = true)
        : fRecorder(std::move(recorder)), fLogging(logging) {}

    // Thinning past age to at least interval apart. Negative values are refused (logged); age 0 replaces
    // the first rule's interval; any other rule must be older and sparser than the last one.
    bool addAggregationRule(double age, double interval) {
        if (age < 0 || interval < 0) {
            QJActivityDB::logInvalidAggregationRule(age, interval);
            return false;
        }
        if (age == 0 && !fRules.empty() && fRules.front().age == 0) {
            fRules.front().interval = interval;
            return true;
        }
        PV_ASSERT_MSG(fRules.back().age < age, "fRules.back().timeFromCurrentS < timeFromCurrentS");
        PV_ASSERT_MSG(fRules.back().interval < interval, "fRules.back().minimumIntervalS < minimumIntervalS");
        fRules.push_back({age, interval});
        return true;
    }

    // A negative age is refused (logged); the rule list is unchanged then.
    bool setExpirationRule(double age) {
        if (age < 0) {
            QJActivityDB::logInvalidExpirationRule(age);
            return false;
        }
        fRules.push_back({age, DBL_MAX});
        return true;
    }

    long aggregateRecords() {
        if (fLogging)
            QJActivityDB::logAggregationStart(fRecorder->getNumberOfRecords());
        const long result = fRecorder->aggregateRecords(fRules);
        if (fLogging) {
            const int32_t count = fRecorder->getNumberOfRecords();
            QJActivityDB::logAggregationStop(count);
            const int32_t estimate = estimateRecordsNeeded();
            if (double(count) > 1.2 * double(estimate))
                QJActivityDB::logAggregationExceedsEstimate(count, estimate);
        }
        return result;
    }

    // Stores one record through the history's intake; the first record that finds the history usable
    // (a valid clock and an open database) also runs one aggregation. Only this marks the aggregator
    // aggregated: an owner's timer that runs aggregateRecords on a locked history aggregates nothing, and
    // the first record after the unlock must still run it.
    void addRecord(const T& record) {
        fRecorder->addSuspectRecord(record);
        if (!fAggregated && fRecorder->isDatabaseAccessible()) {
            fAggregated = true;
            aggregateRecords();
        }
    }

    int32_t estimateRecordsNeeded() { return fRecorder->estimateRecordsNeeded(fRules); }
    const QJAggregationRules& rules() const { return fRules; }
    // Whether a record added has run the aggregation.
    bool hasAggregated() const { return fAggregated; }
    const std::shared_ptr<Recorder>& recorder() const { return fRecorder; }

private:
    std::shared_ptr<Recorder> fRecorder;
    bool fLogging;
    bool fAggregated = false;
    QJAggregationRules fRules{{0, 0}};
};
