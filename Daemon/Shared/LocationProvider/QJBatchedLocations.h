#pragma once
// QJBatchedLocations: an immutable batch of fixes published in one notification (LocationBatched,
// WifiLocationBatched, OdometerBuffered) through NotificationData::batchedLocations. The fixes are one
// contiguous array of 140-byte QJDaemonLocation records and, in parallel, one of 192-byte
// QJClientLocationPrivate records, each wrapped in a data object without copying, so that the batch
// goes to clients as two byte blocks ("Locations", "LocationsPrivate").
//
// A producer that builds a batch with a count fills the two arrays through davezadaZata() and
// privateData() before it publishes it; from then on nobody writes it and any silo may read it. A batch
// built from a list of records has its private entries filled with the compact form of the default
// private record; one built from an array has no private array (privateBytes 0, privateData null), and
// privateAt gives the default private record. So every private entry a reader can see is defined.
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Core/PVType.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class QJBatchedLocations {
public:
    // n fixes, both arrays zero-filled for the producer to fill.
    explicit QJBatchedLocations(uint32_t count);
    // Copies of n consecutive records, without private entries.
    QJBatchedLocations(const QJDaemonLocation* locations, uint32_t count);
    // Copies of the records in order; the private entries are the compact default.
    explicit QJBatchedLocations(const std::vector<QJDaemonLocation>& locations);
    QJBatchedLocations(const QJBatchedLocations&) = delete;
    QJBatchedLocations& operator=(const QJBatchedLocations&) = delete;

    uint32_t count() const { return fNumEntries; }
    uint32_t locationBytes() const { return fNumEntries * kQJDaemonLocationByteSize; }
    uint32_t privateBytes() const {
        return fPrivateData ? fNumEntries * kQJClientLocationPrivateByteSize : 0;
    }
    bool hasPrivateEntries() const { return fPrivateData != nullptr; }

    // The arrays as bytes: for the producer while it builds the batch, and for readers. The location
    // array is never null; the private one is null when the batch has none.
    uint8_t* davezadaZata();
    const uint8_t* davezadaZata() const;
    uint8_t* privateData();
    const uint8_t* privateData() const;
    // The data objects that wrap the arrays, for client messages (the private one may be null).
    const PVDataRef& locationDataObject() const { return fLocationData; }
    const PVDataRef& privateDataObject() const { return fPrivateData; }

    // Copies of the i-th entry. An index out of range is a broken invariant of the caller: the process
    // ends ("out of bounds index entry in #batchedlocations").
    QJDaemonLocation locationAt(uint32_t i) const;
    QJDaemonLocationPrivate privateAt(uint32_t i) const;
    // Writes the i-th entries (producers, before publication; the private part only where the batch has
    // private entries); same bounds rule.
    void setEntry(uint32_t i, const QJDaemonLocation& location,
                  const QJDaemonLocationPrivate& locationPrivate = QJDaemonLocationPrivate::empty());

private:
    void checkIndex(uint32_t i) const;

    uint32_t fNumEntries;
    PVDataRef fLocationData;
    PVDataRef fPrivateData;
};
