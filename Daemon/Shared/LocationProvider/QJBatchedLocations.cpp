/*
 * Stores a batch of fixes as two parallel byte arrays, one record per fix in each, wrapped in data
 * objects that can be handed on as they are. The constructors decide whether a private array
 * exists: building from a count or a vector makes one, while building from a pointer leaves it
 * null. Entries are converted with the byte functions of QJDaemonLocation, so an entry read back
 * is a copy and not a view. Reads and writes of a single entry go through the same index check
 * first, and the private half then depends on whether its array is there.
 */
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"

#include "Platform/Core/PVData.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"

#include <cstring>

namespace {
PVLogRef batchLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}

// The data object owns the buffer it was made from (the vector moves in, its storage stays put).
PVDataRef wrap(std::vector<uint8_t> bytes) {
    return PVData::create(std::move(bytes));
}

// Producers write into the storage of a data object nobody else has seen yet.
uint8_t* writable(const PVDataRef& data) {
    // The const_cast writes through a read-only interface, which holds up only while the batch is
    // still private to its producer. The null result is what privateData() gives for a batch
    // without private entries.
    return data ? const_cast<uint8_t*>(data->bytes()) : nullptr;
}
} // namespace

QJBatchedLocations::QJBatchedLocations(uint32_t count)
    : fNumEntries(count),
      fLocationData(wrap(std::vector<uint8_t>(size_t(count) * kQJDaemonLocationByteSize))),
      fPrivateData(wrap(std::vector<uint8_t>(size_t(count) * kQJClientLocationPrivateByteSize))) {}

QJBatchedLocations::QJBatchedLocations(const QJDaemonLocation* locations, uint32_t count)
    : fNumEntries(count) {
    std::vector<uint8_t> bytes(size_t(count) * kQJDaemonLocationByteSize);
    // An empty batch may come with a null pointer, and memcpy must not be given one even for zero
    // bytes.
    if (count)
        std::memcpy(bytes.data(), locations, bytes.size());
    fLocationData = wrap(std::move(bytes));
}

// Delegating to the count constructor allocates both arrays first, so the loops below have storage
// to write into. Three records give 420 location bytes and 576 private bytes.
QJBatchedLocations::QJBatchedLocations(const std::vector<QJDaemonLocation>& locations)
    : QJBatchedLocations(static_cast<uint32_t>(locations.size())) {
    uint8_t* out = davezadaZata();
    for (size_t i = 0; i < locations.size(); ++i)
        QJDaemonLocationToBytes(locations[i], out + i * kQJDaemonLocationByteSize);
    // Nobody supplies private parts for such a batch: its entries are the compact default, not zeros.
    const QJClientLocationPrivate compactDefault = QJDaemonLocationPrivate::empty().toClient();
    uint8_t* privateOut = privateData();
    for (size_t i = 0; i < locations.size(); ++i)
        QJClientLocationPrivateToBytes(compactDefault, privateOut + i * kQJClientLocationPrivateByteSize);
}

uint8_t* QJBatchedLocations::davezadaZata() {
    return writable(fLocationData);
}
const uint8_t* QJBatchedLocations::davezadaZata() const {
    return fLocationData->bytes();
}
uint8_t* QJBatchedLocations::privateData() {
    return writable(fPrivateData);
}
const uint8_t* QJBatchedLocations::privateData() const {
    return fPrivateData ? fPrivateData->bytes() : nullptr;
}

void QJBatchedLocations::checkIndex(uint32_t i) const {
    if (i < fNumEntries)
        return;
    // The log line comes before the assertion so that the index and the size are recorded before
    // the process ends. With 3 entries, index 2 passes and index 3 lands here.
    PVLOG_FAULT(batchLog(),
                "out of bounds index entry in #batchedlocations, index, %{public}u, size, %{public}u", i,
                fNumEntries);
    PV_ASSERT_MSG(i < fNumEntries, "index < fNumEntries");
}

QJDaemonLocation QJBatchedLocations::locationAt(uint32_t i) const {
    checkIndex(i);
    QJDaemonLocation location;
    // Entry 2 starts at byte 280. The length passed is the exact record size, so the conversion
    // cannot refuse it and its result needs no check.
    QJDaemonLocationFromBytes(davezadaZata() + size_t(i) * kQJDaemonLocationByteSize,
                              kQJDaemonLocationByteSize, location);
    return location;
}

QJDaemonLocationPrivate QJBatchedLocations::privateAt(uint32_t i) const {
    checkIndex(i);
    if (!fPrivateData)
        return QJDaemonLocationPrivate::empty();
    QJClientLocationPrivate compact;
    QJClientLocationPrivateFromBytes(privateData() + size_t(i) * kQJClientLocationPrivateByteSize,
                                     kQJClientLocationPrivateByteSize, compact);
    return QJDaemonLocationPrivate::fromClient(compact);
}

void QJBatchedLocations::setEntry(uint32_t i, const QJDaemonLocation& location,
                                  const QJDaemonLocationPrivate& locationPrivate) {
    checkIndex(i);
    QJDaemonLocationToBytes(location, davezadaZata() + size_t(i) * kQJDaemonLocationByteSize);
    // Without a private array the private argument is dropped and the location half is still
    // written.
    if (fPrivateData)
        QJClientLocationPrivateToBytes(locationPrivate.toClient(),
                                       privateData() + size_t(i) * kQJClientLocationPrivateByteSize);
}
