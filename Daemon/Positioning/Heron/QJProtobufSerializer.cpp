#include "Daemon/Positioning/Heron/QJProtobufSerializer.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/PB/YQProtobufOutputStream.h"
#include "Platform/Time/PVTime.h"

#include <google/protobuf/message_lite.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

PVLogRef gnssLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}

} // namespace

QJProtobufSerializer::QJProtobufSerializer() : fMutex("QJProtobufSerializer", true, false) {}

QJProtobufSerializer::~QJProtobufSerializer() {
    close();
}

std::string QJProtobufSerializer::currentPath() {
    MutexLock hold(fMutex);
    return fPath;
}

void QJProtobufSerializer::write(const google::protobuf::MessageLite& message) {
    writeRecord(message);
}

bool QJProtobufSerializer::writeRecord(const google::protobuf::MessageLite& message) {
    MutexLock hold(fMutex);
    if (!fEnabled)
        return false;
    if (!fOutputStream) {
        fFileName = getUniqueLogFileName(fPrefix);
        openLogFile(fDirectory, fFileName, fSuffix);
    }
    // A stream that could not open keeps its place until close(), so that it is tried and logged once.
    if (!fOutputStream->isOpen())
        return false;
    const size_t size = message.ByteSizeLong();
    if (uint64_t(uint32_t(fBufferedBytes)) + size > uint64_t(uint32_t(fFlushThreshold))) {
        flush();
        fBufferedBytes = 0;
    }
    const bool appended = fOutputStream->append(message);
    // Counted as the record's size, framing aside; a record past the threshold makes the next write flush.
    fBufferedBytes = int32_t(uint32_t(fBufferedBytes) + uint32_t(size));
    return appended;
}

void QJProtobufSerializer::flush() {
    MutexLock hold(fMutex);
    if (fEnabled && fOutputStream && fOutputStream->isOpen() && !fOutputStream->flush())
        QJ_COMMON_LOG(gnssLog(), kPVLogTypeError, 0, "QJProtobufSerializer - could not write to %{public}s",
                      fPath.c_str());
}

void QJProtobufSerializer::close() {
    MutexLock hold(fMutex);
    if (!fOutputStream)
        return;
    flush();
    fOutputStream.reset();
    fBufferedBytes = 0;
}

std::string QJProtobufSerializer::getUniqueLogFileName(const std::string& prefix) {
    std::string serial;
    if (!QJPlatformInfo::copySerialNumber(serial) || serial.empty()) {
        QJ_COMMON_LOG(gnssLog(), kPVLogTypeError, 0,
                      "QJProtobufSerializer - could not read device serial number");
        serial.clear();
    }
    std::string time;
    if (!getUTCTime(time))
        QJ_COMMON_LOG(gnssLog(), kPVLogTypeError, 0, "QJProtobufSerializer - could not obtain UTC time");
    std::string name = prefix;
    if (!serial.empty())
        name += "_" + serial;
    if (!time.empty())
        name += "_" + time;
    return name;
}

bool QJProtobufSerializer::getUTCTime(std::string& out) {
    // The platform's calendar time, so that a virtual clock names the files too.
    const double seconds = std::floor(PVAbsoluteTimeGetCurrent() + kPVAbsoluteTimeIntervalSince1970);
    if (!std::isfinite(seconds))
        return false;
    const std::time_t now = std::time_t(seconds);
    std::tm utc{};
    if (!gmtime_r(&now, &utc))
        return false;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d-%02d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    out = text;
    return true;
}

void QJProtobufSerializer::openLogFile(const std::string& directory, const std::string& fileName,
                                       const std::string& suffix) {
    MutexLock hold(fMutex);
    fDirectory = directory;
    fFileName = fileName;
    fSuffix = suffix;
    fPath = fDirectory + fFileName + fSuffix;
    // Made for the daemon's own user, 0700; the file is then handed to the device's ordinary user account.
    if (!fDirectory.empty() && !QJCommonFileExists(fDirectory.c_str()) &&
        !QJCommonMakeDirectories(fDirectory.c_str(), ::getuid(), ::getgid()))
        QJ_COMMON_LOG(gnssLog(), kPVLogTypeError, 0, "QJProtobufSerializer - could not create %{public}s",
                      fDirectory.c_str());
    fOutputStream = std::make_unique<yqlogging::ProtobufOutputStream>(fPath, yqlogging::FileOpenMode::Append);
    fBufferedBytes = 0;
    // Only a file the stream opened (never through a link) is ours to hand over; the result is not needed.
    if (fOutputStream->isOpen())
        QJCommonChownToMobileUser(fPath.c_str());
    else
        QJ_COMMON_LOG(
            gnssLog(), kPVLogTypeError, 0,
            "QJProtobufSerializer - could not open %{public}s; records are dropped until it is closed",
            fPath.c_str());
}
