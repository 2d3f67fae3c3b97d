#pragma once
// QJPlatformInfo: the one place that knows what device the daemon runs on. It turns the platform's
// device-property answers (Platform/Device) into a hardware code, derives from the code the location
// providers, motion providers and motion capabilities and the GNSS RF configuration, answers a few
// device facts, and holds the capability predicates the services ask before they create a component,
// enable an algorithm or pick a variant (some of which the daemon settings can force; an override that
// takes effect logs a line beginning "#Warning").
//
// Callable from any thread and silo. Answers that need a device query are computed once per process and
// kept ("cached"); pure functions of the hardware code are evaluated on each call from the cached code.
// Settings-based answers that are not cached read the daemon settings at each call.
#include "Platform/Time/PVTime.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QJPlatformInfo {
public:
    using Hardware = unsigned int;
    static constexpr Hardware kHardwareUnknown = 0;
    static constexpr Hardware kHardwareSimulator = 24;

    // Location providers (a 32-bit set).
    using Provider = uint32_t;
    static constexpr Provider kProviderLocationCell = 1u << 0;
    static constexpr Provider kProviderLocationWifi = 1u << 1;
    static constexpr Provider kProviderLocationGps = 1u << 3;
    static constexpr Provider kProviderLocationAccessory = 1u << 4;
    static constexpr Provider kProviderFence = 1u << 8;
    static constexpr Provider kProviderCellGsm = 1u << 10;
    static constexpr Provider kProviderCellCdma = 1u << 11;
    static constexpr Provider kProviderLocationSimulated = 1u << 13;
    static constexpr Provider kProviderWifiTracking = 1u << 15;
    static constexpr Provider kProviderCellTracking = 1u << 16;
    static constexpr Provider kProviderCellLte = 1u << 18;
    static constexpr Provider kProviderBeaconFence = 1u << 20;
    static constexpr Provider kProviderBeaconOption = 1u << 21;
    static constexpr Provider kProviderBeaconRanging = 1u << 22;
    static constexpr Provider kProviderCellScdma = 1u << 23;
    static constexpr Provider kProviderPeerRanging = 1u << 25;

    // Motion sensors (a small set).
    using MotionProviders = uint32_t;
    static constexpr MotionProviders kMotionProviderMagnetometer = 1u << 0;
    static constexpr MotionProviders kMotionProviderGyro = 1u << 1;
    static constexpr MotionProviders kMotionProviderAccelerometer = 1u << 2;
    static constexpr MotionProviders kMotionProviderGesture = 1u << 3;
    static constexpr MotionProviders kMotionProviderPressure = 1u << 4;

    // Motion capabilities: 40 bits in a 64-bit word, each named by what reads it.
    struct MotionCapabilities {
        uint64_t word = 0;

        bool bit(unsigned index) const { return index < 64 && ((word >> index) & 1u); }
        bool juniperCoprocessor() const { return bit(0); }
        bool spuCoprocessor() const { return bit(1); }
        bool deviceMotionService() const { return bit(3); }
        bool deviceMotion6Service() const { return bit(4); }
        bool deviceMotionFastPath() const { return bit(5); }
        bool orientationSensor() const { return bit(6); }
        bool onBodyDetection() const { return bit(7); }
        bool onBodyNotifier6() const { return bit(8); }
        bool gyroCalibration() const { return bit(9); }
        bool gyroMultiRunCalibration() const { return bit(10); }
        bool gyroCalibrationVariant() const { return bit(11); }
        bool gyroNonlinearity() const { return bit(12); }
        bool gyroBiasEstimation() const { return bit(13); }
        bool ignoreGyroBiasFit() const { return bit(14); }
        bool gyroRuntimeConfiguration() const { return bit(16); }
        bool chargerCloaking() const { return bit(17); }
        bool motionActivity() const { return bit(18); }
        bool motionStateOnAuthorization() const { return bit(19); }
        bool stepCounting() const { return bit(20); }
        bool paceAndCadence() const { return bit(21); }
        bool floorCounting() const { return bit(22); }
        bool sensorRecorder() const { return bit(23); }
        bool coprocessorExtendedMode() const { return bit(24); }
        bool swimming() const { return bit(25); }
        bool vehicleConnection() const { return bit(26); }
        bool pedometerEvents() const { return bit(27); }
        bool skiing() const { return bit(29); }
        bool vehicularState() const { return bit(30); }
        bool watchElevation() const { return bit(31); }
        bool elevationChange() const { return bit(32); }
        bool fallDetection() const { return bit(33); }
        bool anomalyDetection() const { return bit(34); }
        bool healthAssessment() const { return bit(35); }
        bool pressureBias() const { return bit(36); }
        bool hidVendorUsage8() const { return bit(37); }
        bool indoorOutdoorDisambiguation() const { return bit(39); }
    };

    // Handed to the baseband GNSS receiver's RF configuration (tenths of a decibel).
    struct GnssRfConfig {
        int16_t peakAntennaGain = 0;
        int16_t gpsLoss = 0;
        int16_t gloLoss_0 = 0;
        int16_t gloLoss_minus7 = 0;
        int16_t gloLoss_plus6 = 0;
        bool operator==(const GnssRfConfig&) const = default;
    };

    virtual ~QJPlatformInfo();
    static QJPlatformInfo& instance();

    // ---- device facts ----
    static Hardware getHardware();
    static Hardware queryEmbeddedSystemHardware();
    static Provider getProviders();
    static MotionProviders motionProviders();
    static MotionCapabilities queryMotionCaps();
    static MotionCapabilities motionCaps();
    static std::string getOsVersionString();
    static std::string getHwModel();
    static std::string getFrameworkVersion();
    static std::string getSerialNumber();
    static bool copySerialNumber(std::string& serialNumber);
    static bool getManufactureDate(PVAbsoluteTime& date);
    static bool getDateFromSerialNumber(const std::string& serialNumber, PVAbsoluteTime& date);
    static std::string getUniqueDeviceId();
    // "Beta" 0, "Carrier" 1, "Internal" 2, "Desense" 3, "Lite Internal" 4, "Vendor" 5, "NonUI" 6; else -1.
    static int getReleaseType();
    static bool isNonUIBuild();
    static bool isInternalBuild();
    static bool isPhone();
    static bool isTablet();
    static bool isMediaPlayer();
    static bool isTvbox();
    static bool isWatch();
    static bool isWatchCompanion();
    // Deferred location updates: the device profile's answer "deferred-location-updates"; without one, none
    // on a watch.
    static bool supportsDeferredLocationUpdates();
    static bool hasGasGaugeBattery();
    static bool isRunningInDaemon();
    // Hardware whose keyboard accessory disturbs the compass (model codes 74-79, 92, 93, 120-123).
    static bool hasKeyboardAccessory();
    // Hardware whose compass is reset when a charger comes or goes (model codes 63, 64).
    static bool resetsCompassOnCharging();
    // Learned indoor places need Wi-Fi fingerprints: devices with Wi-Fi positioning.
    static bool isMicroLocationSupported();
    static int getQmiInterface();
    static GnssRfConfig getGnssRfConfig();
    static bool isDeviceJapanSKU();
    static int getBtleRssiOffset();
    static double getGnssStopTimerInterval();
    // The GNSS controller's hardware answers: the stop debounce (s), the low-power default, the
    // barometer rate for GNSS assistance (Hz, -1 none), priming assistance on connect, the spoofing
    // monitor and inertial assistance.
    static double getGnssStopDebounceInterval();
    static bool getGnssLowPowerDefault();
    static double getGnssPressureSampleRate();
    static bool shouldPrimeGnssAssistanceOnConnect();
    static bool supportsGnssSpoofingMonitor();
    static bool supportsGnssInertialAssistance();
    static double getNormalOperatingAssistanceInterval();

    // The tables by hardware code (what the cached answers are made of).
    static Provider providersForHardware(Hardware hardware);
    static MotionProviders motionProvidersForHardware(Hardware hardware);
    static MotionCapabilities motionCapsForHardware(Hardware hardware);
    // The row of the RF table, or nothing for a code without a row.
    static std::optional<GnssRfConfig> gnssRfConfigRow(Hardware hardware, bool japanSku);
    static int qmiInterfaceForHardware(Hardware hardware);
    static int btleRssiOffsetForHardware(Hardware hardware);

    // ---- capability predicates: pure functions of the hardware code ----
    static bool isHardware1();
    static bool isHardware2To6Or10();
    static bool isHardware96Or97();
    static bool isHardware63Or64();
    static bool isHardwareFamily1();
    static bool isHardwareFamily2();
    static bool isHardwareFamily3();
    static bool isHardwareFamily4();
    static bool isHardwareFamily5();
    static bool isHardwareFamily6();
    static bool isHardwareFamily7();
    static bool isHardwareFamily8();
    static bool isHardwareFamily9();
    static bool isHardwareFamilies1To3();
    static bool isKnownWatchHardware();
    static bool isKnownWatchHardwareAlias();
    // The baseband GNSS oscillator calibration: on the known watch hardware.
    static bool supportsXoCalibration();
    static bool isHardwareFamily5To8();
    static bool isLaterThanHardwareFamily2();
    static bool isLaterThanHardwareFamily3();
    static bool isLaterThanHardwareFamily4();
    static bool isLaterThanHardwareFamily4Alias();
    static bool isLaterThanHardwareFamily5();
    static bool isLaterThanHardwareFamily5Alias();
    static bool isLaterThanHardwareFamily6();
    static bool isLaterThanHardwareFamily7();
    static bool isLaterThanHardwareFamily7Or96();
    static bool isHardwareFamily2OrLaterThanFamily3();
    static bool supportsSpoofingReport();
    static bool supportsGnssResetSetA();
    static bool supportsGnssResetSetB();
    static bool supportsGnssResetSetC();
    static bool supportsAssistanceFileV2();
    static bool supportsSvBlacklist();
    static bool supportsGnssNvConfigB();
    static bool supportsGnssNvConfigC();
    static bool supportsQmiNmeaConfig();
    static bool supportsQmiResetServiceData();
    static bool supportsGnssNvConfigD();
    static bool isHardwareGnssGroupA1();
    static bool isHardwareGnssGroupA2();
    static bool isHardwareGnssGroupA();
    static bool isHardwareGnssGroupB();
    static bool isHardwareGnssGroupBAlias();
    static bool usesGnssDaemonDevice();
    static bool isHardware117Or119();
    static bool isHardware87To89();
    static bool isHardware98To100();
    static bool isGnssDaemonVariantHardware();
    // The hardware whose GNSS daemon answers the network's location requests (network-initiated location).
    static bool supportsGnssNilr();
    static bool isGnssDaemonPhone();
    // A clock input (CNTIN) for the GNSS engine: GNSS group A1 or A2 hardware of the phone device class
    // (the device profile's "DeviceClass"); never on a watch.
    static bool supportsCntin();
    // Baseband engines that take a position's 95 % uncertainty ellipse with an injected position (the
    // position request's ellipse record): hardware families 8 and 9; older engines take a circle.
    static bool supportsPositionUncertaintyEllipse();
    static bool supportsGnssDaemonTiles();
    static bool supportsGnssSignalEnvironment();
    static bool supportsLocationSmoothing();
    static bool supportsEmergencyGnssConfig();
    static bool supportsGnssLowDutyCycle();
    static bool supportsGnssMotionAssistance();
    static bool supportsHeron();
    static bool isScheduledDwellHardwareA();
    static bool isTbfHardwareA();
    static bool isScheduledDwellHardwareB();
    static bool isTbfHardwareB();
    // The hardware on which the GNSS time-between-fixes control may be enabled, and on which it may be
    // enabled for testing.
    static bool supportsGnssTBF();
    static bool supportsGnssTBFForTesting();
    static bool supportsGnssPedometerAssistance();
    static bool hasCompassHardware();
    static bool getGnssReceiverVariant();
    static bool supportsAutopause();

    // ---- capabilities with device answers or settings ----
    static bool useNewGnssArchitecture();
    static bool isLppmEnabled();
    static bool isGnssRfConfigEnabled();
    static bool supportsSupl();
    static bool supportsLpp();
    static bool supportsPLOS();
    static bool supportsOutdoorMatching();
    static bool supportsOdometer();
    static bool supportsBeaconBestEffortAlwaysEnabled();
    static bool supportsBarometer();
    static bool supportsMultiUser();
    static bool supportsPairedCellularGnss();
    static bool supportsGpsTimeTransfer();
    static bool supportsWifiScanBuffer();
    static bool isDisableTilesWhileLocked();
    static bool supportsCampOnly();
    static bool supportsCellLocation();
    static bool isHandheldWithMotionCoprocessor();

    // ---- the same on every device of this build ----
    static bool supportsClientCapabilityAssessment() { return true; }
    static bool supportsEmergencyCellularData() { return true; }
    static bool supportsPressureAssistance() { return false; }
    // Whether the baseband engine reports its horizontal-velocity uncertainty doubled: not this watch's.
    static bool reportsDoubledGnssSpeedUncertainty() { return false; }
    static bool supportsGnssNvConfigA() { return false; }
    static bool supportsGnssOdometer() { return false; }
    // Whether the motion context may ask the receiver for its full duty cycle: not this watch.
    static bool supportsFullDutyCycleRequest() { return false; }
    static bool supportsLocationBatching() { return false; }
    static bool supportsGnssControllerOption() { return false; }
    static bool supportsGnssControllerOptionB() { return false; }
    static bool usesPressureCalibrationDatabase() { return false; }
    // Learned barometer calibration rounds (the pressure calibration database): not on this watch.
    static bool supportsPressureCalibration() { return false; }
    static bool supportsPeerRangingOptionA() { return false; }
    static bool supportsPeerRangingOptionB() { return false; }
    static bool supportsPeerRangingOptionC() { return false; }
    static bool supportsPeerRangingOptionD() { return false; }

    // The device-type tokens the detection list asks about for a code, in the order asked; an empty token
    // matches no device. Empty for a code the list does not test.
    static std::vector<std::string> deviceTypesForHardware(Hardware hardware);

    // Tests: forget every cached answer (the device profile and settings are read again), and make the
    // hardware code the given one instead of detecting it (nothing: detect again).
    static void resetCachesForTesting(std::optional<Hardware> hardware = std::nullopt);

private:
    QJPlatformInfo() = default;
};

// "%@ %@ (%@)" of the product name, version and build of the server version dictionary when there is
// one, else the system one; "???" for each missing part. Not cached.
std::string QJCommonCopySystemVersionString();
