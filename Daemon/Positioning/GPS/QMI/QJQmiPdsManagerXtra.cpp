// XTRA assistance: a downloaded file of predicted orbits is checked (size, byte order, version and
// checksums, section by section from version 3) and sent to the engine in parts of at most 998 bytes.
// The outcome is announced with notifications 29 (injected) and 31 (refused, with its reason).
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiClientAdapter.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Platform/Time/PVTime.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
constexpr size_t kMinXtraSize = 10000; // a file must be larger than 9999 bytes
constexpr size_t kXtraPart = 998;
constexpr uint64_t kXtra3CrcOffset = 7;
constexpr uint64_t kXtra3FileSizeOffset = 21;
constexpr uint64_t kXtra3SignatureOffset = 25;
constexpr uint64_t kSizeOfXtra3Signature = 64;

uint32_t word(const uint8_t* p, bool bigEndian) {
    return bigEndian ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                     : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
}
uint16_t half(const uint8_t* p, bool bigEndian) {
    return bigEndian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}
} // namespace

uint32_t xtraCrc(const void* data, uint32_t length, uint8_t byteOrder) {
    if (!data) {
        QJ_QMI_FAULT("Invalid parameter");
        return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    const bool bigEndian = byteOrder != 0;
    if (length < 4)
        return 0;
    uint32_t h = word(bytes, bigEndian);
    for (uint32_t position = 0; length - position > 4; position += 4) {
        uint32_t next;
        if (length - position >= 8) {
            next = word(bytes + position + 4, bigEndian);
        } else {
            uint8_t tail[4] = {};
            std::memcpy(tail, bytes + position + 4, length - position - 4);
            next = word(tail, true);
        }
        for (int bit = 31; bit >= 0; --bit) {
            const bool top = (h & 0x80000000u) != 0;
            h = (h << 1) | ((next >> bit) & 1u);
            if (top)
                h ^= 0x1BD65062u;
        }
    }
    if (h & 0x80000000u)
        h ^= 0x8DEB2831u;
    return h;
}

int QJQmiPdsManager::checkXtraData(std::vector<uint8_t>& buffer) {
    const uint64_t total = buffer.size();
    uint8_t* data = buffer.data();
    if (total < 33)
        return 3;
    if (data[0] > 1) {
        QJ_QMI_FAULT("xtra,crcfail,byteOrder,%u", data[0]);
        return 5;
    }
    const uint8_t version = data[6];
    if (version < 3) {
        const bool big = data[0] != 0;
        QJ_QMI_DEBUG(
            "XTRA file,Version,%u,content mask,0x%08X,Checksum,0x%08X,fileWeek,%u,fileMs,%u,gpsStartWeek,%u,"
            "gpsStartMs,%u,gloStartWeek,%u,gloStartMs,%u",
            version, data[29], word(data + 7, big), half(data + 15, big), word(data + 17, big),
            half(data + 21, big), word(data + 23, big), version == 1 ? 0u : unsigned(half(data + 30, big)),
            version == 1 ? 0u : word(data + 32, big));
        uint8_t stored[4];
        std::memcpy(stored, data + 7, 4);
        std::memset(data + 7, 0, 4);
        const uint32_t computed = xtraCrc(data, uint32_t(total), data[0]);
        std::memcpy(data + 7, stored, 4);
        if (word(stored, big) != computed) {
            QJ_QMI_FAULT("Xtra file crc (0x%{public}08X) does not match the computed crc (0x%{public}08X)",
                         word(stored, big), computed);
            return 12;
        }
        return 0;
    }
    QJ_QMI_DEBUG("XTRA file,Version,%u", version);
    // Offsets and sizes come from the file: every sum is taken in 64 bits so that none wraps.
    for (uint64_t o = 0; o < total;) {
        uint8_t* section = data + o;
        if (section[0] > 1) {
            QJ_QMI_FAULT("xtra,crcfail,byteOrder,%u", section[0]);
            return 5;
        }
        const bool big = section[0] != 0;
        if (total < o + kXtra3CrcOffset + 4) {
            QJ_QMI_FAULT("xtra,crcfail,fileOffset,%zu,kXtra3CrcOffset,%u,sizeof(bufferCrc),%zu,tot,%zu",
                         size_t(o), unsigned(kXtra3CrcOffset), size_t(4), size_t(total));
            return 6;
        }
        if (total < o + kXtra3FileSizeOffset + 4) {
            QJ_QMI_FAULT(
                "xtra,crcfail,fileOffset,%zu,kXtra3FileSizeOffset,%u,sizeof(bufferFileSize),%zu,tot,%zu",
                size_t(o), unsigned(kXtra3FileSizeOffset), size_t(4), size_t(total));
            return 7;
        }
        if (total < o + kXtra3SignatureOffset + 4) {
            QJ_QMI_FAULT(
                "xtra,crcfail,fileOffset,%zu,kXtra3SignatureOffset,%u,sizeof(bufferSingatureOffset),%zu,"
                "tot,%zu",
                size_t(o), unsigned(kXtra3SignatureOffset), size_t(4), size_t(total));
            return 8;
        }
        const uint64_t n = word(section + kXtra3FileSizeOffset, big);
        if (n == 0) {
            QJ_QMI_FAULT("xtra,crcfail,fileSize,0");
            return 9;
        }
        if (total < o + n) {
            QJ_QMI_FAULT("xtra,crcfail,fileOffset,%zu,fileSize,%u,tot,%zu", size_t(o), unsigned(n),
                         size_t(total));
            return 10;
        }
        const uint64_t s = word(section + kXtra3SignatureOffset, big);
        if (total < o + s + 5 + kSizeOfXtra3Signature) {
            QJ_QMI_FAULT("xtra,crcfail,fileOffset,%zu,signOffset,%u,kSizeOfXtra3Signature,%u,tot,%zu",
                         size_t(o), unsigned(s), unsigned(kSizeOfXtra3Signature), size_t(total));
            return 11;
        }
        uint8_t storedCrc[4];
        uint8_t storedSignature[kSizeOfXtra3Signature];
        std::memcpy(storedCrc, section + kXtra3CrcOffset, 4);
        std::memcpy(storedSignature, section + s + 5, kSizeOfXtra3Signature);
        std::memset(section + kXtra3CrcOffset, 0, 4);
        std::memset(section + s + 5, 0, kSizeOfXtra3Signature);
        const uint32_t computed = xtraCrc(section, uint32_t(n), section[0]);
        QJ_QMI_DEBUG(
            "fileSize,%d,signatureOffset,%d,fileOffset,%zu,contentType,%u,Checksum,0x%08X,fileWeek,%u,"
            "fileMs,%u,StartWeek,%u,StartMs,%u",
            int(n), int(s), size_t(o), total > o + 43 ? section[43] : 0u, word(storedCrc, big),
            total > o + 30 ? unsigned(half(section + 29, big)) : 0u,
            total > o + 34 ? word(section + 31, big) : 0u,
            total > o + 36 ? unsigned(half(section + 35, big)) : 0u,
            total > o + 40 ? word(section + 37, big) : 0u);
        std::memcpy(section + kXtra3CrcOffset, storedCrc, 4);
        std::memcpy(section + s + 5, storedSignature, kSizeOfXtra3Signature);
        if (word(storedCrc, big) != computed) {
            QJ_QMI_FAULT("Xtra file crc (0x%{public}08X) does not match the computed crc (0x%{public}08X)",
                         word(storedCrc, big), computed);
            return 12;
        }
        o += n;
    }
    return 0;
}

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
            if (got == 0) {
                readFailed = total == 0;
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
