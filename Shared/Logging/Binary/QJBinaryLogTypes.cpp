// The hand-written part of the record types: the shared codec, the text lines that are more than one
// format, FallStats with its five versions, and the file walk.
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Logging/Binary/QJBinaryLogReading.h"
#include "Shared/Logging/Binary/QJBinaryLogTypesCodec.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <vector>

namespace QJBinaryLogTypes {

namespace Codec {

// Packs sensor records into checksummed bytes, reads them back and prints them as comma-separated
// text. A writer fills the header, then the fields at fixed offsets, and the checksum last,
// because the checksum covers everything before it. A reader goes the other way: checkHeader
// yields a pointer into the caller's buffer, the fields are copied out, and the checksum is
// compared at the end. The walk at the bottom drives this over a whole buffer, choosing the record
// type from the code byte and the step from the size byte. The functions share no mutable state;
// everything lives in the arguments and the record.
uint16_t fletcher16(const uint8_t* p, size_t count) {
    unsigned sum1 = 0, sum2 = 0;
    for (size_t i = 0; i < count; ++i) {
        // Reducing at every step keeps both sums within 0 to 254, so each fits the byte it gets in
        // the result.
        sum1 = (sum1 + p[i]) % 255;
        sum2 = (sum2 + sum1) % 255;
    }
    // Bytes 1, 2 take sum1 through 1, 3 and sum2 through 1, 4, which gives 0x0403. The order of
    // the bytes matters: 2, 1 gives 0x0503.
    return uint16_t(sum1 | (sum2 << 8));
}

void writeHeader(uint8_t* p, int size, uint8_t code) {
    p[0] = kMarker;
    p[1] = kFormatVersion;
    // The size has one byte here, so a record can't be longer than 255 bytes; the largest
    // FallStats takes 171.
    p[2] = uint8_t(size);
    p[3] = code;
    p[4] = 0;
}

// Call this after the header and every field are in place, since a later change to any of them
// would no longer match. size counts the two checksum bytes and must be at least 2, or the
// unsigned subtraction wraps.
void putChecksum(uint8_t* p, int size) {
    putU16(p + size - 2, fletcher16(p, size_t(size) - 2));
}

bool verifyChecksum(const uint8_t* p, int size, uint16_t& stored) {
    // Assigned before the comparison, so the caller has the stored value even when the result is
    // false.
    stored = getU16(p + size - 2);
    return stored == fletcher16(p, size_t(size) - 2);
}

const uint8_t* checkHeader(const uint8_t* buffer, size_t length, size_t offset, int size, uint8_t code) {
    // The offset is compared with length first, so that length - offset can't wrap around to a
    // huge count.
    if (!buffer || size <= 0 || offset > length || length - offset < size_t(size))
        return nullptr;
    const uint8_t* p = buffer + offset;
    // Older format versions pass and only newer ones are refused, while the size and code must
    // match exactly. The fifth header byte is not looked at.
    if (p[0] != kMarker || p[1] > kFormatVersion || p[2] != uint8_t(size) || p[3] != code)
        return nullptr;
    return p;
}

void formatLine(std::string& out, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, not what it stored. For a
    // 1500-character line n is 1500 and only the 1023 stored characters are copied; a negative n,
    // a formatting error, leaves out empty.
    out.assign(line, n < 0 ? 0 : std::min(size_t(n), sizeof line - 1));
}

} // namespace Codec

using namespace Codec;

// ---- text lines of more than one format ----

void MotionHint::toString(std::string& out) const {
    static const char* const kValues[] = {"Sleep", "Unknown", "WakePower", "WakeMenu",
                                          "RTC",   "WLAN",    "Baseband"};
    static const char* const kEvents[] = {"Unknown",        "MenuButton",   "PowerButton",
                                          "ChargerConnect", "DeviceAwake",  "InActiveCall",
                                          "DisplayOn",      "LockscreenOn", "PocketQuery"};
    // Only event 4 gives the value a description. With value 2 the line ends in
    // "value,2,valueDescription,WakePower"; from 7 up the description is "Unknown", which is also
    // the name of value 1, so the number tells them apart.
    if (event == 4) {
        formatLine(out,
                   "STATUS,SENSOR,Time,%.lf,Type,MotionHint,event,%d,eventDescription,%s,value,%d,"
                   "valueDescription,%s\n",
                   Time, int(event), kEvents[4], int(value), value < 7 ? kValues[value] : "Unknown");
        return;
    }
    formatLine(out, "STATUS,SENSOR,Time,%.lf,Type,MotionHint,event,%d,eventDescription,%s,value,%d\n", Time,
               int(event), event < 9 ? kEvents[event] : "Unknown", int(value));
}

// Builds the line in its own 4096-byte buffer, because formatLine stops at 1023 characters and
// this text passes that even when all values are zero: eight groups of at least 114 characters,
// then at least 150 for the temperatures, overlap and error codes.
void NonlinearBiasFit::toString(std::string& out) const {
    constexpr size_t kCapacity = 4096;
    std::string fits = "fits,";
    char part[512];
    // Group i takes elements 3i to 3i+2 of both arrays, so the last one reads 21 to 23.
    for (int i = 0; i < 8 && fits.size() < kCapacity; ++i) {
        snprintf(part, sizeof part,
                 "slope.x,%f,slope.y,%f,slope.z,%f,intercept.x,%f,intercept.y,%f,intercept.z,%f,",
                 double(slope[3 * i]), double(slope[3 * i + 1]), double(slope[3 * i + 2]),
                 double(intercept[3 * i]), double(intercept[3 * i + 1]), double(intercept[3 * i + 2]));
        fits += part;
    }
    snprintf(
        part, sizeof part,
        "temperatures,%f,%f,%f,%f,%f,%f,%f,overlap,%f,error,%03d,%03d,%03d,%03d,%03d,%03d,%03d,%03d,%03d,"
        "%03d,%03d,%03d,%03d",
        double(temperatures[0]), double(temperatures[1]), double(temperatures[2]), double(temperatures[3]),
        double(temperatures[4]), double(temperatures[5]), double(temperatures[6]), double(overlap),
        errorCodes[0], errorCodes[1], errorCodes[2], errorCodes[3], errorCodes[4], errorCodes[5],
        errorCodes[6], errorCodes[7], errorCodes[8], errorCodes[9], errorCodes[10], errorCodes[11],
        errorCodes[12]);
    fits += part;
    if (fits.size() > kCapacity - 1)
        fits.resize(kCapacity - 1);
    std::vector<char> line(kCapacity);
    const int n =
        snprintf(line.data(), line.size(), "STATUS,SENSOR,Time,%.3lf,Type,QJNonlinearGyroBiasFit,fits,%s",
                 Time, fits.c_str());
    out.assign(line.data(), n < 0 ? 0 : std::min(size_t(n), line.size() - 1));
}

void BasebandSpeed::toString(std::string& out) const {
    static const char* const kRanges[] = {"Unknown",     "0 to 15mph",  "15 to 30mph",
                                          "30 to 45mph", "45 to 60mph", "Above 60mph"};
    // Only the exact values 1 and 16 have a text, while ranges 0 to 5 index the table. Threshold
    // 16 with range 2 prints 0x10, 0x02, "Above 30mph" and "15 to 30mph"; the raw numbers stay in
    // the line for values without a text.
    const char* threshold = speedThreshold == 1    ? "Below 30mph"
                            : speedThreshold == 16 ? "Above 30mph"
                                                   : "Undefined";
    const char* range = speedRange < 6 ? kRanges[speedRange] : "Undefined";
    formatLine(out,
               "STATUS,SENSOR,Time,%.3lf,Type,BasebandSpeed,timestamp,%f,speedThreshold,0x%02hhx,speedRange,"
               "0x%02hhx,scaledValue,0x%02x,reserved,0x%02x,speedThresholdStr,%s,speedRangeStr,%s",
               Time, timestamp, (unsigned char)speedThreshold, (unsigned char)speedRange,
               unsigned(scaledValue), unsigned(reserved), threshold, range);
}

namespace {

// Shared by the two three-axis fall records, which differ in text only by type name and by the
// label of the second time. Both are picked from the record's type code, so another type calling
// this would print "unsupported" and "unknown".
void formatAxes(std::string& out, const BinaryData& record, double timestamp, uint64_t aopTs, float x,
                float y, float z) {
    const uint8_t code = record.typeCode();
    const char* name = code == FallDataGyro200::kCode    ? "FallDataGyro200"
                       : code == FallDataAccel800::kCode ? "FallDataAccel800"
                                                         : "unsupported";
    const char* label = code == FallDataGyro200::kCode    ? "aopTs"
                        : code == FallDataAccel800::kCode ? "approxAopTs"
                                                          : "unknown";
    formatLine(out, "STATUS,SENSOR,Time,%.3lf,Type,%s,timestamp,%f,%s,%llu,x,%f,y,%f,z,%f", record.Time, name,
               timestamp, label, (unsigned long long)aopTs, double(x), double(y), double(z));
}

} // namespace

void FallDataGyro200::toString(std::string& out) const {
    formatAxes(out, *this, timestamp, aopTs, x, y, z);
}

void FallDataAccel800::toString(std::string& out) const {
    formatAxes(out, *this, timestamp, aopTs, x, y, z);
}

void FallDataQuaternion6::toString(std::string& out) const {
    formatLine(out, "STATUS,SENSOR,Time,%.3lf,Type,%s,timestamp,%f,%s,%llu,qx,%f,qy,%f,qz,%f,qw,%f", Time,
               "FallDataQuaternion6", timestamp, "aopTs", (unsigned long long)aopTs, double(qx), double(qy),
               double(qz), double(qw));
}

// ---- FallStats ----
//
// Versions 1 to 5 end their fields at 96, 141, 149, 157 and 169. getSize reports the version's size;
// serialize writes the whole version-5 layout, so the log checks the fit with serializedSize. A version
// outside 1 to 5 has no size of its own: it reports (and is written in) the full layout, its text line
// is empty.

namespace {

// Each entry is the end of that version's fields plus two checksum bytes, for example 141 + 2 =
// 143 for version 2. The index is the version minus 1.
constexpr int kFallStatsSizes[] = {98, 143, 151, 159, 171};

// Maps a stored size back to its layout: 151 gives 3, and a size not in the table, such as 100,
// gives 0. Both deserialize and the file walk use this to reject a record.
int fallStatsVersionOfSize(int size) {
    for (int v = 0; v < 5; ++v)
        if (kFallStatsSizes[v] == size)
            return v + 1;
    return 0;
}

} // namespace

int FallStats::getSize() const {
    return version >= 1 && version <= 5 ? kFallStatsSizes[version - 1] : kSize;
}

int FallStats::serializedSize() const {
    return kSize;
}

// The size byte written is kSize whatever version says. A version-1 record therefore reads back
// through the version-5 layout with version still 1, and its text still shows only the version-1
// fields. On failure neither buffer nor written is touched.
bool FallStats::serialize(uint8_t* buffer, size_t capacity, size_t& written) const {
    if (!buffer || capacity < size_t(kSize))
        return false;
    uint8_t* p = buffer;
    writeHeader(p, kSize, kCode);
    putF64(p + 5, Time);
    putF64(p + 13, timestamp);
    putU8(p + 21, version);
    putU16(p + 22, seq);
    putU64(p + 24, aopTsNow);
    putU64(p + 32, aopTsSensor);
    // The array order is the stored order and must match the list in deserialize. These 14 floats
    // fill offsets 40 to 95, right up to peakTimestamp at 96.
    const float v1[] = {magMax,
                        xMin,
                        xMax,
                        yMin,
                        yMax,
                        zMin,
                        zMax,
                        xZCTime,
                        yZCTime,
                        zZCTime,
                        jerkVectorMagMax,
                        xJerkScalarMagMax,
                        yJerkScalarMagMax,
                        zJerkScalarMagMax};
    for (size_t i = 0; i < std::size(v1); ++i)
        putF32(p + 40 + 4 * i, v1[i]);
    putU64(p + 96, peakTimestamp);
    const float v2[] = {accelPathLength,         minInertialZ,
                        angleChangePreImpact,    angleChangePostImpact,
                        maxAngleChangePreImpact, maxAngleChangePostImpact,
                        sumDeltaAngles,          posteriorRatio};
    for (size_t i = 0; i < std::size(v2); ++i)
        putF32(p + 104 + 4 * i, v2[i]);
    putI8(p + 136, fallType);
    putU8(p + 137, isFall);
    putU8(p + 138, simulated);
    putU8(p + 139, trialCount);
    putI8(p + 140, crown);
    // Seven floats from 141 end at 169, where the checksum begins.
    const float v3[] = {
        maxMinusMin, maxAccelNorm, extrapolatedMaxMinusMin, extrapolatedMaxAccelNorm, poseAtImpact,
        tiltAngle,   swingAngle};
    for (size_t i = 0; i < std::size(v3); ++i)
        putF32(p + 141 + 4 * i, v3[i]);
    putChecksum(p, kSize);
    written = size_t(kSize);
    return true;
}

bool FallStats::deserialize(const uint8_t* buffer, size_t length, size_t offset) {
    // The size byte is read before checkHeader runs, so at least a header's length must be there
    // first.
    if (!buffer || offset > length || length - offset < 5)
        return false;
    const int size = buffer[offset + 2];
    // The layout follows from the size byte, not from the version field at offset 21, which
    // affects only getSize and the text.
    const int sizeVersion = fallStatsVersionOfSize(size);
    if (sizeVersion == 0)
        return false;
    const uint8_t* p = checkHeader(buffer, length, offset, size, kCode);
    if (!p)
        return false;
    Time = getF64(p + 5);
    timestamp = getF64(p + 13);
    version = getU8(p + 21);
    seq = getU16(p + 22);
    aopTsNow = getU64(p + 24);
    aopTsSensor = getU64(p + 32);
    float* v1[] = {&magMax,
                   &xMin,
                   &xMax,
                   &yMin,
                   &yMax,
                   &zMin,
                   &zMax,
                   &xZCTime,
                   &yZCTime,
                   &zZCTime,
                   &jerkVectorMagMax,
                   &xJerkScalarMagMax,
                   &yJerkScalarMagMax,
                   &zJerkScalarMagMax};
    for (size_t i = 0; i < std::size(v1); ++i)
        *v1[i] = getF32(p + 40 + 4 * i);
    // In a 98-byte record offset 96 already holds the checksum, so these reads must depend on the
    // size. Fields that a shorter layout lacks keep whatever the object held before.
    if (sizeVersion >= 2) {
        peakTimestamp = getU64(p + 96);
        float* v2[] = {&accelPathLength,         &minInertialZ,
                       &angleChangePreImpact,    &angleChangePostImpact,
                       &maxAngleChangePreImpact, &maxAngleChangePostImpact,
                       &sumDeltaAngles,          &posteriorRatio};
        for (size_t i = 0; i < std::size(v2); ++i)
            *v2[i] = getF32(p + 104 + 4 * i);
        fallType = getI8(p + 136);
        isFall = getU8(p + 137);
        simulated = getU8(p + 138);
        trialCount = getU8(p + 139);
        crown = getI8(p + 140);
    }
    float* v3[] = {
        &maxMinusMin, &maxAccelNorm, &extrapolatedMaxMinusMin, &extrapolatedMaxAccelNorm, &poseAtImpact,
        &tiltAngle,   &swingAngle};
    // Versions 3, 4 and 5 add two, two and three of these.
    const size_t present = sizeVersion >= 5 ? 7 : sizeVersion >= 4 ? 4 : sizeVersion >= 3 ? 2 : 0;
    // The count is cumulative: a 159-byte record is version 4 and has four floats at 141 to 156,
    // with its checksum at 157.
    for (size_t i = 0; i < present; ++i)
        *v3[i] = getF32(p + 141 + 4 * i);
    // The fields are already assigned by now, so a false result from here leaves a filled record,
    // which the walk can still hand on flagged.
    return verifyChecksum(p, size, checksum);
}

void FallStats::toString(std::string& out) const {
    if (version < 1 || version > 5) {
        out.clear();
        return;
    }
    char line[16384];
    int n =
        snprintf(line, sizeof line, "STATUS,SENSOR,Time,%.3lf,Type,FallStats,timestamp,%f,version,%d,seq,%u",
                 Time, timestamp, int(version), unsigned(seq));
    // n is the length the full text would have, so it can pass the buffer's end. At n = 16380 a
    // 20-character piece stores 3 characters and makes n 16400, after which later pieces are
    // skipped and the final copy is cut to 16383.
    auto append = [&](const char* format, auto... args) {
        if (n >= 0 && size_t(n) < sizeof line)
            n += snprintf(line + n, sizeof line - size_t(n), format, args...);
    };
    // These two are stored at 139 and 140 but printed early, so the text order is not the stored
    // order.
    if (version >= 2)
        append(",trialCount,%u,crown,%hhd", unsigned(trialCount), (signed char)crown);
    append(",aopTsNow,%llu,aopTsSensor,%llu,magMax,%f,xMin,%f,xMax,%f,yMin,%f,yMax,%f,zMin,%f,zMax,%f,"
           "xZCTime,%f,"
           "yZCTime,%f,zZCTime,%f,jerkVectorMagMax,%f,xJerkScalarMagMax,%f,yJerkScalarMagMax,%f,"
           "zJerkScalarMagMax,%f",
           (unsigned long long)aopTsNow, (unsigned long long)aopTsSensor, double(magMax), double(xMin),
           double(xMax), double(yMin), double(yMax), double(zMin), double(zMax), double(xZCTime),
           double(yZCTime), double(zZCTime), double(jerkVectorMagMax), double(xJerkScalarMagMax),
           double(yJerkScalarMagMax), double(zJerkScalarMagMax));
    if (version >= 2)
        append(",peakTimestamp,%llu,accelPathLength,%f,minInertialZ,%f,angleChangePreImpact,%f,"
               "angleChangePostImpact,%f,maxAngleChangePreImpact,%f,maxAngleChangePostImpact,%f,"
               "sumDeltaAngles,%f,"
               "posteriorRatio,%f,fallType,%hhd,isFall,%hhu,simulated,%hhu",
               (unsigned long long)peakTimestamp, double(accelPathLength), double(minInertialZ),
               double(angleChangePreImpact), double(angleChangePostImpact), double(maxAngleChangePreImpact),
               double(maxAngleChangePostImpact), double(sumDeltaAngles), double(posteriorRatio),
               (signed char)fallType, (unsigned char)isFall, (unsigned char)simulated);
    if (version >= 3)
        append(",maxMinusMin,%f,maxAccelNorm,%f", double(maxMinusMin), double(maxAccelNorm));
    if (version >= 4)
        append(",extrapolatedMaxMinusMin,%f,extrapolatedMaxAccelNorm,%f", double(extrapolatedMaxMinusMin),
               double(extrapolatedMaxAccelNorm));
    if (version >= 5)
        append(",poseAtImpact,%f,tiltAngle,%f,swingAngle,%f", double(poseAtImpact), double(tiltAngle),
               double(swingAngle));
    out.assign(line, n < 0 ? 0 : std::min(size_t(n), sizeof line - 1));
}

} // namespace QJBinaryLogTypes

