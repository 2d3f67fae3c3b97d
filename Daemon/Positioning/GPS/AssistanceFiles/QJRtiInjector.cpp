/*
 * Turns an integrity file on disk into satellite masks for an injection callable, all or nothing.
 * The reading step loads the file into one buffer and passes it, with a freshly loaded key table,
 * to the decoder. The decoder checks the header, then walks the records, gathering masks in a
 * local object and running the signature check when it meets the signature record. Masks may stand
 * before or after the signature, since the digest covers the whole buffer and nothing leaves the
 * decoder until the walk has ended with a verified signature.
 */
#include "Daemon/Positioning/GPS/AssistanceFiles/QJRtiInjector.h"

#include "Daemon/Positioning/GPS/AssistanceFiles/QJRtiKeyTable.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Platform/Security/PVDigest.h"
#include "Platform/Security/PVEcdsa.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kSeqNumOffset = 13;
constexpr size_t kFileSizeOffset = 17;
constexpr size_t kAppWeekOffset = 31;
constexpr size_t kAppSecondsOffset = 33;
constexpr size_t kDurationOffset = 35;
constexpr size_t kContentOffset = 36;
constexpr int kSizeRecordOffset = 1;
constexpr uint8_t kSignatureRecord = 30;
constexpr size_t kSignatureRecordSize = 66;

#define RTI_FAILURE(error)                                                                                   \
    GPS_LOG_ERROR("{\"msg%{public}.0s\":\"#rtiFileFailure\", \"error\":%{public, location:escape_only}s}",   \
                  "", error)

// Takes the most significant byte first in either order: bytes 01 02 give 0x0102 = 258 when big
// and 0x0201 = 513 otherwise. At most 4 bytes fit the result.
uint32_t readUnsigned(const uint8_t* p, size_t bytes, bool big) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i)
        value |= uint32_t(p[big ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
    return value;
}

// unique_ptr skips its deleter for a null pointer, so fclose never gets the null of a failed
// fopen.
struct RtiFileCloser {
    void operator()(std::FILE* f) const {
        std::fclose(f);
        GPS_LOG_DEBUG("{\"msg%{public}.0s\":\"#rtiFileClosed\"}", "");
    }
};

// The mask records: identifier, constellation, bytes used, the size it must exceed (-1: no rule).
struct MaskRecord {
    uint8_t id;
    int constellation;
    size_t used;
    // Signed so that -1 can mean no rule. For an accepted record, used never exceeds the size:
    // QZSS needs 1 byte, and a size of 0 is refused for every record.
    int sizeAbove;
};
constexpr MaskRecord kMaskRecords[] = {
    {101, qmi::pds::kGps, 4, 3},     {102, qmi::pds::kGlonass, 3, 2}, {103, qmi::pds::kBeidou, 5, 4},
    {104, qmi::pds::kGalileo, 5, 4}, {105, qmi::pds::kQzss, 1, -1},
};

void logTooSmall(uint8_t id, size_t end, size_t t) {
    switch (id) {
    case 101:
        GPS_LOG_ERROR("#rti,sizeTooSmallGpsRecord,%zu,size,%zu", end, t);
        break;
    case 102:
        GPS_LOG_ERROR("#rti,sizeTooSmallGloRecord,%zu,size,%zu", end, t);
        break;
    case 103:
        GPS_LOG_ERROR("#rti,sizeTooSmallBdsRecord,%zu,size,%zu", end, t);
        break;
    case 104:
        GPS_LOG_ERROR("#rti,sizeTooSmallGalRecord,%zu,size,%zu", end, t);
        break;
    default:
        GPS_LOG_ERROR("#rti,sizeTooSmallQzssRecord,%zu,size,%zu", end, t);
        break;
    }
}

// The default case serves 104 here: 105 has no size rule and so never reaches this function.
void logUnexpectedSize(uint8_t id, int size) {
    switch (id) {
    case 101:
        GPS_LOG_ERROR("#rti,unexpectedGpsRecordSize,%i", size);
        break;
    case 102:
        GPS_LOG_ERROR("#rti,unexpectedGloRecordSize,%i", size);
        break;
    case 103:
        GPS_LOG_ERROR("#rti,unexpectedBdsRecordSize,%i", size);
        break;
    default:
        GPS_LOG_ERROR("#rti,unexpectedGalRecordSize,%i", size);
        break;
    }
}

// record is the offset of the record's id byte. Behind the id and the 2 size bytes come a 2-byte
// key index and the 64 signature bytes: for a record at 40 the index is at 43 and the signature at
// 45 to 108. The caller has already checked that these bytes lie inside the buffer.
bool verifySignature(std::vector<uint8_t>& buffer, size_t record, bool big, const QJRtiKeyTable& keys) {
    const unsigned keyIndex = readUnsigned(buffer.data() + record + 3, 2, big);
    // The signature is copied out before its bytes in the buffer are cleared, because
    // PVEcdsaP256Verify needs it after the digest is made.
    uint8_t signature[64];
    std::memcpy(signature, buffer.data() + record + 5, 64);
    // The digest covers the whole file with the signature bytes zeroed; they stay zero from here on.
    std::memset(buffer.data() + record + 5, 0, 64);
    // The lookup may come before the range check, as key() returns nullopt for an index outside
    // the table; the check below gives that case its own log message.
    const auto key = keys.key(int(keyIndex));
    if (keyIndex < 1 || keyIndex > unsigned(QJRtiKeyTable::kKeyCount)) {
        GPS_LOG_ERROR("{\"msg%{public}.0s\":\"#rtiFileFailure\", \"error\":%{public, location:escape_only}s, "
                      "\"keyIndex\":%{private}u}",
                      "", "unexpectedKeyIndex", keyIndex);
        return false;
    }
    if (!key) {
        GPS_LOG_ERROR("{\"msg%{public}.0s\":\"#rtiFileFailure\", \"error\":%{public, location:escape_only}s, "
                      "\"keyIndex\":%{private}u}",
                      "", "noKeyForIndex", keyIndex);
        return false;
    }
    PVSha256Digest digest{};
    if (!PVSha256Compute(buffer.data(), buffer.size(), digest)) {
        RTI_FAILURE("digestFailed");
        return false;
    }
    const PVEcdsaResult result = PVEcdsaP256Verify(key->data(), digest, signature);
    if (result != PVEcdsaResult::kValid) {
        RTI_FAILURE(PVEcdsaResultName(result));
        return false;
    }
    return true;
}

} // namespace

