/*
 * Tracks which accessory types each scanner is scanning and posts starts, stops, failures and
 * found accessories to its delegate. Each request is journalled first, then changes the scanner's
 * own set of types under that scanner's mutex; the delegate call is posted after the mutex is
 * released. The failure text and the journal are shared by all scanners under a separate mutex.
 */
#include "Platform/Bluetooth/PVDomiraScanner.h"

#include "Platform/Bluetooth/PVBluetoothLESource.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"

#include <algorithm>
#include <set>

struct PVDomiraScanner::Impl : pvbluetooth::LESource<PVDomiraScannerDelegate, PVDomiraScanner> {
    // Types are scanned independently. Starting one twice keeps a single entry, so one stop ends
    // it.
    std::set<long> scanning; // under mutex
};

namespace {

using Impl = PVDomiraScanner::Impl;
using Source = Impl::LESource;

void postState(const std::shared_ptr<Source>& source, int state) {
    Source::post(source, [state](PVDomiraScannerDelegate& d, PVDomiraScanner& s) {
        d.domiraDidUpdateState(s, state);
    });
}

using Kind = pvbluetooth::LEKind<Impl, postState>;

Kind& kind() {
    static auto* k = new Kind(kPVDomiraScannerStatePoweredOn, kPVDomiraScannerStatePoweredOff);
    return *k;
}

struct Sim {
    std::mutex mutex;
    // Empty means starts succeed; any other text is handed to the delegate as the error.
    std::string failure;
    std::vector<pvsim::Bluetooth::DomiraScanCall> journal;
};

Sim& sim() {
    static auto* s = new Sim();
    return *s;
}

// Gives no value for a null dictionary or when no unsigned number can be read, which keeps a
// missing duty cycle apart from a duty cycle of 0.
std::optional<uint64_t> dutyCycleOf(const PVDictionaryRef& scanData) {
    auto number = scanData ? scanData->valueForKeyAs<PVNumber>(kPVDomiraScanDutyCycleKey) : nullptr;
    uint64_t value = 0;
    if (number && number->getUInt64(value))
        return value;
    return std::nullopt;
}

void journal(pvsim::Bluetooth::DomiraScanCall call) {
    std::lock_guard hold(sim().mutex);
    sim().journal.push_back(std::move(call));
}

} // namespace

PVDomiraScanner::PVDomiraScanner() : fImpl(std::make_shared<Impl>()) {
    fImpl->owner = this;
}

std::shared_ptr<PVDomiraScanner> PVDomiraScanner::create(PVDomiraScannerDelegate* delegate,
                                                         PVDispatchQueueRef queue) {
    std::shared_ptr<PVDomiraScanner> scanner(new PVDomiraScanner);
    const std::shared_ptr<Impl>& impl = scanner->fImpl;
    impl->delegate = delegate;
    impl->queue = std::move(queue);
    kind().start(impl);
    return scanner;
}

PVDomiraScanner::~PVDomiraScanner() {
    // Invalidation clears the scanned types; the Impl may still be shared afterwards, so it must
    // also forget this object.
    invalidate();
    pvbluetooth::forgetOwner(*fImpl);
}

int PVDomiraScanner::state() const {
    return kind().state();
}

void PVDomiraScanner::startScanning(const PVDictionaryRef& scanData, long type) {
    // Recorded before the outcome is known, so failed starts appear in the journal as well.
    journal({"start", type, dutyCycleOf(scanData)});
    std::string failure;
    {
        std::lock_guard hold(sim().mutex);
        // Copied so that the shared mutex is not held while posting or while taking the scanner's
        // own.
        failure = sim().failure;
    }
    if (!failure.empty()) {
        Source::post(fImpl, [failure, type](PVDomiraScannerDelegate& d, PVDomiraScanner& s) {
            d.domiraFailedToStartScanning(s, failure, type);
        });
        // Leaves the set untouched: a type already being scanned goes on being scanned after a
        // failed restart.
        return;
    }
    {
        std::lock_guard hold(fImpl->mutex);
        if (!fImpl->delegate)
            return;
        // Inserted before the report is posted, so a delegate that asks isScanning() on hearing of
        // the start finds the type there unless it was stopped since. A restart adds nothing but
        // is reported again.
        fImpl->scanning.insert(type);
    }
    Source::post(
        fImpl, [type](PVDomiraScannerDelegate& d, PVDomiraScanner& s) { d.domiraStartedScanning(s, type); });
}

void PVDomiraScanner::stopScanning(long type) {
    journal({"stop", type, std::nullopt});
    bool was;
    {
        std::lock_guard hold(fImpl->mutex);
        // erase() returns 1 only for the call that removed the type, so of two simultaneous stops
        // just one reports.
        was = fImpl->scanning.erase(type) != 0;
    }
    if (was)
        Source::post(fImpl, [type](PVDomiraScannerDelegate& d, PVDomiraScanner& s) {
            d.domiraStoppedScanning(s, type);
        });
}

bool PVDomiraScanner::isScanning(long type) const {
    std::lock_guard hold(fImpl->mutex);
    return fImpl->scanning.count(type) != 0;
}

void PVDomiraScanner::invalidate() {
    {
        std::lock_guard hold(fImpl->mutex);
        // Emptied without a stopped report for the types that were running.
        fImpl->scanning.clear();
    }
    fImpl->invalidate();
}

void pvsim::Bluetooth::resetDomiraScanners() {
    kind().unpin();
    std::lock_guard hold(sim().mutex);
    sim().failure.clear();
    sim().journal.clear();
}

void pvsim::Bluetooth::advertiseDomiraAccessory(const std::string& identifier,
                                                const PVDictionaryRef& advertisement, const PVNumberRef& rssi,
                                                long type) {
    const bool known = type == 0 || type == 1;
    for (auto& impl : kind().registry.live()) {
        {
            std::lock_guard hold(impl->mutex);
            // With one scanner on type 0 and another on type 1, an accessory of type 0 reaches the
            // first only. One of type 7 reaches both, but not a scanner whose set is empty.
            if (known ? !impl->scanning.count(type) : impl->scanning.empty())
                continue;
        }
        Source::post(impl,
                     [identifier, advertisement, rssi, type](PVDomiraScannerDelegate& d, PVDomiraScanner& s) {
                         d.domiraFoundDevice(s, identifier, advertisement, rssi, type);
                     });
    }
}

void pvsim::Bluetooth::setDomiraScanFailure(const std::string& error) {
    std::lock_guard hold(sim().mutex);
    // Stays in force for every later start until it is replaced by empty text or reset; scans
    // already running are not touched.
    sim().failure = error;
}

void pvsim::Bluetooth::setDomiraScannerState(std::optional<int> state) {
    kind().pin(state);
}

size_t pvsim::Bluetooth::scanningDomiraScanners() {
    // Counts scanners, not scans: one scanning both types adds 1.
    return kind().registry.count([](const Impl& impl) { return !impl.scanning.empty(); });
}

std::vector<pvsim::Bluetooth::DomiraScanCall> pvsim::Bluetooth::domiraScanJournal() {
    std::lock_guard hold(sim().mutex);
    return sim().journal;
}
