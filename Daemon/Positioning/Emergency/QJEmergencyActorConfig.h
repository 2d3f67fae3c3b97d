#pragma once
// QJEmergencyActorConfig: which augmented emergency action the emergency actor performs and where it
// sends. It keeps the AML and Supplemented 911 sender settings of each SIM instance (from the carrier
// configuration), the instance of the current emergency, the user's S911 switch and the debug flag, and
// derives the mode (kNone, kAML or kS911; AML wins when a carrier configures both). A member of the
// actor; runs on the emergency controller's silo, no lock.
//
// The instances are the controller's SimInstance values (0, 1, 255), kept as their 32-bit numbers so
// that this header stands without the controller's.
#include <cstdint>
#include <string>
#include <unordered_map>

// The AML configuration of one SIM instance.
struct QJEmergencyAmlConfig {
    uint32_t instance = 255;
    std::string smsAddress;
    bool sendBinarySms = false;
    uint32_t smsDestinationPort = 0;
    std::string httpsAddress;
};

// The S911 configuration of one SIM instance; every one reads the one user toggle of the configuration
// that holds it.
struct QJEmergencyS911Config {
    QJEmergencyS911Config(uint32_t instance, const bool& userToggle)
        : instance(instance), userToggle(&userToggle) {}
    uint32_t instance = 255;
    std::string smsAddress;
    bool sendBinarySms = false;
    uint32_t smsDestinationPort = 0;
    std::string httpsAddress;
    const bool* userToggle;
};

class QJEmergencyActorConfig {
public:
    enum Mode : int32_t {
        kNone = 0,
        kAML = 1,
        kS911 = 2,
    };

    // The pair of sender settings a carrier configuration yields (the "AugmentedEmergencyAction"
    // dictionaries, read by QJEmergencyActorUtilities).
    struct AugmentedAction {
        struct AML {
            std::string smsAddress;
            bool sendBinarySms = false;
            uint32_t smsDestinationPort = 0;
            std::string httpsAddress;
        };
        struct S911 {
            std::string smsAddress;
            bool sendBinarySms = false;
            uint32_t smsDestinationPort = 0;
            std::string httpsAddress;
        };
        AML aml;
        S911 s911;
    };

    // The entries are made for instance 0 and, where the platform has a paired cellular device, 1.
    QJEmergencyActorConfig();
    // The S911 entries point at this object's toggle.
    QJEmergencyActorConfig(const QJEmergencyActorConfig&) = delete;
    QJEmergencyActorConfig& operator=(const QJEmergencyActorConfig&) = delete;

    // The configuration of the active instance (valid while the maps are unchanged); a missing entry is
    // logged and made with defaults.
    const QJEmergencyAmlConfig& getAmlConfig();
    const QJEmergencyS911Config& getS911Config();
    // True when the instance's configuration changed; the mode is recomputed either way.
    bool updateEmergencySettings(uint32_t instance, const AugmentedAction& action);
    void updateMode();
    bool updateUserToggleS911(bool allowed);
    bool updateEmergencySim(uint32_t instance);
    static const char* modeToString(int32_t mode);

    Mode mode() const { return fMode; }
    uint32_t activeInstance() const { return fActiveInstance; }
    bool userToggleS911() const { return fUserToggleS911; }
    bool sessionForNonActiveEmergencies() const { return fSessionForNonActiveEmergencies; }
    void setSessionForNonActiveEmergencies(bool on) { fSessionForNonActiveEmergencies = on; }

private:
    bool fSessionForNonActiveEmergencies = false; // "ActorSessionForNonActiveEmergencies"
    uint32_t fActiveInstance = 0;
    Mode fMode = kNone;
    bool fUserToggleS911 = true;
    std::unordered_map<uint32_t, QJEmergencyAmlConfig> fAmlConfigs;
    std::unordered_map<uint32_t, QJEmergencyS911Config> fS911Configs;
};
