#pragma once
// The process-wide gyroscope bias estimator. A client is added with whether it is building the factory
// temperature table ("GYTT") and a handler for the estimates (radians per second), which the estimator
// calls on the motion thread; adding it again without a handler removes it.
//
// Linear mode: the estimator predicts the bias from the gyro temperature with the calibration database's
// linear fit, finds stillness with the magnetometer, low-passes the gyro while still, tracks the residual
// and inserts an averaged entry into the database for every 256 still samples. Nonlinear mode (the
// coprocessor estimates the bias): coprocessor reports go to the clients and into the database, and the
// estimator's own computation runs only for clients building the GYTT.
//
// Every member is owned by the motion thread: addClient hops there synchronously, the inputs are delivered
// there, and the database's fit (which arrives on the main silo) is handed over whole and applied there,
// so a prediction never mixes two fits.
#include "Juniper/Math/QJRunningBufferStats.h"
#include "Shared/Motion/Notifiers/QJMotionTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QJNameValuePair;
class QJMotionNotifier;
struct QJMotionTypeGyroBiasFit;

struct QJMotionTypeGyroBiasAndVariance {
    float bias[3] = {0, 0, 0};
    float variance[3] = {0, 0, 0};
    bool doingBiasEstimation = false;
};

// A first-order low-pass of three axes; the first three inputs are averaged so it starts near the signal.
struct QJVector3LowPass {
    int32_t count = 0;
    float alpha = 0;
    float state[3] = {0, 0, 0};
    float last[3] = {0, 0, 0};

    explicit QJVector3LowPass(float factor) : alpha(factor) {}
    void update(float x, float y, float z);
};

class QJGyroBiasEstimator {
public:
    using Handler = std::function<void(const QJMotionTypeGyroBiasAndVariance&)>;

    // A bias estimate for the calibration database (degrees per second, variances in their square).
    struct Insert {
        QJMotionTypeRotationRate bias;
        QJMotionTypeVector3 variance;
        float temperature = 0;
        double time = 0;
        bool fromCoprocessor = false;
    };

    // What the estimator is wired to; the daemon's is platform(), tests give their own.
    struct Environment {
        QJMotionNotifier* gyro = nullptr;               // 0: QJGyro::Sample, 1: QJGyro::Temperature
        QJMotionNotifier* magnetometer = nullptr;       // 0: QJMagnetometer::Sample; none: always still
        QJMotionNotifier* coprocessorReports = nullptr; // 8: coprocessor bias and variance (nonlinear mode)
        std::function<void(bool)> startStopCoprocessorReports;
        // Subscribes to the database's fit. The handler may be called on any thread; the estimator
        // hands the fit to the motion thread itself. The returned object ends the subscription.
        std::function<std::shared_ptr<void>(std::function<void(const QJMotionTypeGyroBiasFit&)>)>
            subscribeFit;
        std::function<void(const Insert&)> insert; // fire and forget
        // Runs block after the release delay (2 s); the block hops to the motion thread itself.
        std::function<void(std::function<void()>)> afterReleaseDelay;
        std::function<double()> now; // absolute seconds
        bool nonlinear = false;
        bool disableDynamicGyroBias = false;

        static Environment platform();
        // Where the nonlinear mode hears the coprocessor's bias reports (notification 8).
        static QJMotionNotifier* coprocessorReportSource();
        // The nonlinear mode without the setting: on the platforms whose calibration database is the
        // nonlinear one (the gyro-nonlinearity capability), never on a non-UI build.
        static bool defaultNonlinear(uint64_t motionCapabilities, bool isNonUI);
    };

    static constexpr float kDefaultRejectThreshold = 28.0f;
    static constexpr float kFittedRejectThreshold = 3.5f;
    static constexpr size_t kGyttLength = 256;

    static QJGyroBiasEstimator& instance();

    explicit QJGyroBiasEstimator(Environment environment);
    virtual ~QJGyroBiasEstimator();
    QJGyroBiasEstimator(const QJGyroBiasEstimator&) = delete;
    QJGyroBiasEstimator& operator=(const QJGyroBiasEstimator&) = delete;

    // Any thread (runs on the motion thread while the caller waits). A null handler removes the client.
    void addClient(const void* client, bool isBuildingGYTT, Handler handler);

    // The inputs, on the motion thread (the dispatchers call them; tests may call them directly).
    void feedGyro(const QJMotionTypeRotationRate& rate, double time);
    void feedGyroTemperature(float temperature, double time);
    void feedMagnetometer(const QJMotionTypeMagneticField& field);
    // A coprocessor report: bias and variance in radians per second, its temperature and time.
    void notifySPUClients(const QJMotionTypeGyroBiasAndVariance& report, float temperature, double time);
    void feedGyroBiasFit(const QJMotionTypeGyroBiasFit& fit);

    // The coprocessor report's record (QJMotionCoprocessorInterface::GyroBiasAndVariance bytes) decoded.
    static void decodeCoprocessorReport(const uint8_t* record, size_t length,
                                        QJMotionTypeGyroBiasAndVariance& estimate, float& temperature,
                                        double& time);

    // For tests and the state line, on the motion thread.
    size_t clientCount() const { return fClients.size(); }
    bool isBuilding(const void* client) const;
    bool isStill() const { return fIsStill; }
    bool inputsRegistered() const;
    int estimateCount() const { return fEstimateCount; }
    size_t gyttCount() const { return fGyttWindow.count(); }
    float rejectThreshold() const { return fRejectThreshold; }
    const float* predictedBias() const { return fPredictedBias; }

private:
    struct Client {
        const void* client;
        Handler handler;
        bool isBuildingGYTT;
    };
    struct Dispatchers;

    void addClientInternal(const void* client, bool isBuildingGYTT, Handler handler);
    void removeClientInternal(const void* client);
    void refreshDispatchersIfNecessaryInternal();
    void registerInputNotificationsInternal();
    void unregisterInputNotificationsInternal();
    void attachCoprocessorReports();
    void processStillSample(const float candidate[3], float candidateTemperature, double time);
    void notifyClients(double time);
    void tryBuildGYTT(const float candidate[3], float candidateTemperature);
    void clearGyttWindows();

    Environment fEnvironment;
    std::unique_ptr<Dispatchers> fDispatchers;
    QJRunningVector3d<float> fMagWindow{60};
    QJRunningVector3d<float> fGyroWindow{30};
    QJRunningBufferStats<float> fGyroTemperatureWindow{30};
    QJRunningVector3d<float> fGyttWindow{kGyttLength};
    QJRunningBufferStats<float> fGyttTemperatureWindow{kGyttLength};
    QJVector3LowPass fGyroFilter{0.039210558f};
    QJVector3LowPass fMagFilter{0.060586923f};
    QJVector3LowPass fBiasResidualFilter{0.0049875415f};
    int fMagStillCount = 0;
    int fEstimateCount = 0;
    bool fIsStill = true;
    std::shared_ptr<void> fGyroBiasFitClient;
    float fTemperature = 3.4028235e38f;
    float fRejectThreshold = kDefaultRejectThreshold;
    float fSlope[3] = {0, 0, 0};
    float fIntercept[3] = {0, 0, 0};
    float fPredictedBias[3] = {0, 0, 0};
    bool fBuildingGYTT = false;
    bool fSPUEnabled = false;
    QJMotionTypeGyroBiasAndVariance fCachedEstimate;
    bool fHasCachedEstimate = false;
    std::vector<Client> fClients;
    // Lets a delayed release or a fit in flight find out that the estimator is gone (tests make and
    // destroy their own).
    std::shared_ptr<QJGyroBiasEstimator*> fAlive;
};
