#pragma once
// QJSensorFusionService: the abstract base of the sensor-fusion services, which turn sensor input into
// fused device-motion samples for the device-motion notifier. It holds the sample intervals read from the
// motion settings, the owner's sample and sensor-status callbacks, the last published sample and the
// publishing step with its logs. Motion thread, except getLastSample (any thread, under the lock).
#include <cstddef>
#include <cstdint>
#include <mutex>

class QJMotionSettings;

class QJSensorFusionService {
public:
    // The fused sample; the coprocessor variants fill it from their reports, hence the fixed layout.
    struct Sample {
        double timestamp = -1.0;
        float quaternion[4] = {0, 0, 0, 1}; // x, y, z, w
        float userAcceleration[3] = {};
        float rotationRate[3] = {}; // rad/s
        float magneticField[3] = {};
        float heading = -1;
        float accuracy = -1;
        uint8_t level = 255;
        uint8_t mode =
            0; // 0 dynamic gyro, 1 application processor and coprocessor 6-axis, 2 coprocessor 9-axis
        uint16_t status = 0;
        int32_t variant = 0; // the producer's device-motion mode
        uint8_t triggerOn = 0;
        uint64_t clientIdentifier = 0;
    };

    // Bits of Sample::status.
    enum StatusBit : uint16_t {
        kGyroSaturated = 1u << 0,
        kAccelSaturated = 1u << 1,
        kGravityCorrection = 1u << 2,
        kYawCorrection = 1u << 3,
        kBiasEstimation = 1u << 4,
        kCourseCorrection = 1u << 5,
        kInitialized = 1u << 8,
        kGyroCalibration = 1u << 9,
        kCompassCalibration = 1u << 10,
        kCourse = 1u << 11,
        kGmm = 1u << 12,
        kNorth = 1u << 13,
    };

    // 2 sensors on; the dynamic-gyro service also uses 1 (gyro feed off, keep-alive on) and 0 (gyro off).
    using SensorStatus = int32_t;
    using SampleCallback = void (*)(const Sample& sample, int32_t type, void* context);
    using SensorStatusCallback = void (*)(SensorStatus status, void* context);

    // The intervals of the settings: "DeviceMotionUseThrottledInterval" (default: inside the daemon)
    // gives 0.02 s for both, else 0.01 s and 0.005 s; the compass 0.01 s.
    struct Intervals {
        double accelerometer = 0.01;
        double gyro = 0.005;
        double compass = 0.01;
    };
    static Intervals intervalsFromSettings(const QJMotionSettings* settings, bool inDaemon);

    virtual ~QJSensorFusionService();
    virtual void setUpdateInterval(double interval) { fUpdateInterval = interval; }
    virtual void useNorthRef(bool) {}
    virtual void getLastSample(Sample& out) const;
    virtual void applicationStateChanged(bool /*foreground*/) {}
    virtual void start() = 0;
    virtual void stop() = 0;

    void publishSensorFusion(const Sample& sample);
    void updateSensorStatus(SensorStatus status);

    // Set by the owner before start and cleared after stop.
    void setSampleCallback(SampleCallback callback, void* context) {
        fSampleCallback = callback;
        fSampleContext = context;
    }
    void setSensorStatusCallback(SensorStatusCallback callback, void* context) {
        fStatusCallback = callback;
        fStatusContext = context;
    }
    bool isRunning() const { return fSampleCallback != nullptr; }
    SampleCallback sampleCallback() const { return fSampleCallback; }
    void* sampleContext() const { return fSampleContext; }

    int32_t type() const { return fType; }
    bool logDeviceMotion() const { return fLogDeviceMotion; }
    double accelerometerUpdateInterval() const { return fAccelerometerInterval; }
    double gyroUpdateInterval() const { return fGyroInterval; }
    double compassUpdateInterval() const { return fCompassInterval; }
    // The gyro interval through the gyro's dt scale factor: the interval the filters integrate with.
    double scaledGyroInterval() const { return fScaledGyroInterval; }
    double updateInterval() const { return fUpdateInterval; }
    SensorStatus sensorStatus() const { return fSensorStatus; }

protected:
    // The motion settings of QJMotionCore; tests pass their own settings and daemon flag.
    explicit QJSensorFusionService(int32_t type);
    QJSensorFusionService(int32_t type, const QJMotionSettings* settings, bool inDaemon);

private:
    bool fLogDeviceMotion = false;
    int32_t fType;
    double fAccelerometerInterval = 0.01;
    double fGyroInterval = 0.005;
    double fCompassInterval = 0.01;
    double fScaledGyroInterval = 0.005;
    double fUpdateInterval = 0.005;
    SensorStatus fSensorStatus = 0;
    SampleCallback fSampleCallback = nullptr;
    void* fSampleContext = nullptr;
    SensorStatusCallback fStatusCallback = nullptr;
    void* fStatusContext = nullptr;
    mutable std::mutex fLastSampleLock;
    Sample fLastSample;
};

static_assert(sizeof(QJSensorFusionService::Sample) == 88);
static_assert(offsetof(QJSensorFusionService::Sample, heading) == 60);
static_assert(offsetof(QJSensorFusionService::Sample, level) == 68);
static_assert(offsetof(QJSensorFusionService::Sample, variant) == 72);
static_assert(offsetof(QJSensorFusionService::Sample, triggerOn) == 76);
static_assert(offsetof(QJSensorFusionService::Sample, clientIdentifier) == 80);