QJRtiInjector::QJRtiInjector(Injector injector) : fInjector(std::move(injector)) {}

bool QJRtiInjector::decode(std::vector<uint8_t>& buffer, const QJRtiKeyTable& keys,
                           qmi::pds::RtiContents& contents) {
    const size_t t = buffer.size();
    if (t < kHeaderSize) {
        GPS_LOG_ERROR("#rti file is too small %{public}lu / %{public}d - ignoring file",
                      static_cast<unsigned long>(t), int(kHeaderSize));
        return false;
    }
    const uint8_t* data = buffer.data();
    if (data[0] > 1) {
        GPS_LOG_ERROR("{\"msg%{public}.0s\":\"#rtiFileFailure\", \"error\":%{public, location:escape_only}s, "
                      "\"keyIndex\":%{private}d}",
                      "", "unexpectedByteOrder", int(data[0]));
        return false;
    }
    // 0 means little-endian, 1 big-endian; the flag holds for every multi-byte field of the file,
    // so it is settled before the first is read.
    const bool big = data[0] == 1;
    const uint32_t sizeField = readUnsigned(data + kFileSizeOffset, 4, big);
    if (sizeField != t) {
        GPS_LOG_ERROR("{\"msg%{public}.0s\":\"#rtiFileFailure\", \"error\":%{public, location:escape_only}s, "
                      "\"sizeField\":%{private}u, \"fileSize\":%{private}lld}",
                      "", "fileSizeFieldDoesNotMatch", sizeField, static_cast<long long>(t));
        return false;
    }
    GPS_LOG_INFO("#rti,fileHeader,seqnum,%i,appwk,%i,appsec,%i,dur,%i,content,%i",
                 int(readUnsigned(data + kSeqNumOffset, 4, big)),
                 int(readUnsigned(data + kAppWeekOffset, 2, big)),
                 int(readUnsigned(data + kAppSecondsOffset, 2, big)), int(data[kDurationOffset]),
                 int(readUnsigned(data + kContentOffset, 2, big)));
    qmi::pds::RtiContents local;
    bool signatureVerified = false;
    for (size_t f = kHeaderSize; f < t;) {
        // The id and the 2 size bytes must be inside the buffer before they are read: with f = 40
        // a t of 42 is refused, 43 passes.
        if (f + 3 > t) {
            GPS_LOG_ERROR("#rti,unexpectedRecordIndex,%zu,kSizeRecordOffset,%i,size,%zu", f,
                          kSizeRecordOffset, t);
            return false;
        }
        const uint8_t id = buffer[f];
        const size_t size = readUnsigned(buffer.data() + f + 1, 2, big);
        if (size == 0) {
            GPS_LOG_ERROR("#rti,zeroRecordSize");
            return false;
        }
        if (id == kSignatureRecord) {
            if (f + 3 + kSignatureRecordSize > t) {
                GPS_LOG_ERROR("#rti,sizeTooSmallSignatureRecord,%zu,size,%zu", f + 3 + kSignatureRecordSize,
                              t);
                return false;
            }
            if (size != kSignatureRecordSize) {
                GPS_LOG_ERROR("#rti,unexpectedSigRecordSize,%i", int(size));
                return false;
            }
            if (signatureVerified) {
                GPS_LOG_ERROR("#rti,unexpectedMultipleSignatures");
                return false;
            }
            if (!verifySignature(buffer, f, big, keys)) {
                GPS_LOG_ERROR("#rti,signatureVerificationFailed");
                return false;
            }
            signatureVerified = true;
        } else {
            const MaskRecord* mask = nullptr;
            for (const auto& m : kMaskRecords)
                if (m.id == id)
                    mask = &m;
            // An unknown id is skipped by its size rather than refused; its bytes still count in
            // the digest.
            if (!mask) {
                GPS_LOG_INFO("#rti,unknownRecordType,%i", int(id));
            } else {
                // Guards the read of the mask bytes: a GLONASS record at 109 needs t to be at
                // least 109 + 3 + 3 = 115.
                if (f + 3 + mask->used > t) {
                    logTooSmall(id, f + 3 + mask->used, t);
                    return false;
                }
                // The sign is tested first because -1 cast to size_t is the largest value, which
                // would refuse every QZSS record.
                if (mask->sizeAbove >= 0 && size <= size_t(mask->sizeAbove)) {
                    logUnexpectedSize(id, int(size));
                    return false;
                }
                local.fillUnusableForConstellation(mask->constellation, buffer.data() + f + 3, mask->used);
            }
        }
        // size leaves out the 3 bytes of id and size: after a signature record at 40 with size 66
        // the next one starts at 109.
        f += 3 + size;
    }
    if (!signatureVerified) {
        GPS_LOG_ERROR("#rti,noSignaturePresent");
        return false;
    }
    // Assigned only here, so a refused file leaves the caller's contents as they were.
    contents = local;
    return true;
}