// ---- the file walk ----

size_t QJBinaryLogReadRecords(const uint8_t* data, size_t length, const QJBinaryLogVisitor& visit) {
    using namespace QJBinaryLogTypes;
    size_t position = 0;
    // position never passes length, because it grows only by a size already checked against the
    // remaining bytes; the subtraction can't wrap. Null data returns 0.
    while (data && length - position >= kHeaderSize) {
        const uint8_t* p = data + position;
        if (p[0] != kMarker || p[1] > kFormatVersion)
            break;
        const int size = p[2];
        // FallStats is the one type with several valid sizes; any other code must have exactly the
        // size sizeOfCode gives.
        const bool sizeFits =
            p[3] == FallStats::kCode ? fallStatsVersionOfSize(size) != 0 : size == sizeOfCode(p[3]);
        std::unique_ptr<BinaryData> record = sizeFits ? makeRecord(p[3]) : nullptr;
        // A record cut off at the end of the data stops the walk here, before anything of it is
        // handed on.
        if (!record || length - position < size_t(size))
            break;
        const bool ok = record->deserialize(data, length, position);
        position += size_t(size);
        visit(std::move(record), ok);
    }
    // Equal to length only when the whole input was consumed. A 35-byte and a 31-byte record move
    // position from 0 to 35 to 66.
    return position;
}
