/*
 * Turns the cell monitor's dictionaries into typed cell records and derives their identity from
 * them: text keys, compact keys, a packed network key, equality and sort order. The technology
 * string picks the record family of a QJCell. The reader for that family fills the record through
 * Reader, which drops unusable values and remembers refusals, and its answer becomes the cell's
 * valid flag. QJConvertCellMonitorArray does this for a whole array, then hands the derived MCCs
 * it met to the CDMA cells, so a CDMA key taken before that step has no country code.
 */
#include "Daemon/Positioning/Utilities/QJCell.h"

#include <charconv>
#include <tuple>

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Telephony/PVTelephonyConstants.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <cstring>

using namespace QJTelephonyService_Type;

namespace {

PVLogRef cellLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Generic_deprecated");
    return log;
}

// Coordinates arrive as whole quarter arc seconds, and a degree has 3600 * 4 = 14400 of them. A
// raw latitude of 540000 is therefore 37.5 degrees, and a raw longitude of -1764000 is -122.5.
constexpr double kQuarterArcSecond = 1.0 / 14400.0;

// Holds the addresses of the monitor's constants, not their text, so the strings are fetched at
// look-up time and a null can mark a technology that is not recognised on input.
struct RatRow {
    const char* name;
    const char* const* monitorIn; // read from the cell monitor (null: none)
    const char* const* monitorOut;
};
// The row number is the RadioAccessTechnology value, so rows must stay in the order of that
// enumeration. The two directions are not mirror images: LTE and UMTS are recognised on input but
// written back as the Unknown text.
const RatRow kRats[] = {
    {"GSM", &kYVCellMonitorRadioAccessTechnologyGSM, &kYVCellMonitorRadioAccessTechnologyGSM},
    {"GSMCompact", nullptr, &kYVCellMonitorRadioAccessTechnologyUnknown},
    {"UTRAN", &kYVCellMonitorRadioAccessTechnologyUTRAN, &kYVCellMonitorRadioAccessTechnologyUTRAN},
    {"CDMA1x", &kYVCellMonitorRadioAccessTechnologyCDMA1x, &kYVCellMonitorRadioAccessTechnologyCDMA1x},
    {"CDMAEVDO", &kYVCellMonitorRadioAccessTechnologyCDMAEVDO, &kYVCellMonitorRadioAccessTechnologyCDMAEVDO},
    {"CDMAHybrid", &kYVCellMonitorRadioAccessTechnologyCDMAHybrid,
     &kYVCellMonitorRadioAccessTechnologyCDMAHybrid},
    {"LTE", &kYVCellMonitorRadioAccessTechnologyLTE, &kYVCellMonitorRadioAccessTechnologyUnknown},
    {"UMTS", &kYVCellMonitorRadioAccessTechnologyUMTS, &kYVCellMonitorRadioAccessTechnologyUnknown},
    {"Invalid", nullptr, &kYVCellMonitorRadioAccessTechnologyUnknown},
    {"SCDMA", &kYVCellMonitorRadioAccessTechnologyUTRAN2, &kYVCellMonitorRadioAccessTechnologyUTRAN2},
    {"---", nullptr, &kYVCellMonitorRadioAccessTechnologyUnknown},
};

// The cell tile look-ups build one for every cell they are asked: written once into a buffer.
std::string joinKey(int32_t a, int32_t b, int32_t c, int32_t d) {
    // Room for four unsigned 32-bit numbers of at most 10 digits and the three dots between them,
    // 43 characters. There is no terminator, because the string is built from a length. A larger
    // field type or a fifth field needs a bigger buffer, as the result of to_chars is not checked.
    char text[4 * 10 + 3];
    char* at = text;
    char* const end = text + sizeof text;
    for (int32_t v : {a, b, c, d}) {
        if (at != text)
            *at++ = '.';
        // The cast makes an unknown -1 print as 4294967295 instead of a minus sign, which keeps
        // within the 10 digits counted above. QJCellKey::text relies on the same form, so changing
        // it here changes the keys of both paths together.
        at = std::to_chars(at, end, static_cast<uint32_t>(v)).ptr;
    }
    return std::string(text, size_t(at - text));
}

// Packs the four fields two to a word, the first of each pair in the upper half. The inner casts
// to uint32_t matter: without them a -1 in b or d would be sign-extended and overwrite the upper
// half with ones.
QJCellKey compactKey(int32_t a, int32_t b, int32_t c, int32_t d) {
    return {uint64_t(uint32_t(a)) << 32 | uint32_t(b), uint64_t(uint32_t(c)) << 32 | uint32_t(d), true};
}

// Identity ranges of the cell monitor's values; -1 is "unknown" everywhere.
struct Range {
    int64_t lo, hi;
};
// Both ends are included, so MCC 999 passes and 1000 is refused. The area code may fill 24 bits
// and the cell id 28 bits. The -1 for unknown lies outside these ranges and is let through
// separately by Reader::int32.
constexpr Range kMccRange{0, 999}, kMncRange{0, 999}, kAreaRange{0, 0xFFFFFF}, kCellIdRange{0, 0xFFFFFFF},
    kSidRange{0, 32767}, kNidRange{0, 65535}, kBsidRange{0, 65535};

// One dictionary read with the refusals of outside input counted.
class Reader {
public:
    // Each reader first writes the entry it reads to the log, values private.
    Reader(const PVDictionary& dict, const char* who) : fDict(dict), fWho(who) {
        QJNameValuePair::printCSVPrivate(dict, who);
    }

