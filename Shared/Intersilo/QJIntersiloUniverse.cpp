/*
 * Pairs a silo with a service vendor for the components that run on it. A shared universe asks the
 * installed provider for its vendor, so setSharedVendorProvider has to come first; an isolated one
 * has none.
 */
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJSilo.h"

#include <atomic>

namespace {
std::atomic<QJIntersiloUniverse::VendorProvider> gVendorProvider{nullptr};
}

QJIntersiloUniverse::QJIntersiloUniverse(std::shared_ptr<QJSilo> silo,
                                         std::shared_ptr<QJServiceVendor> vendor)
    : fSilo(std::move(silo)), fVendor(std::move(vendor)) {
    PV_ASSERT_MSG(fSilo, "a universe needs a silo");
}

QJIntersiloUniverse::~QJIntersiloUniverse() = default;

void QJIntersiloUniverse::setSharedVendorProvider(VendorProvider provider) {
    gVendorProvider = provider;
}

std::shared_ptr<QJIntersiloUniverse>
QJIntersiloUniverse::newSharedVendorUniverse(std::shared_ptr<QJSilo> silo) {
    // The atomic is read once, so the pointer checked is the pointer called even if another thread
    // replaces the provider.
    VendorProvider provider = gVendorProvider;
    PV_ASSERT_MSG(provider, "no service vendor is installed");
    auto vendor = provider();
    PV_ASSERT_MSG(vendor, "the service vendor provider returned none");
    return std::make_shared<QJIntersiloUniverse>(std::move(silo), std::move(vendor));
}

std::shared_ptr<QJIntersiloUniverse> QJIntersiloUniverse::newIsolatedUniverse(std::shared_ptr<QJSilo> silo) {
    // The null vendor is what marks the universe as isolated; vendor() asserts on it.
    return std::make_shared<QJIntersiloUniverse>(std::move(silo), nullptr);
}

const std::shared_ptr<QJServiceVendor>& QJIntersiloUniverse::vendor() const {
    PV_ASSERT_MSG(fVendor, "an isolated universe has no service vendor");
    return fVendor;
}
