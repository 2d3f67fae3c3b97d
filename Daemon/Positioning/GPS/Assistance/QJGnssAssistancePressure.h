#pragma once
// Pressure assistance: checks each barometer batch (broken samples out, time stamps strictly forward,
// plausible median temperature and pressure, single spikes replaced by the median) and hands it to the
// GNSS device (docs/GnssAssistance.md).
//
// Owned by the GNSS controller; every call runs on its silo.
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceState.h"
#include "Daemon/Positioning/GPS/Components/QJSetCommandToExecute.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceTypes.h"

#include <memory>
#include <optional>
#include <vector>


class QJGnssAssistancePressure {
public:
    // Null unless the platform supports pressure assistance and "GpsBarometerAiding" is 1.
    static std::unique_ptr<QJGnssAssistancePressure> create(QJSetCommandToExecute setCommand);
    explicit QJGnssAssistancePressure(QJSetCommandToExecute setCommand);

    void process(const GNSS::RawPressureSampleVector& samples);
    void fillAssistanceState(QJGnssAssistanceSentState& state, double window) const;
    double lastTime() const { return fLastTime; }

    struct Monotonic {
        GNSS::RawPressureSampleVector samples;
        std::vector<float> pressures;
        std::vector<float> temperatures;
    };
    static Monotonic getSamplesWithMonotonicTimeStamp(double lastTime,
                                                      const GNSS::RawPressureSampleVector& samples);
    // The element at n / 2 after a partial sort, when the list is not empty and it lies in [low, high].
    static std::optional<float> isMedianInValidRange(std::vector<float> values, float low, float high);
    static void replaceSpuriousSampleWithMedian(GNSS::RawPressureSampleVector& samples, float median,
                                                float threshold);

private:
    GNSS::RawPressureSampleVector removeBadSamples(const GNSS::RawPressureSampleVector& samples) const;
    void logIntoBinary(const GNSS::RawPressureSampleVector& samples) const;

    QJSetCommandToExecute fSetCommand;
    bool fLogBarometer = false;
    double fLastTime = 0;
};
