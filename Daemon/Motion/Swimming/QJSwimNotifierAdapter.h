#pragma once
// QJSwimNotifierAdapter: the service object of "QJSwimNotifier" on "QJSwimNotifierSilo", made on demand
// (its clients: the workout predictor's swim source, the calorimetry's swim input, the sessions' swim
// subscriptions). Supported on a watch with the swim capability (motion capability bit 25, 0x2000000)
// where the motion-state mediator and the calorimetry service are. It makes the one QJSwimNotifier,
// answers history queries with the motion framework's records, clears the per-pool calibrations and
// commits a pool session's pending laps when the mediator asks before a swimming session ends.
#include "Daemon/Motion/Swimming/QJSwimNotifier.h"
#include "Daemon/Motion/Swimming/QJSwimNotifierProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

class QJSwimNotifierAdapter : public QJNotifierServiceAdapter, public virtual QJSwimNotifierProtocol {
public:
    static constexpr unsigned kSwimCapability = 25;

    QJSwimNotifierAdapter();
    ~QJSwimNotifierAdapter() override;
    // Computed once, from supportedNow.
    static bool isSupported();
    static bool supportedNow();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();
    void beginService() override;
    void endService() override;
    QJSwimNotifier* adaptee() const { return fNotifier.get(); }

    void querySwimDataUsingRecordWithReply(QJSwimEntry record,
                                           QJReply<void(std::vector<JXSwimData>)> reply) override;
    void clearCalibrations() override;
    bool syncgetPrepareSwimSessionEndForSessionType(int32_t type) override;
    void doAsyncOnSwimNotifier(QJSwimNotifier_Type::Block block) override;
    void doAsyncOnSwimNotifierWithReply(QJSwimNotifier_Type::Block block, QJReply<void()> reply) override;
    bool syncgetDoSyncOnSwimNotifier(QJSwimNotifier_Type::Block block) override;

    // The records of a history answer, in order; an entry that makes no record (a value not finite) is
    // left out.
    static std::vector<JXSwimData> recordsOf(const std::vector<QJSwimEntry>& entries);

private:
    std::shared_ptr<QJSwimNotifier> fNotifier;
};