    // A present number that fits 32 bits (and the range when given); false when absent. A refused value
    // is logged and leaves out unchanged.
    bool int32(const char* key, int32_t& out, const Range* range = nullptr) {
        // Absence and refusal are kept apart: a missing key returns false quietly, while a value
        // of the wrong type or size also sets the refused flag, which later makes the whole entry
        // invalid.
        PVTypeRef value = fDict.valueForKey(key);
        if (!value)
            return false;
        auto number = PVCast<PVNumber>(value);
        int64_t v = 0;
        // The value is read as 64 bits first, so that a number too large for 32 bits is seen and
        // refused here and not silently cut down. Keys read without a range still get this check.
        if (!number || !number->getSInt64(v) || v < INT32_MIN || v > INT32_MAX ||
            (range && v != -1 && (v < range->lo || v > range->hi))) {
            refuse(key);
            return false;
        }
        out = static_cast<int32_t>(v);
        return true;
    }
    // A real number truncated toward zero into 32 bits.
    bool truncated(const char* key, int32_t& out, double& real) {
        auto number = fDict.valueForKeyAs<PVNumber>(key);
        if (!number)
            return false;
        // Both bounds are exclusive and one beyond the 32-bit limits, since truncation brings a
        // fraction back inside: 2147483647.5 becomes 2147483647. Values past them, infinities and
        // NaN must be stopped before the cast, where they would be undefined behaviour. The
        // caller's real may already hold the refused value.
        if (!number->getDouble(real) || !std::isfinite(real) || real <= INT32_MIN - 1.0 ||
            real >= INT32_MAX + 1.0) {
            refuse(key);
            return false;
        }
        out = static_cast<int32_t>(real);
        return true;
    }
    // Both coordinate keys present: the degrees, or false. Coordinates off the globe are refused.
    bool coordinates(const char* latKey, const char* lonKey, int64_t& latRaw, int64_t& lonRaw, double& lat,
                     double& lon) {
        auto la = fDict.valueForKeyAs<PVNumber>(latKey);
        auto lo = fDict.valueForKeyAs<PVNumber>(lonKey);
        // One coordinate without the other counts as no position, not as an error, so nothing is
        // logged.
        if (!la || !lo)
            return false;
        if (!la->getSInt64(latRaw) || !lo->getSInt64(lonRaw)) {
            // A bad position is logged but does not set the refused flag, because the cell can
            // still be identified without it.
            refuse(latKey, false);
            return false;
        }
        lat = static_cast<double>(latRaw) * kQuarterArcSecond;
        lon = static_cast<double>(lonRaw) * kQuarterArcSecond;
        // The outputs are already written when this test fails, so callers may use them only after
        // a true answer.
        if (!(lat >= -90.0 && lat <= 90.0 && lon >= -180.0 && lon <= 180.0)) {
            refuse(latKey, false);
            return false;
        }
        return true;
    }
    // Returns null when there is no string under the key. The pointer refers to text held by the
    // dictionary, so copy it if it has to outlive the entry.
    const char* string(const char* key) const {
        auto s = fDict.valueForKeyAs<PVString>(key);
        return s ? s->c_str() : nullptr;
    }
    bool present(const char* key) const { return fDict.containsKey(key); }
    bool refused() const { return fRefused; }

private:
    // Logs the key and, unless identity is false, marks the entry as refused. The mark is never
    // taken back, so one refused number among many fails the entry even if the later ones are
    // good. The value itself is kept out of the log.
    void refuse(const char* key, bool identity = true) {
        QJ_COMMON_LOG(cellLog(), kPVLogTypeError, 0, "CELL_LOC: %{public}s, refusing out-of-range %{public}s",
                      fWho, key);
        if (identity)
            fRefused = true;
    }
    // Held by reference: the dictionary must outlive the Reader, which is why readers make one on
    // the stack for a single call.
    const PVDictionary& fDict;
    const char* fWho;
    bool fRefused = false;
};

// Shared by GSM and SCDMA, whose records have the same field names. The record is reset first, so
// nothing from an earlier entry survives. On a false answer it still holds whatever could be read,
// which the log line and later calls to toString show.
template <class C> bool readGsmLike(const PVDictionary& dict, C& cell, const char* who) {
    cell = C{};
    Reader r(dict, who);
    r.int32(kYVCellMonitorMCC, cell.MCC, &kMccRange);
    r.int32(kYVCellMonitorMNC, cell.MNC, &kMncRange);
    r.int32(kYVCellMonitorLAC, cell.LAC, &kAreaRange);
    r.int32(kYVCellMonitorCellId, cell.CI, &kCellIdRange);
    r.int32(kYVCellMonitorUARFCN, cell.UARFCN);
    // Two keys feed one field. When both are present and readable the later read wins, so ARFCN
    // overrides UARFCN here, and SCN overrides PSC below. A missing second key leaves the first
    // value in place.
    r.int32(kYVCellMonitorARFCN, cell.UARFCN);
    r.int32(kYVCellMonitorPSC, cell.PSC);
    r.int32(kYVCellMonitorSCN, cell.PSC);
    r.int32(kYVCellMonitorRSCP, cell.RSCP);
    r.int32(kYVCellMonitorECN0, cell.ECN0);
    // Two conditions must hold: the record has to pass its own validity test, and no number may
    // have been refused. The second matters because a refused field simply keeps its default and
    // could otherwise look like a field that was never sent.
    bool result = cell.isValid() && !r.refused();
    QJ_COMMON_LOG(cellLog(), kPVLogTypeDefault, 2, "CELL_LOC: got cell from dict, result, %d, %{private}s",
                  result ? 1 : 0, cell.toString().c_str());
    return result;
}

