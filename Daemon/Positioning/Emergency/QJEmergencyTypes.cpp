// The emergency controller's shared types: the names of the states, reasons and emergency modes, the SIM
// instance of a subscription slot, and the text forms of the location settings.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"

#include <string>

using Settings = QJEmergencyController::LocationSettings::Emergency::Settings;

// The names are indexed by the enum's numeric value, so their order must follow it: 0 gives
// "kNone", 10 gives "kPresumedCellularEmergency", and 11 or a negative value gives "UnknownState".
const char* QJEmergencyController::toString(EmergencyState state) {
    static const char* const kNames[] = {"kNone",
                                         "kCellular",
                                         "kEcbm",
                                         "kLteEcbm",
                                         "kWifi",
                                         "kQJEmergencyEnablementAssertion",
                                         "kCellularS",
                                         "kEcbmS",
                                         "kLteEcbmS",
                                         "kWifiS",
                                         "kPresumedCellularEmergency"};
    // A signed copy makes the test for negative values meaningful and lets the size be compared
    // without mixing signs.
    const int32_t value = state;
    return value >= 0 && value < int32_t(std::size(kNames)) ? kNames[value] : "UnknownState";
}

// With no default case, the compiler can warn about an enumerator left out of the switch. A value
// outside the enumerators falls through to the fault line.
const char* QJEmergencyController::toString(SettingsChangedReason reason) {
    switch (reason) {
    case kClientRegistration:
        return "kClientRegistration";
    case kYVConnectionEstablished:
        return "kYVConnectionEstablished";
    case kCarrierChanged:
        return "kCarrierChanged";
    case kOperatorChanged:
        return "kOperatorChanged";
    case kVoiceCarrierChanged:
        return "kVoiceCarrierChanged";
    }
    EMERG_LOG_FAULT("#EmergCon Unknown settings changed reason %d", int(reason));
    return "UnhandledReason";
}

// Takes a raw integer, so the range test is the only guard of the table: 4 is the last named mode
// and 5 gives "UnknownMode".
const char* QJEmergencyController::emergencyModeToString(int32_t type) {
    static const char* const kNames[] = {"YVEmergencyModeUnknown", "YVEmergencyModeCS", "YVEmergencyModeWifi",
                                         "YVEmergencyModeLte", "YVEmergencyModePseudoLte"};
    return type >= 0 && type < int32_t(std::size(kNames)) ? kNames[type] : "UnknownMode";
}

// Slots count from 1. Slot 2 maps to an instance only where the hardware supports paired cellular
// GNSS; elsewhere it is as unknown as slot 0 or 3.
QJEmergencyController::SimInstance QJEmergencyController::simInstanceForSlot(uint32_t slot) {
    if (slot == 1)
        return kEmgSim1;
    if (slot == 2 && QJPlatformInfo::supportsPairedCellularGnss())
        return kEmgSim2;
    return kEmgSimUnknown;
}

// A plain swap that does not ask the hardware, unlike simInstanceForSlot: kEmgSim1 gives kEmgSim2
// even on a device where slot 2 maps to kEmgSimUnknown.
QJEmergencyController::SimInstance QJEmergencyController::otherSimInstance(uint32_t instance) {
    if (instance == kEmgSim1)
        return kEmgSim2;
    if (instance == kEmgSim2)
        return kEmgSim1;
    return kEmgSimUnknown;
}

namespace {

// Returns string literals, so the pointer stays valid for as long as the program runs.
const char* flag(bool value) {
    return value ? "1" : "0";
}

// A template, so any sender with these four members can be printed, and the AML and S911 parts of
// an action share one layout.
template <class Sender> std::string senderText(const Sender& s) {
    return std::string("smsAddress,") + s.smsAddress + ",sendBinarySms," + flag(s.sendBinarySms) +
           ",smsDestinationPort," + std::to_string(s.smsDestinationPort) + ",httpsAddress," + s.httpsAddress;
}

} // namespace

// These texts are also what constellationUsagefromString accepts, so changing one changes which
// configured values are understood.
std::string Settings::toString(ConstellationUsage usage) {
    switch (usage) {
    case kDisabled:
        return "disabled";
    case kDeviceBased:
        return "device-based";
    case kNetworkAssisted:
        return "network-assisted";
    }
    EMERG_LOG_FAULT("undefined constellation usage %d\n", int(usage));
    return "undefined";
}

// Compares with the output of toString instead of a second list, so the two directions cannot
// drift apart. The comparison is exact: "device-based" is understood, "Device-Based" is not.
Settings::ConstellationUsage Settings::constellationUsagefromString(const std::string& text) {
    for (ConstellationUsage usage : {kDisabled, kDeviceBased, kNetworkAssisted})
        if (text == toString(usage))
            return usage;
    // The text comes from a carrier bundle: at most a line of it reaches the log.
    EMERG_LOG_FAULT("unknown constellationUsage %s\n", text.substr(0, 64).c_str());
    // An unknown text is logged and then treated as disabled, so the caller cannot tell it from a
    // configured "disabled" by the result.
    return kDisabled;
}

// The format is label, comma, value throughout, and the larger toString methods below nest this
// text in theirs.
std::string Settings::toString() const {
    return "enableMSAssisted," + std::to_string(enableMSAssisted) + ",glonass," + toString(glonass) +
           ",beidou," + toString(beidou) + ",galileo," + toString(galileo) + ",qzss," + toString(qzss);
}

// Both senders print the same labels, so the "#AML" and "#S911" marks are what tells them apart in
// the line.
std::string QJEmergencyController::LocationSettings::Emergency::toString(
    const QJEmergencyActorConfig::AugmentedAction& action) {
    return "#AML," + senderText(action.aml) + ",#S911," + senderText(action.s911);
}

// The control plane and user plane have the same fields, so each is introduced by its own label.
std::string QJEmergencyController::LocationSettings::Emergency::toString() const {
    return "ControlPlane," + controlPlane.toString() + ",UserPlane," + userPlane.toString() + ",Action," +
           toString(action);
}

// The five "allow" entries come from calls to the methods rather than from stored values, so the
// line shows the answers callers get, next to the raw suplFlags number.
std::string QJEmergencyController::SuplSettings::toString() const {
    return "HslpAddress," + hslpAddress + ",HslpCARootCert," + hslpCARootCert + ",port," +
           std::to_string(port) + ",udpPortConfig," + std::to_string(udpPortConfig) + ",suplFlags," +
           std::to_string(suplFlags) + ",allowNonEmergencySupl," + flag(allowNonEmergencySupl()) +
           ",allowSuplWithoutEmergencyNotification," + flag(allowSuplWithoutEmergencyNotification()) +
           ",allowHslpMismatch," + flag(allowHslpMismatch()) + ",allowHslpWildCard," +
           flag(allowHslpWildCard()) + ",allowNonConformingEslpAddress," +
           flag(allowNonConformingEslpAddress());
}

// The outermost text form: it pulls in the emergency and SUPL texts, so a change to either of
// those shows here too. The instance is cast in order to print as a plain number.
std::string QJEmergencyController::LocationSettings::toString() const {
    return "ins," + std::to_string(uint32_t(simInstance)) + ",Location,enableCpiDuringEmergencyMode," +
           flag(enableCpiDuringEmergencyMode) + ",enableEarlyReturnDuringEmergencyMode," +
           flag(enableEarlyReturnDuringEmergencyMode) + ",allowOTDOADuringEmergencyMode," +
           flag(allowOTDOADuringEmergencyMode) + ",EmergencyLocation," + emergency.toString() + ",SUPL," +
           supl.toString();
}
