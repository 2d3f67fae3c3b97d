/*
 * Keeps records in a bounded queue under one lock; a push past 256 drops the oldest, and readers
 * get a copy, oldest first.
 */
#include "Daemon/Core/StandIns/QJActivityLogger.h"

QJActivityLogger& QJActivityLogger::instance() {
    // Never deleted, so threads still logging at exit find it alive.
    static QJActivityLogger* logger = new QJActivityLogger;
    return *logger;
}

void QJActivityLogger::logData(const ALActivityLog& record) {
    std::lock_guard<std::mutex> lock(fLock);
    fRecords.push_back(record);
    if (fRecords.size() > 256)
        fRecords.pop_front();
}

std::vector<ALActivityLog> QJActivityLogger::records() {
    std::lock_guard<std::mutex> lock(fLock);
    return {fRecords.begin(), fRecords.end()};
}

void QJActivityLogger::resetForTesting() {
    std::lock_guard<std::mutex> lock(fLock);
    fRecords.clear();
}