// The monitor gives neither an accuracy nor a time with the coordinates, so accuracy is set to 0
// and the timestamp is the moment of reading.
QJDaemonLocation advertisedLocation(double lat, double lon) {
    QJDaemonLocation location;
    location.coordinate.latitude = lat;
    location.coordinate.longitude = lon;
    location.horizontalAccuracy = 0.0;
    location.timestamp = PVAbsoluteTimeGetCurrent();
    location.referenceFrame = kQJLocationReferenceFrameWGS84;
    return location;
}

} // namespace

namespace QJTelephonyService_Type {

const char* radioAccessTechnologyName(int32_t rat) {
    if (rat < 0 || rat > 10)
        return "Invalid";
    return kRats[rat].name;
}

// Walks the table and returns the number of the first row with this exact text. Rows with a null
// input are passed over, so GSMCompact can never come from the monitor. Text that matches no row
// gives kRatNone.
RadioAccessTechnology fromCellMonitorRadioAccessTechnology(const std::string& text) {
    for (int32_t i = 0; i <= 10; ++i)
        if (kRats[i].monitorIn && text == *kRats[i].monitorIn)
            return static_cast<RadioAccessTechnology>(i);
    return kRatNone;
}

// The number may be out of range or have no text of its own; both cases give the Unknown string,
// so the result can be used without a null check.
const char* toCellMonitorRadioAccessTechnology(int32_t rat) {
    if (rat < 0 || rat > 9)
        return kYVCellMonitorRadioAccessTechnologyUnknown;
    return *kRats[rat].monitorOut;
}

const char* cellMonitorTypeName(int32_t type) {
    static const char* const kNames[] = {"Serving", "Neighbor", "Monitor", "Detected", "Unknown"};
    if (type < 0 || type > 4)
        return "Invalid";
    return kNames[type];
}

CellMonitorType fromCellMonitorType(const std::string& text) {
    if (text == kYVCellMonitorCellTypeServing)
        return kCellMonitorTypeServing;
    if (text == kYVCellMonitorCellTypeNeighbor)
        return kCellMonitorTypeNeighbor;
    if (text == kYVCellMonitorCellTypeMonitor)
        return kCellMonitorTypeMonitor;
    if (text == kYVCellMonitorCellTypeDetected)
        return kCellMonitorTypeDetected;
    // Text that is not recognised ends here rather than failing the entry.
    // QJConvertCellMonitorArray then leaves such a cell out, since it is neither serving nor
    // neighbor.
    return kCellMonitorTypeUnknown;
}

std::string Cell::toString() const {
    return "[ MCC=" + std::to_string(MCC) + " AND MNC=" + std::to_string(MNC) +
           " AND LAC=" + std::to_string(LAC) + " AND CI=" + std::to_string(CI) +
           " AND UARFCN=" + std::to_string(UARFCN) + " AND PSC=" + std::to_string(PSC) +
           " AND RSCP=" + std::to_string(RSCP) + " AND ECN0=" + std::to_string(ECN0) + " ]";
}

std::string Cell::getKey() const {
    return joinKey(MCC, MNC, LAC, CI);
}

std::string LteCell::toString() const {
    return "[ MCC=" + std::to_string(MCC) + " AND MNC=" + std::to_string(MNC) +
           " AND TAC=" + std::to_string(TAC) + " AND CI=" + std::to_string(CI) +
           " AND UARFCN=" + std::to_string(UARFCN) + " AND PID=" + std::to_string(PID) +
           " AND RSCP=" + std::to_string(RSCP) + " AND ECN0=" + std::to_string(ECN0) +
           " AND BANDINFO=" + std::to_string(BANDINFO) + " ]";
}

std::string LteCell::getKey() const {
    return joinKey(MCC, MNC, TAC, CI);
}

std::string CdmaCell::toString() const {
    // The log text prefers the first derived MCC and falls back to the record's own. The keys do
    // not fall back in this way.
    int32_t mcc = derivedMcc.empty() ? MCC : derivedMcc.front();
    return "[ MCC=" + std::to_string(mcc) + " Derived=" + std::to_string(derivedMcc.size()) +
           " AND SID=" + std::to_string(SID) + " AND NID=" + std::to_string(NID) +
           " AND BSID=" + std::to_string(BSID) + " AND ZONEID=" + std::to_string(ZONEID) +
           " AND PNOFFSET=" + std::to_string(PNOFFSET) + " AND RSCP=" + std::to_string(RSCP) +
           " AND ECN0=" + std::to_string(ECN0) + " AND BANDCLASS=" + std::to_string(BANDCLASS) +
           " AND CHANNEL=" + std::to_string(CHANNEL) + " AND SectorID='" + sectorId + "' ]";
}

// The country part comes from the derived list, never from MCC. Before the list is set it is -1,
// so SID 4139, NID 41, BSID 7 gives "4294967295.4139.41.7", and the key changes once an MCC is
// derived.
std::string CdmaCell::getKey() const {
    return joinKey(derivedMcc.empty() ? -1 : derivedMcc.front(), SID, NID, BSID);
}

// Signal strengths, MNC, the derived MCCs and the advertised positions are left out, so two
// readings of one sector compare equal as the signal moves. Channel, band class and PN offset do
// count.
bool CdmaCell::operator==(const CdmaCell& o) const {
    return MCC == o.MCC && SID == o.SID && NID == o.NID && ZONEID == o.ZONEID && BSID == o.BSID &&
           BANDCLASS == o.BANDCLASS && sectorId == o.sectorId && CHANNEL == o.CHANNEL &&
           PNOFFSET == o.PNOFFSET;
}

// Copies the first derived MCC over the record's own. With an empty list MCC is left as it was,
// and a second entry is only mentioned in the log.
void CdmaCell::applyDerivedMcc() {
    if (derivedMcc.empty())
        return;
    MCC = derivedMcc[0];
    if (derivedMcc.size() >= 2)
        QJ_COMMON_LOG(cellLog(), kPVLogTypeDefault, 2, "#Warning ignoring second MCC %d %d", derivedMcc[0],
                      derivedMcc[1]);
}

} // namespace QJTelephonyService_Type

