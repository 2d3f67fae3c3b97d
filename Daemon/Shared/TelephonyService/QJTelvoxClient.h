#pragma once
// The telephony client: follows the telephony framework's subscription interface (its cell monitor, per
// SIM slot) on the telephony service's silo and publishes what it hears through the service as
// "kCellInfoNotification" (and the outcome of a cell-monitor refresh as
// "kCellMonitorRefreshResultNotification"). Slot 2 is followed only on a device with the paired-cellular
// capability. It starts when the first client registers for a name it answers.
#include "Platform/Core/PVType.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class PVTelephonyCellMonitor;

class QJTelvoxClient {
public:
    using Publish = std::function<void(const char* name, PVDictionaryRef info)>;

    explicit QJTelvoxClient(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJTelvoxClient();

    void setPublish(Publish publish) { fPublish = std::move(publish); }
    void onRegisterForNotification(const std::string& name);
    void onUnRegisterForNotification(const std::string& name);
    // Publishes the current value of a notification it answers (cell info: each followed slot).
    void queryForNotification(const std::string& name);
    void triggerCellMonitorRefresh();
    void onYVConnectionInvalidatedNotification();
    void onYVDaemonReadyNotification();

    void queryCellInfo(uint32_t slot);
    // Stops following the framework (the service ended).
    void invalidate();

private:
    void start();
    void onCellInfoChanged(uint32_t slot, const PVArrayRef& cells);
    bool followsSlot(uint32_t slot) const;

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    Publish fPublish;
    std::shared_ptr<PVTelephonyCellMonitor> fMonitor;
    bool fTwinned = false;
};
