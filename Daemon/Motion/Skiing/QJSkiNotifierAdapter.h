#pragma once
// QJSkiNotifierAdapter: the service object of "QJSkiNotifier" on "QJSkiNotifierSilo", made on first
// demand (the mediator's tracking registration while a skiing workout runs, a session's ski-data
// subscription). Supported on a watch with a motion coprocessor and the skiing capability (motion
// capability bit 29). Its query answers the history's entries after a reference as JXSkiData records,
// an empty list when the query failed.
#include "Daemon/Motion/Skiing/QJSkiNotifierProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

class QJSkiNotifier;

class QJSkiNotifierAdapter : public QJNotifierServiceAdapter, public virtual QJSkiNotifierProtocol {
public:
    QJSkiNotifierAdapter();
    ~QJSkiNotifierAdapter() override;

    static bool isSupported();
    // What isSupported computes once per process, from the platform as it is now.
    static bool computeSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJSkiNotifier* adaptee() const { return fNotifier.get(); }

    void queryUsingRecordWithReply(QJSkiEntry record,
                                   QJReply<void(std::optional<std::vector<JXSkiData>>)> reply) override;

private:
    std::shared_ptr<QJSkiNotifier> fNotifier;
};
