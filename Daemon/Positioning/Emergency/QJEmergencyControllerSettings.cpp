// The readers that make one SIM instance's emergency location settings from its carrier and operator
// bundles (with the daemon-setting overrides), and the hand-off of a finished record to the actor and the
// observers. The readers read only their arguments, the daemon settings and the platform description;
// a missing or mistyped key keeps its default, and assembly never fails.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/Emergency/QJEmergencyActor.h"
#include "Daemon/Positioning/Emergency/QJEmergencyActorUtilities.h"
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Daemon/Positioning/Emergency/QJEmergencyControllerProtocol.h"
#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"
#include "Daemon/Positioning/Emergency/QJEmergencySettingsUtilities.h"

#include <cctype>

using Settings = QJEmergencyController::LocationSettings::Emergency::Settings;

namespace {

// The port readSuplKeys puts back when the text after the colon is refused. An address without
// port text never reaches that step, so there supl.port keeps the value SuplSettings starts with.
constexpr uint16_t kDefaultSuplPort = 7275;

// The port text after the colon: a decimal number with leading blanks and a sign, nothing after it, that
// names a port (1 to 65535). Anything else is refused (a larger number used to be kept modulo 65536,
// which names some other server's port).
bool parsePort(const std::string& text, uint16_t& port) {
    // The cast to unsigned char, here and in the digit loop, is needed because std::isspace and
    // std::isdigit are undefined for negative values, which a plain char can hold for bytes above
    // 127.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    // At most one sign is taken: "+7275" gives 7275, while "--1" stops at the second sign with no
    // digit read. The minus is remembered and not applied, so that "-0" is refused as well.
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // Marks where the digits should start. If i has not moved past it after the loop, the text
    // held no digit at all, as with "" or "+".
    const size_t digits = i;
    long long value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        // Accumulation stops once the value has passed 65535, so it can't overflow however long
        // the text is: the largest result is 65535 * 10 + 9 = 655359. With "99999999" the value
        // stays at 99999 after five digits, still large enough to be refused below.
        if (value <= 65535)
            value = value * 10 + (text[i] - '0');
        // Moves on even when the digit is no longer added, so that i reaches the end of an
        // all-digit text and the check below judges the range, not the length.
        ++i;
    }
    // Refuses, for example, "" (no digit), "72x" and "7275 " (something after the digits), "-5",
    // "0" and "65536". The value is tested while it is still a long long, before the narrowing.
    if (i == digits || i != text.size() || negative || value < 1 || value > 65535)
        return false;
    // The range check above makes this cast lossless. The port is written on success alone, so a
    // refused text leaves the caller's value as it was.
    port = static_cast<uint16_t>(value);
    return true;
}

// The daemon setting "CarrierBundleLocationSettings", which replaces every location key (never the SUPL
// ones) of both assemblies when present.
bool readLocationOverride(QJNameValuePair& out) {
    // False means there is no such setting and the bundles are to be used; out then has no meaning
    // for the callers, which look at it only after true.
    if (!QJDaemonSettings::instance()->get("CarrierBundleLocationSettings", out))
        return false;
    EMERG_LOG("#EmergCon #Warning overriding CB Location key settings");
    return true;
}

} // namespace

// Builds the record of the live path from the stored pairs of one SIM instance. It starts from a
// default LocationSettings each time, so nothing of an earlier record survives, and it leaves
// simInstance for the caller to fill in.
QJEmergencyController::LocationSettings
QJEmergencyController::getLocationSettingsFromNvPairs(const QJLocationSettingsNvPairs& pairs) const {
    LocationSettings settings;
    QJNameValuePair override;
    if (readLocationOverride(override)) {
        // The one override dictionary stands in for the carrier, the operator and the overlay
        // source together. A key it lacks falls back to the default and not to the bundle, so an
        // override has to carry every location key that should differ from its default.
        readLocationKeys(override, override, override, settings);
    } else {
        readLocationKeys(pairs.carrierLocation, pairs.operatorLocation, pairs.carrierLocationSecondaryOverlay,
                         settings);
    }
    // Runs whether or not the location keys were overridden. A false result doesn't mean supl is
    // untouched: the flags, and in some cases the address and port, are already filled in, so
    // readers of the record have to go by suplSupported.
    settings.suplSupported = readSuplKeys(pairs.carrierSupl, pairs.operatorSupl, settings.supl);
    return settings;
}

