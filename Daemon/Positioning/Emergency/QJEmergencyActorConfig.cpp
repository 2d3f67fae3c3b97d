/*
 * Holds the AML and S911 sender settings of each SIM instance and works out from them which mode
 * applies. Carrier settings, the user toggle and the SIM of the emergency come in through three
 * update methods, and each reruns updateMode once it has accepted its input, so fMode follows the
 * entries of fActiveInstance. The constructor fills both maps with the same keys, and the update
 * methods refuse an instance that lacks an entry in either map.
 */
#include "Daemon/Positioning/Emergency/QJEmergencyActorConfig.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"

#include <vector>

namespace {

// The same number as the default of the instance fields; updateEmergencySim takes it as "SIM not
// known" and keeps the active instance.
constexpr uint32_t kUnknownInstance = 255;

// A template because the AML and S911 structs are unrelated types that merely share these four
// field names. The comparison has to run before the assignments, or every call would report no
// change.
template <class From, class To> bool copySender(const From& from, To& to) {
    const bool changed = to.smsAddress != from.smsAddress || to.sendBinarySms != from.sendBinarySms ||
                         to.smsDestinationPort != from.smsDestinationPort ||
                         to.httpsAddress != from.httpsAddress;
    to.smsAddress = from.smsAddress;
    to.sendBinarySms = from.sendBinarySms;
    to.smsDestinationPort = from.smsDestinationPort;
    to.httpsAddress = from.httpsAddress;
    return changed;
}

} // namespace

QJEmergencyActorConfig::QJEmergencyActorConfig() {
    fAmlConfigs.max_load_factor(1.0f);
    fS911Configs.max_load_factor(1.0f);
    std::vector<uint32_t> instances{0};
    if (QJPlatformInfo::supportsPairedCellularGnss())
        instances.push_back(1);
    for (uint32_t instance : instances) {
        QJEmergencyAmlConfig aml;
        aml.instance = instance;
        fAmlConfigs.emplace(instance, aml);
        // The entry keeps a pointer to the fUserToggleS911 member itself, so a later flip of the
        // toggle reaches each entry without a pass over the map.
        fS911Configs.emplace(instance, QJEmergencyS911Config(instance, fUserToggleS911));
    }
}

const char* QJEmergencyActorConfig::modeToString(int32_t mode) {
    switch (mode) {
    case kNone:
        return "kNone";
    case kAML:
        return "kAML";
    case kS911:
        return "kS911";
    default:
        return "ModeUnknown";
    }
}

const QJEmergencyAmlConfig& QJEmergencyActorConfig::getAmlConfig() {
    auto it = fAmlConfigs.find(fActiveInstance);
    if (it == fAmlConfigs.end()) {
        EMERG_LOG_ERROR("#ActorCfg AML config for inst %{public}d wasn't created on construction",
                        int(fActiveInstance));
        QJEmergencyAmlConfig aml;
        aml.instance = fActiveInstance;
        it = fAmlConfigs.emplace(fActiveInstance, aml).first;
    }
    return it->second;
}

const QJEmergencyS911Config& QJEmergencyActorConfig::getS911Config() {
    auto it = fS911Configs.find(fActiveInstance);
    if (it == fS911Configs.end()) {
        EMERG_LOG_ERROR("#ActorCfg S911 config for inst %{public}d wasn't created on construction",
                        int(fActiveInstance));
        it = fS911Configs.emplace(fActiveInstance, QJEmergencyS911Config(fActiveInstance, fUserToggleS911))
                 .first;
    }
    return it->second;
}

void QJEmergencyActorConfig::updateMode() {
    auto aml = fAmlConfigs.find(fActiveInstance);
    auto s911 = fS911Configs.find(fActiveInstance);
    if (aml == fAmlConfigs.end() || s911 == fS911Configs.end()) {
        EMERG_LOG_ERROR("#ActorCfg ignoring update mode due to unexpected inst %{public}d",
                        int(fActiveInstance));
        return;
    }
    EMERG_LOG("#ActorCfg mode was %{public}s", modeToString(fMode));
    // Either address is enough for AML, while S911 needs an HTTPS address and the toggle on. A
    // carrier that gives S911 only an SMS address, with no AML address at all, therefore ends in
    // kNone.
    const bool amlAvailable = !aml->second.smsAddress.empty() || !aml->second.httpsAddress.empty();
    const bool s911Available = *s911->second.userToggle && !s911->second.httpsAddress.empty();
    if (amlAvailable) {
        fMode = kAML;
        if (s911Available)
            EMERG_LOG_ERROR("#ActorCfg multiple modes is currently unsupported, ignoring S911 enablement");
    } else {
        fMode = s911Available ? kS911 : kNone;
    }
    EMERG_LOG("#ActorCfg mode is now %{public}s on inst %{public}d", modeToString(fMode),
              int(fActiveInstance));
}

bool QJEmergencyActorConfig::updateEmergencySettings(uint32_t instance, const AugmentedAction& action) {
    auto aml = fAmlConfigs.find(instance);
    auto s911 = fS911Configs.find(instance);
    if (aml == fAmlConfigs.end() || s911 == fS911Configs.end()) {
        EMERG_LOG_ERROR("#ActorCfg ignoring emergency settings for unexpected inst %{public}d",
                        int(instance));
        return false;
    }
    // Both copies are made before the results are combined; joined directly with ||, a changed AML
    // part would skip the S911 copy.
    const bool amlChanged = copySender(action.aml, aml->second);
    const bool s911Changed = copySender(action.s911, s911->second);
    updateMode();
    return amlChanged || s911Changed;
}

bool QJEmergencyActorConfig::updateUserToggleS911(bool allowed) {
    EMERG_LOG("#ActorCfg S911 %{public}s via user toggle", allowed ? "allowed" : "disabled");
    if (allowed == fUserToggleS911)
        return false;
    fUserToggleS911 = allowed;
    updateMode();
    return true;
}

bool QJEmergencyActorConfig::updateEmergencySim(uint32_t instance) {
    if (instance == kUnknownInstance || instance == fActiveInstance) {
        EMERG_LOG("#ActorCfg keeping previous active inst %{public}d", int(fActiveInstance));
        return false;
    }
    // Checked before fActiveInstance is assigned, so a refused instance leaves the old one in
    // force. Where only instance 0 was created, a request for 1 stops here and 0 stays active.
    if (!fAmlConfigs.count(instance) || !fS911Configs.count(instance)) {
        EMERG_LOG_ERROR("#ActorCfg ignoring unexpected inst %{public}d", int(instance));
        return false;
    }
    fActiveInstance = instance;
    EMERG_LOG("#ActorCfg active inst changed to %{public}d", int(instance));
    updateMode();
    return true;
}
