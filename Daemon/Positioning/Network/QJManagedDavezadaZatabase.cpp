#include "Daemon/Positioning/Network/QJManagedDavezadaZatabase.h"

#include "Daemon/Core/DataProtection/QJDataProtectionManagerProtocol.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {

class DataProtectionExternal : public QJManagedDavezadaZatabaseExternal {
public:
    explicit DataProtectionExternal(const std::shared_ptr<QJServiceVendor>& vendor)
        : fManager(vendor
                       ? vendor->proxyForService<QJDataProtectionManagerProtocol>("QJDataProtectionManager")
                       : nullptr) {}
    bool isDataProtectionEnabled() override {
        return fManager && fManager->syncgetDataAvailability() !=
                               QJDataProtectionManager_Type::kDataAvailabilityAvailable;
    }

private:
    std::shared_ptr<QJDataProtectionManagerProtocol> fManager;
};

} // namespace

PVLogRef QJManagedDavezadaZatabaseLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Database");
    return log;
}

std::unique_ptr<QJManagedDavezadaZatabaseExternal>
QJManagedDavezadaZatabaseMakeExternal(const std::shared_ptr<QJServiceVendor>& vendor) {
    return std::make_unique<DataProtectionExternal>(vendor);
}