// The same assembly for the legacy path. The sources are raw property lists, first turned into
// name-value pairs, and the CPI flag comes from the voice carrier bundle where the live path uses
// the carrier's secondary overlay. Both paths end in the same two readers, so a change to a key's
// handling affects both.
QJEmergencyController::LocationSettings
QJEmergencyController::getLocationSettingsFromBundlesLegacy(const BundleLists& lists) const {
    LocationSettings settings;
    QJNameValuePair override;
    if (readLocationOverride(override)) {
        readLocationKeys(override, override, override, settings);
    } else {
        const QJNameValuePair carrier = QJEmergencySettingsUtilities::getNvpFromPVType(
            lists.carrierLocation, "Location", "Carrier Bundle");
        const QJNameValuePair op = QJEmergencySettingsUtilities::getNvpFromPVType(
            lists.operatorLocation, "Location", "Operator Bundle");
        const QJNameValuePair voice = QJEmergencySettingsUtilities::getNvpFromPVType(
            lists.voiceCarrierLocation, "Location", "Voice Carrier Bundle");
        readLocationKeys(carrier, op, voice, settings);
    }
    // Converted outside the branch above because the SUPL lists are needed even when the location
    // override is present.
    const QJNameValuePair carrierSupl =
        QJEmergencySettingsUtilities::getNvpFromPVType(lists.carrierSupl, "SUPL", "Carrier Bundle");
    const QJNameValuePair operatorSupl =
        QJEmergencySettingsUtilities::getNvpFromPVType(lists.operatorSupl, "SUPL", "Operator Bundle");
    settings.suplSupported = readSuplKeys(carrierSupl, operatorSupl, settings.supl);
    return settings;
}

// Fills the location part of the record. cpiSource is consulted for the CPI flag alone; the other
// top-level flags come from the carrier dictionary, except the call-connect delay, which the
// operator dictionary gives.
void QJEmergencyController::readLocationKeys(const QJNameValuePair& carrierLocation,
                                             const QJNameValuePair& operatorLocation,
                                             const QJNameValuePair& cpiSource, LocationSettings& out) const {
    // Platform support is tested first, so an unsupported device gets false whatever its bundle
    // says. Among supported devices a phone follows the bundle flag, and anything else gets true
    // without the bundle being read.
    if (!QJPlatformInfo::supportsEmergencyGnssConfig()) {
        out.enableCpiDuringEmergencyMode = false;
        EMERG_LOG("#EmergCon,#EmergSettings Vesper not supported in this platform");
    } else if (QJPlatformInfo::isPhone()) {
        // A failed get leaves the output at its default, which is why the failure is just logged.
        // The same pattern holds for the other keys read here.
        if (!cpiSource.get("EnableCPIDuringEmergencyMode", out.enableCpiDuringEmergencyMode))
            EMERG_LOG("#EmergCon,#EmergSettings #Warning No e911 CPI flags found, using default");
    } else {
        out.enableCpiDuringEmergencyMode = true;
        EMERG_LOG("#EmergCon,#EmergSettings Vesper force enabled because this isn't an Handora");
    }
    // On a watch the flag is set without looking at the carrier dictionary, so a carrier can't
    // turn early return off there.
    if (QJPlatformInfo::isWatch())
        out.enableEarlyReturnDuringEmergencyMode = true;
    else if (!carrierLocation.get("EnableEarlyReturnDuringEmergencyMode",
                                  out.enableEarlyReturnDuringEmergencyMode))
        EMERG_LOG("#EmergCon,#EmergSettings #Warning No early return flag found, using default");
    if (!carrierLocation.get("AllowOTDOADuringEmergencyMode", out.allowOTDOADuringEmergencyMode))
        EMERG_LOG("#EmergCon,#EmergSettings No OTDOA flags found. Assuming default: OTDOA not supported");
    if (!operatorLocation.get("DelayEmergencyUntilCallConnects", out.delayEmergencyUntilCallConnect))
        EMERG_LOG(
            "#EmergCon,#EmergSettings No emergency mode delay flag found. Assuming default: not enabled");
    EMERG_LOG(
        "#EmergCon,#EmergSettings enableE911CPI,%d,enableEarlyReturn,%d,allowOTDOADuringEmergencyMode,%d,"
        "delayEmergencyUntilCallConnect,%d",
        int(out.enableCpiDuringEmergencyMode), int(out.enableEarlyReturnDuringEmergencyMode),
        int(out.allowOTDOADuringEmergencyMode), int(out.delayEmergencyUntilCallConnect));
    // Passes on the dictionaries this method was given, so with the daemon override in force the
    // nested emergency keys come from the override too.
    readEmergencyLocationKeys(carrierLocation, operatorLocation, out.emergency);
}

