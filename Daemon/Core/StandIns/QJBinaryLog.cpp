/*
 * Moves records from the callers' threads into a bounded queue in memory. One mutex guards the
 * queue and the settings pointer, while the enabled flag and the count are atomics whose getters
 * take no lock. The typed write() in the header ends in writeRecord().
 */
#include "Daemon/Core/StandIns/QJBinaryLog.h"

#include "Daemon/Core/Settings/QJPreferences.h"
#include "Daemon/Core/StandIns/QJStandInLog.h"
#include "Platform/Time/PVTime.h"

QJBinaryLog& QJBinaryLog::instance() {
    static auto* sInstance = new QJBinaryLog();
    return *sInstance;
}

void QJBinaryLog::setSettings(std::shared_ptr<QJSettings> settings) {
    std::lock_guard<std::mutex> guard(fLock);
    fSettings = std::move(settings);
}

std::shared_ptr<QJSettings> QJBinaryLog::settings() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fSettings;
}

void QJBinaryLog::setEnabled(bool enabled) {
    fEnabled.store(enabled);
    PVLOG_DEBUG(QJStandInLog(), "{\"msg%{public}.0s\":\"binary log\", \"enabled\":%{public}hhd}", "",
                static_cast<char>(enabled));
}

void QJBinaryLog::writeRecord(const char* type, std::vector<double> values) {
    // Stamped before the lock is taken, so with concurrent writers the queue's order can differ
    // from the order of times.
    QJBinaryLogRecord record{type, PVAbsoluteTimeGetCurrent(), std::move(values)};
    std::lock_guard<std::mutex> guard(fLock);
    // Not lowered when old records drop out: after 300 writes the count is 300 and 256 records
    // remain.
    ++fCount;
    fRecent.push_back(std::move(record));
    if (fRecent.size() > 256)
        fRecent.pop_front();
}

std::vector<QJBinaryLogRecord> QJBinaryLog::recentRecords() const {
    std::lock_guard<std::mutex> guard(fLock);
    return {fRecent.begin(), fRecent.end()};
}

void QJBinaryLog::clearRecordsForTesting() {
    std::lock_guard<std::mutex> guard(fLock);
    fRecent.clear();
    fCount = 0;
}
