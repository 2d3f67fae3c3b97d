#pragma once
// QJBTA: whether the background-task scheduler finds the conditions right for small, large and realtime
// downloads. While the connection state has a client it keeps one scheduler job per kind (through the
// process's QJBackgroundTaskAgent), each with its network, cellular, battery and window criteria; a job's
// callback sets its kind's flag (status 2 satisfied; 1, 3 or anything else not), an expired job is
// scheduled again while clients remain, and every callback notifies the clients with the three flags
// before and after. The setting "IsUseBTA" false leaves it inert.
//
// One per process (sharedInstance), on "QJBTASilo"; job callbacks arrive on the main queue and cross to
// the silo synchronously through the service's proxy.
#include "Daemon/Shared/BTA/QJBTA_Type.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <functional>
#include <memory>
#include <string>

class QJBTA : public QJBTA_Type::Notifier {
public:
    using Notification = QJBTA_Type::Notification;
    using NotificationData = QJBTA_Type::NotificationData;
    using Handler = std::function<void(const char* jobName, const PVDictionaryRef& record)>;

    static constexpr const char* kJobSmall = "com.veltrix.vantaged.QJBTA.download.small";
    static constexpr const char* kJobLarge = "com.veltrix.vantaged.QJBTA.download.large";
    static constexpr const char* kJobRealtime = "com.veltrix.vantaged.QJBTA.download.realtime";

    // The process's one instance, made on first call with that universe.
    static std::shared_ptr<QJBTA> sharedInstance(const std::shared_ptr<QJIntersiloUniverse>& universe);

    // On the silo.
    explicit QJBTA(const std::shared_ptr<QJIntersiloUniverse>& universe);

    std::string notificationName(Notification n) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    bool removeJob(const std::string& jobName);
    bool setJob(const std::string& jobName, const PVDictionaryRef& criteria);
    bool attachJob(const std::string& jobName, Handler handler, const PVDispatchQueueRef& queue);
    PVDictionaryRef copyJob(const std::string& jobName);
    bool startMonitoring(bool isSmall, bool isRealtime);
    bool startMonitoringAll();
    bool stopMonitoringAll();
    // A job's callback, on the silo.
    bool startMonitoring_response(const std::string& jobName, const PVDictionaryRef& record);

    bool isOkToDownloadSmall();
    bool isOkToDownloadLarge();
    bool isOkToDownloadRealtime();
    bool isUseBTA() const { return fIsUseBTA; }

    // The criteria of a kind's job with the window counted from now (absolute time in seconds).
    static PVDictionaryRef criteriaFor(bool isSmall, bool isRealtime, double now);

private:
    bool fIsMonitoringActive = false;
    bool fIsOkToDownloadSmall = false;
    bool fIsOkToDownloadLarge = false;
    bool fIsOkToDownloadRealtime = false;
    bool fIsUseBTA = true;
};
