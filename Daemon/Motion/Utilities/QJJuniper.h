#pragma once
// QJJuniper: the hub's link for the older motion coprocessor. Reports arrive as vendor-defined events of
// the HID service {0xFF00, 0x0E}; the driver service "VeltrixJuniperCMA" posts interest messages (time
// sync, boot, shutdown, panic). This link has no command path: every send fails, and its start state
// records whether the coprocessor took the configuration. What it adds is the decoding of the history
// records the coprocessor sends in 200-byte segments (steps, pedometer, activity) into the hub's records.
//
// Reports, ticks and interest messages run under the hub lock; the HID device belongs to the motion thread.
#include "Daemon/Motion/Utilities/QJMotionCoprocessor.h"
#include "Platform/Coprocessor/PVCoprocessor.h"
#include "Platform/Device/PVRegistryInterest.h"
#include "Shared/Motion/IO/QJIoHidInterface.h"

#include <array>
#include <optional>
#include <string>

class QJJuniper : public QJMotionCoprocessor {
public:
    static constexpr size_t kOldStepsSize = 1273, kOldActivitySize = 862, kOldPedometerSize = 6133;
    static constexpr size_t kMaxLongEntries = 32, kMaxShortEntries = 420, kMaxActivityEntries = 852;

    // A record assembled from segments: segment n's payload lands at n x 200.
    template <size_t N> struct Reconstructor {
        std::array<uint8_t, N> record{};
        int32_t fLastSegment = -1;
        size_t length = 0;
    };
    // Whether the segment (a report of type 7, 9 or 19) completes the record.
    template <size_t N>
    static bool reconstruct(Reconstructor<N>& r, uint8_t type, const JXByteReader& packet);

    // The process-wide link (motion capability bit 0 only; none elsewhere).
    static QJJuniper* instance(bool flag);
    explicit QJJuniper(bool flag, const QJMotionSettings* settings = nullptr);
    ~QJJuniper() override;

    bool configureMotionCoprocessor(bool initial) override;
    bool sendCommandPayload(const uint8_t* bytes, size_t length) override;
    void startStopMotionCoprocessorUnlocked(bool start) override;
    // The accelerometer's manufacturer is read from the registry where the link exists (see the .cpp).
    std::optional<std::string> copyAccelerometerManufacturer() override;
    void startTick(double delaySeconds);
    void registerForJuniperMessageNotifications();
    void onVeltrixJuniperMessage(uint32_t messageType);

    void visitHello(const JXMotionCoprocessorReply::Hello* r) override;
    void visitOldSteps(const JXMotionCoprocessorReply::OldSteps* r) override;
    void visitOldActivity(const JXMotionCoprocessorReply::OldActivity* r) override;
    void visitOldPedometerData(const JXMotionCoprocessorReply::OldPedometerData* r) override;
    void visitFirstStep(const JXMotionCoprocessorReply::FirstStep* r) override;
    void visitDropDuration(const JXMotionCoprocessorReply::DropDuration* r) override;
    void visitSensorRateData(const JXMotionCoprocessorReply::SensorRateData* r) override;

    // The decoders, on an assembled record; r is the coprocessor time of the completing packet.
    void decodeOldSteps(const JXByteReader& record, uint64_t packetTime);
    void decodeOldActivity(const JXByteReader& record, uint64_t packetTime);
    void decodeOldPedometer(const JXByteReader& record, uint64_t packetTime);
    // The motion type of a compact activity code (low four bits); 0 for the bad code 15.
    static uint32_t motionTypeOfCompact(uint8_t compact);

    int32_t state() const {
        MutexLock lock(fMutex);
        return fState;
    }
    std::vector<StepCountEntry> bufferedStepsForTesting() const {
        MutexLock lock(fMutex);
        return fStepCounts;
    }
    std::vector<MotionState> bufferedStatesForTesting() const {
        MutexLock lock(fMutex);
        return fMotionStates;
    }

private:
    static void onJuniperIohidEvent(void* context, void* refcon, const HIDServiceClientRef& sender,
                                    const HIDEventRef& event);
    double entryTime(uint64_t entry, uint64_t packetTime) const;

    std::shared_ptr<QJIoHidInterface::Device> fDevice;
    int32_t fState = 0;
    int32_t fRetryCount = 0;
    // The older coprocessor takes no commands from us, so every configuration fails: said once.
    bool fConfigureFailureLogged = false;
    std::optional<std::string> fManufacturer;
    bool fManufacturerRead = false;
    PVRegistry::InterestRef fInterest;
    Reconstructor<kOldStepsSize> fOldSteps;
    Reconstructor<kOldActivitySize> fOldActivity;
    Reconstructor<kOldPedometerSize> fOldPedometer;
};
