#pragma once
// One radio cell of any technology: the per-family records the telephony framework's cell monitor
// reports (GSM/UMTS, TD-SCDMA, CDMA, LTE) and QJCell, which holds one of them with its technology, its
// cell type and whether it is usable. Plain copyable values without locks; every user holds its own
// copies. The records' key strings are a cell's identity in the cell caches, the server queries and the
// cell provider's log lines, which therefore show them only as private values.
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Core/PVType.h"

#include <cstdint>
#include <string>
#include <vector>

namespace QJTelephonyService_Type {

enum RadioAccessTechnology : int32_t {
    kRatGSM = 0,
    kRatGSMCompact = 1,
    kRatUTRAN = 2,
    kRatCDMA1x = 3,
    kRatCDMAEVDO = 4,
    kRatCDMAHybrid = 5,
    kRatLTE = 6,
    kRatUMTS = 7,
    kRatInvalid = 8,
    kRatSCDMA = 9,
    kRatNone = 10,
};
const char* radioAccessTechnologyName(int32_t rat); // "GSM" ... "---"; "Invalid" outside 0-10
RadioAccessTechnology fromCellMonitorRadioAccessTechnology(const std::string& text);
const char* toCellMonitorRadioAccessTechnology(int32_t rat);

enum CellMonitorType : int32_t {
    kCellMonitorTypeServing = 0,
    kCellMonitorTypeNeighbor = 1,
    kCellMonitorTypeMonitor = 2,
    kCellMonitorTypeDetected = 3,
    kCellMonitorTypeUnknown = 4,
};
const char* cellMonitorTypeName(int32_t type); // "Invalid" above 4
CellMonitorType fromCellMonitorType(const std::string& text);

using DerivedMccVector = std::vector<int32_t>;

// GSM, GSMCompact, UTRAN and UMTS cells.
struct Cell {
    int32_t MCC = -1;
    int32_t MNC = -1;
    int32_t LAC = -1;
    int32_t CI = -1;
    int32_t UARFCN = -1;
    int32_t PSC = -1;
    int32_t RSCP = -1;
    int32_t ECN0 = -1;

    std::string toString() const;
    std::string getKey() const; // MCC.MNC.LAC.CI, unsigned
    bool isValid() const { return MCC >= 1 && MNC >= 0 && CI >= 0; }
    bool operator==(const Cell&) const = default;
};

// TD-SCDMA cells: the GSM/UMTS fields and rules, a type of its own.
struct ScdmaCell : Cell {};

struct LteCell {
    int32_t MCC = -1;
    int32_t MNC = -1;
    int32_t TAC = -1;
    int32_t CI = -1;
    int32_t UARFCN = -1;
    int32_t PID = -1;
    int32_t BANDINFO = -1;
    double sectorLatitude = 0.0; // degrees; 0.0 with the longitude: no sector position
    double sectorLongitude = 0.0;
    int32_t RSCP = -1; // RSRP
    int32_t ECN0 = -1; // RSRQ

    std::string toString() const;
    std::string getKey() const; // MCC.MNC.TAC.CI, unsigned
    bool isValid() const { return MCC >= 1 && MNC >= 0; }
    bool operator==(const LteCell&) const = default;
};

struct CdmaCell {
    int32_t MCC = -1;
    DerivedMccVector derivedMcc;
    int32_t SID = -1;
    int32_t NID = -1;
    int32_t ZONEID = -1;
    int32_t BSID = -1;
    int32_t BANDCLASS = -1;
    int32_t CHANNEL = -1;
    int32_t PNOFFSET = -1;
    int32_t RSCP = 0;
    int32_t ECN0 = 0;
    QJDaemonLocation baseStationLocation;
    RadioAccessTechnology rat = kRatNone;
    CellMonitorType cellType = kCellMonitorTypeUnknown;
    int32_t MNC = -1;
    std::string sectorId;
    QJDaemonLocation sectorLocation;
    int32_t ltmOffset = -1;
    int32_t daylightSaving = -1;

    std::string toString() const;
    std::string getKey() const; // first derived MCC (or -1).SID.NID.BSID, unsigned
    bool operator==(const CdmaCell& other) const;
    void applyDerivedMcc();
};

// The order of the server queries' pending lists: GSM/UMTS and TD-SCDMA by MCC, MNC, LAC, CI; LTE by
// MCC, MNC, TAC, CI; CDMA by MCC, MNC, SID, NID, BSID, then ZONEID when the sector identifiers are equal,
// else the sector.
struct CellOrder {
    bool operator()(const Cell& a, const Cell& b) const;
    bool operator()(const LteCell& a, const LteCell& b) const;
    bool operator()(const CdmaCell& a, const CdmaCell& b) const;
};

} // namespace QJTelephonyService_Type

