#pragma once
// A universe: the silo its holder runs on and the service vendor through which it reaches services.
// Services and most components are constructed with one. Immutable, so it may be read from any thread.
// A service hands its working objects one of its own silo and vendor (QJIntersiloService::universe).
#include <memory>

class QJSilo;
class QJServiceVendor;

class QJIntersiloUniverse {
public:
    using VendorProvider = std::shared_ptr<QJServiceVendor> (*)();

    QJIntersiloUniverse(std::shared_ptr<QJSilo> silo, std::shared_ptr<QJServiceVendor> vendor);
    virtual ~QJIntersiloUniverse();

    // A universe of silo and the process-wide service vendor (components that are not services: the
    // daemon core, the daemon cache, the metrics hub...).
    static std::shared_ptr<QJIntersiloUniverse> newSharedVendorUniverse(std::shared_ptr<QJSilo> silo);
    // A universe of silo without any vendor, for components that must run without services; asking it for
    // its vendor ends the process.
    static std::shared_ptr<QJIntersiloUniverse> newIsolatedUniverse(std::shared_ptr<QJSilo> silo);

    // The service vendor installs the provider of its shared instance at start-up.
    static void setSharedVendorProvider(VendorProvider provider);

    const std::shared_ptr<QJSilo>& silo() const { return fSilo; }
    // The vendor; ends the process for an isolated universe.
    const std::shared_ptr<QJServiceVendor>& vendor() const;
    bool isIsolated() const { return !fVendor; }

private:
    std::shared_ptr<QJSilo> fSilo;
    std::shared_ptr<QJServiceVendor> fVendor;
};