bool QJRtiInjector::injectRtiDataFromFile(const std::string& path, size_t maxSize) {
    if (path.empty()) {
        RTI_FAILURE("emptyFilename");
        return false;
    }
    struct stat st {};
    const size_t t = ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? size_t(st.st_size) : 0;
    if (t < 1 || t > maxSize) {
        RTI_FAILURE("incorrectFileSize");
        return false;
    }
    std::unique_ptr<std::FILE, RtiFileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        GPS_LOG_ERROR("{\"msg%{public}.0s\":\"#rtiFileFailure\", \"error\":%{public, location:escape_only}s, "
                      "\"errno\":%{public}d, \"file\":%{private, location:escape_only}s}",
                      "", "fopen", errno, path.c_str());
        return false;
    }
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(t + 1);
    } catch (const std::bad_alloc&) {
        GPS_LOG_ERROR("{\"msg%{public}.0s\":\"#rtiFileFailure\", \"error\":%{public, location:escape_only}s, "
                      "\"maxSize\":%{public}llu, \"file\":%{private, location:escape_only}s}",
                      "", "malloc", static_cast<unsigned long long>(maxSize), path.c_str());
        return false;
    }
    // One byte more than the file measured shows whether it ends there; a file filling the maximum does not.
    const size_t request = std::min(maxSize, t + 1);
    const size_t got = std::fread(buffer.data(), 1, request, file.get());
    GPS_LOG_DEBUG("#rti file %{private}s read: %lu max %zu", path.c_str(), static_cast<unsigned long>(got),
                  maxSize);
    if (got == request || !std::feof(file.get())) {
        GPS_LOG_ERROR("#rti,read: %{public}lu but not EOF!", static_cast<unsigned long>(got));
        return false;
    }
    file.reset();
    // Drops the spare byte, since decode compares buffer.size() with the header's size field and
    // hashes the whole buffer.
    buffer.resize(got);
    qmi::pds::RtiContents contents;
    if (!decode(buffer, QJRtiKeyTable::load(), contents))
        return false;
    GPS_LOG_DEBUG("#rti,injectRti,size,%zu", got);
    contents.log();
    if (fInjector)
        fInjector(contents);
    return true;
}
