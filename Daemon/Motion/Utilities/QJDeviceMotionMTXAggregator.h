#pragma once
// QJDeviceMotionMTXAggregator: the compass saturation and calibration figures, cover and keyboard
// attachments and the daily gyro figures between two metric hand-outs: one CompassSaturations and one
// MotionGyroDaily record, kept in the daemon cache ("CompassSaturations", "MotionGyroDaily") so a restart
// continues the period. Owned by the SPU link, which feeds it and hands its records out under its lock;
// the keyboard and cover samples arrive on the motion thread and take that lock too (the owner's lock
// given at construction), since the records are read and reset on the metrics service's queue.
#include "Daemon/Analytics/QJDaemonStatsTypes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

class Mutex;
class QJDaemonCache;
class QJNameValuePair;

class QJDeviceMotionMTXAggregator {
public:
    static constexpr const char* kCompassSaturationsKey = "CompassSaturations";
    static constexpr const char* kMotionGyroDailyKey = "MotionGyroDaily";

    // Bias x, y, z and radius.
    using Calibration = std::array<float, 4>;

    // A compass-calibration report's figures.
    struct CalibrationReport {
        uint8_t level = 0;
        bool saturated = false;
        float biasX = 0, biasY = 0, biasZ = 0;
        float inverseRadius = 0;
        float quality = 0;
    };
    // From the 57-byte compass-calibration report; none when it is shorter.
    static std::optional<CalibrationReport> calibrationFromReport(const uint8_t* report, size_t length);

    // What the compass-saturations entry holds.
    struct CompassState {
        QJDaemonStats_Type::CompassSaturations record;
        double previousSaturationTime = 0, sumDeltaSaturations = 0;
        Calibration currentCalibration{}, previousCalibration{};
        CompassState();
    };
    struct GyroDailyState {
        QJDaemonStats_Type::MotionGyroDaily record;
        GyroDailyState();
    };
    // Read a stored entry; false (nothing usable) when an entry is missing or has the wrong shape.
    static bool decodeCache(const QJNameValuePair& entry, CompassState& out);
    static bool decodeCache(const QJNameValuePair& entry, GyroDailyState& out);

    // cache: the daemon cache (null: the process's own). followSources: register for the keyboard and
    // cover sources where the coprocessor calibrates the compass (motion capability bit 3). ownerLock:
    // the lock the owner calls the other operations under, taken by those sources' callbacks (null: none).
    explicit QJDeviceMotionMTXAggregator(QJDaemonCache* cache = nullptr, bool followSources = true,
                                         Mutex* ownerLock = nullptr);
    ~QJDeviceMotionMTXAggregator();
    QJDeviceMotionMTXAggregator(const QJDeviceMotionMTXAggregator&) = delete;
    QJDeviceMotionMTXAggregator& operator=(const QJDeviceMotionMTXAggregator&) = delete;

    void loadCompassSaturationsCache();
    void loadMotionGyroDailyCache();
    void storeCompassSaturationsCache();
    void storeMotionGyroDailyCache();
    void createCompassSaturationsCache();
    void createMotionGyroDailyCache();

    // now: absolute seconds of the report.
    void updateCalibrationStats(const CalibrationReport& report, double now);
    // The magnetometer magnitude report's maximum and minimum.
    void setMagnetometerMagnitudes(float maximum, float minimum);
    void updateGyroDaily(uint64_t activeMicroseconds, float magnitude);
    void onKeyboardState(bool attached);
    void onCoverState(bool open);
    void newCoverAttach();

    // The period's record; a new period starts.
    void getCompassSaturations(QJDaemonStats_Type::CompassSaturations& out);
    void getMotionGyroDaily(QJDaemonStats_Type::MotionGyroDaily& out);

    const CompassState& compassStateForTesting() const { return fCompass; }
    const GyroDailyState& gyroDailyStateForTesting() const { return fGyroDaily; }

private:
    QJDaemonCache* fCache;
    Mutex* fOwnerLock;
    CompassState fCompass;
    GyroDailyState fGyroDaily;
    struct Sources;
    std::unique_ptr<Sources> fSources;
};
