#pragma once
// QJGnssTimeTransfer: takes precise time from the GNSS receiver. Once a session has delivered six fixes it
// asks the device to start time transfer and requests a short series of pulses; each plausible pulse goes
// to the platform time service and becomes the relation between GPS time and the processor clock with
// which later fixes are re-timed. A series repeats at most every repeat interval (420 s by default).
//
// Pulses are values the GNSS daemon sent: a pulse whose UTC time (GPS time less the epoch distance, the
// bias and the leap seconds) or processor time does not fit the arithmetic is invalid, never wrapped.
//
// Owned by the GNSS controller; everything (events, the timer, the device's callbacks) runs on the
// controller's silo. The device's callbacks hold the object weakly.
#include "Daemon/Positioning/GPS/Components/QJSetCommandToExecute.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

class QJIntersiloUniverse;
class QJTimer;
namespace GNSS {
struct PerEpochData;
struct TimeTransferPulseTime;
} // namespace GNSS

class QJGnssTimeTransfer {
public:
    class State;
    class NotAllowedState;
    class IdleState;
    class ActiveState;

    // The relation between GPS time and the processor clock of the last good pulse.
    struct PulseRecord {
        int64_t utcNs = std::numeric_limits<int64_t>::min(); // since 2001-01-01
        double processorTime = 0;                            // mach absolute seconds
        float uncertaintyNs = std::numeric_limits<float>::quiet_NaN();
        bool isSet() const {
            return utcNs != std::numeric_limits<int64_t>::min() && processorTime != 0 && uncertaintyNs > 0;
        }
    };

    // Null when the platform has no time transfer or GPSTTAllowed is other than 1.
    static std::unique_ptr<QJGnssTimeTransfer> create(std::shared_ptr<QJIntersiloUniverse> universe,
                                                      QJSetCommandToExecute command);
    QJGnssTimeTransfer(std::shared_ptr<QJIntersiloUniverse> universe, QJSetCommandToExecute command);
    ~QJGnssTimeTransfer();
    QJGnssTimeTransfer(const QJGnssTimeTransfer&) = delete;
    QJGnssTimeTransfer& operator=(const QJGnssTimeTransfer&) = delete;

    void start();
    void stop();
    // Counts the fix, then re-times it from the stored pulse record.
    void adjustLocationTimestamps(GNSS::PerEpochData& epoch);

    // The device's validity check of a pulse.
    static bool isPulseValid(const GNSS::TimeTransferPulseTime& pulse);
    // The record a pulse gives; empty when its leap seconds are not valid, its GPS time is negative as a
    // signed value, or a value does not fit.
    static PulseRecord makePulseRecord(const GNSS::TimeTransferPulseTime& pulse);

    const char* stateName() const;
    int32_t pulsesPerSeries() const { return fNumPulses; }
    double pulseInterval() const { return fPulseInterval; }
    double repeatInterval() const { return fRepeatInterval; }
    uint32_t fixCount() const { return fFixCount; }
    const PulseRecord& pulseRecord() const { return fPulseRecord; }

private:
    friend class State;
    friend class NotAllowedState;
    friend class IdleState;
    friend class ActiveState;
    enum class Kind { NotAllowed, Idle, Active };

    template <class F> void handleEvent(F&& event);
    void changeState(Kind kind);
    void deviceTTState(bool enabled);
    void pulseTime(const GNSS::TimeTransferPulseTime& pulse);
    void timerFired();
    void startTimeTransfer();
    void stopTimeTransfer();
    void postCommand(QJGnssDeviceCommand command, const char* failure);
    void enableTT();
    void pulse();
    void armTimer(double delay);
    void disarmTimer();

    std::unique_ptr<State> fState;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    PulseRecord fPulseRecord;
    bool fSpoofing = true;
    std::shared_ptr<QJTimer> fTimer;
    int32_t fNumPulses = 10;
    double fPulseInterval = 2.0;
    double fRepeatInterval = 420;
    uint32_t fFixCount = 0;
    double fLastSeriesTime = std::numeric_limits<double>::quiet_NaN();
    QJSetCommandToExecute fCommand;
    std::shared_ptr<QJGnssTimeTransfer*> fSelf; // what the device's callbacks and posted blocks hold weakly
};