namespace QJCellMonitorReaders {

bool gsmCellFromCellMonitorDict(const PVDictionary& dict, Cell& cell) {
    return readGsmLike(dict, cell, "gsmCellFromCellMonitorDict");
}

bool scdmaCellFromCellMonitorDict(const PVDictionary& dict, ScdmaCell& cell) {
    return readGsmLike(dict, cell, "scdmaCellFromCellMonitorDict");
}

bool lteCellFromCellMonitorDict(const PVDictionary& dict, LteCell& cell) {
    cell = LteCell{};
    Reader r(dict, "lteCellFromCellMonitorDict");
    r.int32(kYVCellMonitorMCC, cell.MCC, &kMccRange);
    r.int32(kYVCellMonitorMNC, cell.MNC, &kMncRange);
    r.int32(kYVCellMonitorTAC, cell.TAC, &kAreaRange);
    r.int32(kYVCellMonitorCellId, cell.CI, &kCellIdRange);
    r.int32(kYVCellMonitorUARFCN, cell.UARFCN);
    r.int32(kYVCellMonitorPID, cell.PID);
    r.int32(kYVCellMonitorBandInfo, cell.BANDINFO);
    int64_t latRaw = 0, lonRaw = 0;
    double lat = 0, lon = 0;
    // A raw 0, 0 pair stands for a sector without a position, so it is not stored. The test uses
    // the raw integers, which compare exactly.
    if (r.coordinates(kYVCellMonitorSectorLat, kYVCellMonitorSectorLong, latRaw, lonRaw, lat, lon) &&
        (latRaw != 0 || lonRaw != 0)) {
        cell.sectorLatitude = lat;
        cell.sectorLongitude = lon;
    }
    // LTE has its own signal measures, RSRP and RSRQ, but they share the fields RSCP and ECN0 with
    // the other families. Code that compares these fields must know the family first.
    r.int32(kYVCellMonitorRSRP, cell.RSCP);
    r.int32(kYVCellMonitorRSRQ, cell.ECN0);
    return cell.isValid() && !r.refused();
}

bool cdmaCellFromCellMonitorDict(const PVDictionary& dict, CdmaCell& cell) {
    CdmaCell fresh;
    // The derived MCCs, the LTM offset and the daylight saving value are carried over the reset,
    // since an entry may not bring them again. The list is moved out before cell is overwritten;
    // in the other order it would be lost.
    fresh.derivedMcc = std::move(cell.derivedMcc);
    fresh.ltmOffset = cell.ltmOffset;
    fresh.daylightSaving = cell.daylightSaving;
    cell = std::move(fresh);
    Reader r(dict, "cdmaCellFromCellMonitorDict");
    bool result = true;
    if (r.present(kYVCellMonitorCellRadioAccessTechnology)) {
        if (const char* text = r.string(kYVCellMonitorCellRadioAccessTechnology)) {
            cell.rat = fromCellMonitorRadioAccessTechnology(text);
            // A technology that is not CDMA fails the entry, but reading goes on so that the
            // record and its log line are as complete as possible. A technology value that is not
            // a string is just logged.
            if (!QJCell::isCdma(cell.rat)) {
                QJ_COMMON_LOG(
                    cellLog(), kPVLogTypeDefault, 2,
                    "Unsupported kYVCellMonitorCellRadioAccessTechnology, it's not CDMA! %{public}s "
                    "%{public}d",
                    text, cell.rat);
                result = false;
            }
        } else {
            QJ_COMMON_LOG(cellLog(), kPVLogTypeDefault, 2,
                          "Unsupported kYVCellMonitorCellRadioAccessTechnology, no pvstring");
        }
    }
    if (r.present(kYVCellMonitorCellType)) {
        if (const char* text = r.string(kYVCellMonitorCellType))
            cell.cellType = fromCellMonitorType(text);
        else
            QJ_COMMON_LOG(cellLog(), kPVLogTypeDefault, 2, "Unsupported kYVCellMonitorCellType, no pvstring");
    }
    r.int32(kYVCellMonitorMCC, cell.MCC, &kMccRange);
    r.int32(kYVCellMonitorMNC, cell.MNC, &kMncRange);
    r.int32(kYVCellMonitorSID, cell.SID, &kSidRange);
    r.int32(kYVCellMonitorNID, cell.NID, &kNidRange);
    r.int32(kYVCellMonitorZoneId, cell.ZONEID);
    r.int32(kYVCellMonitorBaseStationId, cell.BSID, &kBsidRange);
    r.int32(kYVCellMonitorBandClass, cell.BANDCLASS);
    r.int32(kYVCellMonitorChannelNumber, cell.CHANNEL);
    r.int32(kYVCellMonitorPNOffset, cell.PNOFFSET);
    double real = 0;
    // Fractions are cut toward zero, so -7.9 is stored as -7. The untruncated number goes to the
    // log alone.
    if (r.truncated(kYVCellMonitorEcio, cell.RSCP, real))
        QJ_COMMON_LOG(cellLog(), kPVLogTypeDefault, 2, "kYVCellMonitorEcio: %d, %.1lf", cell.RSCP, real);
    if (r.truncated(kYVCellMonitorEcioFiltered, cell.ECN0, real))
        QJ_COMMON_LOG(cellLog(), kPVLogTypeDefault, 2, "kYVCellMonitorEcioFiltered: %d, %.1lf", cell.ECN0,
                      real);
    int64_t latRaw = 0, lonRaw = 0;
    double lat = 0, lon = 0;
    if (r.coordinates(kYVCellMonitorBaseStationLat, kYVCellMonitorBaseStationLong, latRaw, lonRaw, lat, lon))
        cell.baseStationLocation = advertisedLocation(lat, lon);
    if (r.coordinates(kYVCellMonitorSectorLat, kYVCellMonitorSectorLong, latRaw, lonRaw, lat, lon) &&
        (latRaw != 0 || lonRaw != 0))
        cell.sectorLocation = advertisedLocation(lat, lon);
    if (const char* sector = r.string(kYVCellMonitorSectorId))
        cell.sectorId = sector;
    r.int32(kYVCellMonitorLtmOffset, cell.ltmOffset);
    r.int32(kYVCellMonitorDayLightSaving, cell.daylightSaving);
    QJ_COMMON_LOG(cellLog(), kPVLogTypeDefault, 2, "CELL_LOC: got cell from dict, %{private}s",
                  cell.toString().c_str());
    // Absent identity keys do not fail a CDMA entry; the answer rests on the technology and on
    // refused numbers.
    return result && !r.refused();
}

} // namespace QJCellMonitorReaders

