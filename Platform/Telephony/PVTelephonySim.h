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
#include "Platform/Telephony/PVTelephonyClient.h"

#include <cstdint>
#include <string>
#include <vector>
#include <utility>

namespace pvsim::Telephony {

struct Call {
    std::string name; // the platform name, e.g. "assertRadiohostBaseBand"
    int64_t value = 0;
    std::string text = {}; // the reason of a modem reset or a baseband dump
};

// The telephony server's registration, operator and identity answers.
struct Registration {
    std::string status = "kYVRegistrationStatusRegisteredHome";
    std::string technology = "kYVRegistrationRadioAccessTechnologyUTRAN";
    std::string mcc = "310";
    std::string mnc = "410";
    std::string lastKnownMcc = "310";
    std::string lastKnownSubscriberMcc = "310"; // the SIM's country
    int32_t lac = 7021;
    int32_t ci = 17811;
    bool inHomeCountry = true;
    bool campOnly = false;
    std::string operatorName = "Veltrix Mobile";
    std::string imsi = "310410000000001";
    std::string imei = "350000000000001";
    int32_t signalStrength = -85;
    bool callActive = false;
    bool emergencyCall = false;
    std::string phoneNumber = "+15555550123";
    std::string carrierBundleProviderName = "Veltrix";
    // The baseband's firmware, as the server reports it.
    std::string firmwareVersion = "sim-1.0";
    std::string firmwareBaselineVersion = "sim-1.0-baseline";
    std::string basebandThumbprint = "0000000000000000";
    // The emergency side of the server.
    bool e911OverWifi = false; // the emergency call goes over Wi-Fi
    bool e911OverLte = false;
    bool emergencyCallBackMode = false;
    bool cellularDataEnabled = true;
    std::string companionPhoneNumber = "+15555550188";
    int32_t cellularPlanStatus = 0; // the watch's own plan (3: active)
};

// Coexistence manager available, empty journal, no cells, no script; the telephony server reachable with
// the default registration, cell tracking off and an empty tracking list.
void reset();

// Whether a server connection can be made (connections made before stay).
void setServerReachable(bool reachable);
Registration registration();
// Replaces the registration and posts the registration status and serving cell changes.
void setRegistration(const Registration& registration);
// Replaces the operator name and posts the new serving network.
void setOperator(const std::string& name);
// Delivers a server notification to every connection registered for its name, on the connection's run loop.
void postServerNotification(const char* name, PVDictionaryRef info);
// The emergency call status (and whether it goes over Wi-Fi), posting the server's emergency-call status
// change; the call-back mode, posting its status notification; E911 over LTE (kept only); the companion's
// number (kept only); the watch's cellular-plan status, posting the plan notification with it. Nothing is
// dialled or sent anywhere.
void setEmergencyCallStatus(bool active, bool overWifi);
// Whether a call is active or held, as the server answers it; a change posts the server's call-status
// change, as the telephony server does for every call that begins or ends (the call centre's calls set it).
void setCallActive(bool active);
void setEmergencyCallBackMode(bool on);
void setE911OverLteMode(bool on);
void setCompanionPhoneNumber(const std::string& number);
void setCellularPlanStatus(int32_t status);
// Installs a carrier bundle (a property-list dictionary file, at most 256 KiB) as the carrier's settings,
// the preference domain "com.veltrix.carrier" of the user "mobile", and posts the server's new-carrier
// notification. A file that is missing or not such a dictionary is refused whole, with a fault line.
// The first server connection of the process installs the profile's "Telephony" -> "CarrierBundle"
// (default "Telephony/carrier.plist", shipped in Resources/Telephony; "" installs none); reset() turns
// that off. The bundle's "Location", "LocationSecondaryOverlay" and "SUPL" dictionaries also become slot
// 1's carrier-bundle values of the framework client (setBundleValue), reported once; its "OperatorBundle"
// dictionary, when present, gives slot 1's operator-bundle "Location" and "SUPL" the same way.
bool installCarrierBundle(const std::string& path);
// The cells of the server's tracking list (cell-monitor dictionaries).
std::vector<PVTypeRef> trackedCells();

// Reports a slot's cells to every cell-monitor client.
void setCells(uint32_t slot, PVArrayRef cells);
// Plays a script file (false, with a fault line, when it does not parse); stops any script playing.
bool playCellScript(const std::string& path, bool repeats);
void stopCellScript();

void setCoexAvailable(bool available);
std::vector<Call> journal();
void clearJournal();

// For the platform layer itself.
void resetServer();
void resetCalls();
bool coexAvailable();
void record(const char* name, int64_t value, std::string text = {});

// The baseband's reset state as the baseband controller library reports it (TelephonyBasebandGetReset,
// Platform/Baseband/TelephonyBaseband.h): out of reset, and the query answering, until set. A modem reset
// the daemon asks for is only recorded; it does not put the baseband into reset. reset() clears both.
void setBasebandInReset(bool inReset);
bool basebandInReset();
void setBasebandResetQueryFails(bool fails);
bool basebandResetQueryFails();

// The framework client's change reports and answers (PVTelephonyClient.h), for tests and scripts. Each
// setter keeps the value for the queries and reports the change to every client on its queue; slot 0 is
// a report without a subscription context where the framework has one (emergency mode). The
// mobile-equipment list defaults to slot 1's IMSI and IMEI of the registration, the subscriber codes of
// slot 1 to its MCC and MNC; data status, emergency mode and bundle values are unknown (answered with an
// error, or no value for a bundle key) until set. reset() forgets them all.
void setEmergencyMode(uint32_t slot, PVTelephonyEmergencyMode mode);
void setSimStatus(uint32_t slot, const std::string& status);
void setMobileEquipment(std::vector<PVTelephonyMobileEquipment> entries);
void setSubscriberCodes(uint32_t slot, const std::string& mcc, const std::string& mnc);
void setDataStatus(uint32_t slot, const PVTelephonyDataStatus& status);
// bundleType 1 (carrier) or 2 (operator); a null value removes the key. Reports the bundle's change.
void setBundleValue(uint32_t slot, int32_t bundleType, const std::string& key, PVDictionaryRef value);
// Several keys of one bundle at once (a null value removes the key), reported once.
void setBundleValues(uint32_t slot, int32_t bundleType, const std::vector<std::pair<std::string, PVDictionaryRef>>& values);
void postSuplInit(uint32_t slot, PVDataRef body);
void postSmsSent(uint32_t slot, bool success, uint32_t messageID, int32_t sendError, int32_t modemError);
// The registration display status of a slot (reported), whether a slot is in its home country (kept for
// the query and reported as the slot's registration display status with that flag, the registration's
// status when the slot has none yet), the subscriptions (reported), the preferred data
// SIM (reported with that slot's subscription context, a bare one when the slot has none) and the
// dual-SIM capability (reported). Unknown until set, answered with an error.
void setRegistrationDisplayStatus(uint32_t slot, const PVTelephonyRegistrationDisplayStatus& status);
void setInHomeCountry(uint32_t slot, bool inHomeCountry);
void setSubscriptionInfo(const PVTelephonySubscriptionInfo& info);
// Adds a subscription, in use, replacing the one of its slot, and reports the change.
void addSubscription(const PVTelephonySubscriptionContext& context);
void setPreferredDataSim(uint32_t slot);
void setDualSimCapability(int32_t capability);
void resetClient();

} // namespace pvsim::Telephony
