/*
 * Counts open transactions in one mutex-guarded registry. The constructor adds a hold through
 * open() and keeps the generation it returns; release(), which the destructor and move assignment
 * also use, hands the same name, kind and generation to close(). A move passes fHeld along without
 * touching the registry, so a hold is counted off once.
 */
#include "Platform/Process/PVTransaction.h"

#include <cstdint>
#include <mutex>
#include <utility>

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, size_t> counts;
    size_t total = 0;
    size_t unsaved = 0;
    // Unsaved-data holds opened before the last forgetting are no longer counted, nor uncounted.
    uint64_t unsavedGeneration = 0;
};

Registry& registry() {
    static Registry* r = new Registry; // transactions may end during static destruction
    return *r;
}

uint64_t open(const std::string& name, PVTransactionKind kind) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    ++r.counts[name];
    ++r.total;
    if (kind == PVTransactionKind::kUnsavedData)
        ++r.unsaved;
    return r.unsavedGeneration;
}

void close(const std::string& name, PVTransactionKind kind, uint64_t generation) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.counts.find(name);
    if (it == r.counts.end())
        return;
    // Erasing at zero keeps names with nothing open out of counts(): two holds of one name go 2,
    // 1, then no entry.
    if (--it->second == 0)
        r.counts.erase(it);
    --r.total;
    // A hold opened in generation 0 and closed after a forgetting made it 1 is already out of
    // unsaved; subtracting it again could wrap the size_t below zero. Its name and the total still
    // go down.
    if (kind == PVTransactionKind::kUnsavedData && generation == r.unsavedGeneration)
        --r.unsaved;
}

} // namespace

PVTransaction::PVTransaction(std::string name, PVTransactionKind kind)
    : fName(std::move(name)), fKind(kind), fHeld(true) {
    fGeneration = open(fName, fKind);
}

PVTransaction::~PVTransaction() {
    release();
}

PVTransaction::PVTransaction(PVTransaction&& other) noexcept
    : fName(std::move(other.fName)), fKind(other.fKind), fGeneration(other.fGeneration),
      fHeld(std::exchange(other.fHeld, false)) {}

PVTransaction& PVTransaction::operator=(PVTransaction&& other) noexcept {
    if (this != &other) {
        // Comes before the members are overwritten, since close() needs the name, kind and
        // generation of the hold that ends here.
        release();
        fName = std::move(other.fName);
        fKind = other.fKind;
        fGeneration = other.fGeneration;
        fHeld = std::exchange(other.fHeld, false);
    }
    return *this;
}

void PVTransaction::release() {
    if (std::exchange(fHeld, false))
        close(fName, fKind, fGeneration);
}

size_t PVTransaction::count(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.counts.find(name);
    return it == r.counts.end() ? 0 : it->second;
}

size_t PVTransaction::totalCount() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.total;
}

std::map<std::string, size_t> PVTransaction::counts() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.counts;
}

size_t PVTransaction::unsavedDataCount() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.unsaved;
}

void PVTransaction::forgetUnsavedDataForTesting() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.unsaved = 0;
    ++r.unsavedGeneration;
}
