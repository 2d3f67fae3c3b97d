// XTRA assistance: a downloaded file of predicted orbits is checked (size, byte order, version and
// checksums, section by section from version 3) and sent to the engine in parts of at most 998 bytes.
// The outcome is announced with notifications 29 (injected) and 31 (refused, with its reason).
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/QJXtraInjector.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiClientAdapter.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Platform/Time/PVTime.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
constexpr size_t kMinXtraSize = QJXtraInjector::kMinFileSize; // a file must be larger than 9999 bytes
constexpr size_t kXtraPart = QJXtraInjector::kPartSize;
} // namespace

// The checksum and the file checks are the XTRA injector's: one copy for every engine that takes XTRA.
uint32_t xtraCrc(const void* data, uint32_t length, uint8_t byteOrder) {
    return QJXtraInjector::xtraCrc(data, length, byteOrder);
}

int QJQmiPdsManager::checkXtraData(std::vector<uint8_t>& buffer) { return QJXtraInjector::checkXtraData(buffer); }

void QJQmiPdsManager::setMaxXtraFileSize(uint64_t announced) {
    // The inject message says the total length in 16 bits: a larger file could only go out with a wrong
    // length, so the engine's announcement is capped before anything is sized from it.
    fMaxXtraFileSize = int32_t(std::min<uint64_t>(announced, kMaxXtraFileSize));
}

void QJQmiPdsManager::pushDownloadedXtra(const std::string& path, bool isForceInjection) {
    MutexLock lock(mutex());
    fXtraFile = path;
    QJ_QMI_DEBUG("push file (%{private}s) size (%d)", path.c_str(), fMaxXtraFileSize);
    if (fMaxXtraFileSize > 0 && !fXtraFile.empty())
        injectXtraDataFromFile(fXtraFile);
    else if (isForceInjection)
        sendForceXtraDownload();
}

void QJQmiPdsManager::injectXtraDataFromFile(const std::string& path) {
    MutexLock lock(mutex());
    if (path.empty()) {
        QJ_QMI_FAULT("{\"msg%{public}.0s\":\"AssistFileFailure\", \"error\":\"emptyFilename\"}", "");
        return;
    }
    if (QJPlatformInfo::isHardwareFamily3() && !fTrackingSessionRequested) {
        QJ_QMI_DEBUG("Not injecting XTRA since gnss engine is off");
        return;
    }
    QJ_QMI_DEBUG("inject (%{private}s) size (%d)", path.c_str(), fMaxXtraFileSize);
    int result = 0;
    std::vector<uint8_t> buffer;
    [&] {
        if (fMaxXtraFileSize < 1) {
            QJ_QMI_FAULT("no max xtra msg definition, use 'force' first size(%{public}d) file(%{private}s)",
                         fMaxXtraFileSize, path.c_str());
            result = 13;
            return;
        }
        const size_t maximum = size_t(std::min<int64_t>(fMaxXtraFileSize, kMaxXtraFileSize));
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (!file) {
            QJ_QMI_FAULT("{\"msg%{public}.0s\":\"AssistFileFailure\", \"error\":\"fopen\", \"errno\":%d, "
                         "\"file\":\"%{private}s\"}",
                         "", errno, path.c_str());
            result = 1;
            return;
        }
        buffer.resize(maximum + 10);
        size_t total = 0;
        bool readFailed = false;
        while (total < maximum) {
            const size_t got = std::fread(buffer.data() + total, 1, maximum - total, file);
            // Reads stop at the end of the file, so a read that returns nothing is a failure wherever
            // it comes (an empty file included).
            if (got == 0) {
                readFailed = true;
                break;
            }
            total += got;
            QJ_QMI_DEBUG("XTRA read loop max %d read: %lu tot %lu", int(maximum),
                         static_cast<unsigned long>(got), static_cast<unsigned long>(total));
            if (std::feof(file))
                break;
        }
        if (readFailed) {
            QJ_QMI_FAULT("{\"msg%{public}.0s\":\"AssistFileFailure\", \"error\":\"fread\", \"errno\":%d, "
                         "\"file\":\"%{private}s\"}",
                         "", errno, path.c_str());
            std::fclose(file);
            QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"AssistFileClosed\"}", "");
            result = 1;
            return;
        }
        // A file that filled the whole maximum is not known to end there: it is taken as too large.
        const bool atEnd = std::feof(file) != 0;
        std::fclose(file);
        QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"AssistFileClosed\"}", "");
        QJ_QMI_DEBUG("XTRA file %{private}s read: %lu max %d", path.c_str(),
                     static_cast<unsigned long>(total), int(maximum));
        buffer.resize(total);
        if (!atEnd) {
            QJ_QMI_FAULT("read: %{public}lu but not EOF!", static_cast<unsigned long>(total));
            result = 2;
            return;
        }
        if (total < kMinXtraSize) {
            QJ_QMI_FAULT("XTRA file is too small %{public}lu / %{public}d - ignoring file",
                         static_cast<unsigned long>(total), int(kMinXtraSize));
            result = 3;
            return;
        }
        result = checkXtraData(buffer);
        if (result != 0)
            QJ_QMI_FAULT("CRC check failed. Not injecting!");
    }();
    if (result == 1)
        return;
    QJQmiPdsManager_Type::NotificationData data;
    data.fTime = PVAbsoluteTimeGetCurrent();
    data.fText = fXtraFile;
    data.fResult = result;
    if (result == 0) {
        QJ_QMI_DEBUG("Injecting XTRA file");
        sendInjectXtraData(reinterpret_cast<const char*>(buffer.data()), int(buffer.size()));
        if (clientsFor(QJQmiClientManager_Type::kNotificationXtraInjected)) {
            QJ_QMI_DEBUG("PLOS: new XTRA file [%{private}s]", fXtraFile.c_str());
            raiseWith(QJQmiClientManager_Type::kNotificationXtraInjected, data);
        }
    } else if (clientsFor(QJQmiClientManager_Type::kNotificationXtraNotInjected)) {
        raiseWith(QJQmiClientManager_Type::kNotificationXtraNotInjected, data);
    }
}

