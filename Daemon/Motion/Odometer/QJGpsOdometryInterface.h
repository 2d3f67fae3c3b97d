#pragma once
// The GPS odometry front end's sample conversions and checks: GNSS fixes (a GPS controller's location or
// a GNSS daemon epoch) become egret::stGPSsa samples for the odometry smoother, the distance between two
// samples gets its uncertainty, and the subsampler follows the motion activity.
//
// Sample times are seconds: a location's time stamp, and an epoch's fix time as it is (an absolute time
// in seconds; the odometry measures the interval between epochs from it and refuses more than 180 s).
//
// QJGpsLocation is the fix record of the baseband GPS controllers (QJGpsController::GpsLocation);
// GNSS::PerEpochData is the GNSS device's epoch (GnssEpochData.h).
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLocation.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Juniper/Math/JXGyroBiasEstimator.h"
#include "Juniper/Math/JXLinearTemperatureFit.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <cfloat>
#include <cstdint>
#include <memory>

namespace egret {
// One GNSS sample of the odometry smoother.
struct stGPSsa {
    double time = 0; // seconds
    double latitude = 0;
    double longitude = 0;
    double horizontalUncertainty = 0;
    double unsupplied1 = -1;
    double unsupplied2 = -1;
    double speed = 0;
    double course = 0;
    double ellipsoidalAltitude = 0;
    double verticalUncertainty = 0;
    int32_t zero1 = 0, zero2 = 0, zero3 = 0;
    int32_t gpsWeek = 0;
    double gpsTimeOfWeekMs = 0;
    double undulation = 0;
    double speedUncertainty = 0;
    double courseUncertainty = 0;
    double semiMajor = 0;
    double semiMinor = 0;
    double semiMajorAzimuth = 0;
    double carriedFloat1 = -1, carriedFloat2 = -1;
    double carriedDouble1 = -1;
    int32_t carriedInt1 = -1;
    int32_t carriedByte1 = -1;
    int32_t reliability = -1;
    int32_t carriedByte2 = -1, carriedByte3 = -1;
    double carriedDouble3 = -1;
    int32_t carriedInt2 = -1;
    int32_t carriedDouble3Truncated = -1;
    double carriedDouble2 = -1;
    int32_t carriedInt3 = -1;
    double verticalSpeed = 0;
    double verticalSpeedUncertainty = 10;
};
} // namespace egret

// The subsampler's two settings.
class QJGpsOdometrySubsampler {
public:
    void changeWindowSize(uint32_t window) { fWindow = window; }
    void changeDistanceMultiplier(double multiplier) { fMultiplier = multiplier; }
    uint32_t windowSize() const { return fWindow; }
    double distanceMultiplier() const { return fMultiplier; }

private:
    uint32_t fWindow = 5;
    double fMultiplier = 1.0;
};

class QJGpsOdometryInterface {
public:
    // With a subsampler (subsample mode) or without.
    explicit QJGpsOdometryInterface(bool subsample);

    static void convertToGPSsa(const QJGpsLocation& location, double altitude, egret::stGPSsa& out);
    static void convertToGPSsa(const GNSS::PerEpochData& epoch, egret::stGPSsa& out);
    // The uncertainty of the distance between two samples interval seconds apart; -1 when neither has
    // an ellipse.
    double distanceUncertainty(const egret::stGPSsa& previous, const egret::stGPSsa& current,
                               double interval);
    void configureSubsampler(const QJMotionActivity& activity);
    const QJGpsOdometrySubsampler* subsampler() const { return fSubsampler.get(); }

    // The gyro bias the odometry uses: a temperature fit primes the estimator, which refines it from the
    // gyro samples (radians per second, microsecond time stamps). After more than a second without
    // samples (or a time stamp that goes back) the estimator restarts, warm or cold by the gap, and the
    // fit and the last temperature prime it again. Estimates reach the callback.
    static constexpr uint64_t kGyroRestartGap = 1000000;
    void setGyroBiasCallback(JXGyroBiasEstimator::Callback callback, void* userData);
    bool feedGyro(const float rate[3], uint64_t timestampMicroseconds);
    void feedGyroTemperature(float temperature);
    void setBiasFit(const JXLinearTemperatureFit::Parameters& fit);
    const JXGyroBiasEstimator& gyroBiasEstimator() const { return fGyroBiasEstimator; }

private:
    std::unique_ptr<QJGpsOdometrySubsampler> fSubsampler;
    QJDistanceCalc fDistanceCalc;
    JXGyroBiasEstimator fGyroBiasEstimator;
    JXLinearTemperatureFit fTemperatureFit{&fGyroBiasEstimator};
    bool fHasBiasFit = false;
    JXLinearTemperatureFit::Parameters fBiasFit;
    float fLastGyroTemperature = FLT_MAX;
    uint64_t fLastGyroTimeUs = 0;
};
