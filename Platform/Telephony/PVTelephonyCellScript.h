#pragma once
// Cell scripts: what the simulated cell monitor reports over time, one report per line:
//   <offset seconds> <slot 1|2> <cell> <cell> ...      or  <offset> <slot> -   (no cells)
// A cell is <technology>,<type>,<a>,<b>,<c>,<d> with technology GSM, UTRAN, UMTS, LTE, SCDMA, CDMA1x,
// CDMAEVDO or CDMAHybrid, type S (serving), N (neighbour), M (monitor) or D (detected), and four
// integers: MCC, MNC, area code (LAC or TAC) and cell identity, or for CDMA SID, NID, base-station
// identity and zone. Blank lines and lines starting with "#" are skipped; offsets never go back.
// The reports become the platform's cell-monitor arrays (one dictionary per cell, the cell-monitor
// keys of PVTelephonyConstants.h). The parser is bounded (1 MiB, 65536 reports, 64 cells a report,
// 4 KiB a line) and refuses anything malformed whole, saying where.
#include "Platform/Core/PVType.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct PVCellScriptStep {
    double offset = 0;
    uint32_t slot = 1;
    PVArrayRef cells; // cell-monitor dictionaries
};

bool PVTelephonyParseCellScript(std::string_view text, std::vector<PVCellScriptStep>& steps,
                                std::string& error);