// A cell's key as its four numbers instead of getKey's text, for maps looked up on every fix (the cell
// tiles' known-cells caches): building it allocates nothing. text() is getKey's text.
struct QJCellKey {
    // The four numbers in pairs, (first << 32) | second: one comparison orders two of them.
    uint64_t high = 0;
    uint64_t low = 0;
    bool known = false; // false for a cell of no family, whose text is "bad-key"

    bool operator<(const QJCellKey& o) const {
        if (high != o.high)
            return high < o.high;
        if (low != o.low)
            return low < o.low;
        return known < o.known;
    }
    bool operator==(const QJCellKey&) const = default;
    std::string text() const;
};

class QJCell {
public:
    using Cell = QJTelephonyService_Type::Cell;
    using ScdmaCell = QJTelephonyService_Type::ScdmaCell;
    using CdmaCell = QJTelephonyService_Type::CdmaCell;
    using LteCell = QJTelephonyService_Type::LteCell;
    using Rat = QJTelephonyService_Type::RadioAccessTechnology;

    QJCell() = default;
    QJCell(const Cell& record, Rat rat);
    QJCell(const ScdmaCell& record, Rat rat);
    QJCell(const CdmaCell& record, Rat rat);
    QJCell(const LteCell& record, Rat rat);
    // From one cell-monitor dictionary (outside input: a value out of range makes the cell not valid).
    explicit QJCell(const PVDictionary& cellMonitorEntry);

    bool isValid() const { return fValid; }
    Rat getRat() const { return fRat; }
    QJTelephonyService_Type::CellMonitorType getCellType() const { return fCellType; }
    void setCellType(QJTelephonyService_Type::CellMonitorType type) { fCellType = type; }

    static bool isGsm(int32_t rat) { return rat == 0 || rat == 1 || rat == 2 || rat == 7; }
    static bool isCdma(int32_t rat) { return rat >= 3 && rat <= 5; }
    static bool isLte(int32_t rat) { return rat == 6; }
    static bool isScdma(int32_t rat) { return rat == 9; }
    bool isGsm() const { return isGsm(fRat); }
    bool isCdma() const { return isCdma(fRat); }
    bool isLte() const { return isLte(fRat); }
    bool isScdma() const { return isScdma(fRat); }

    // The record of the cell's family; asking for another family's is an assertion.
    const Cell& gsmCell() const;
    const ScdmaCell& scdmaCell() const;
    const CdmaCell& cdmaCell() const;
    const LteCell& lteCell() const;

    int getMcc() const;
    std::string toString() const;
    std::string toShortString() const;
    std::string getRatFamilyName() const;
    std::string getKey() const;
    QJCellKey getCompactKey() const; // getKey() as numbers
    uint64_t getSecKey() const;

    bool operator==(const QJCell& other) const;
    bool operator!=(const QJCell& other) const { return !(*this == other); }

    void overrideUarfcnPsc(int uarfcn, int psc, int rscp, int ecn0);
    void setDerivedMCC(const QJTelephonyService_Type::DerivedMccVector& mccs);
    // The telephony server's cell-tracking form of the cell (the caller owns it).
    PVDictionaryRef createCellMonitorDictionary() const;

private:
    bool fValid = false;
    QJTelephonyService_Type::CellMonitorType fCellType = QJTelephonyService_Type::kCellMonitorTypeUnknown;
    Rat fRat = QJTelephonyService_Type::kRatNone;
    Cell fGsm;
    ScdmaCell fScdma;
    CdmaCell fCdma;
    LteCell fLte;
};

using QJCellVector = std::vector<QJCell>;

// A cell-monitor array (one dictionary per cell, at most one derived-MCC entry) as cells: the serving
// cells, and the neighbours when asked; the derived MCCs go to the CDMA cells. Entries that are not
// dictionaries are skipped with a log line.
void QJConvertCellMonitorArray(const PVArray& cells, QJCellVector& out, bool addNeighbors);
// When the entry is the array's derived-MCC entry: appends its MCCs (an element that is not an integer is
// skipped with a log line) and answers true.
bool QJDerivedMccFromMonitorDict(const PVDictionary& entry, QJTelephonyService_Type::DerivedMccVector& mccs);

// The readers of one cell-monitor dictionary (members of the telephony service on the platform): each
// resets the record, reads the keys present and answers the record's validity rule. Identities and
// coordinates outside their ranges are refused with a log line: the answer is false and the field keeps
// its default.
namespace QJCellMonitorReaders {
bool gsmCellFromCellMonitorDict(const PVDictionary& dict, QJTelephonyService_Type::Cell& cell);
bool scdmaCellFromCellMonitorDict(const PVDictionary& dict, QJTelephonyService_Type::ScdmaCell& cell);
bool lteCellFromCellMonitorDict(const PVDictionary& dict, QJTelephonyService_Type::LteCell& cell);
bool cdmaCellFromCellMonitorDict(const PVDictionary& dict, QJTelephonyService_Type::CdmaCell& cell);
} // namespace QJCellMonitorReaders
