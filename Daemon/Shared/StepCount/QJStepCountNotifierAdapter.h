/*
 * Joins two bases: QJNotifierServiceAdapter brings the service life cycle, and the virtual
 * protocol base brings the calls that clients make. The static methods answer for the class before
 * an object exists: whether it is supported, which silo it belongs to and how it is registered.
 * beginService and endService bracket the object's working life, and the notifier behind the
 * protocol calls is held in fNotifier. Calls named syncget hand back a value directly, while the
 * two WithReply calls answer through a QJReply.
 */
#pragma once
// QJStepCountNotifierAdapter: the service object of "QJStepCountNotifier" on "QJStepCountNotifierSilo";
// supported where the motion coprocessor is and the device is no tablet. One notifier per process.
#include "Daemon/Shared/StepCount/QJStepCountNotifierProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

class QJStepCountNotifier;

class QJStepCountNotifierAdapter : public QJNotifierServiceAdapter,
                                   public virtual QJStepCountNotifierProtocol {
public:
    QJStepCountNotifierAdapter();
    ~QJStepCountNotifierAdapter() override;

    static bool isSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    // Lends the pointer without passing ownership: it is null while fNotifier is empty, and a
    // caller must not keep it longer than the notifier is held.
    QJStepCountNotifier* adaptee() const { return fNotifier.get(); }

    void strideCalibratorSetSession(int32_t session) override;
    void setEnabled(bool enabled) override;
    bool syncgetEnabled() override;
    QJStepCountQueryAnswer syncgetQueryStartTimeAndStopTime(double start, double stop) override;
    void reset() override;
    std::optional<std::string> syncgetDbUUID() override;
    QJPedometerDataAnswer syncgetQueryPedometerDataSince(QJStepCountEntry since) override;
    std::vector<JXPedometerBin> syncgetCopyRawSpeedToKValueBins() override;
    std::vector<JXPedometerBin> syncgetCopyStepCadenceToStrideLengthBins() override;
    void setRawSpeedToKValueBins(std::vector<JXPedometerBin> bins) override;
    void setStepCadenceToStrideLengthBins(std::vector<JXPedometerBin> bins) override;
    std::vector<JXPedometerBin> syncgetRawSpeedToKValueDefaultBins() override;
    std::vector<JXPedometerBin> syncgetStepCadenceToStrideLengthDefaultBins() override;
    bool syncgetIsStrideCalibrationConvergedMedianForSpeed(double speed) override;
    void getPedometerCalibrationBinsWithReply(
        int32_t type, QJReply<void(std::optional<std::vector<JXPedometerBin>>)> reply) override;
    void
    getPedometerBinsAndHistoryWithReply(QJReply<void(PVArrayRef, PVArrayRef, PVArrayRef)> reply) override;

private:
    std::shared_ptr<QJStepCountNotifier> fNotifier;
};
