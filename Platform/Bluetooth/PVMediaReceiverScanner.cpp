/*
 * Runs simulated scans for media receivers and hands their events to a delegate on the scanner's
 * own queue. Each scanner keeps its state in a shared Impl; one process-wide Sim holds weak
 * references to those Impls, along with the failure text and the journal that the simulation
 * controls set and read. Starts, stops, power changes and advertisements all reach the delegate
 * through post(), which looks the delegate up only when the queue runs the call. The Sim mutex and
 * an Impl mutex are never held together, so there is no lock order to keep between them.
 */
#include "Platform/Bluetooth/PVMediaReceiverScanner.h"

#include "Platform/Bluetooth/PVBluetoothLESource.h"
#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVString.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

struct PVMediaReceiverScanner::Impl {
    std::mutex mutex;
    PVMediaReceiverScannerDelegate* delegate = nullptr; // null once invalidated
    PVDispatchQueueRef queue;
    // A plain pointer, because a shared one would form a cycle with fImpl and the scanner would
    // never be destroyed.
    PVMediaReceiverScanner* owner = nullptr;
    bool scanning = false;
    // Set from the scan data at each successful start; an advertisement is delivered only when
    // this and scanning are both true.
    bool scansPresence = false;
    uint64_t powerObserver = 0;
};

namespace {

struct Sim {
    std::mutex mutex;
    std::vector<std::weak_ptr<PVMediaReceiverScanner::Impl>> scanners;
    std::string failure;
    std::vector<std::string> journal;
};

// Allocated once and never destroyed, so calls made during static destruction still find it.
Sim& sim() {
    static auto* s = new Sim();
    return *s;
}

int stateFor(uint32_t power) {
    return power != 0 ? kPVMediaReceiverScannerStatePoweredOn : kPVMediaReceiverScannerStatePoweredOff;
}

// Runs call on the scanner's queue while it has a delegate; the delegate is read there, so invalidate()
// on the queue ends the calls.
void post(const std::shared_ptr<PVMediaReceiverScanner::Impl>& impl,
          std::function<void(PVMediaReceiverScannerDelegate&, PVMediaReceiverScanner&)> call) {
    if (!impl->queue)
        return;
    // The weak capture means a queued call does not keep the state of a destroyed scanner alive.
    impl->queue->async([weak = std::weak_ptr(impl), call = std::move(call)] {
        auto impl = weak.lock();
        if (!impl)
            return;
        PVMediaReceiverScannerDelegate* delegate;
        PVMediaReceiverScanner* owner;
        {
            std::lock_guard hold(impl->mutex);
            delegate = impl->delegate;
            owner = impl->owner;
        }
        // Called with the mutex released, since a callback may stop or invalidate the scanner, and
        // those lock the same non-recursive mutex.
        if (delegate && owner)
            call(*delegate, *owner);
    });
}

bool scansForPresence(const PVDictionaryRef& scanData) {
    auto type = scanData ? scanData->valueForKeyAs<PVString>(kPVMediaReceiverScanTypeKey) : nullptr;
    return type && type->str() == kPVMediaReceiverScanTypeTargetPresence;
}

} // namespace

PVMediaReceiverScanner::PVMediaReceiverScanner() : fImpl(std::make_shared<Impl>()) {
    fImpl->owner = this;
}

std::shared_ptr<PVMediaReceiverScanner> PVMediaReceiverScanner::create(PVMediaReceiverScannerDelegate* delegate,
                                                                       PVDispatchQueueRef queue) {
    std::shared_ptr<PVMediaReceiverScanner> scanner(new PVMediaReceiverScanner);
    scanner->fImpl->delegate = delegate;
    scanner->fImpl->queue = std::move(queue);
    scanner->fImpl->powerObserver = pvsim::Bluetooth::addPowerObserver(
        [weak = std::weak_ptr(scanner->fImpl)](uint32_t power) {
            // The state is worked out when the power changes and travels with the call, so two
            // quick changes give two calls, each with its own state. state() instead reads the
            // power afresh.
            if (auto impl = weak.lock())
                post(impl, [state = stateFor(power)](PVMediaReceiverScannerDelegate& d, PVMediaReceiverScanner& s) {
                    d.scannerDidUpdateState(s, state);
                });
        });
    std::lock_guard hold(sim().mutex);
    // This is the one place where the list shrinks; the loops elsewhere just skip an expired
    // entry.
    std::erase_if(sim().scanners, [](const auto& weak) { return weak.expired(); });
    sim().scanners.push_back(scanner->fImpl);
    return scanner;
}

