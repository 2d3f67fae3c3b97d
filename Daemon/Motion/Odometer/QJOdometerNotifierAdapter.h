#pragma once
// QJOdometerNotifierAdapter: the service object of "QJOdometerNotifier" on "QJOdometerNotifierSilo";
// supported on a phone or a watch. One notifier per process: the watch variant on a watch, the companion
// variant elsewhere.
#include "Daemon/Motion/Odometer/QJOdometerNotifierProtocol.h"
#include "Daemon/Motion/Odometer/QJSignificantElevation.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

class QJOdometerNotifier;

class QJOdometerNotifierAdapter : public QJNotifierServiceAdapter, public virtual QJOdometerNotifierProtocol {
public:
    QJOdometerNotifierAdapter();
    ~QJOdometerNotifierAdapter() override;

    static bool isSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJOdometerNotifier* adaptee() const { return fNotifier.get(); }

    void querySignificantElevationDeltaFromDateToDateWithReply(double from, double to,
                                                               QJReply<void(PVDictionaryRef)> reply) override;
    void updatePhoneWorkoutElevationSubscription(bool subscribe) override;
    void queryCurrentElevationWithReply(QJReply<void(PVDictionaryRef)> reply) override;

    // The archived sample a client receives for a significant-elevation record.
    static PVDictionaryRef sampleForSignificantElevation(const QJSignificantElevation& record);

private:
    std::shared_ptr<QJOdometerNotifier> fNotifier;
};
