#include "Daemon/Positioning/Heron/QJProtobufSerializer.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"

#include <google/protobuf/message_lite.h>

#include <ctime>

QJProtobufSerializer::QJProtobufSerializer() = default;

QJProtobufSerializer::~QJProtobufSerializer() {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fOut.is_open())
        fOut.close();
}

void QJProtobufSerializer::setEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(fMutex);
    fEnabled = enabled;
}

bool QJProtobufSerializer::isEnabled() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fEnabled;
}

std::string QJProtobufSerializer::currentPath() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fPath;
}

std::string QJProtobufSerializer::getUniqueLogFileName() const {
    std::string serial;
    if (!QJPlatformInfo::copySerialNumber(serial) || serial.empty())
        serial = "unknown";
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &utc);
    return fNamePrefix + "_" + serial + "_" + stamp;
}

bool QJProtobufSerializer::write(const google::protobuf::MessageLite& message) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (!fEnabled)
        return false;
    if (!fOut.is_open()) {
        fFileName = getUniqueLogFileName();
        fPath =
            fDirectory + (fDirectory.empty() || fDirectory.back() == '/' ? "" : "/") + fFileName + fExtension;
        fOut.open(fPath, std::ios::binary | std::ios::app);
        if (!fOut.is_open())
            return false;
    }
    std::string body;
    if (!message.SerializeToString(&body))
        return false;
    std::string record;
    for (uint64_t n = body.size();; n >>= 7) {
        const uint8_t byte = uint8_t(n & 0x7F);
        if (n < 0x80) {
            record.push_back(char(byte));
            break;
        }
        record.push_back(char(byte | 0x80));
    }
    record += body;
    if (fUnflushed + record.size() > kFlushThreshold) {
        fOut.flush();
        fUnflushed = 0;
    }
    fOut.write(record.data(), std::streamsize(record.size()));
    fUnflushed += record.size();
    return bool(fOut);
}
