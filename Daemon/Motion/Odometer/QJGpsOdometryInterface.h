#pragma once
// QJGpsOdometryInterface: the GPS odometry front end. For every GNSS fix (a GNSS daemon epoch or a
// baseband GPS controller's location) it screens the fix, feeds the one installed distance engine (the
// subsampler or the batch-smoother odometry), refuses physically impossible results and gives the
// odometer, the distance added since the previous fix and that distance's uncertainty (all -1 when not
// computed). The subsampler follows the wearer's activity. Non-finite inputs count as invalid fixes.
// An engine reset drops the engine's latest increase; when that increase was already given out (a gap,
// a change of activity) the front end keeps it, so that the odometer its users see never runs back
// (the odometer alarms fail every alarm when it does).
// Owned by its user on the user's silo; single-threaded.
//
// Sample times are seconds: an epoch's GPS-derived absolute time, a location's GPS week and
// millisecond converted to absolute time, so both paths feed the engines the same unit.
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLocation.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/NavMath/EGGnssSample.h"

#include <memory>

class QJGpsOdometrySubsampler;
class QJGpsOdometrySmoother;

class QJGpsOdometryInterface {
public:
    static constexpr double kMaxInterval = 180;           // s
    static constexpr double kMinInterval = 0.001;         // s
    static constexpr double kMaxSpeed = 600;              // m/s
    static constexpr double kMaxHorizontalAccuracy = 100; // m

    QJGpsOdometryInterface();
    ~QJGpsOdometryInterface();

    // A subsampler of window 5 and multiplier 1.0 (replacing any), or a configured and reset smoother.
    void installSubsampler();
    void installSmoother();

    void update(GNSS::PerEpochData& current, const GNSS::PerEpochData& previous,
                const QJMotionActivity& activity);
    void update(const QJGpsLocation& current, const QJGpsLocation& previous, double altitude,
                double& odometer, double& deltaDistance, double& deltaDistanceAccuracy);

    bool getTimeInterval(double time, double& interval);
    bool isSpeedPossible(double interval, double distance) const;
    void configureSubsamplerForActivity(const QJMotionActivity& activity);
    // The uncertainty of the distance between two samples interval seconds apart; -1 when neither has
    // an ellipse.
    double computeDeltaDistanceAccuracy(const egret::stGPSsa& previous, const egret::stGPSsa& current,
                                        double interval);

    static void convertToGPSsa(const QJGpsLocation& location, double altitude, egret::stGPSsa& out);
    static void convertToGPSsa(const GNSS::PerEpochData& epoch, egret::stGPSsa& out);

    const QJGpsOdometrySubsampler* subsampler() const { return fSubsampleDistanceTrack.get(); }
    const QJGpsOdometrySmoother* smoother() const { return fSmoother.get(); }

private:
    struct Fix {
        double latitude, longitude, altitude, horizontalAccuracy, verticalAccuracy, time;
    };
    struct Outputs {
        double odometer = -1, deltaDistance = -1, deltaDistanceAccuracy = -1;
        bool valid = false;
    };
    // Steps shared by both paths once the fix is converted; false when the fix was refused.
    Outputs run(const Fix& fix, const egret::stGPSsa& current, const egret::stGPSsa* previous,
                double interval, const char* maxIntervalWarning, const char* smootherResetWarning);
    void resetEngine();
    // The installed engine's odometer, -1 without an engine.
    double engineOdometer() const;
    // After an engine reset: what the engine dropped of the distance already reported is carried, so
    // that the reported odometer never goes below its last value.
    void keepReportedOdometer();

    std::unique_ptr<QJGpsOdometrySubsampler> fSubsampleDistanceTrack;
    std::unique_ptr<QJGpsOdometrySmoother> fSmoother;
    double fLastTime = 0;
    double fReportedOdometer = 0; // the last odometer given out
    double fCarriedDistance = 0;  // added to the engine's odometer
    QJDistanceCalc fDistanceCalc;
    QJMotionActivity fLastMotionActivity;
    bool fHardwareGnssGroupA; // the hardware's answer, asked once: the accuracy reads it at every fix
};
