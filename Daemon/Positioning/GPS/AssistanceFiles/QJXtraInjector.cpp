#include "Daemon/Positioning/GPS/AssistanceFiles/QJXtraInjector.h"

#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr uint64_t kXtra3CrcOffset = 7;
constexpr uint64_t kXtra3FileSizeOffset = 21;
constexpr uint64_t kXtra3SignatureOffset = 25;
constexpr uint64_t kSizeOfXtra3Signature = 64;
// The signature record: 5 bytes before the 64 signature bytes.
constexpr uint64_t kXtra3SignatureRecord = 5 + kSizeOfXtra3Signature;
// A version 1 or 2 header reaches byte 35 (the GLONASS start milliseconds).
constexpr size_t kXtra2HeaderBytes = 36;

uint32_t word(const uint8_t* p, bool bigEndian) {
    return bigEndian ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                     : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
}
uint16_t half(const uint8_t* p, bool bigEndian) {
    return bigEndian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        std::fclose(f);
        GPS_LOG("Closing fp");
    }
};

} // namespace

QJXtraInjector::QJXtraInjector(Sender sender) : fSender(std::move(sender)) {}

uint32_t QJXtraInjector::xtraCrc(const void* data, uint32_t length, uint8_t byteOrder) {
    if (!data) {
        GPS_LOG_ERROR("Invalid parameter");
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
            // The last 1 to 3 bytes fill the word from its top, whatever the byte order.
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

int QJXtraInjector::checkXtraData(std::vector<uint8_t>& buffer) {
    const uint64_t total = buffer.size();
    uint8_t* data = buffer.data();
    if (total < kXtra2HeaderBytes)
        return kCheckTooSmall;
    if (data[0] > 1) {
        GPS_LOG_ERROR("xtra,crcfail,byteOrder,%u", data[0]);
        return kCheckByteOrder;
    }
    // Read as a signed byte: 128 to 255 count as below 3.
    const int version = int(int8_t(data[6]));
    if (version < 3) {
        const bool big = data[0] != 0;
        GPS_LOG(
            "XTRA file,Version,%u,content mask,0x%08X,Checksum,0x%08X,fileWeek,%u,fileMs,%u,gpsStartWeek,%u,"
            "gpsStartMs,%u,gloStartWeek,%u,gloStartMs,%u",
            unsigned(data[6]), unsigned(data[29]), word(data + 7, big), unsigned(half(data + 15, big)),
            word(data + 17, big), unsigned(half(data + 21, big)), word(data + 23, big),
            version == 1 ? 0u : unsigned(half(data + 30, big)), version == 1 ? 0u : word(data + 32, big));
        uint8_t stored[4];
        std::memcpy(stored, data + 7, 4);
        std::memset(data + 7, 0, 4);
        const uint32_t computed = xtraCrc(data, uint32_t(total), data[0]);
        std::memcpy(data + 7, stored, 4);
        if (word(stored, big) != computed) {
            GPS_LOG_ERROR("Xtra file crc (0x%{public}08X) does not match the computed crc (0x%{public}08X)",
                          word(stored, big), computed);
            return kCheckCrcMismatch;
        }
        return kCheckOk;
    }
    GPS_LOG("XTRA file,Version,%u", unsigned(data[6]));
    for (uint64_t o = 0; o < total;) {
        uint8_t* section = data + o;
        if (section[0] > 1) {
            GPS_LOG_ERROR("xtra,crcfail,byteOrder,%u", section[0]);
            return kCheckByteOrder;
        }
        const bool big = section[0] != 0;
        if (total < o + kXtra3CrcOffset + 4) {
            GPS_LOG_ERROR("xtra,crcfail,fileOffset,%zu,kXtra3CrcOffset,%u,sizeof(bufferCrc),%zu,tot,%zu",
                          size_t(o), unsigned(kXtra3CrcOffset), size_t(4), size_t(total));
            return kCheckNoRoomForCrc;
        }
        if (total < o + kXtra3FileSizeOffset + 4) {
            GPS_LOG_ERROR(
                "xtra,crcfail,fileOffset,%zu,kXtra3FileSizeOffset,%u,sizeof(bufferFileSize),%zu,tot,%zu",
                size_t(o), unsigned(kXtra3FileSizeOffset), size_t(4), size_t(total));
            return kCheckNoRoomForFileSize;
        }
        if (total < o + kXtra3SignatureOffset + 4) {
            GPS_LOG_ERROR("xtra,crcfail,fileOffset,%zu,kXtra3SignatureOffset,%u,sizeof(bufferSingatureOffset)"
                          ",%zu,tot,%zu",
                          size_t(o), unsigned(kXtra3SignatureOffset), size_t(4), size_t(total));
            return kCheckNoRoomForSignatureOffset;
        }
        const uint64_t n = word(section + kXtra3FileSizeOffset, big);
        if (n == 0) {
            GPS_LOG_FAULT("xtra,crcfail,fileSize,0");
            return kCheckZeroFileSize;
        }
        if (total < o + n) {
            GPS_LOG_FAULT("xtra,crcfail,fileOffset,%zu,fileSize,%u,tot,%zu", size_t(o), unsigned(n),
                          size_t(total));
            return kCheckFileSizePastEnd;
        }
        // The signature record need only lie inside the data read: its bytes are zeroed for this
        // sub-file's checksum and put back before the next sub-file's, so a record reaching into the next
        // sub-file leaves that one's checksum whole, and the engine checks the signature itself.
        const uint64_t s = word(section + kXtra3SignatureOffset, big);
        if (total < o + s + kXtra3SignatureRecord) {
            GPS_LOG_FAULT("xtra,crcfail,fileOffset,%zu,signOffset,%u,kSizeOfXtra3Signature,%u,tot,%zu",
                          size_t(o), unsigned(s), unsigned(kSizeOfXtra3Signature), size_t(total));
            return kCheckSignaturePastEnd;
        }
        uint8_t storedCrc[4];
        uint8_t storedSignature[kSizeOfXtra3Signature];
        std::memcpy(storedCrc, section + kXtra3CrcOffset, 4);
        std::memcpy(storedSignature, section + s + 5, kSizeOfXtra3Signature);
        std::memset(section + kXtra3CrcOffset, 0, 4);
        std::memset(section + s + 5, 0, kSizeOfXtra3Signature);
        // The first word is always taken whole (the header checks above keep it inside the data), so a
        // sub-file shorter than a word is checked on its first four bytes.
        const uint32_t computed = xtraCrc(section, uint32_t(std::max<uint64_t>(n, 4)), section[0]);
        GPS_LOG("fileSize,%d,signatureOffset,%d,fileOffset,%zu,contentType,%u,Checksum,0x%08X,fileWeek,%u,"
                "fileMs,%u,StartWeek,%u,StartMs,%u",
                int(n), int(s), size_t(o), n > 43 ? unsigned(section[43]) : 0u, word(storedCrc, big),
                n > 30 ? unsigned(half(section + 29, big)) : 0u, n > 34 ? word(section + 31, big) : 0u,
                n > 36 ? unsigned(half(section + 35, big)) : 0u, n > 40 ? word(section + 37, big) : 0u);
        std::memcpy(section + kXtra3CrcOffset, storedCrc, 4);
        std::memcpy(section + s + 5, storedSignature, kSizeOfXtra3Signature);
        if (word(storedCrc, big) != computed) {
            GPS_LOG_ERROR("Xtra file crc (0x%{public}08X) does not match the computed crc (0x%{public}08X)",
                          word(storedCrc, big), computed);
            return kCheckCrcMismatch;
        }
        o += n;
    }
    return kCheckOk;
}

void QJXtraInjector::injectXtraDataFromFile(const std::string& path, int maxSize) {
    if (maxSize < 1 || path.empty()) {
        GPS_LOG_ERROR("no max xtra msg definition, use 'force' first size(%{public}d) file(%{private}s)",
                      maxSize, path.c_str());
        return;
    }
    GPS_LOG("inject,%{private}s,size,%{public}d", path.c_str(), maxSize);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        GPS_LOG_ERROR("couldn't open %{private}s!", path.c_str());
        return;
    }
    // The engine's maximum comes from the baseband in 32 bits: it is capped at what the message can count.
    const size_t maximum = size_t(std::min(maxSize, kMaxFileSize));
    struct stat st {};
    const size_t fileSize =
        ::fstat(::fileno(file.get()), &st) == 0 && st.st_size > 0 ? size_t(st.st_size) : 0;
    // Room for the file and one byte more (to see that it ends), never more than the maximum.
    const size_t room = std::min(fileSize + 1, maximum);
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(room);
    } catch (const std::bad_alloc&) {
        GPS_LOG_ERROR("can't allocated %{public}d bytes to (%{private}s)", int(room), path.c_str());
        return;
    }
    // Every way out from here frees the buffer, then closes the file (the guard, made after it, ends first).
    struct BufferRelease {
        ~BufferRelease() { GPS_LOG("Freeing buff"); }
    } release;
    size_t total = 0;
    while (total < room && !std::feof(file.get())) {
        const size_t got = std::fread(buffer.data() + total, 1, room - total, file.get());
        if (got == 0 && !std::feof(file.get()))
            return; // a read error: nothing to inject
        total += got;
        GPS_LOG("XTRA read loop max %d read: %lu tot %lu", int(maximum), static_cast<unsigned long>(got),
                static_cast<unsigned long>(total));
    }
    // A file that filled the room (it grew, or it is as large as the maximum) is not known to end here.
    const bool atEnd = total < room && std::feof(file.get());
    GPS_LOG("XTRA file %{private}s read: %lu max %d", path.c_str(), static_cast<unsigned long>(total),
            int(maximum));
    if (!atEnd || total >= maximum) {
        GPS_LOG_ERROR("read: %{public}lu but not EOF!", static_cast<unsigned long>(total));
        return;
    }
    if (total < kMinFileSize) {
        GPS_LOG_ERROR("XTRA file is too small %{public}lu / %{public}d - ignoring file",
                      static_cast<unsigned long>(total), int(kMinFileSize));
        return;
    }
    buffer.resize(total);
    if (checkXtraData(buffer) != kCheckOk) {
        GPS_LOG_ERROR("CRC check failed. Not injecting!");
        return;
    }
    GPS_LOG("CRC check successful, Injecting XTRA file");
    sendInjectXtraData(reinterpret_cast<const char*>(buffer.data()), int(buffer.size()));
}

void QJXtraInjector::sendInjectXtraData(const char* data, int length) {
    // The total goes out in 16 bits and the part index in 8: a length beyond them would be reassembled
    // wrongly by the engine, so it is refused rather than wrapped.
    if (length < 1 || !data || length > kMaxFileSize || (size_t(length) + kPartSize - 1) / kPartSize > 256 ||
        !fSender) {
        GPS_LOG_ERROR("XTRA download - failed");
        return;
    }
    uint8_t index = 0;
    for (size_t offset = 0; offset < size_t(length); offset += kPartSize, ++index) {
        const size_t part = std::min(kPartSize, size_t(length) - offset);
        const std::vector<uint8_t> bytes(data + offset, data + offset + part);
        fSender(index, uint16_t(length), bytes);
    }
    GPS_LOG("XTRA download - ok");
}
