#pragma once
// The carrier settings: a read-only view of the carrier bundle's preference domain "com.veltrix.carrier"
// of the user "mobile", reloaded when the telephony service reports a new carrier, after which clients
// hear notification 0. Writes are refused. QJCarrierSettingsAdapter is the service in front of it; both
// live on "QJCarrierSettingsSilo".
#include "Daemon/Core/CarrierSettings/QJCarrierSettingsProtocol.h"
#include "Daemon/Core/CarrierSettings/QJCarrierSettingsTypes.h"
#include "Daemon/Core/Settings/QJPreferences.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>
#include <string>

namespace QJTelephonyService_Type {
class Client;
}

class QJCarrierSettings : public QJPreferences, public QJCarrierSettings_Type::Notifier {
public:
    explicit QJCarrierSettings(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJCarrierSettings() override;

    std::string notificationName(QJCarrierSettings_Type::Notification n) override;
    bool registerForNotificationInternal(QJCarrierSettings_Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(QJCarrierSettings_Type::Notification) override { return true; }

    // A telephony notification, by name.
    void onTelephonyNotification(const std::string& name);

protected:
    bool setInternal(const PVStringRef& key, const PVTypeRef& value) override;

private:
    std::unique_ptr<QJTelephonyService_Type::Client> fTelephonyClient;
};

class QJCarrierSettingsAdapter : public QJNotifierServiceAdapter, public virtual QJCarrierSettingsProtocol {
public:
    QJCarrierSettingsAdapter();

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    // Registers the class under "QJCarrierSettingsAdapter" (the vendor finds it for "QJCarrierSettings").
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJCarrierSettings* adaptee() const;

    void doAsyncOnCarrierSettings(QJCarrierSettingsBlock block) override;
    void doAsyncOnCarrierSettingsWithReply(QJCarrierSettingsBlock block, QJReply<void()> reply) override;
    bool syncgetDoSyncOnCarrierSettings(QJCarrierSettingsBlock block) override;
};