QJCell::QJCell(const Cell& record, Rat rat) : fValid(isGsm(rat)), fRat(rat), fGsm(record) {
    if (!fValid)
        QJ_COMMON_LOG(cellLog(), kPVLogTypeFault, 0, "bad RAT for GSM: %{private}s", toString().c_str());
}

QJCell::QJCell(const ScdmaCell& record, Rat rat) : fValid(isScdma(rat)), fRat(rat), fScdma(record) {
    if (!fValid)
        QJ_COMMON_LOG(cellLog(), kPVLogTypeFault, 0, "bad RAT for SCDMA: %{private}s", toString().c_str());
}

// The record's own technology wins, and the argument is used when the record has none. Afterwards
// fRat and fCdma.rat agree, which the family tests and the log text depend on.
QJCell::QJCell(const CdmaCell& record, Rat rat) : fValid(true), fCdma(record) {
    if (fCdma.rat < 0 || fCdma.rat == QJTelephonyService_Type::kRatNone)
        fCdma.rat = rat;
    fRat = fCdma.rat;
    if (!isCdma(fRat))
        QJ_COMMON_LOG(cellLog(), kPVLogTypeFault, 0, "bad RAT for CDMA: %{private}s", toString().c_str());
}

QJCell::QJCell(const LteCell& record, Rat rat) : fValid(isLte(rat)), fRat(rat), fLte(record) {
    if (!fValid)
        QJ_COMMON_LOG(cellLog(), kPVLogTypeFault, 0, "bad RAT for LTE: %{private}s", toString().c_str());
}

// The technology has to be read first, as isGsm and its siblings choose the reader from fRat. Just
// one record is filled; the others keep their defaults. A CDMA cell leaves here without derived
// MCCs, which setDerivedMCC adds later.
QJCell::QJCell(const PVDictionary& entry) {
    if (auto rat = entry.valueForKeyAs<PVString>(kYVCellMonitorCellRadioAccessTechnology))
        fRat = QJTelephonyService_Type::fromCellMonitorRadioAccessTechnology(rat->str());
    if (auto type = entry.valueForKeyAs<PVString>(kYVCellMonitorCellType))
        fCellType = QJTelephonyService_Type::fromCellMonitorType(type->str());
    if (isGsm())
        fValid = QJCellMonitorReaders::gsmCellFromCellMonitorDict(entry, fGsm);
    else if (isScdma())
        fValid = QJCellMonitorReaders::scdmaCellFromCellMonitorDict(entry, fScdma);
    else if (isLte())
        fValid = QJCellMonitorReaders::lteCellFromCellMonitorDict(entry, fLte);
    else if (isCdma())
        fValid = QJCellMonitorReaders::cdmaCellFromCellMonitorDict(entry, fCdma);
    else
        QJ_COMMON_LOG(cellLog(), kPVLogTypeFault, 0, "CELL_LOC: Invalid cell rat: %{public}s",
                      toString().c_str());
}

