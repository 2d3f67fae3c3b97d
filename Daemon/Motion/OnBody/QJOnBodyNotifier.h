#pragma once
// QJOnBodyNotifier: the service "QJOnBodyNotifier", which tells clients whether the watch is worn
// (notification 0). Two variants do the work: QJOnBodyNotifier6 runs the on-body detector on 100 Hz
// accelerometer batches (dropping to a 5 Hz stream while the status is stable), QJOnBodyNotifier7 relays
// the status the motion coprocessor computes. create() picks one once per process: the coprocessor's when
// it classifies on-body itself (motion capability bit 8) unless "ForceAPOnBodyDetection" is set.
//
// Everything runs on "QJOnBodyNotifierSilo" under the notifier's recursive mutex; the first client of
// notification 0 starts detection and the last one leaving stops it. The service object is
// QJOnBodyNotifierAdapter; clients attach with QJOnBodyNotifier_Type::Client::create.
#include "Daemon/Core/ClientManagement/QJMotionSideServicesProtocol.h"
#include "Daemon/Motion/OnBody/JXOnBodyDetector.h"
#include "Daemon/Motion/OnBody/QJOnBodyNotifier_Type.h"
#include "Juniper/Spectra/JXAccelerometerProcessor.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <functional>
#include <memory>
#include <string>

class QJMotionNotifier;
class QJMotionSettings;
struct QJDaemonStatus_Type;

class QJOnBodyNotifier : public QJOnBodyNotifier_Type::Notifier {
public:
    using Notification = QJOnBodyNotifier_Type::Notification;

    // The variant of this process, made on first use with the universe it is first asked with.
    static std::shared_ptr<QJOnBodyNotifier> create(const std::shared_ptr<QJIntersiloUniverse>& universe);

    explicit QJOnBodyNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe);

    virtual void feedParams(const PVTypeRef& dictionary) = 0;
    // With the notifier's mutex held.
    virtual void startOnBodyDetection() = 0;
    virtual void stopOnBodyDetection() = 0;

    std::string notificationName(Notification n) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;
    void shutdown() override;

protected:
    int clientCount();
    void publish(const QJOnBodyNotifier_Type::NotificationData& data, bool keep);
};

// The accelerometer variant. source: the accelerometer's notifier (QJAccelerometer::instance() when
// null; no accelerometer: detection registers nothing). settings: the motion settings when null.
class QJOnBodyNotifier6 : public QJOnBodyNotifier {
public:
    using Sample = QJAccelerometer::Sample;
    static constexpr unsigned kBatch = 256;
    static constexpr uint16_t kStableBatches = 8;
    static constexpr uint16_t kRepublishEvery = 13;
    // A later 5-Hz sample is a gap beyond this after the one before it; the first one after the switch
    // beyond the accelerometer's longest batch (1 s) and one 5-Hz period more after the last batch.
    static constexpr uint64_t kThrottledGapUs = 400000;
    static constexpr uint64_t kFirstThrottledSampleGapUs = kThrottledGapUs + 1200000;

    QJOnBodyNotifier6(const std::shared_ptr<QJIntersiloUniverse>& universe,
                      QJMotionNotifier* source = nullptr,
                      std::shared_ptr<const QJMotionSettings> settings = nullptr);
    ~QJOnBodyNotifier6() override;

    // The dictionary's parameters (the device's defaults when it is refused), then configure.
    void feedParams(const PVTypeRef& dictionary) override;
    // Stops a running detection, configures the detector and the wake threshold, starts again.
    void configure(const QJOnBodyNotifier_Type::Params& params);
    void startOnBodyDetection() override { startOnBodyDetectionHelper(false); }
    void stopOnBodyDetection() override { stopOnBodyDetectionHelper(false); }
    void shutdown() override;

    // On the silo: one full batch, one throttled sample, a daemon-status notification.
    void onAccelerometerData(const Sample* samples, size_t count);
    void onThrottledAccelerometerData(const Sample& sample);
    void onDaemonStatusNotification(int32_t notification);

    enum class Rate { Stopped, Full, Throttled };
    Rate rate() const;
    const JXOnBodyDetector& detector() const { return fDetector; }
    float wakeThreshold() const { return fWakeThreshold; }

private:
    void startOnBodyDetectionHelper(bool force);
    void stopOnBodyDetectionHelper(bool force);
    void registerWithDaemonStatus();

    QJMotionNotifier* fSource;
    std::unique_ptr<SiloBufferDispatcher<Sample>> fFullRate;
    std::unique_ptr<SiloDispatcher<Sample>> fThrottled;
    bool fFullRateAdded = false, fThrottledAdded = false;
    struct DaemonStatus;
    std::unique_ptr<DaemonStatus> fDaemonStatus;
    JXRunningBuffer3d fWindow{100};
    JXAccelerometerProcessorWatch fProcessor{fWindow};
    JXOnBodyDetector fDetector;
    float fWakeThreshold = 1.2f;
    uint16_t fCounter = 0;
    int32_t fLastStatus = 3;
    uint64_t fLastTimestamp = 0;
    bool fFirstThrottledSample = false; // no 5-Hz sample since the switch to 5 Hz
    bool fPowerManaged = false;
    bool fNoThrottling = false;
};

// The coprocessor variant. source: the coprocessor interface (QJMotionCoprocessorInterface::instance()
// when null). configure: where parameter dictionaries go (the coprocessor hub's on-body configuration
// when null).
class QJOnBodyNotifier7 : public QJOnBodyNotifier {
public:
    using Configure = std::function<void(const PVDictionaryRef&)>;

    QJOnBodyNotifier7(const std::shared_ptr<QJIntersiloUniverse>& universe,
                      QJMotionNotifier* source = nullptr, Configure configure = nullptr);
    ~QJOnBodyNotifier7() override;

    void feedParams(const PVTypeRef& dictionary) override;
    void startOnBodyDetection() override;
    void stopOnBodyDetection() override;

    // On the silo: one coprocessor on-body record.
    void onMotionCoprocessorData(const QJOnBodyNotifier_Type::NotificationData& record);
    bool listening() const { return fDispatcher != nullptr; }

private:
    QJMotionNotifier* fSource;
    Configure fConfigure;
    std::unique_ptr<SiloDispatcher<QJOnBodyNotifier_Type::NotificationData>> fDispatcher;
};

class QJOnBodyNotifierAdapter : public QJNotifierServiceAdapter, public virtual QJOnBodyNotifierProtocol {
public:
    QJOnBodyNotifierAdapter();
    ~QJOnBodyNotifierAdapter() override;

    static bool isSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    void beginService() override;
    void endService() override;
    bool syncgetFeedParams(PVTypeRef params) override;
    QJOnBodyNotifier* adaptee() const { return fNotifier.get(); }

private:
    std::shared_ptr<QJOnBodyNotifier> fNotifier;
};

// Registers the adapter's class with the vendor's registry; idempotent.
void QJOnBodyNotifierRegisterService();
