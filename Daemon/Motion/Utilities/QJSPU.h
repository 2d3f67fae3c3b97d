#pragma once
// QJSPU: the hub's link for a sensor processing unit. Reports arrive as vendor-defined events of the HID
// service {0xFF0C, 1} through the HID sensor interface; commands leave through the driver plug-in of the
// same service, waiting and sending again while the coprocessor answers busy (50, 100, 200, 500 and
// 900 ms, through Platform/Time, so the virtual clock never waits). After a reconnect the coprocessor's
// stored reports are replayed in historical-packets mode. The link also handles the reports only this
// coprocessor sends: compass calibration, packed sensor buffers assembled from segments, gyro bias and
// variance, filtered pressure, fall status and two statistics reports.
//
// Construction, commands, configuration, handler setters and every report run under the hub lock; the
// HID device and the driver connection belong to the motion thread.
#include "Daemon/Motion/Utilities/QJMotionCoprocessor.h"
#include "Platform/Coprocessor/PVCoprocessor.h"
#include "Shared/Motion/IO/QJIoHidInterface.h"

#include <array>
#include <vector>
#include <functional>

class QJCompassCalibrationLogger;
class QJDeviceMotionMTXAggregator;

class QJSPU : public QJMotionCoprocessor {
public:
    // (data type, the packet's 64-bit value, wall time of arrival, data, length).
    using BufferHandler = std::function<void(uint8_t, uint64_t, double, const uint8_t*, size_t)>;
    using FallStatusHandler = std::function<void(uint8_t)>;
    // The compass calibration logger's feed (the compass subsystem installs it): each compass-calibration
    // report as received (57 bytes) and its arrival time; called with the hub lock held.
    using CompassCalibrationFeed = std::function<void(const uint8_t*, size_t, double)>;

    struct PackedSensorBuffer {
        static constexpr size_t kCapacity = 2160;
        static constexpr size_t kSegmentSize = 200;
        std::array<uint8_t, kCapacity> data{};
        int32_t fLastSegment = -1;
        uint32_t length = 0;
    };
    // Whether the segment completes the buffer; refused segments leave it as the rules say.
    static bool reconstruct(PackedSensorBuffer& buffer, const JXMotionCoprocessorReply::SensorBuffer& packet);

    // The process-wide link, created once; later flags are ignored.
    static QJSPU* instance(bool flag);

    // For the process-wide instance and for tests (which make links of their own with their settings).
    explicit QJSPU(bool flag, const QJMotionSettings* settings = nullptr);
    ~QJSPU() override;

    void setSensorRecorderDataHandler(BufferHandler handler);
    void setFallBufferHandler(BufferHandler handler);
    void setFallStatusHandler(FallStatusHandler handler);
    void setCompassCalibrationFeed(CompassCalibrationFeed feed);
    // The fall notifier's configuration (16 bytes, configuration bytes 30..45), thresholds (seven
    // floats, command 0x20) and models (trip, slip, other: logged only, nothing is sent).
    struct FallConfig {
        uint64_t fLastReplyAopTimestamp = 0;
        uint8_t fFallStatsMode = 0;
        bool fSensorRecordingActive = false;
        uint8_t fSimulateEvent = 0;
        bool fUserStudyPressureDataCollection = false;
        bool fDetectorEnabled = false;
        bool fSensorTestModeEnabled = false;
        uint8_t carried[2] = {0, 0};
    };
    void sendFallConfiguration(const FallConfig& config);
    bool sendFallThresholds(const std::array<float, 7>& thresholds);
    void setFallModels(const std::vector<uint8_t>& trip, const std::vector<uint8_t>& slip,
                       const std::vector<uint8_t>& other);
    bool sendSensorRecorderAccelRate(int32_t rate);
    bool sendSensorRecorderGyroRate(int32_t rate);

    bool configureMotionCoprocessor(bool initial) override;
    bool sendCommandPayload(const uint8_t* bytes, size_t length) override;

    void openHidDriverInterface(bool clearHistory);
    void closeHidDriverInterface();
    void fetchHistoricalEvents(bool clear);

    void visitHello(const JXMotionCoprocessorReply::Hello* r) override;
    void visitCompassCalibration(const JXMotionCoprocessorReply::CompassCalibration* r) override;
    void visitSensorBuffer(const JXMotionCoprocessorReply::SensorBuffer* r) override;
    void visitType29(const JXMotionCoprocessorReply::GyroBiasAndVariance* r) override;
    void visitType31(const JXMotionCoprocessorReply::CompassStatistics* r) override;
    void visitType38(const JXMotionCoprocessorReply::GyroStatistics* r) override;
    bool copyCompassSaturations(QJDaemonStats_Type::CompassSaturations& out) override;
    bool copyMotionGyroDaily(QJDaemonStats_Type::MotionGyroDaily& out) override;
    void requestCompassStatistics() override;
    void requestGyroDailyStatistics() override;
    void visitType35(const JXMotionCoprocessorReply::FallStatus* r) override;
    void visitType36(const JXMotionCoprocessorReply::FilteredPressure* r) override;

    // Motion thread.
    bool driverOpen() const { return fDriver != nullptr; }
    uint32_t consecutiveFailures() const { return fNumConsecutiveCMAFailures; }

private:
    static void onReport(void* context, void* refcon, const HIDServiceClientRef& sender,
                         const HIDEventRef& event);
    static void onResetOrNewService(void* context);
    static void onRegistryIDChanged(void* context);
    static void onHistoricalTransition(void* context);
    void handleReport(const HIDEventRef& event);
    bool sendCMAServiceCommand(const uint8_t* bytes, size_t length);
    void setUpHid();

    PVCoprocessorPlugInRef fPlugIn;
    PVCoprocessorDriverRef fDriver;
    uint32_t fNumConsecutiveCMAFailures = 0;
    std::shared_ptr<QJIoHidInterface::Device> fDevice;
    BufferHandler fSensorRecorderHandler, fFallBufferHandler;
    FallStatusHandler fFallStatusHandler;
    CompassCalibrationFeed fCompassCalibrationFeed;
    std::unique_ptr<QJCompassCalibrationLogger> fCompassCalibrationLogger;
    std::array<PackedSensorBuffer, 4> fBuffers;
    uint32_t fLastSequence = 0;
    bool fLogCompassCalibration = false;
    std::unique_ptr<QJDeviceMotionMTXAggregator> fDeviceMotionAggregator; // made with the link
};
