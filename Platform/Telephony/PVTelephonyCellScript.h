#pragma once
// Cell scripts: what the simulated cell monitor reports over time, one report per line:
//   <offset seconds> <slot 1|2> <cell> <cell> ...      or  <offset> <slot> -   (no cells)
// A cell is <technology>,<type>,<a>,<b>,<c>,<d> with technology GSM, UTRAN, UMTS, LTE, SCDMA, CDMA1x,
// CDMAEVDO or CDMAHybrid, type S (serving), N (neighbour), M (monitor) or D (detected), and four
// integers: MCC, MNC, area code (LAC or TAC) and cell identity, or for CDMA SID, NID, base-station
// identity and zone. Blank lines and lines starting with "#" are skipped; offsets never go back.
// A line may instead raise one of the framework client's reports for the slot:
//   <offset> <slot> @display <registration status> <in home country 0|1>
//   <offset> <slot> @inhome <0|1>          <offset> <slot> @subscription <label>
//   <offset> <slot> @prefdata              <offset> <slot> @dualsim <capability>
//   <offset> <slot> @emergencymode <type 0-4> <enabled 0|1>
//   <offset> <slot> @emergencycall start|connected|end
//   <offset> <slot> @suplinit <hex>        <offset> <slot> @emergencypath up|down
// (a status or label is one word of at most 64 letters, digits, "_" or "-"). An emergency mode is the
// framework's report for the slot (type 1 circuit-switched, 2 Wi-Fi, 3 LTE, 4 pseudo-LTE, 0 unknown); an
// emergency call is the call centre's call and the server's emergency-call status (the slot is not read).
// A SUPL push is an SMS push of its bytes to the slot; an emergency path is the network path of the
// slot's cellular emergency agent ("Cellular", "Em", the slot's subscription UUID) going up on the
// loopback interface or down (pvsim::NetworkPath, Platform/Net/PVNetSim.h).
// Nothing is dialled.
// The reports become the platform's cell-monitor arrays (one dictionary per cell, the cell-monitor
// keys of PVTelephonyConstants.h). The parser is bounded (1 MiB, 65536 reports, 64 cells a report,
// 4 KiB a line) and refuses anything malformed whole, saying where.
#include "Platform/Core/PVType.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct PVCellScriptStep {
    enum class Kind {
        Cells,
        DisplayStatus,
        InHomeCountry,
        Subscription,
        PreferredDataSim,
        DualSimCapability,
        EmergencyMode,
        EmergencyCall,
        SuplInit,
        EmergencyPath
    };
    double offset = 0;
    uint32_t slot = 1;
    PVArrayRef cells; // cell-monitor dictionaries
    Kind kind = Kind::Cells;
    std::string text;  // the registration status, the subscription's label, the call's step, a SUPL
                       // push's body (its bytes) or the emergency path's "up" or "down"
    int32_t value = 0; // in home country (0 or 1), the dual-SIM capability or the emergency mode's type
    int32_t flag = 0;  // the emergency mode is enabled (0 or 1)
};

bool PVTelephonyParseCellScript(std::string_view text, std::vector<PVCellScriptStep>& steps,
                                std::string& error);