// This accessor and the three after it assert the family, because the records of the other
// families hold nothing but defaults. Check the family before calling.
const QJCell::Cell& QJCell::gsmCell() const {
    PV_ASSERT(this->isGsm());
    return fGsm;
}
const QJCell::ScdmaCell& QJCell::scdmaCell() const {
    PV_ASSERT(this->isScdma());
    return fScdma;
}
const QJCell::CdmaCell& QJCell::cdmaCell() const {
    PV_ASSERT(this->isCdma());
    return fCdma;
}
const QJCell::LteCell& QJCell::lteCell() const {
    PV_ASSERT(this->isLte());
    return fLte;
}

int QJCell::getMcc() const {
    // An invalid cell answers -1 even when its record does contain an MCC. For CDMA the answer is
    // the first derived MCC, as in the key, not the MCC field.
    if (!fValid)
        return -1;
    if (isGsm())
        return fGsm.MCC;
    if (isScdma())
        return fScdma.MCC;
    if (isLte())
        return fLte.MCC;
    if (isCdma())
        return fCdma.derivedMcc.empty() ? -1 : fCdma.derivedMcc.front();
    return -1;
}

std::string QJCell::toString() const {
    std::string s = "Cell, RAT, " + std::to_string(fRat) + ", " +
                    QJTelephonyService_Type::radioAccessTechnologyName(fRat) + ", valid , " +
                    (fValid ? "1" : "0") + ", cellType , " +
                    QJTelephonyService_Type::cellMonitorTypeName(fCellType);
    if (isGsm())
        return s + ", " + fGsm.toString();
    if (isScdma())
        return s + ", " + fScdma.toString();
    if (isCdma())
        return s + ", " + fCdma.toString();
    if (isLte())
        return s + ", " + fLte.toString();
    return s + ", Unknow / Invalid Cell";
}

std::string QJCell::toShortString() const {
    std::string s = std::string(QJTelephonyService_Type::radioAccessTechnologyName(fRat)) + ", " +
                    QJTelephonyService_Type::cellMonitorTypeName(fCellType);
    if (isGsm() || isScdma() || isCdma() || isLte())
        return s + ", " + getKey();
    return s + ", UnknownCell";
}

std::string QJCell::getRatFamilyName() const {
    if (isGsm())
        return "GSM";
    if (isCdma())
        return "CDMA";
    if (isLte())
        return "LTE";
    if (isScdma())
        return "SCDMA";
    return "Unknown";
}

std::string QJCell::getKey() const {
    if (isGsm())
        return fGsm.getKey();
    if (isScdma())
        return fScdma.getKey();
    if (isCdma())
        return fCdma.getKey();
    if (isLte())
        return fLte.getKey();
    // A fixed text for cells of no known family, so all of them share one key. QJCellKey::text
    // gives the same text for an unknown key, which keeps both forms interchangeable.
    return "bad-key";
}

// Must use the same four fields in the same order as getKey, family by family, so that its text()
// equals getKey(). It saves building a string for each look-up. Unknown fields of -1 still give a
// known key.
QJCellKey QJCell::getCompactKey() const {
    if (isGsm())
        return compactKey(fGsm.MCC, fGsm.MNC, fGsm.LAC, fGsm.CI);
    if (isScdma())
        return compactKey(fScdma.MCC, fScdma.MNC, fScdma.LAC, fScdma.CI);
    if (isCdma())
        return compactKey(fCdma.derivedMcc.empty() ? -1 : fCdma.derivedMcc.front(), fCdma.SID, fCdma.NID,
                          fCdma.BSID);
    if (isLte())
        return compactKey(fLte.MCC, fLte.MNC, fLte.TAC, fLte.CI);
    return {};
}

std::string QJCellKey::text() const {
    // Undoes compactKey: the upper half of each word comes from the shift, the lower half from the
    // narrowing cast.
    return known ? joinKey(int32_t(high >> 32), int32_t(uint32_t(high)), int32_t(low >> 32),
                           int32_t(uint32_t(low)))
                 : "bad-key";
}

uint64_t QJCell::getSecKey() const {
    int32_t high = 0, low = 0;
    if (isGsm()) {
        high = fGsm.MCC;
        low = fGsm.MNC;
    } else if (isScdma()) {
        high = fScdma.MCC;
        low = fScdma.MNC;
    } else if (isLte()) {
        high = fLte.MCC;
        low = fLte.MNC;
    } else if (isCdma()) {
        high = fCdma.derivedMcc.empty() ? -1 : fCdma.derivedMcc.front();
        // For CDMA the lower half is the NID, where the other families put the MNC.
        low = fCdma.NID;
    } else {
        QJ_COMMON_LOG(cellLog(), kPVLogTypeDebug, 2, "CELL_LOC: which cell is that, %{private}s",
                      toString().c_str());
    }
    // MCC goes to the upper 16 bits and the network to the lower 16: 310 and 260 give 0x01360104.
    // The mask keeps a network of -1 from spilling over the MCC.
    uint32_t v = (static_cast<uint32_t>(high) << 16) | (static_cast<uint32_t>(low) & 0xFFFFu);
    // The 32-bit value is sign-extended, so an unknown MCC fills the upper word with ones. CDMA
    // without a derived MCC and with NID 41 gives 0xFFFFFFFFFFFF0029. Stored keys depend on this
    // form if they are compared later.
    uint64_t key = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
    QJ_COMMON_LOG(cellLog(), kPVLogTypeDebug, 2, "CELL_LOC: sec_key, 0x%016llX",
                  static_cast<unsigned long long>(key));
    return key;
}

