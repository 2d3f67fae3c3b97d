#include "Daemon/Motion/Utilities/QJWorkoutRecorderAdapter.h"

#include "Daemon/Motion/Utilities/QJWorkoutRecorder.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <mutex>

QJWorkoutRecorderAdapter::QJWorkoutRecorderAdapter()
    : QJIntersiloService(&QJWorkoutRecorderProtocol::protocolDescriptor(),
                         &QJWorkoutRecorderClientProtocol::protocolDescriptor()) {}

QJWorkoutRecorderAdapter::~QJWorkoutRecorderAdapter() {
    // The recorder's clients and timers belong to its silo.
    if (fRecorder) {
        QJSiloRef silo = fRecorder->recordingUniverse()->silo();
        silo->async([recorder = std::move(fRecorder)] {});
    }
}

bool QJWorkoutRecorderAdapter::isSupported() {
    return QJWorkoutRecorder::isSupported();
}

QJSiloRef QJWorkoutRecorderAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJWorkoutRecorderSilo");
    return silo;
}

void QJWorkoutRecorderAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJWorkoutRecorderAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJWorkoutRecorderAdapter>(kServiceName); });
}

void QJWorkoutRecorderAdapter::beginService() {
    if (!fRecorder)
        fRecorder = std::make_shared<QJWorkoutRecorder>(universe());
    fRecorder->beginService();
}

void QJWorkoutRecorderAdapter::endService() {
    if (fRecorder)
        fRecorder->endService();
}
