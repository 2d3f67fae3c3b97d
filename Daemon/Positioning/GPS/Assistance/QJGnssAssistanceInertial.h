#pragma once
// Inertial assistance: checks each accelerometer or gyroscope batch (broken samples out, time stamps
// strictly forward of the last sample of the same sensor, single gyroscope spikes repairable) and hands it
// to the GNSS device (docs/GnssAssistance.md).
//
// Owned by the GNSS controller where the platform supports it; every call runs on its silo.
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistancePressure.h"
#include "Daemon/Positioning/GPS/Components/QJSetCommandToExecute.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceTypes.h"

class QJGnssAssistanceInertial {
public:
    static constexpr uint8_t kAccel = 1, kGyro = 2;

    explicit QJGnssAssistanceInertial(QJSetCommandToExecute setCommand);

    void process(const GNSS::RawSensorSampleVector& samples);
    void fillAssistanceState(QJGnssAssistanceSentState& state, double window) const;
    void feedAirborneActivity(bool airborne);
    // The gyroscope stream's sample interval (s), which the spike rule needs; 0 until set.
    void setExpectedGyroInterval(double interval) { fExpectedGyroInterval = interval; }
    void setSpikeMitigationEnabled(bool enabled) { fSpikeMitigationEnabled = enabled; }

    const GNSS::RawSensorSample& lastAccelSample() const { return fLastAccel; }
    const GNSS::RawSensorSample& lastGyroSample() const { return fLastGyro; }

    // Strictly forward of lastTime and of each other, in order; the rest is logged.
    static GNSS::RawSensorSampleVector
    getSamplesWithMonotonicTimeStamp(double lastTime, const GNSS::RawSensorSampleVector& samples);
    void mitigateSpuriousGyroSamples(GNSS::RawSensorSampleVector& samples) const;

private:
    GNSS::RawSensorSampleVector removeBadSamples(const GNSS::RawSensorSampleVector& samples) const;
    void logIntoBinary(const GNSS::RawSensorSampleVector& samples) const;

    bool fSpikeMitigationEnabled = false;
    GNSS::RawSensorSample fLastAccel;
    GNSS::RawSensorSample fLastGyro;
    double fExpectedGyroInterval = 0;
    bool fLogInertialSensors = false;
    bool fLoggingVerbose = false;
    bool fForceDisableINS = false;
    QJSetCommandToExecute fSetCommand;
    bool fIsAirborne = false;
};
