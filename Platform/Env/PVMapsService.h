#pragma once
// The maps service's reporter of real-time location collections: the trip locations a collector hands
// over in short batches for traffic. This platform sends nothing anywhere: each batch is kept, encoded,
// in a journal in memory (the latest kJournalLimit) that tests read, and logged by its counts only (the
// batch holds coordinates and the trip identifier). Any thread; the journal is read under a lock.
#include <cstddef>
#include <string>
#include <vector>

namespace qjp {
class QJPLocationCollectionRequest;
}

namespace PVMapsService {

constexpr size_t kJournalLimit = 64;

struct RealtimeReport {
    double time = 0;            // absolute time of the report
    std::string bytes;          // the request as encoded
    int locations = 0;          // GNSS fixes
    int accessoryLocations = 0; // fixes of a location accessory
};

// One batch: one request.
void reportRealtimeLocationCollection(const qjp::QJPLocationCollectionRequest& request);

// Oldest first.
std::vector<RealtimeReport> realtimeJournal();
void resetForTesting();

} // namespace PVMapsService
