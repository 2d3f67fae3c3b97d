#pragma once
// QJWorkoutRecorderAdapter: the service object of "QJWorkoutRecorder" on "QJWorkoutRecorderSilo". It makes
// the recorder on its first beginService; nothing calls it through its protocol.
#include "Daemon/Motion/Utilities/QJWorkoutRecorderProtocol.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <memory>

class QJWorkoutRecorder;

class QJWorkoutRecorderAdapter : public QJIntersiloService, public virtual QJWorkoutRecorderProtocol {
public:
    static constexpr const char* kServiceName = "QJWorkoutRecorder";

    QJWorkoutRecorderAdapter();
    ~QJWorkoutRecorderAdapter() override;

    // Whether the vendor makes the service (the recorder's support test).
    static bool isSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJWorkoutRecorder* adaptee() const { return fRecorder.get(); }

private:
    std::shared_ptr<QJWorkoutRecorder> fRecorder;
};
