#pragma once
// QJActivityLoggerAdapter: the service object of "QJActivityLogger" on "QJActivityLoggerAdapterSilo",
// through which the daemon's producers hand in activity-log entries (logData). The working object
// (QJActivityLogger) is made when the service begins and destroyed when it ends; entries that come while
// none exists or while export is disabled are dropped.
#include "External/ActivityLogger/QJActivityLoggerProtocol.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <memory>

class QJActivityLogger;

class QJActivityLoggerAdapter : public QJIntersiloService, public virtual QJActivityLoggerProtocol {
public:
    QJActivityLoggerAdapter();
    ~QJActivityLoggerAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;

    void logData(PVDictionaryRef entry) override;

    QJActivityLogger* logger() const { return fLogger.get(); }
    void setLogger(std::unique_ptr<QJActivityLogger> logger);

private:
    std::unique_ptr<QJActivityLogger> fLogger;
};