// Reads the nested EmergencyLocation dictionaries. Both planes are taken from the carrier alone;
// the operator contributes just its AugmentedEmergencyAction, which is combined with the carrier's
// in readAugmentedActionKeys.
void QJEmergencyController::readEmergencyLocationKeys(const QJNameValuePair& carrierLocation,
                                                      const QJNameValuePair& operatorLocation,
                                                      LocationSettings::Emergency& out) const {
    // These start empty and stay empty when a level is missing. The readers below are then called
    // with empty dictionaries, find no key and keep the defaults, so a missing level needs no
    // separate path.
    QJNameValuePair emergency, controlPlane, userPlane, carrierAction;
    if (!carrierLocation.get("EmergencyLocation", emergency)) {
        EMERG_LOG(
            "#EmergCon,#EmergSettings No EmergencyLocation dict found in carrier bundle, using default");
    } else {
        if (!emergency.get("ControlPlane", controlPlane))
            EMERG_LOG("#EmergCon,#EmergSettings No ControlPlane dict found, using default");
        if (!emergency.get("UserPlane", userPlane))
            EMERG_LOG("#EmergCon,#EmergSettings No UserPlane dict found, using default");
        if (!emergency.get("AugmentedEmergencyAction", carrierAction))
            EMERG_LOG(
                "#EmergCon,#EmergSettings No AugmentedEmergencyAction dict found in carrier bundle, using "
                "default");
    }
    QJNameValuePair operatorEmergency, operatorAction;
    if (!operatorLocation.get("EmergencyLocation", operatorEmergency))
        EMERG_LOG(
            "#EmergCon,#EmergSettings No EmergencyLocation dict found in operator bundle, using default");
    else if (!operatorEmergency.get("AugmentedEmergencyAction", operatorAction))
        EMERG_LOG("#EmergCon,#EmergSettings No AugmentedEmergencyAction dict found in operator bundle, using "
                  "default");
    readPlaneKeys("Control Plane", controlPlane, out.controlPlane);
    EMERG_LOG("#EmergCon,#EmergSettings ControlPlane: %{public}s", out.controlPlane.toString().c_str());
    readPlaneKeys("User Plane", userPlane, out.userPlane);
    EMERG_LOG("#EmergCon,#EmergSettings UserPlane: %{public}s", out.userPlane.toString().c_str());
    QJEmergencyActorUtilities::readAugmentedActionKeys(carrierAction, operatorAction, out.action);
    EMERG_LOG("#EmergCon,#EmergSettings AugmentedEmergencyAction: %{private}s",
              LocationSettings::Emergency::toString(out.action).c_str());
}

// Fills the record of one plane; planeName serves the log lines only. The assisted-mode flag is
// settled before the constellations are looked for, so a dictionary without constellations still
// delivers that flag.
void QJEmergencyController::readPlaneKeys(const std::string& planeName,
                                          const QJNameValuePair& planeDictionary,
                                          LocationSettings::Emergency::Settings& out) const {
    if (QJPlatformInfo::isWatch() || !QJPlatformInfo::isKnownWatchHardware()) {
        out.enableMSAssisted = 0;
        EMERG_LOG("#EmergCon,#EmergSettings %{public}s: MSA not supported on platform", planeName.c_str());
    } else if (!planeDictionary.get("EnableMSAssisted", out.enableMSAssisted)) {
        EMERG_LOG("#EmergCon,#EmergSettings %{public}s: No EnableMSAssisted flag found, using default",
                  planeName.c_str());
    }
    QJNameValuePair constellations;
    if (!planeDictionary.get("EnableAdditionalAssistedConstellations", constellations)) {
        EMERG_LOG("#EmergCon,#EmergSettings %{public}s: No EnableAdditionalAssistedConstellations dict "
                  "found, using "
                  "default",
                  planeName.c_str());
        // Leaves all five constellation usages at their defaults.
        return;
    }
    // Pairs each dictionary key with the address of the field it fills, so a further constellation
    // takes one more row here. The pointers lead into out and are used within this call only.
    const std::pair<const char*, Settings::ConstellationUsage*> keys[] = {{"Glonass", &out.glonass},
                                                                          {"Beidou", &out.beidou},
                                                                          {"Galileo", &out.galileo},
                                                                          {"Qzss", &out.qzss},
                                                                          {"Sbas", &out.sbas}};
    // The constellations are independent of each other: with just "Galileo" present, out.galileo
    // is set and the other four keep their defaults. A value that isn't text counts as absent.
    for (const auto& [key, usage] : keys) {
        std::string text;
        if (constellations.get(key, text))
            *usage = Settings::constellationUsagefromString(text);
    }
}

