#include "Daemon/Core/StandIns/QJBinaryLog.h"

#include "Daemon/Core/Settings/QJPreferences.h"
#include "Daemon/Core/StandIns/QJStandInLog.h"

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

void QJBinaryLog::writeBytes(const char* type, const void* record, size_t size) {
    if (!isEnabled())
        return;
    const auto* bytes = static_cast<const uint8_t*>(record);
    std::lock_guard<std::mutex> guard(fLock);
    Kept& kept = fRecords[type];
    ++kept.count;
    kept.last.assign(bytes, bytes + size);
}

size_t QJBinaryLog::recordCount(const std::string& type) const {
    std::lock_guard<std::mutex> guard(fLock);
    auto found = fRecords.find(type);
    return found == fRecords.end() ? 0 : found->second.count;
}

void QJBinaryLog::clearRecords() {
    std::lock_guard<std::mutex> guard(fLock);
    fRecords.clear();
}
