#pragma once
// Per-client compass session statistics: started with the client's identifier when a client subscribes
// to heading, stopped and submitted when it leaves. While a session runs the collector listens to the raw
// magnetometer and the compass samples and, with the coprocessor compass (motion capability bit 3), to
// the coprocessor's calibration reports and motion activity. A session of 5 s or more is submitted as a
// CompassSession metric, with the gyro calibration state added on the main silo.
//
// Each operation runs synchronously on the motion thread, where the dispatchers deliver.
#include "Daemon/Analytics/QJDaemonStatsTypes.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QJMotionNotifier;
struct QJGyroCalibrationStatsAnswer;
namespace QJCompass_Type {
struct Sample;
}

class QJCompassSessionStatsCollector {
public:
    // What a session listens to; the daemon's is platform(), tests give their own.
    struct Sources {
        QJMotionNotifier* magnetometer = nullptr; // 0: QJMagnetometer::Sample
        QJMotionNotifier* compass = nullptr;      // 0: QJCompass_Type::Sample
        QJMotionNotifier* calibration = nullptr;  // 6: coprocessor compass-calibration reports
        QJMotionNotifier* activity = nullptr;     // 0: coprocessor motion states
        bool coprocessorCompass = false;          // motion capability bit 3
        std::function<double()> now;
        std::function<int()> keyboardState;
        // Takes the finished record (the platform's posts it to the main silo, adds the gyro data and
        // submits it).
        std::function<void(QJDaemonStats_Type::CompassSession)> submit;
        static Sources platform();
    };

    static constexpr double kMinimumDuration = 5.0;

    QJCompassSessionStatsCollector();
    explicit QJCompassSessionStatsCollector(Sources sources);
    ~QJCompassSessionStatsCollector();
    QJCompassSessionStatsCollector(const QJCompassSessionStatsCollector&) = delete;
    QJCompassSessionStatsCollector& operator=(const QJCompassSessionStatsCollector&) = delete;

    void start(const std::string& bundleId);
    void stop();
    void submit();

    // The inputs, on the motion thread (the dispatchers call them; tests may call them directly).
    void onMagnetometer(float x, float y, float z);
    void onCompass(const QJCompass_Type::Sample& sample);
    void onCalibrationReport(const uint8_t* report, size_t length);
    void onActivity(int32_t type, int32_t confidence);

    // The gyro data of a session: the factory statistics and the dynamic ones (as deltas), the age in
    // 30-day periods since manufacture and the highest dynamic temperature.
    static void addGyroData(QJDaemonStats_Type::CompassSession& session,
                            const std::optional<QJGyroCalibrationStatsAnswer>& stats,
                            int32_t maxDynamicTemperature, std::optional<double> manufactureDate, double now);

    const QJDaemonStats_Type::CompassSession& session() const { return fSession; }

    // Sessions started and submitted in this process (tests).
    static int submittedCount();
    static int startedCount();

private:
    struct Dispatchers;
    struct Quality {
        int count = 0;
        float sum = 0;
        float min = 2.0f;
        float max = -1.0f;
        void open(float q);
        void add(float q);
    };
    void reset();

    Sources fSources;
    std::unique_ptr<Dispatchers> fDispatchers;
    QJDaemonStats_Type::CompassSession fSession;
    int32_t fLastSampleLevel = 6;
    int fLastState = 6;
    int fFirstState = 6;
    int f3dTo2d = 0;
    int f2dTo3d = 0;
    Quality f2d, f3d;
    int fSamplesWithQuality = 0;
    int f2dSamples = 0;
    int fUncalibratedSamples = 0;
    std::array<int, 7> fActivityCounts{};
    int fActivityNotifications = 0;
};
