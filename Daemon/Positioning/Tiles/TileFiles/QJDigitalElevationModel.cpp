/*
 * Loads one elevation tile and answers altitude lookups from it. readQJDEMTileFromFile has the
 * header found and decoded through a stdio stream, closes that stream, then maps the same path and
 * checks the mapped block against the header before it fills the QJDEMTile. getAltitude works from
 * that filled tile alone and opens no file, so a successful read has to come first. A read that
 * fails leaves the tile reset, and lookups on it return false. The functions keep no state between
 * calls: everything passes through the tile and the output arguments.
 */
#include "Daemon/Positioning/Tiles/TileFiles/QJDigitalElevationModel.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Shared/Tiles/QJTileBytes.h"
#include "Platform/Storage/PVMappedFile.h"

#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstring>

using namespace QJTileBytes;

namespace {

constexpr char kSignature[] = "QJDEM";
// Leaves out the terminating zero, which the file does not hold.
constexpr size_t kSignatureLength = 5;

// Scans from the current position for the signature, at most limit candidate positions; leaves the
// stream right after it and gives the signature's offset.
bool findSignature(FILE* file, const char* signature, long limit, long& offset, const char* seekError) {
    // The limit counts starting positions, not bytes read: with 256 the last offset tried is 255
    // bytes past the start, though its remaining four bytes may lie beyond that.
    for (long scanned = 0; scanned < limit; ++scanned) {
        const long position = std::ftell(file);
        const int c = std::fgetc(file);
        if (c == EOF || position < 0)
            return false;
        if (c != signature[0])
            continue;
        char rest[kSignatureLength - 1];
        const size_t got = std::fread(rest, 1, sizeof rest, file);
        if (got == sizeof rest && std::memcmp(rest, signature + 1, sizeof rest) == 0) {
            offset = position;
            return true;
        }
        // Goes back to the byte after the failed candidate, because a real signature can begin
        // inside the bytes just read. With "QJQJDEM" the try at 0 fails after five bytes, and the
        // scan resumes at 1 and matches at 2. The seek also clears the end-of-file state that a
        // short read leaves.
        if (std::fseek(file, position + 1, SEEK_SET) != 0) {
            TILE_ERROR("%{public}s", seekError);
            return false;
        }
    }
    return false;
}

// Builds a double from two 32-bit halves of its bit pattern, the high one carrying sign and
// exponent: 0x40080000 and 0 give 3.0. memcpy reinterprets the bits without breaking the aliasing
// rules.
double joinWords(uint32_t high, uint32_t low) {
    const uint64_t bits = uint64_t(high) << 32 | low;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

// Reads each field at its fixed file offset instead of copying the bytes over the struct, since
// fields such as the one at 19 are unaligned and the struct has padding. The caller must supply
// all 100 bytes; the last field ends exactly there. Nothing is validated here. headerString is
// copied as raw bytes and need not end in a zero.
QJDigitalElevationModel::QJDEMTileFileHeader
QJDigitalElevationModel::QJDEMTileFileHeader::decode(const uint8_t* b) {
    QJDEMTileFileHeader h;
    std::memcpy(h.headerString, b, sizeof h.headerString);
    h.vers = b[14];
    h.headerLen = b[15];
    h.noDataValue = b[16];
    h.importance = b[17];
    h.overlapInPixels = b[18];
    h.reserved1 = be32(b + 19);
    h.reserved2 = b[23];
    h.reserved3 = be16(b + 24);
    h.dataElementType = b[26];
    h.compressionType = b[27];
    h.expirationAge = be32(b + 28);
    h.timestamp = beDouble(b + 32);
    h.uncertainty_m = beFloat(b + 40);
    h.nrows = be16(b + 44);
    h.ncols = be16(b + 46);
    h.dataSizeBytes = be32(b + 48);
    h.crc = be32(b + 52);
    // The halves of the two corner doubles are interleaved in the file: latitude has its high word
    // at 56 and its low word at 68, longitude its high word at 64 and its low word at 60. Reading
    // either as eight consecutive bytes would give a wrong corner.
    const uint32_t w0 = be32(b + 56), w1 = be32(b + 60), w2 = be32(b + 64), w3 = be32(b + 68);
    h.xllcorner = joinWords(w2, w1);
    h.yllcorner = joinWords(w0, w3);
    h.cellsize = beDouble(b + 72);
    h.maxalt = beFloat(b + 80);
    h.minalt = beFloat(b + 84);
    h.medianalt = beFloat(b + 88);
    h.scaleFactor = beFloat(b + 92);
    h.meanUndulation = beFloat(b + 96);
    return h;
}

// Drops the mapping and the pointer into it together, so samples never outlives the bytes it
// refers to through this tile.
void QJDigitalElevationModel::QJDEMTile::reset() {
    mapping.reset();
    samples = nullptr;
    valid = false;
    path.clear();
    header = QJDEMTileFileHeader();
    maxLatitude = maxLongitude = rows = columns = 0;
    cellsizeUsable = false;
}

// Expects the stream at the point where the search should begin. Rebuilds the header in a zeroed
// buffer, starting with the signature already consumed by the search, so that decode can use
// offsets counted from the block's start. A missing signature returns false without a log line of
// its own.
bool QJDigitalElevationModel::readQJDEMTileHeaderHelper(FILE* file, QJDEMTileFileHeader& header,
                                                        size_t& crcIndex, long& blockOffset) {
    if (!findSignature(file, kSignature, kSignatureSearchLimit, blockOffset,
                       "#Error,DEM,fseek returned non-zero"))
        return false;
    uint8_t bytes[kHeaderLength] = {};
    std::memcpy(bytes, kSignature, kSignatureLength);
    if (std::fread(bytes + kSignatureLength, 1, 9, file) != 9) {
        TILE_ERROR("#Error,DEM,Invalid QJDEM tile file - header string");
        return false;
    }
    if (std::fread(bytes + 14, 1, 1, file) != 1) {
        TILE_ERROR("#Error,DEM,Invalid QJDEM tile file - version");
        return false;
    }
    // A stated length below 16 would make the subtraction below wrap around. The largest, 255,
    // leaves 239 bytes, which fit in extra.
    if (std::fread(bytes + 15, 1, 1, file) != 1 || bytes[15] < 16) {
        TILE_ERROR("#Error,DEM,Invalid QJDEM tile file - headerLength");
        return false;
    }
    // The rest of the header as the file states its length; only the first 100 bytes mean anything.
    const size_t rest = size_t(bytes[15]) - 16;
    uint8_t extra[256];
    if (std::fread(extra, 1, rest, file) != rest) {
        TILE_ERROR("#Error,DEM,Invalid QJDEM tile file - headerLength");
        return false;
    }
    std::memcpy(bytes + 16, extra, std::min(rest, kHeaderLength - 16));
    header = QJDEMTileFileHeader::decode(bytes);
    crcIndex = kCrcIndex;
    // The cast keeps the product unsigned: 65535 x 65535 is 4294836225, which fits in 32 bits
    // unsigned but would overflow an int.
    if (header.dataSizeBytes != uint32_t(header.nrows) * header.ncols) {
        TILE_DEFAULT("#Warning,DEM,header.dataSizeBytes != header.nrows*header.ncols");
        return false;
    }
    if (header.headerLen != kHeaderLength) {
        TILE_ERROR("#Error,DEM,Invalid QJDEM tile file - headerLength");
        return false;
    }
    TILE_DEBUG(
        "DEM,header,vers,%u,headerLen,%u,noData,%u,type,%u,compression,%u,expirationAge,%u,timestamp,%.1lf,"
        "uncertainty,%.2f,nrows,%u,ncols,%u,dataSize,%u,crc,%X,xll,%{private}.6lf,yll,%{private}.6lf,"
        "cellsize,%.6lf,maxalt,%.1f,minalt,%.1f,scale,%.3f,undulation,%.2f",
        header.vers, header.headerLen, header.noDataValue, header.dataElementType, header.compressionType,
        header.expirationAge, header.timestamp, header.uncertainty_m, header.nrows, header.ncols,
        header.dataSizeBytes, header.crc, header.xllcorner, header.yllcorner, header.cellsize, header.maxalt,
        header.minalt, header.scaleFactor, header.meanUndulation);
    return true;
}

// Feeds zlib the bytes before the CRC field, four zeros, then the bytes after it, so the block can
// stay in a read-only mapping. At least one byte must follow the field: with length 100, index 95
// is accepted and 96 refused. The lengths are cast to uInt; the tile reader has already bounded
// the block's size.
bool QJDigitalElevationModel::calculateQJDEM_CRC(const uint8_t* bytes, size_t length, size_t crcIndex,
                                                 uint32_t& crc) {
    if (!bytes)
        return false;
    if (length < 4 || crcIndex >= length - 4) {
        TILE_ERROR("#Error,DEM,indexCrcInBuffer,%zu,exceeds (bufferSize-4) bytes,%{public}zu", crcIndex,
                   length);
        return false;
    }
    static const uint8_t kZero[4] = {};
    uLong value = crc32(0L, Z_NULL, 0);
    value = crc32(value, bytes, uInt(crcIndex));
    value = crc32(value, kZero, 4);
    value = crc32(value, bytes + crcIndex + 4, uInt(length - crcIndex - 4));
    crc = uint32_t(value);
    return true;
}

// The order of the checks matters to the caller: a file that cannot be opened or has a bad header
// returns with supported false, while a failure in size, mapping or CRC comes after supported has
// been set to true.
bool QJDigitalElevationModel::readQJDEMTileFromFile(QJDEMTile& tile, const std::string& path,
                                                    bool& supported) {
    tile.reset();
    supported = false;
    FILE* file = std::fopen(path.c_str(), "rbe");
    if (!file) {
        TILE_DEFAULT("#Warning,DEM,Unable to load %{public}s", path.c_str());
        return false;
    }
    QJDEMTileFileHeader header;
    size_t crcIndex = 0;
    long blockOffset = 0;
    const bool headerOk = readQJDEMTileHeaderHelper(file, header, crcIndex, blockOffset);
    long fileSize = -1;
    if (headerOk) {
        if (std::fseek(file, 0, SEEK_END) != 0)
            TILE_ERROR("#Error,DEM,fseek returned non-zero");
        else
            fileSize = std::ftell(file);
    }
    std::fclose(file);
    if (!headerOk || fileSize < 0)
        return false;
    supported = header.dataElementType == 0 && header.compressionType == 0 && header.vers == 2;
    if (!supported)
        return false;
    // 64-bit arithmetic keeps the sum from wrapping when the header states a huge sample count.
    // With 100 x 100 samples and the signature at offset 12, the file must be 12 + 100 + 10000 =
    // 10112 bytes, so truncated files and trailing bytes are both refused.
    const uint64_t blockBytes = uint64_t(header.headerLen) + header.dataSizeBytes;
    if (uint64_t(fileSize) != uint64_t(blockOffset) + blockBytes) {
        TILE_ERROR(
            "#Error,DEM,Invalid QJDEM tile file - file size does not match headerLength+dataSizeBytes");
        return false;
    }
    // The limit includes the header: 2047 x 2047 samples make 4190309 bytes and pass, while 2048 x
    // 2048 make 4194404 and do not.
    if (blockBytes > kMaximumBlockBytes) {
        TILE_ERROR("#Error,DEM,tile is larger than the allowed maximum");
        return false;
    }
    if (!QJCommonSetFileProtectionClass(path.c_str(), 3)) {
        TILE_ERROR("#Error,DEM,QJCommonSetFileProtectionClass,fail");
        return false;
    }
    PVMappedFileError error;
    std::shared_ptr<const PVMappedFile> mapping = PVMappedFile::map(path, error);
    if (!mapping) {
        // Open, stat and map each have their own line, as each fails for its own reasons.
        const std::string call = error.call;
        if (call == "fstat")
            TILE_ERROR("#Error,DEM,can't stat,%s,errno,%d", path.c_str(), error.code);
        else if (call == "mmap")
            TILE_ERROR("#Error,DEM,mmap,MAP_FAILED,errno,%d", error.code);
        else
            TILE_ERROR("#Error,DEM,can't open,%s,errno,%d", path.c_str(), error.code);
        return false;
    }
    TILE_DEBUG("DEM,mmapDem,%s,size,%lld,regfile,%d,m,%p,size,%lu", path.c_str(),
               static_cast<long long>(fileSize), 1, static_cast<const void*>(mapping->data()),
               static_cast<unsigned long>(mapping->size()));
    // The size is compared again because the path was opened anew for the mapping, and the file
    // there may have changed since the stream was closed.
    const uint8_t* block = mapping->bytes(uint64_t(blockOffset), blockBytes);
    if (mapping->size() != uint64_t(fileSize) || !block) {
        TILE_ERROR("#Error,mmap failed");
        return false;
    }
    uint32_t crc = 0;
    if (!calculateQJDEM_CRC(block, size_t(blockBytes), crcIndex, crc)) {
        TILE_DEFAULT("#Warning,DEM,calculateQJDEM_CRC returned false unexpectedly");
        return false;
    }
    if (crc != header.crc) {
        TILE_ERROR("#Error,DEM,Invalid QJDEM,crc fail,calculated,%X,received,%X", crc, header.crc);
        return false;
    }
    // The tile is filled only now, after the last check, so a caller never sees a partly loaded
    // one. Moving the shared pointer leaves the mapped bytes where they are, so block remains
    // usable for samples.
    tile.mapping = std::move(mapping);
    // A header with zero rows or columns gets this far; its null samples pointer is tested before
    // any sample is read.
    tile.samples = header.dataSizeBytes ? block + header.headerLen : nullptr;
    tile.valid = true;
    tile.path = path;
    tile.header = header;
    // Row 0 starts at yllcorner and column 0 at xllcorner. With a corner of 47, a cell size of
    // 0.001 and 100 rows, the upper edge is about 47.1.
    tile.maxLatitude = header.yllcorner + header.cellsize * header.nrows;
    tile.maxLongitude = header.xllcorner + header.cellsize * header.ncols;
    tile.rows = header.nrows;
    tile.columns = header.ncols;
    tile.cellsizeUsable = header.cellsize != 0 && std::isfinite(header.cellsize);
    return true;
}

// Both outputs are set before any test, so each refusal leaves -9999 and 9999. True alone does not
// promise an altitude: a cell whose four samples are all missing can return true with those same
// values.
bool QJDigitalElevationModel::getAltitude(const QJDEMTile& tile, double latitude, double longitude,
                                          double& altitude, double& uncertainty) {
    altitude = -9999;
    uncertainty = 9999;
    const QJDEMTileFileHeader& h = tile.header;
    if (!tile.valid) {
        TILE_DEFAULT("#Warning,DEM,current tile is not valid");
        return false;
    }
    if (!tile.cellsizeUsable) {
        TILE_DEFAULT("#Warning,DEM,cellsize == 0");
        return false;
    }
    // One test for the usual point (it also fails for NaN); the rest only when it fails.
    if (!(latitude >= -90 && latitude <= 90 && longitude > -180 && longitude <= 180)) {
        if (!std::isfinite(latitude) || !std::isfinite(longitude) || latitude < -90 || latitude > 90) {
            TILE_DEFAULT("#Warning,DEM,latitude,%{private}.9lf,out of range", latitude);
            return false;
        }
        longitude = QJCommonNormalizeDegrees180(longitude); // fmod costs more than the rest of a lookup
    }
    const double maxLatitude = tile.maxLatitude, maxLongitude = tile.maxLongitude;
    if (latitude < h.yllcorner) {
        TILE_DEFAULT("#Warning,DEM,latitude,%{private}.9lf,lessThanMin,%{private}.9lf", latitude,
                     h.yllcorner);
        return false;
    }
    if (latitude > maxLatitude) {
        TILE_DEFAULT("#Warning,DEM,latitude,%{private}.9lf,exceedsMax,%{private}.9lf", latitude, maxLatitude);
        return false;
    }
    if (longitude < h.xllcorner) {
        TILE_DEFAULT("#Warning,DEM,longitude,%{private}.9lf,lessThanMin,%{private}.9lf", longitude,
                     h.xllcorner);
        return false;
    }
    if (longitude > maxLongitude) {
        TILE_DEFAULT("#Warning,DEM,longitude,%{private}.9lf,exceedsMax,%{private}.9lf", longitude,
                     maxLongitude);
        return false;
    }
    // A flat tile is answered from the header alone, without reading samples, so no-data bytes
    // have no effect here. It also answers on the upper edges, which the cell tests below refuse.
    if (h.maxalt == h.minalt) {
        altitude = h.minalt;
        uncertainty = std::max(h.uncertainty_m, h.scaleFactor);
        return true;
    }
    const double x = (longitude - h.xllcorner) / h.cellsize, y = (latitude - h.yllcorner) / h.cellsize;
    // A corner that is NaN passes the four comparisons above, since each is false for NaN, and is
    // stopped here before the conversion to int.
    if (!std::isfinite(x) || !std::isfinite(y)) {
        TILE_DEFAULT("#Warning,DEM,cellsize == 0");
        return false;
    }
    // floor(x) < 0 exactly when x < 0, and floor(x) >= n (a whole number) exactly when x >= n; past
    // these tests x and y are in [0, 65535), where truncation is floor and costs less.
    if (x < 0) {
        TILE_DEFAULT("#Warning,DEM,longitude,%{private}.9lf,invalid,minLongitude,%{private}.9lf", longitude,
                     h.xllcorner);
        return false;
    }
    if (y < 0) {
        TILE_DEFAULT("#Warning,DEM,latitude,%{private}.9lf,invalid,minLatitude,%{private}.9lf", latitude,
                     h.yllcorner);
        return false;
    }
    // Cells are half-open: a longitude equal to maxLongitude passes the earlier test but gives x
    // equal to the column count, which has no cell. The same holds for rows.
    if (x >= tile.columns) {
        TILE_DEFAULT("#Warning,DEM,longitude,%{private}.9lf,invalid,maxLongitude,%{private}.9lf", longitude,
                     maxLongitude);
        return false;
    }
    if (y >= tile.rows) {
        TILE_DEFAULT("#Warning,DEM,latitude,%{private}.9lf,invalid,maxLatitude,%{private}.9lf", latitude,
                     maxLatitude);
        return false;
    }
    if (!tile.samples)
        return false;
    const int ci = int(x), ri = int(y);
    const double cf = ci, rf = ri;
    const size_t c = size_t(ci), r = size_t(ri), ncols = h.ncols;
    // In the last column or row the neighbour is the sample itself, so the height stays constant
    // in that direction. With 100 columns, row 3 and column 99 give indexes 399, 399, 499 and 499.
    const size_t c1 = c + 1 < h.ncols ? c + 1 : c, r1 = r + 1 < h.nrows ? r + 1 : r;
    const size_t indexes[4] = {ncols * r + c, ncols * r + c1, ncols * r1 + c, ncols * r1 + c1};
    if (indexes[3] >= h.dataSizeBytes) { // the largest of the four
        TILE_DEFAULT("#Warning,DEM,invalidIndex,%{public}zu", indexes[3]);
        return false;
    }
    const uint8_t b00 = tile.samples[indexes[0]], b01 = tile.samples[indexes[1]],
                  b10 = tile.samples[indexes[2]], b11 = tile.samples[indexes[3]];
    const double fx = x - cf, fy = y - rf;
    // The first digit of each name is the row offset, the second the column offset. Samples count
    // steps of scaleFactor above minalt. For 10, 20, 30, 40 with fx 0.25 and fy 0.5 the weighted
    // sum is 3.75 + 2.5 + 11.25 + 5 = 22.5; a scale of 2 and a minalt of 100 make it 145. The
    // uncertainty is never reported below one such step.
    const auto interpolate = [&](double s00, double s01, double s10, double s11) {
        altitude = (s00 * (1 - fx) * (1 - fy) + s01 * fx * (1 - fy) + s10 * (1 - fx) * fy + s11 * fx * fy) *
                       h.scaleFactor +
                   h.minalt;
        uncertainty = std::max(h.uncertainty_m, h.scaleFactor);
        return true;
    };
    // The usual cell, all four samples present: compared as the bytes they are.
    const uint8_t noDataByte = h.noDataValue;
    // The single & evaluates all four comparisons without branching between them.
    if ((b00 != noDataByte) & (b01 != noDataByte) & (b10 != noDataByte) & (b11 != noDataByte))
        return interpolate(b00, b01, b10, b11);
    double s00 = b00, s01 = b01, s10 = b10, s11 = b11;
    const double noData = h.noDataValue;
    const bool v00 = s00 != noData, v01 = s01 != noData, v10 = s10 != noData, v11 = s11 != noData;
    const int valid = v00 + v01 + v10 + v11;
    // A lone sample stands for the whole cell, whatever the point's position in it.
    if (valid == 1) {
        const double s = v00 ? s00 : v01 ? s01 : v10 ? s10 : s11;
        altitude = float(float(s) * h.scaleFactor + h.minalt);
        uncertainty = std::max(h.uncertainty_m, h.scaleFactor);
        return true;
    }
    // The zeros only serve the check after this chain: if noDataValue is 0 they match it and the
    // lookup returns false, otherwise it returns true with the outputs still unset.
    if (valid == 0) {
        s00 = s01 = s10 = s11 = 0;
    } else if (valid == 2) {
        // Two samples along one side are copied to the opposite side, so the height varies only
        // along the side that is present.
        if (v00 && v01) {
            s10 = s00;
            s11 = s01;
        } else if (v00 && v10) {
            s01 = s00;
            s11 = s10;
        } else if (v01 && v11) {
            s00 = s01;
            s10 = s11;
        } else if (v10 && v11) {
            s00 = s10;
            s01 = s11;
        } else if (v00 && v11) {
            // With a diagonal pair each sample fills its own row here, so the height varies with
            // latitude only: 10 and 30 at fy 0.5 give 20. The other diagonal, below, fills columns
            // instead and varies with longitude only.
            s01 = s00;
            s10 = s11;
        } else { // s01 and s10
            s00 = s10;
            s11 = s01;
        }
    } else if (valid == 3) {
        // The missing corner takes its neighbour in the same row, except s10, which takes s00 from
        // the row before it.
        if (!v11)
            s11 = s10;
        else if (!v10)
            s10 = s00;
        else if (!v01)
            s01 = s00;
        else
            s00 = s01;
    }
    // At least one sample is missing here; a stand-in equal to the no-data value is refused.
    for (double s : {s00, s01, s10, s11})
        if (std::fabs(s - noData) < 1e-12) {
            TILE_DEFAULT("#Warning,DEM,unexpected noData");
            return false;
        }
    if (valid == 0)
        return true; // -9999 and 9999: no altitude here
    return interpolate(s00, s01, s10, s11);
}