void QJQmiPdsManager::sendInjectXtraData(const char* data, int length) {
    MutexLock lock(mutex());
    logRequest(0x0037, "len,%d", length);
    const bool toggleService = !fGpsServiceRequested;
    if (toggleService)
        sendSetGpsServiceState(true);
    bool sent = false;
    if (length >= 1 && data && clientStarted()) {
        uint8_t sequence = 0;
        for (int offset = 0; offset < length; offset += int(kXtraPart), ++sequence) {
            const uint16_t part = uint16_t(std::min<int>(int(kXtraPart), length - offset));
            auto message = QMIServiceMsg::create(uint16_t(0x0037));
            auto tlv = message->createTlv(0x01, 5 + part);
            tlv.putByte(sequence);
            tlv.putWord(uint16_t(length));
            tlv.putWord(part);
            tlv.putData(data + offset, part);
            logRequest(0x0037, "seqnum,%2d,segment_len,%2d", sequence, part);
            sendQmiMessage(message);
            sent = true;
        }
    }
    if (sent)
        QJ_QMI_DEBUG("XTRA download - ok");
    else
        QJ_QMI_DEBUG("#Warning, XTRA download - failed");
    if (toggleService)
        sendSetGpsServiceState(false);
}

void QJQmiPdsManager::parseExternalXtraIndication(Tlv& tlv) {
    if (tlv.getValueLength() <= 2) {
        QJ_QMI_FAULT("Strange tlv length from XTRA request.");
        return;
    }
    tlv.rewind();
    uint64_t announced = 0;
    if (tlv.getType() == 0x26) {
        uint32_t size = 0;
        tlv.getDWord(size);
        announced = size;
    } else {
        uint16_t size = 0;
        tlv.getWord(size);
        announced = size;
    }
    setMaxXtraFileSize(announced);
    const int32_t floor = fIsVornelBaseband ? 46080 : 65534;
    uint8_t urls = 0;
    tlv.getByte(urls);
    QJ_QMI_DEBUG("Received XTRA External config file size: %d, %d", fMaxXtraFileSize, floor);
    QJ_QMI_DEBUG("XTRA URLS: %d", urls);
    if (fMaxXtraFileSize < floor)
        fMaxXtraFileSize = floor;
    if (!fXtraFile.empty())
        injectXtraDataFromFile(fXtraFile);
}
