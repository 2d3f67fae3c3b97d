#pragma once
// The rules the decoders of the baseband GPS components' outside input keep, for the fuzz program and
// the bounded random-input test: the first byte picks the decoder (0 the geoid grid text, 1 the trained
// signal-quality table, 2 a reference-location coordinate text, 3 a satellite report, 4 a predicted-orbit
// file's header), the rest is its input. Each check returns the broken rule, or null.
#include "Daemon/Positioning/GPS/Baseband/QJGeoidModel.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsController.h"
#include "Daemon/Positioning/GPS/Baseband/QJParseXtra.h"
#include "Daemon/Positioning/GPS/Baseband/QJQmiSatInfo.h"
#include "Daemon/Positioning/GPS/Baseband/QJSignalQuality.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <sstream>
#include <string>
#include <string_view>

namespace basebandrules {

inline const char* checkGrid(std::string_view text) {
    auto grid = QJGeoidModel::parseGrid(text);
    if (!grid)
        return nullptr;
    std::string again;
    for (int8_t value : *grid)
        again += std::to_string(int(value)) + " ";
    auto reread = QJGeoidModel::parseGrid(again);
    if (!reread || *reread != *grid)
        return "an accepted grid does not read back the same";
    return nullptr;
}

// The classifier with trained tables of the test's choosing.
class TableQuality : public QJSignalQuality {
public:
    std::array<std::vector<double>, 4> tables;
    const std::array<std::vector<double>, 4>& trainedCdfs() const override { return tables; }
};

inline const char* checkQualityState(const QJSignalQuality& quality) {
    if (quality.fQuality < 0 || quality.fQuality > 4)
        return "the class is outside 0 to 4";
    if (quality.fHistory.size() > 3)
        return "more than three reports are kept";
    unsigned total = std::accumulate(quality.fSummedHistogram.begin(), quality.fSummedHistogram.end(), 0u);
    unsigned kept = 0;
    for (const auto& h : quality.fHistory)
        kept += std::accumulate(h.begin(), h.end(), 0u);
    if (quality.fQuality != 0 && total != kept)
        return "the summed histogram is not the sum of the kept reports";
    return nullptr;
}

inline const char* checkTable(std::string_view text) {
    TableQuality quality;
    quality.tables = QJSignalQuality::parseTrainedCdfs(text);
    for (const auto& t : quality.tables) {
        if (t.size() != quality.tables[0].size() || t.size() > size_t(QJSignalQuality::kBins))
            return "the trained tables differ in length";
        for (double v : t)
            if (!std::isfinite(v))
                return "a trained value is not finite";
    }
    QJQmiClientManager_Type::QJQmiSatInfo report;
    for (float cno : {20.0f, 35.0f, 44.0f})
        report.sv[report.numSv++].cno = cno;
    quality.classifySamples(report);
    if (quality.tables[0].size() != size_t(QJSignalQuality::kBins) && quality.fQuality != 0)
        return "short tables classified";
    return checkQualityState(quality);
}

inline const char* checkCoordinate(std::string_view text) {
    auto value = QJGpsController::parseReferenceCoordinate(std::string(text));
    if (value && !std::isfinite(*value))
        return "a coordinate that is not finite was accepted";
    return nullptr;
}

// Reports of count byte then floats, one after the other.
inline const char* checkReports(const uint8_t* data, size_t size) {
    QJSignalQuality quality;
    size_t at = 0;
    while (at < size) {
        QJQmiClientManager_Type::QJQmiSatInfo report;
        report.numSv = data[at++];
        for (size_t i = 0; i < report.numSv && i < report.sv.size() && at + sizeof(float) <= size;
             ++i, at += sizeof(float))
            std::memcpy(&report.sv[i].cno, data + at, sizeof(float));
        quality.classifySamples(report);
        if (const char* broken = checkQualityState(quality))
            return broken;
    }
    return nullptr;
}

// A header time is read only from a whole header of version 2 or 3, and the stream reader agrees with
// the byte reader; it is a whole millisecond of the data week the header carries.
inline const char* checkXtraHeader(const uint8_t* data, size_t size) {
    const uint64_t ns = QJParseXtra::getXtraHeaderGpsNs(data, size);
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    if (QJParseXtra::getXtraHeaderGpsNs(in) != ns)
        return "the stream and the bytes give different header times";
    if (ns == 0)
        return nullptr;
    if (size < 7 || (data[6] != 2 && data[6] != 3))
        return "a header time from an unknown version";
    const size_t at = data[6] == 3 ? 35 : 21;
    if (size < at + 6)
        return "a header time from a short header";
    const bool big = data[0] != 0;
    const uint64_t week = big ? uint64_t(data[at]) << 8 | data[at + 1] : uint64_t(data[at + 1]) << 8 | data[at];
    if (ns % 1000000ULL != 0 || ns / QJParseXtra::kNsPerWeek != week)
        return "a header time that is not a whole millisecond of the header's week";
    return nullptr;
}

inline const char* check(const uint8_t* data, size_t size) {
    if (size == 0)
        return nullptr;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5) {
    case 0:
        return checkGrid(rest);
    case 1:
        return checkTable(rest);
    case 2:
        return checkCoordinate(rest);
    case 3:
        return checkReports(data + 1, size - 1);
    default:
        return checkXtraHeader(data + 1, size - 1);
    }
}

} // namespace basebandrules
