/*
 * Defines the string constants used as dictionary keys and values when cell and registration data
 * is exchanged. Each string spells out its own identifier, so a key seen in a dump can be searched
 * for directly. Some constants name a field, while others are values stored under such a field;
 * the cell monitor and registration families have separate sets. Namespace-scope const objects
 * have internal linkage in C++ unless an extern declaration is already in view, so the include has
 * to stay above the definitions.
 */
#include "Platform/Telephony/PVTelephonyConstants.h"

// PVTelephonyServer.cpp reads this entry and the ones for MNC, LAC, CellId, UARFCN, ARFCN, PSC,
// RSCP and ECN0 as 32-bit integers. An entry without a usable number under one of these keys comes
// out as -1 there.
const char* const kYVCellMonitorMCC = "kYVCellMonitorMCC";
const char* const kYVCellMonitorMNC = "kYVCellMonitorMNC";
const char* const kYVCellMonitorLAC = "kYVCellMonitorLAC";
const char* const kYVCellMonitorTAC = "kYVCellMonitorTAC";
const char* const kYVCellMonitorCellId = "kYVCellMonitorCellId";
const char* const kYVCellMonitorUARFCN = "kYVCellMonitorUARFCN";
const char* const kYVCellMonitorARFCN = "kYVCellMonitorARFCN";
const char* const kYVCellMonitorPSC = "kYVCellMonitorPSC";
const char* const kYVCellMonitorSCN = "kYVCellMonitorSCN";
const char* const kYVCellMonitorRSCP = "kYVCellMonitorRSCP";
const char* const kYVCellMonitorECN0 = "kYVCellMonitorECN0";
const char* const kYVCellMonitorPID = "kYVCellMonitorPID";
const char* const kYVCellMonitorBandInfo = "kYVCellMonitorBandInfo";
const char* const kYVCellMonitorSectorLat = "kYVCellMonitorSectorLat";
const char* const kYVCellMonitorSectorLong = "kYVCellMonitorSectorLong";
const char* const kYVCellMonitorRSRP = "kYVCellMonitorRSRP";
const char* const kYVCellMonitorRSRQ = "kYVCellMonitorRSRQ";
const char* const kYVCellMonitorSID = "kYVCellMonitorSID";
const char* const kYVCellMonitorNID = "kYVCellMonitorNID";
const char* const kYVCellMonitorZoneId = "kYVCellMonitorZoneId";
const char* const kYVCellMonitorBaseStationId = "kYVCellMonitorBaseStationId";
const char* const kYVCellMonitorBandClass = "kYVCellMonitorBandClass";
const char* const kYVCellMonitorChannelNumber = "kYVCellMonitorChannelNumber";
const char* const kYVCellMonitorPNOffset = "kYVCellMonitorPNOffset";
const char* const kYVCellMonitorEcio = "kYVCellMonitorEcio";
const char* const kYVCellMonitorEcioFiltered = "kYVCellMonitorEcioFiltered";
const char* const kYVCellMonitorBaseStationLat = "kYVCellMonitorBaseStationLat";
const char* const kYVCellMonitorBaseStationLong = "kYVCellMonitorBaseStationLong";
const char* const kYVCellMonitorSectorId = "kYVCellMonitorSectorId";
const char* const kYVCellMonitorLtmOffset = "kYVCellMonitorLtmOffset";
const char* const kYVCellMonitorDayLightSaving = "kYVCellMonitorDayLightSaving";
const char* const kYVCellMonitorDerivedMCC = "kYVCellMonitorDerivedMCC";
// Key whose value is one of the kYVCellMonitorRadioAccessTechnology strings below. An entry
// without it is left out of the UMTS cell list, because its technology cannot be matched.
const char* const kYVCellMonitorCellRadioAccessTechnology = "kYVCellMonitorCellRadioAccessTechnology";
// Key, not a value: the four CellType strings that follow are what is stored under it. Only the
// Serving value affects ordering in the UMTS list, where it moves an entry to the front.
const char* const kYVCellMonitorCellType = "kYVCellMonitorCellType";
const char* const kYVCellMonitorCellTypeServing = "kYVCellMonitorCellTypeServing";
const char* const kYVCellMonitorCellTypeNeighbor = "kYVCellMonitorCellTypeNeighbor";
const char* const kYVCellMonitorCellTypeMonitor = "kYVCellMonitorCellTypeMonitor";
const char* const kYVCellMonitorCellTypeDetected = "kYVCellMonitorCellTypeDetected";
// Values are compared by text, and the whole string must match. UTRAN and UMTS both count as UMTS
// cells in the server code, whereas UTRAN2 is a different string and does not.
const char* const kYVCellMonitorRadioAccessTechnologyGSM = "kYVCellMonitorRadioAccessTechnologyGSM";
const char* const kYVCellMonitorRadioAccessTechnologyUTRAN = "kYVCellMonitorRadioAccessTechnologyUTRAN";
const char* const kYVCellMonitorRadioAccessTechnologyCDMA1x = "kYVCellMonitorRadioAccessTechnologyCDMA1x";
const char* const kYVCellMonitorRadioAccessTechnologyCDMAEVDO = "kYVCellMonitorRadioAccessTechnologyCDMAEVDO";
const char* const kYVCellMonitorRadioAccessTechnologyCDMAHybrid =
    "kYVCellMonitorRadioAccessTechnologyCDMAHybrid";
const char* const kYVCellMonitorRadioAccessTechnologyLTE = "kYVCellMonitorRadioAccessTechnologyLTE";
const char* const kYVCellMonitorRadioAccessTechnologyUMTS = "kYVCellMonitorRadioAccessTechnologyUMTS";
const char* const kYVCellMonitorRadioAccessTechnologyUTRAN2 = "kYVCellMonitorRadioAccessTechnologyUTRAN2";
const char* const kYVCellMonitorRadioAccessTechnologyUnknown = "kYVCellMonitorRadioAccessTechnologyUnknown";
// The registration family has its own text, so kYVRegistrationRadioAccessTechnologyGSM never
// equals kYVCellMonitorRadioAccessTechnologyGSM. Code that moves a technology from one family to
// the other has to map it rather than copy the string.
const char* const kYVRegistrationRadioAccessTechnologyGSM = "kYVRegistrationRadioAccessTechnologyGSM";
const char* const kYVRegistrationRadioAccessTechnologyGSMCompact =
    "kYVRegistrationRadioAccessTechnologyGSMCompact";
const char* const kYVRegistrationRadioAccessTechnologyUTRAN = "kYVRegistrationRadioAccessTechnologyUTRAN";
const char* const kYVRegistrationRadioAccessTechnologyCDMA1x = "kYVRegistrationRadioAccessTechnologyCDMA1x";
const char* const kYVRegistrationRadioAccessTechnologyCDMAEVDO =
    "kYVRegistrationRadioAccessTechnologyCDMAEVDO";
const char* const kYVRegistrationRadioAccessTechnologyCDMAHybrid =
    "kYVRegistrationRadioAccessTechnologyCDMAHybrid";
const char* const kYVRegistrationRadioAccessTechnologyeHRPD = "kYVRegistrationRadioAccessTechnologyeHRPD";
const char* const kYVRegistrationRadioAccessTechnologyLTE = "kYVRegistrationRadioAccessTechnologyLTE";
const char* const kYVRegistrationRadioAccessTechnologyUTRAN2 = "kYVRegistrationRadioAccessTechnologyUTRAN2";
const char* const kYVRegistrationRadioAccessTechnologyUnknown = "kYVRegistrationRadioAccessTechnologyUnknown";