// The family of this cell decides which records are compared, and for GSM, SCDMA and LTE just the
// four key fields count. A cell of no known family equals nothing, not even itself.
bool QJCell::operator==(const QJCell& o) const {
    if (isGsm())
        return fGsm.MCC == o.fGsm.MCC && fGsm.MNC == o.fGsm.MNC && fGsm.LAC == o.fGsm.LAC &&
               fGsm.CI == o.fGsm.CI;
    if (isScdma())
        return fScdma.MCC == o.fScdma.MCC && fScdma.MNC == o.fScdma.MNC && fScdma.LAC == o.fScdma.LAC &&
               fScdma.CI == o.fScdma.CI;
    if (isLte())
        return fLte.MCC == o.fLte.MCC && fLte.MNC == o.fLte.MNC && fLte.TAC == o.fLte.TAC &&
               fLte.CI == o.fLte.CI;
    if (isCdma())
        return fCdma == o.fCdma;
    return false;
}

// Replaces the radio measurements and keeps the identity, so the key does not change. Cells of no
// known family are left alone and nothing is logged.
void QJCell::overrideUarfcnPsc(int uarfcn, int psc, int rscp, int ecn0) {
    auto gsmLike = [&](Cell& c) {
        c.UARFCN = uarfcn;
        c.PSC = psc;
        c.RSCP = rscp;
        c.ECN0 = ecn0;
    };
    if (isGsm()) {
        gsmLike(fGsm);
    } else if (isScdma()) {
        gsmLike(fScdma);
    } else if (isLte()) {
        fLte.UARFCN = uarfcn;
        // LTE has no PSC, so the argument goes to PID. Band and sector position described the
        // former channel and are cleared.
        fLte.PID = psc;
        fLte.RSCP = rscp;
        fLte.ECN0 = ecn0;
        fLte.BANDINFO = -1;
        fLte.sectorLatitude = 0.0;
        fLte.sectorLongitude = 0.0;
    } else if (isCdma()) {
        // CDMA has no place for uarfcn and psc, so they are dropped and the channel fields become
        // unknown. These fields take part in CdmaCell's equality, so the cell may no longer equal
        // its earlier self.
        fCdma.BANDCLASS = -1;
        fCdma.CHANNEL = -1;
        fCdma.PNOFFSET = -1;
        fCdma.RSCP = rscp;
        fCdma.ECN0 = ecn0;
    } else {
        return;
    }
    QJ_COMMON_LOG(cellLog(), kPVLogTypeDebug, 2, "CELL_LOC: override to, %{private}s", toString().c_str());
}

void QJCell::setDerivedMCC(const QJTelephonyService_Type::DerivedMccVector& mccs) {
    // Replaces the list, it does not add to it. The test skips the copy when the caller passes the
    // cell's own list. MCC stays untouched, yet getMcc and the keys change, so set this before
    // using the cell as a key.
    if (&mccs != &fCdma.derivedMcc)
        fCdma.derivedMcc = mccs;
    QJ_COMMON_LOG(cellLog(), kPVLogTypeDebug, 2, "CELL_LOC: set derivedMcc, derivedMcc, %d, %d",
                  mccs.empty() ? -1 : mccs[0], mccs.size() < 2 ? -1 : mccs[1]);
}

PVDictionaryRef QJCell::createCellMonitorDictionary() const {
    auto dict = PVMutableDictionary::create();
    dict->setValue(kYVCellMonitorCellRadioAccessTechnology,
                   PVString::create(QJTelephonyService_Type::toCellMonitorRadioAccessTechnology(fRat)));
    auto put = [&](const char* key, int32_t value) { dict->setValue(key, PVNumber::createSInt32(value)); };
    if (isGsm()) {
        put(kYVCellMonitorMCC, fGsm.MCC);
        put(kYVCellMonitorMNC, fGsm.MNC);
        put(kYVCellMonitorLAC, fGsm.LAC);
        put(kYVCellMonitorCellId, fGsm.CI);
    } else if (fRat == QJTelephonyService_Type::kRatCDMA1x) {
        // CDMA1x leaves out negative values, so an unknown field has no key at all. GSM above
        // writes its -1 as it is, which Reader::int32 accepts as unknown.
        auto putKnown = [&](const char* key, int32_t value) {
            if (value >= 0)
                put(key, value);
        };
        putKnown(kYVCellMonitorSID, fCdma.SID);
        putKnown(kYVCellMonitorNID, fCdma.NID);
        putKnown(kYVCellMonitorZoneId, fCdma.ZONEID);
        putKnown(kYVCellMonitorBaseStationId, fCdma.BSID);
        putKnown(kYVCellMonitorChannelNumber, fCdma.CHANNEL);
        putKnown(kYVCellMonitorPNOffset, fCdma.PNOFFSET);
        putKnown(kYVCellMonitorBandClass, fCdma.BANDCLASS);
        putKnown(kYVCellMonitorLtmOffset, fCdma.ltmOffset);
    } else if (fRat == QJTelephonyService_Type::kRatCDMAEVDO) {
        dict->setValue(kYVCellMonitorSectorId, PVString::create(fCdma.sectorId));
    } else if (fRat == QJTelephonyService_Type::kRatCDMAHybrid) {
        QJ_COMMON_LOG(cellLog(), kPVLogTypeFault, 0, "Unhandled CDMA technology type");
    } else if (isLte() || isScdma()) {
        QJ_COMMON_LOG(cellLog(), kPVLogTypeFault, 0, "TODO:: this is not implemented yet");
    }
    return dict;
}

