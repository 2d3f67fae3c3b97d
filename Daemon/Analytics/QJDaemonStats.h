#pragma once
// QJDaemonStats: the hub through which components report counters and metrics. For now it only exists:
// the daemon core makes sure of it at construction and the teardown stores it; the counters and their
// store arrive with the metrics services. Made once, on a shared-vendor universe of the main silo; any
// thread may ask for it.
#include <memory>

class QJIntersiloUniverse;

class QJDaemonStats {
public:
    static QJDaemonStats& instance();
    // Stores the hub's data; nothing when the hub was never made. Called once by the teardown.
    static void shutdownInstance();
    static bool instanceExists();

    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }
    // How often the hub was stored (tests).
    int storeCount() const { return fStoreCount; }

private:
    QJDaemonStats();
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    int fStoreCount = 0;
};
