#pragma once
// QJBTLERSSIRangeCalculator: turns the RSSI samples of one beacon into a proximity class (0 none,
// 1 immediate, 2 near, 3 far), a distance and a filtered RSSI. A short window of samples is classified by a
// log-distance path-loss model, the class is smoothed by a small Kalman filter whose process noise decays
// while the device is still, and the immediate and near classes are held for a few measurements so a
// single weak window does not make a close beacon flicker (docs/BeaconRanging.md).
//
// Every operation takes the calculator's own mutex, so any thread may call it; the range manager calls it
// on its silo.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct QJMotionActivity;
class BasicMutex;
class QJRangeDistanceFilter;

struct QJBTLERSSIRangeCalculator_Type {
    // What the range manager passes for every beacon; only txPower differs between beacons.
    struct Config {
        float txPower = -59.0f;          // expected RSSI (dBm) at referenceDistance
        float referenceDistance = 1.0f;  // metres
        float pathLossExponent = 1.8f;
        int16_t minRssi = -100;          // lowest bin; samples at or below it are dropped
        int16_t maxRssi = 0;             // highest bin
        float singleClassThreshold = 0.35f;
        float pairClassThreshold = 0.4f;
        float immediateDistance = 0.3f;  // metres
        float nearDistance = 3.0f;       // metres
        float farDistance = 48.0f;       // metres; weaker bins count for no class
        float sampleWindow = 1.6f;       // seconds a sample stays in the window
        float initialVariance = 1.0f;
        float processNoise = 0.4f;
        float measurementNoise = 1.0f;
        float stillGracePeriod = 3.0f;   // seconds of stillness before the process noise decays
        float stillDecayTime = 2.0f;     // seconds
        float minActivityFactor = 0.1f;
        float maxMeasurementGap = 10.0f; // seconds after which the class filter restarts
        int32_t jumpCount = 3;           // tolerated consecutive disagreements of smoothed and raw class
        int32_t jumpThreshold = 0;       // largest class difference that counts as agreement
    };

    struct Sample {
        double time = 0;     // absolute clock, seconds
        int16_t rssi = 0;    // dBm, corrected
        int16_t channel = 0; // advertising channel
    };

    // A sample as the scanner reports it, for addRSSIs.
    struct ScannedSample {
        int rssi = 0;
        int channel = 0;
        double time = 0;
    };

    struct RangeMeasurement {
        int32_t proximity = 0;
        double accuracy = -1; // metres; -1 when there is none
        int16_t rssi = 0;     // filtered RSSI, dBm
        std::vector<int8_t> rssiSamples; // the window's RSSI, oldest first
    };
};

class QJBTLERSSIRangeCalculator {
public:
    QJBTLERSSIRangeCalculator(const QJBTLERSSIRangeCalculator_Type::Config& config, int16_t rssiOffset,
                              const std::string& identifier);
    ~QJBTLERSSIRangeCalculator();

    QJBTLERSSIRangeCalculator(const QJBTLERSSIRangeCalculator&) = delete;
    QJBTLERSSIRangeCalculator& operator=(const QJBTLERSSIRangeCalculator&) = delete;

    // rssi as the scanner reports it: 127 and above "not available", 1..126 offset by 126.
    void addRSSI(int rssi, int channel, double time);
    // The same for count samples in order, under one hold of the mutex.
    void addRSSIs(const QJBTLERSSIRangeCalculator_Type::ScannedSample* samples, size_t count);

    // Fills measurement and returns true when the window gives a class; otherwise sets it to 0, -1, 0
    // (rssiSamples untouched) and returns false. uuid, major and minor only label the verbose log line.
    bool getRangeMeasurement(const QJMotionActivity& activity, double now,
                             QJBTLERSSIRangeCalculator_Type::RangeMeasurement& measurement, const std::string& uuid,
                             uint16_t major, uint16_t minor);

    std::string getIdentifier() const;
    void setIdentifier(const std::string& identifier);

    // The model's RSSI at the three distance limits.
    float immediateRssi() const { return fImmediateRssi; }
    float nearRssi() const { return fNearRssi; }
    float farRssi() const { return fFarRssi; }

private:
    void resetClassFilter(int32_t rawClass, double now);
    void unlockedAddRSSI(int rssi, int channel, double time);

    std::string fIdentifier;
    QJBTLERSSIRangeCalculator_Type::Config fConfig;
    float fImmediateRssi;
    float fNearRssi;
    float fFarRssi;
    std::vector<QJBTLERSSIRangeCalculator_Type::Sample> fWindow;
    std::vector<int16_t> fSortedValues; // scratch of each measurement, kept for its capacity
    double fLastMeasurementTime = -1;
    double fActivityReferenceTime;
    int32_t fJumpCounter = 0;
    float fClassVariance = 1.0f;
    float fClassEstimate = 1.0f;
    uint8_t fHoldImmediate = 0;
    uint8_t fHoldNear = 0;
    int32_t fImmediateExitCount = 0;
    int32_t fNearExitCount = 0;
    std::unique_ptr<QJRangeDistanceFilter> fDistanceFilter;
    int16_t fRssiOffset;
    std::unique_ptr<BasicMutex> fMutex;
};
