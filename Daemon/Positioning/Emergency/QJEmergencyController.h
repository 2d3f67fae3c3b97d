#pragma once
// The emergency controller's types that its clients hold and pass on: the emergency state and the
// carrier's emergency location settings. The controller service itself comes with the emergency
// services; until then this class carries only these types. Plain values, any thread.
#include <cstdint>
#include <string>

class QJEmergencyController {
public:
    enum EmergencyState : int32_t {
        kNone = 0,
        kCellular = 1,
        kEcbm = 2,
        kLteEcbm = 3,
        kWifi = 4,
        kQJEmergencyEnablementAssertion = 5,
        kCellularS = 6,
        kEcbmS = 7,
        kLteEcbmS = 8,
        kWifiS = 9,
        kPresumedCellularEmergency = 10,
    };

    // 1, 2, 3, 6, 7, 8 and 10 (the bit set 0x5CE); Wi-Fi emergencies, the enablement assertion, kNone and
    // anything above 10 are not a cellular emergency.
    static bool isCellularEmergency(int32_t state) {
        return state >= 0 && state <= 10 && ((0x5CEu >> state) & 1u);
    }

    // Which additional constellations an emergency plane may use (0: not used) and whether it may run
    // MS-assisted (a bit mask on the control plane, zero or not on the user plane).
    struct PlaneSettings {
        uint32_t enableMSAssisted = 0;
        uint8_t glonass = 1;
        uint8_t galileo = 1;
        uint8_t qzss = 1;
        uint8_t sbas = 1;
        uint8_t beidou = 0;
    };

    struct SuplSettings {
        std::string hslpAddress;
        uint16_t port = 7275;
        uint32_t udpConfig = 0; // the SUPL-over-UDP configuration word
        bool usable = false;    // the SUPL keys were read
        // What a network-initiated SUPL request may do: SUPL at all, outside a cellular emergency, without an
        // emergency server, with a server other than the programmed one, and whether that one may be a
        // "*." pattern.
        bool enabled = false;
        bool allowNonEmergencySupl = false;
        bool allowSuplWithoutEmergencyNotification = false;
        bool allowMismatch = false;
        bool allowWildCard = false;
    };

    struct LocationSettings {
        bool enableCpiDuringEmergencyMode = false;
        bool enableEarlyReturnDuringEmergencyMode = false;
        uint8_t allowOTDOADuringEmergencyMode = 0;
        bool suplOverUdp = false;
        SuplSettings supl;
        struct {
            PlaneSettings userPlane;
            PlaneSettings controlPlane;
        } emergency;
    };
};