PVMediaReceiverScanner::~PVMediaReceiverScanner() {
    invalidate();
    pvbluetooth::forgetOwner(*fImpl);
}

int PVMediaReceiverScanner::state() const {
    return stateFor(pvsim::Bluetooth::modulePowerState());
}

void PVMediaReceiverScanner::startConnectionlessScanning(const PVDictionaryRef& scanData) {
    std::string failure;
    {
        std::lock_guard hold(sim().mutex);
        sim().journal.push_back("start");
        failure = sim().failure;
    }
    // A failed start leaves scanning and scansPresence as they were, so a scan already running
    // goes on. The journal has its "start" either way.
    if (!failure.empty()) {
        post(fImpl, [failure](PVMediaReceiverScannerDelegate& d, PVMediaReceiverScanner& s) {
            d.scannerDidFailToStartScanning(s, failure);
        });
        return;
    }
    {
        std::lock_guard hold(fImpl->mutex);
        fImpl->scanning = true;
        fImpl->scansPresence = scansForPresence(scanData);
    }
    post(fImpl, [](PVMediaReceiverScannerDelegate& d, PVMediaReceiverScanner& s) { d.scannerDidStartScanning(s); });
}

void PVMediaReceiverScanner::stopConnectionlessScanning(const PVDictionaryRef&) {
    {
        std::lock_guard hold(sim().mutex);
        sim().journal.push_back("stop");
    }
    bool was;
    {
        std::lock_guard hold(fImpl->mutex);
        // The old value decides the report: a stop with no scan running is journaled but tells the
        // delegate nothing.
        was = fImpl->scanning;
        fImpl->scanning = false;
    }
    if (was)
        post(fImpl, [](PVMediaReceiverScannerDelegate& d, PVMediaReceiverScanner& s) { d.scannerDidStopScanning(s); });
}

bool PVMediaReceiverScanner::isScanning() const {
    std::lock_guard hold(fImpl->mutex);
    return fImpl->scanning;
}

void PVMediaReceiverScanner::invalidate() {
    uint64_t observer;
    {
        std::lock_guard hold(fImpl->mutex);
        fImpl->delegate = nullptr;
        fImpl->scanning = false;
        // Taking the id and leaving 0 makes a repeated call remove nothing, as when the destructor
        // runs after an explicit invalidate().
        observer = fImpl->powerObserver;
        fImpl->powerObserver = 0;
    }
    if (observer)
        pvsim::Bluetooth::removePowerObserver(observer);
}

void pvsim::Bluetooth::resetMediaReceivers() {
    std::lock_guard hold(sim().mutex);
    // Scans in progress go on; only the failure text and the journal are reset.
    sim().failure.clear();
    sim().journal.clear();
}

void pvsim::Bluetooth::advertiseMediaReceiver(const std::optional<std::string>& identifier,
                                              const PVDictionaryRef& advertisement) {
    // Strong references are gathered under the Sim mutex and used after its release, so the Impls
    // stay alive through the loop below while each one's mutex is taken alone.
    std::vector<std::shared_ptr<PVMediaReceiverScanner::Impl>> live;
    {
        std::lock_guard hold(sim().mutex);
        for (auto& weak : sim().scanners)
            if (auto impl = weak.lock())
                live.push_back(std::move(impl));
    }
    for (auto& impl : live) {
        {
            std::lock_guard hold(impl->mutex);
            if (!impl->scanning || !impl->scansPresence)
                continue;
        }
        post(impl, [identifier, advertisement](PVMediaReceiverScannerDelegate& d, PVMediaReceiverScanner& s) {
            d.scannerDidFindDevice(s, identifier, advertisement);
        });
    }
}

void pvsim::Bluetooth::setMediaReceiverScanFailure(const std::string& error) {
    std::lock_guard hold(sim().mutex);
    sim().failure = error;
}

size_t pvsim::Bluetooth::scanningMediaReceiverScanners() {
    std::vector<std::shared_ptr<PVMediaReceiverScanner::Impl>> live;
    {
        std::lock_guard hold(sim().mutex);
        for (auto& weak : sim().scanners)
            if (auto impl = weak.lock())
                live.push_back(std::move(impl));
    }
    // Looks at scanning alone, so a scanner started without the presence type is counted although
    // advertisements pass it by.
    return std::count_if(live.begin(), live.end(), [](const auto& impl) {
        std::lock_guard hold(impl->mutex);
        return impl->scanning;
    });
}

std::vector<std::string> pvsim::Bluetooth::mediaReceiverScanJournal() {
    std::lock_guard hold(sim().mutex);
    return sim().journal;
}
