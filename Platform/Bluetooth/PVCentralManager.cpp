/*
 * Keeps what each central manager scans for and carries simulated advertisements to those that
 * match. A scan request goes into one process-wide journal and then into the manager's own Impl;
 * an advertisement walks the live Impls, compares service lists and posts a delegate call to each
 * match. State is read from the shared kind(), which the simulation can pin to a value for all
 * managers. The journal and each Impl have their own mutex, and the two are not held together.
 */
#include "Platform/Bluetooth/PVCentralManager.h"

#include "Platform/Bluetooth/PVBluetoothLESource.h"

#include <algorithm>
#include <cctype>

struct PVCentralManager::Impl : pvbluetooth::LESource<PVCentralManagerDelegate, PVCentralManager> {
    bool scanning = false;             // under mutex
    std::vector<std::string> services; // under mutex
};

namespace {

using Impl = PVCentralManager::Impl;
using Source = Impl::LESource;

void postState(const std::shared_ptr<Source>& source, int state) {
    Source::post(source, [state](PVCentralManagerDelegate& d, PVCentralManager& c) {
        d.centralManagerDidUpdateState(c, state);
    });
}

using Kind = pvbluetooth::LEKind<Impl, postState>;

// Allocated once and never deleted, so managers destroyed late in process exit still find it.
Kind& kind() {
    static auto* k = new Kind(kPVCentralManagerStatePoweredOn, kPVCentralManagerStatePoweredOff);
    return *k;
}

struct Sim {
    std::mutex mutex;
    std::vector<pvsim::Bluetooth::CentralScanCall> journal;
};

Sim& sim() {
    static auto* s = new Sim();
    return *s;
}

// The size test must come first, because std::equal reads b as far as a is long. The casts matter
// too: tolower is undefined for a negative char. "FED4" equals "fed4" but not "FED40".
bool sameService(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

void journal(pvsim::Bluetooth::CentralScanCall call) {
    std::lock_guard hold(sim().mutex);
    sim().journal.push_back(std::move(call));
}

} // namespace

PVCentralManager::PVCentralManager() : fImpl(std::make_shared<Impl>()) {
    fImpl->owner = this;
}

std::shared_ptr<PVCentralManager> PVCentralManager::create(PVCentralManagerDelegate* delegate,
                                                           PVDispatchQueueRef queue) {
    std::shared_ptr<PVCentralManager> central(new PVCentralManager);
    const std::shared_ptr<Impl>& impl = central->fImpl;
    // Delegate and queue are written without the lock, so both must be in place before start()
    // receives the Impl.
    impl->delegate = delegate;
    impl->queue = std::move(queue);
    kind().start(impl);
    return central;
}

PVCentralManager::~PVCentralManager() {
    // The Impl is shared and can outlive this object, so its pointer back to the owner has to be
    // dropped here.
    invalidate();
    pvbluetooth::forgetOwner(*fImpl);
}

int PVCentralManager::state() const {
    return kind().state();
}

void PVCentralManager::scanForPeripheralsWithServices(const std::vector<std::string>& services,
                                                      const PVDictionaryRef& options) {
    // Journalled ahead of the delegate check, so a request that starts nothing is still recorded.
    journal({"scan", services, options});
    std::lock_guard hold(fImpl->mutex);
    if (!fImpl->delegate)
        return;
    fImpl->scanning = true;
    // The list is replaced, not merged: after scans for "FED4" and then "180F", only "180F" is
    // heard. An empty list matches no advertisement.
    fImpl->services = services;
}

void PVCentralManager::stopScan() {
    journal({"stop", {}, nullptr});
    std::lock_guard hold(fImpl->mutex);
    fImpl->scanning = false;
    fImpl->services.clear();
}

bool PVCentralManager::isScanning() const {
    std::lock_guard hold(fImpl->mutex);
    return fImpl->scanning;
}

void PVCentralManager::invalidate() {
    {
        // The inner block releases the mutex before the source's own invalidate() is entered.
        std::lock_guard hold(fImpl->mutex);
        fImpl->scanning = false;
        fImpl->services.clear();
    }
    fImpl->invalidate();
}

void pvsim::Bluetooth::resetCentralManagers() {
    // Scans in progress are left running; only the pinned state and the journal are cleared.
    kind().unpin();
    std::lock_guard hold(sim().mutex);
    sim().journal.clear();
}

void pvsim::Bluetooth::advertisePeripheral(const std::string& identifier,
                                           const std::vector<std::string>& services,
                                           const PVDictionaryRef& advertisementData,
                                           const PVNumberRef& rssi) {
    for (auto& impl : kind().registry.live()) {
        {
            std::lock_guard hold(impl->mutex);
            // One shared service is enough, and a central gets one call however many match:
            // {"fed4", "180A"} reaches a central scanning {"FED4", "180A"} once.
            const bool hears =
                impl->scanning && std::any_of(services.begin(), services.end(), [&](const auto& s) {
                    return std::any_of(impl->services.begin(), impl->services.end(),
                                       [&](const auto& t) { return sameService(s, t); });
                });
            if (!hears)
                continue;
        }
        // Posted with the Impl's mutex released; the values are captured by copy because the
        // delegate runs on its own queue.
        Source::post(impl,
                     [identifier, advertisementData, rssi](PVCentralManagerDelegate& d, PVCentralManager& c) {
                         d.centralManagerDidDiscoverPeripheral(c, identifier, advertisementData, rssi);
                     });
    }
}

void pvsim::Bluetooth::setCentralManagerState(std::optional<int> state) {
    kind().pin(state);
}

size_t pvsim::Bluetooth::scanningCentralManagers() {
    return kind().registry.count([](const Impl& impl) { return impl.scanning; });
}

std::vector<pvsim::Bluetooth::CentralScanCall> pvsim::Bluetooth::centralScanJournal() {
    std::lock_guard hold(sim().mutex);
    return sim().journal;
}
