#include "Daemon/Positioning/Network/QJCellRecords.h"

#include <cstdio>
#include <tuple>

namespace QJTelephonyService_Type {

std::string Cell::getKey() const {
    char text[64];
    std::snprintf(text, sizeof text, "%03d,%03d,0x%x,0x%x", MCC, MNC, unsigned(LAC), unsigned(CI));
    return text;
}

std::string LteCell::getKey() const {
    return std::to_string(MCC) + "." + std::to_string(MNC) + "." + std::to_string(TAC) + "." +
           std::to_string(CI);
}

std::string LteCell::toString() const {
    char text[160];
    std::snprintf(text, sizeof text, "MCC %d, MNC %d, TAC %d, CI %d, UARFCN %d, PID %d", MCC, MNC, TAC, CI,
                  UARFCN, PID);
    return text;
}

std::string CdmaCell::getKey() const {
    std::string out;
    auto field = [&out](const char* label, const std::string& value) {
        if (!out.empty())
            out += ", ";
        out += label;
        out += value;
    };
    auto number = [&](const char* label, int32_t value) { field(label, std::to_string(value)); };
    number("Band Class ", BANDCLASS);
    number("BSID ", BSID);
    number("RAT ", 3);
    number("CellType ", 0);
    number("Channel ", CHANNEL);
    number("MCC ", MCC);
    number("MNC ", MNC);
    number("NID ", NID);
    number("PN offset ", PNOFFSET);
    number("SID ", SID);
    number("Zone ID ", ZONEID);
    field("Sector ID ", sectorID);
    number("ltmOffset ", 0);
    number("dayLightSaving ", 0);
    number("derivedMccNum ", int32_t(derivedMCC.size()));
    number("derivedMCC ", derivedMCC.empty() ? -1 : derivedMCC.front());
    return out;
}

bool CellOrder::operator()(const Cell& a, const Cell& b) const {
    return std::tie(a.MCC, a.MNC, a.LAC, a.CI) < std::tie(b.MCC, b.MNC, b.LAC, b.CI);
}

bool CellOrder::operator()(const LteCell& a, const LteCell& b) const {
    return std::tie(a.MCC, a.MNC, a.TAC, a.CI) < std::tie(b.MCC, b.MNC, b.TAC, b.CI);
}

bool CellOrder::operator()(const CdmaCell& a, const CdmaCell& b) const {
    if (a == b)
        return false;
    auto head = [](const CdmaCell& c) { return std::tie(c.MCC, c.MNC, c.SID, c.NID, c.BSID); };
    if (head(a) != head(b))
        return head(a) < head(b);
    if (a.sectorID == b.sectorID)
        return a.ZONEID < b.ZONEID;
    return a.sectorID < b.sectorID;
}

} // namespace QJTelephonyService_Type
