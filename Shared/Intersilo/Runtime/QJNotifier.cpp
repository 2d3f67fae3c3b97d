#include "Shared/Intersilo/Runtime/QJNotifier.h"

namespace QJNotifierDetail {

PVLogRef log() {
    static PVLogRef sLog = PVLogCreate("com.veltrix.vantaged.Core", "Notifier");
    return sLog;
}

void registerProtocols() {
    static const bool sRegistered = [] {
        QJIntersiloInterface& table = QJIntersiloInterface::sharedInterface();
        table.extendSelectorInfoWithProtocol(QJNotifierServiceProtocol::protocolDescriptor(),
                                             {&QJIntersiloServiceProtocol::protocolDescriptor()});
        table.extendSelectorInfoWithProtocol(QJNotifierServiceClientProtocol::protocolDescriptor(),
                                             {&QJIntersiloClientProtocol::protocolDescriptor()});
        return true;
    }();
    (void)sRegistered;
}

void failNotOwned(const char* file, int line, const char* function) {
    PVAssertFail(file, line, function, "(fMutex).__assertOwned()", "RUX assertion failed");
}

} // namespace QJNotifierDetail
