#include "Shared/Intersilo/QJVendorInstances.h"

#include "Platform/Root/PVRoot.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <algorithm>
#include <utility>

QJVendorInstancesBase::~QJVendorInstancesBase() = default;

void QJVendorInstancesBase::releaseKept() {
    std::shared_ptr<void> released; // let go after the lock: its end may ask the table again
    std::lock_guard<std::mutex> lock(fMutex);
    released = std::move(fKept);
}

std::shared_ptr<void> QJVendorInstancesBase::find(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                  const Make& make) {
    const std::shared_ptr<QJServiceVendor> vendor =
        universe && !universe->isIsolated() ? universe->vendor() : nullptr;
    std::string root = fKey == Key::kVendorAndRoot ? PVRoot::directory() : std::string();
    std::shared_ptr<void> released; // the one kept before, let go after the lock
    std::lock_guard<std::mutex> lock(fMutex);
    std::erase_if(fEntries, [](const Entry& e) { return e.instance.expired(); });
    for (const Entry& e : fEntries) {
        // Compared by owner, so a vendor made at a gone one's address is another vendor.
        if (e.vendor.owner_before(vendor) || vendor.owner_before(e.vendor) || e.root != root)
            continue;
        if (std::shared_ptr<void> found = e.instance.lock()) {
            if (fKept != found)
                released = std::exchange(fKept, found);
            return found;
        }
    }
    std::shared_ptr<QJIntersiloUniverse> own;
    if (universe)
        own = vendor ? std::make_shared<QJIntersiloUniverse>(universe->silo(), vendor)
                     : QJIntersiloUniverse::newIsolatedUniverse(universe->silo());
    std::shared_ptr<void> made = make(own);
    if (!made)
        return nullptr;
    fEntries.push_back(Entry{vendor, std::move(root), made});
    released = std::exchange(fKept, made);
    return made;
}
