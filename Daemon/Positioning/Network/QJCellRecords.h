#pragma once
// The cell records of the four radio-technology families, as far as the server location queries need
// them: identities, ordering for the pending lists and the key strings of the log lines. The cellular
// service's own records replace these when it is built; fields and names are the same.
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace QJTelephonyService_Type {

// GSM and UMTS.
struct Cell {
    int32_t MCC = -1;
    int32_t MNC = -1;
    int32_t LAC = -1;
    int32_t CI = -1;
    int32_t UARFCN = -1;
    int32_t PSC = -1;
    int32_t RSCP = -1;
    int32_t ECN0 = -1;

    // "%03d,%03d,0x%x,0x%x" of MCC, MNC, LAC and CI.
    std::string getKey() const;
    bool operator==(const Cell&) const = default;
};

struct ScdmaCell : Cell {
    bool operator==(const ScdmaCell&) const = default;
};

struct LteCell {
    int32_t MCC = -1;
    int32_t MNC = -1;
    int32_t TAC = -1;
    int32_t CI = -1;
    int32_t UARFCN = -1;
    int32_t PID = -1;

    // MCC, MNC, TAC and CI joined by ".".
    std::string getKey() const;
    std::string toString() const;
    bool operator==(const LteCell&) const = default;
};

struct CdmaCell {
    int32_t MCC = -1;
    int32_t MNC = -1;
    int32_t SID = -1;
    int32_t NID = -1;
    int32_t BSID = -1;
    int32_t ZONEID = -1;
    int32_t BANDCLASS = -1;
    int32_t CHANNEL = -1;
    int32_t PNOFFSET = -1;
    std::string sectorID;
    std::vector<int32_t> derivedMCC;

    // One line of labelled fields.
    std::string getKey() const;
    bool operator==(const CdmaCell&) const = default;
};

// The pending lists' order: GSM/UMTS and TD-SCDMA by MCC, MNC, LAC, CI; LTE by MCC, MNC, TAC, CI; CDMA
// by MCC, MNC, SID, NID, BSID, then ZONEID when the sector identifiers are equal, else the sector.
struct CellOrder {
    bool operator()(const Cell& a, const Cell& b) const;
    bool operator()(const LteCell& a, const LteCell& b) const;
    bool operator()(const CdmaCell& a, const CdmaCell& b) const;
};

} // namespace QJTelephonyService_Type