// Settles the SUPL flags first, since they decide how the address is checked, then the address and
// port, and last the certificate and UDP configuration. It returns true once an address has passed
// validation; each earlier return leaves the certificate and UDP configuration at their defaults.
bool QJEmergencyController::readSuplKeys(const QJNameValuePair& carrierSupl,
                                         const QJNameValuePair& operatorSupl, SuplSettings& supl) const {
    const auto settings = QJDaemonSettings::instance();
    uint32_t flags = 0;
    // The daemon setting replaces the whole flag word, and the carrier's SuplFlags isn't read at
    // all in that case.
    if (settings->getExact("GpsSuplFlags", flags)) {
        supl.suplFlags = flags;
        EMERG_LOG("#EmergCon,#EmergSettings,#supl #Warning SUPL: overriding suplFlags with [0x%X]", flags);
    } else if (!carrierSupl.get("SuplFlags", supl.suplFlags)) {
        EMERG_LOG("#EmergCon,#EmergSettings,#supl #Warning SUPL: no supl flags found, using default");
    }
    // Applies a single-bit daemon setting in three ways: absent leaves the bit alone, true sets
    // it, false clears it. With flags 0x5 and a bit of 0x4, false gives 0x1 and true leaves 0x5.
    // It has to run after the flag word is chosen, because that choice would overwrite the bit.
    auto overrideBit = [&](const char* key, uint32_t bit) {
        bool on = false;
        if (settings->getExact(key, on))
            supl.suplFlags = on ? (supl.suplFlags | bit) : (supl.suplFlags & ~bit);
    };
    overrideBit("GpsEnableNonEmergencySupl", SuplSettings::kAllowNonEmergencySupl);
    if (supl.allowNonEmergencySupl())
        EMERG_LOG(
            "#EmergCon,#EmergSettings,#supl #Warning SUPL: supl sessions will be allowed in non-emergency "
            "requests too");
    overrideBit("GpsAllowSuplWithoutEmergencyNotification",
                SuplSettings::kAllowSuplWithoutEmergencyNotification);
    if (supl.allowSuplWithoutEmergencyNotification())
        EMERG_LOG("#EmergCon,#EmergSettings,#supl #Warning SUPL: non e-slp supl sessions will be allowed");
    EMERG_LOG("#EmergCon,#EmergSettings,#supl SUPL: suplFlags,0x%X,allowNonEmergencySupl,%d,"
              "allowSuplWithoutEmergencyNotification,%d,allowHslpMismatch,%d,allowHslpWildCard,%d,"
              "allowNonConformingEslpAddress,%d",
              supl.suplFlags, int(supl.allowNonEmergencySupl()),
              int(supl.allowSuplWithoutEmergencyNotification()), int(supl.allowHslpMismatch()),
              int(supl.allowHslpWildCard()), int(supl.allowNonConformingEslpAddress()));

    std::string address;
    // A non-empty daemon address skips the carrier and operator checks, including their match, but
    // it still goes through the splitting and validation below. An empty setting counts as none.
    if (settings->getExact("GpsSuplHslpAddress", address) && !address.empty()) {
        EMERG_LOG(
            "#EmergCon,#EmergSettings,#supl #Warning SUPL: overriding carrier and operator HSLP address with "
            "[%s]",
            address.c_str());
    } else {
        std::string carrier;
        // A missing address and an empty one both end without SUPL; they are kept apart so the log
        // shows which it was.
        if (!carrierSupl.get("SuplHSLPServerAddress", carrier)) {
            EMERG_LOG(
                "#EmergCon,#EmergSettings,#supl SUPL: CB does not contain HSLP address. SUPL not supported");
            return false;
        }
        if (carrier.empty()) {
            EMERG_LOG("#EmergCon,#EmergSettings,#supl SUPL: carrier-hslp is empty. SUPL disabled");
            return false;
        }
        // With mismatch allowed the operator's address isn't read, so a missing operator entry
        // doesn't disable SUPL here.
        if (supl.allowHslpMismatch()) {
            EMERG_LOG("#EmergCon,#EmergSettings,#supl SUPL: carrier-hslp,[%s]", carrier.c_str());
        } else {
            std::string op;
            if (!operatorSupl.get("SuplHSLPServerAddress", op)) {
                EMERG_LOG("#EmergCon,#EmergSettings,#supl SUPL: OB does not contain HSLP address. SUPL not "
                          "supported");
                return false;
            }
            EMERG_LOG("#EmergCon,#EmergSettings,#supl SUPL: operator-hslp,[%s],carrier-hslp,[%s]", op.c_str(),
                      carrier.c_str());
            if (!QJEmergencySettingsUtilities::stringMatch(op, carrier, false)) {
                EMERG_LOG("#EmergCon,#EmergSettings,#supl SUPL: carrier and operator bundle HSLP address are "
                          "different. SUPL disabled");
                return false;
            }
        }
        // The carrier's text is what gets used, also after a successful match with the operator's,
        // so any port comes from the carrier entry.
        address = carrier;
    }

    // Splits at the first colon: "host:7276" gives "host" and port 7276. Without a colon find
    // returns npos and substr takes the whole text. "host:" has nothing after the colon and leaves
    // the port alone, while "host:1:2" offers "1:2" as port text, which parsePort refuses.
    const size_t colon = address.find(':');
    supl.hslpAddress = address.substr(0, colon);
    if (colon != std::string::npos && colon + 1 < address.size()) {
        const std::string portText = address.substr(colon + 1);
        if (!parsePort(portText, supl.port)) {
            // A bad port doesn't disable SUPL; the host is kept and used with the default port.
            supl.port = kDefaultSuplPort;
            EMERG_LOG(
                "#EmergCon,#EmergSettings,#supl #Warning SUPL: invalid port specification [%s]. reverting to "
                "default",
                portText.substr(0, 64).c_str());
        }
    }
    EMERG_LOG("#EmergCon,#EmergSettings,#supl SUPL: using hslp,%s,port,%d", supl.hslpAddress.c_str(),
              int(supl.port));

    // Any one of these three flags makes the validation below run with its nonConforming argument
    // set.
    const bool nonConforming = supl.allowSuplWithoutEmergencyNotification() || supl.allowHslpMismatch() ||
                               supl.allowNonConformingEslpAddress();
    // Comes after the split because it judges the host part without the port. It applies to a
    // daemon-setting address as much as to a carrier one.
    if (!QJEmergencySettingsUtilities::validHslpAddressSpecification(
            supl.hslpAddress, supl.allowHslpWildCard(), nonConforming)) {
        EMERG_LOG_ERROR("#EmergCon,#EmergSettings,#supl SUPL: invalid HSLP specification [%{public}s], port "
                        "[%{public}d]. SUPL disabled ",
                        supl.hslpAddress.substr(0, QJEmergencySettingsUtilities::kMaxMatchedLength).c_str(),
                        int(supl.port));
        return false;
    }

    std::string certificate;
    // As with the address, an empty daemon setting falls through to the carrier's value. A missing
    // certificate is logged and doesn't make SUPL unsupported.
    if (settings->getExact("GpsSuplHslpCert", certificate) && !certificate.empty()) {
        supl.hslpCARootCert = certificate;
        EMERG_LOG("#EmergCon,#EmergSettings,#supl #Warning SUPL: overriding carrier hslp cert with [%s]",
                  certificate.c_str());
    } else if (carrierSupl.get("SuplCARootCert", supl.hslpCARootCert)) {
        EMERG_LOG("#EmergCon,#EmergSettings,#supl SUPL: HSLPCARootCert,%s", supl.hslpCARootCert.c_str());
    } else {
        EMERG_LOG("#EmergCon,#EmergSettings,#supl SUPL: carrier dictionary does not contain HSLP cert");
    }
    if (!carrierSupl.get("SuplUdpPortConfig", supl.udpPortConfig))
        EMERG_LOG(
            "#EmergCon,#EmergSettings,,#supl,#Warning SUPL: no supl udp port config found, using default");
    EMERG_LOG("#EmergCon,#EmergSettings,#supl SUPL: udpPortConfig,%d", int(supl.udpPortConfig));
    return true;
}

// Hands on the record it is given and reads no stored one, so the caller has to set simInstance
// beforehand. The actor is told before the observers, which means it has already handled the new
// settings when the first observer is called.
void QJEmergencyController::sendObserversEmergencySettings(SettingsChangedReason reason,
                                                           const LocationSettings& settings) {
    EMERG_LOG("inst,%d,#EmergCon,#EmergSettings,#cb, sendObserversEmergencySettings,reason,%d",
              int(settings.simInstance), int(reason));
    fActor->handleEmergencySettingsChange(settings, reason);
    // A settings block is made for each observer separately, and the reason is passed beside it.
    for (const auto& observer : fObservers)
        observer->emergencySettingsChangeWithReason(makeSettingsBlock(settings), reason);
}