// Appends to mccs without clearing it, so several entries can add up. True means the array was
// there, even if none of its elements was a readable number; those are logged and skipped.
bool QJDerivedMccFromMonitorDict(const PVDictionary& entry, QJTelephonyService_Type::DerivedMccVector& mccs) {
    auto derived = entry.valueForKeyAs<PVArray>(kYVCellMonitorDerivedMCC);
    if (!derived)
        return false;
    int n = static_cast<int>(derived->count());
    for (int i = 0; i < n; ++i) {
        auto number = PVCast<PVNumber>(derived->valueAt(static_cast<size_t>(i)));
        int32_t mcc = 0;
        if (number && number->getSInt32(mcc)) {
            QJ_COMMON_LOG(cellLog(), kPVLogTypeDefault, 2, "CELL_LOC: Adding MCC %d / %d : %d", i, n, mcc);
            mccs.push_back(mcc);
        } else {
            QJ_COMMON_LOG(cellLog(), kPVLogTypeDefault, 2, "CELL_LOC: can't get MCC %{public}d / %{public}d",
                          i, n);
        }
    }
    return true;
}

void QJConvertCellMonitorArray(const PVArray& cells, QJCellVector& out, bool addNeighbors) {
    out.clear();
    QJ_COMMON_LOG(cellLog(), kPVLogTypeDefault, 2,
                  "CellService, convertCells, %{public}d, neighbors, %{public}d",
                  static_cast<int>(cells.count()), addNeighbors ? 1 : 0);
    QJTelephonyService_Type::DerivedMccVector mccs;
    long index = 0;
    for (const PVTypeRef& entry : cells) {
        auto dict = PVCast<PVDictionary>(entry);
        if (!dict) {
            QJ_COMMON_LOG(cellLog(), kPVLogTypeDefault, 2, "CellService, convert, invalid, %{public}ld",
                          index++);
            continue;
        }
        ++index;
        // An entry with a derived MCC array is not a cell. Its numbers are set aside, because it
        // may come before or after the CDMA cells it applies to.
        if (dict->valueForKeyAs<PVArray>(kYVCellMonitorDerivedMCC)) {
            QJ_COMMON_LOG(cellLog(), kPVLogTypeDefault, 2, "CELL_LOC: derivedMCC dictionary");
            QJDerivedMccFromMonitorDict(*dict, mccs);
            continue;
        }
        QJCell cell(*dict);
        bool serving = cell.getCellType() == QJTelephonyService_Type::kCellMonitorTypeServing;
        bool neighbor = cell.getCellType() == QJTelephonyService_Type::kCellMonitorTypeNeighbor;
        // Serving cells are taken in any case, neighbors on request, and other types are dropped.
        // The valid flag is not looked at, so a cell whose entry was refused is still added with
        // that flag false.
        if (serving || (neighbor && addNeighbors)) {
            QJ_COMMON_LOG(cellLog(), kPVLogTypeDefault, 2,
                          "CellService, convert, add, %{public}s, %{private}s",
                          cell.getRatFamilyName().c_str(), cell.getKey().c_str());
            out.push_back(cell);
        } else {
            QJ_COMMON_LOG(
                cellLog(), kPVLogTypeDefault, 2,
                "CellService, convert, ignore, %{public}s, %{private}s, serving, %{public}d, neighbor, "
                "%{public}d",
                cell.getRatFamilyName().c_str(), cell.getKey().c_str(), serving, neighbor);
        }
    }
    // Second pass, now that the whole array has been seen. A CDMA cell added earlier with a key
    // starting 4294967295 gets one starting 310 if 310 was the first MCC collected. Without any
    // derived MCC the cells stay as they are.
    if (mccs.empty())
        return;
    for (QJCell& cell : out) {
        if (!cell.isCdma())
            continue;
        cell.setDerivedMCC(mccs);
        QJ_COMMON_LOG(cellLog(), kPVLogTypeDefault, 2,
                      "CellService, convert, derive, %{public}s, %{private}s",
                      cell.getRatFamilyName().c_str(), cell.getKey().c_str());
    }
}

namespace QJTelephonyService_Type {

// Compares field by field, MCC first, over the same four fields as the key, so cells that differ
// only in signal or channel count as one in an ordered container.
bool CellOrder::operator()(const Cell& a, const Cell& b) const {
    return std::tie(a.MCC, a.MNC, a.LAC, a.CI) < std::tie(b.MCC, b.MNC, b.LAC, b.CI);
}

bool CellOrder::operator()(const LteCell& a, const LteCell& b) const {
    return std::tie(a.MCC, a.MNC, a.TAC, a.CI) < std::tie(b.MCC, b.MNC, b.TAC, b.CI);
}

bool CellOrder::operator()(const CdmaCell& a, const CdmaCell& b) const {
    if (a == b)
        return false;
    // The tuple holds references, so c must be taken by reference; a copy would be gone when the
    // tuples are compared.
    auto head = [](const CdmaCell& c) { return std::tie(c.MCC, c.MNC, c.SID, c.NID, c.BSID); };
    if (head(a) != head(b))
        return head(a) < head(b);
    // With the main fields equal, the sector id decides, and the zone is used when the sector ids
    // are equal too.
    if (a.sectorId == b.sectorId)
        return a.ZONEID < b.ZONEID;
    return a.sectorId < b.sectorId;
}

} // namespace QJTelephonyService_Type
