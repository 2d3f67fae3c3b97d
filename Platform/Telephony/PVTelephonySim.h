#pragma once
// Simulation controls of the telephony platform (namespace pvsim): the cells the cell monitor reports
// (set by tests or played from a cell script, Platform/Telephony/PVTelephonyCellScript.h), whether the
// radio coexistence manager exists, and the journal of the calls the daemon made to it. Nothing is ever
// sent to a network or a radio. Any thread.
//
// At the first cell-monitor client of the process the device profile's "Telephony" dictionary may name
// "CellScript" (a resource name or an absolute path; default "Telephony/cells.txt"; "" plays none) and
// "CellScriptRepeats" (bool, true: the script starts again 60 s after its last report). reset() turns
// that choice off for the rest of the process, so tests start from a silent cell monitor.
#include "Platform/Core/PVType.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pvsim::Telephony {

struct Call {
    std::string name; // the platform name, e.g. "assertRadiohostBaseBand"
    int64_t value = 0;
};

// Coexistence manager available, empty journal, no cells, no script.
void reset();

// Reports a slot's cells to every cell-monitor client.
void setCells(uint32_t slot, PVArrayRef cells);
// Plays a script file (false, with a fault line, when it does not parse); stops any script playing.
bool playCellScript(const std::string& path, bool repeats);
void stopCellScript();

void setCoexAvailable(bool available);
std::vector<Call> journal();
void clearJournal();

// For the platform layer itself.
bool coexAvailable();
void record(const char* name, int64_t value);

} // namespace pvsim::Telephony
