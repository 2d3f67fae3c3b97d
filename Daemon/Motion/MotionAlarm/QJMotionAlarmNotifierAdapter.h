#pragma once
// QJMotionAlarmNotifierAdapter: the service object of "QJMotionAlarmNotifier" on
// "QJMotionAlarmNotifierSilo". It makes the process's one notifier at its first start and forwards the
// protocol's calls to it; alarms cross as dictionaries and are decoded here (a malformed one counts as
// none).
#include "Daemon/Motion/MotionAlarm/QJMotionAlarmNotifierProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class QJMotionAlarmNotifier;

class QJMotionAlarmNotifierAdapter : public QJNotifierServiceAdapter,
                                     public virtual QJMotionAlarmNotifierProtocol {
public:
    QJMotionAlarmNotifierAdapter();
    ~QJMotionAlarmNotifierAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJMotionAlarmNotifier* adaptee() const;

    void registerClientAdapter(std::string bundleId,
                               std::shared_ptr<QJMotionAlarmNotifierClientProtocol> adapter) override;
    // Every connection of the bundle goes.
    void unregisterClient(std::string bundleId) override;
    // This connection goes; the bundle stays registered while another of its connections is subscribed.
    void unregisterClientAdapter(std::string bundleId,
                                 std::shared_ptr<QJMotionAlarmNotifierClientProtocol> adapter) override;
    void registerAlarmWithReply(PVDictionaryRef alarm,
                                QJReply<void(PVDictionaryRef, uint32_t)> reply) override;
    void unregisterAlarmWithReply(PVDictionaryRef alarm,
                                  QJReply<void(PVDictionaryRef, uint32_t)> reply) override;
    void acknowledgeAlarmWithReply(PVDictionaryRef alarm,
                                   QJReply<void(PVDictionaryRef, uint32_t)> reply) override;
    void launchRemoteApplicationWithReply(std::string bundleId, QJReply<void(uint32_t)> reply) override;
    void launchWatchApplicationForCompanion(std::string companionBundleId) override;

private:
    using ClientAdapters =
        std::map<std::string, std::vector<std::shared_ptr<QJMotionAlarmNotifierClientProtocol>>>;

    std::shared_ptr<QJMotionAlarmNotifier> fNotifier;
    // Per bundle, its subscribed connections' adapters, the latest last (the one alarms go to).
    std::shared_ptr<ClientAdapters> fClientAdapters = std::make_shared<ClientAdapters>();
};
