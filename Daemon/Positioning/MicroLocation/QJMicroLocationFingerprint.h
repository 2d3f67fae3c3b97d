#pragma once
// QJMicroLocationFingerprint: the radio picture of one recording: one value per radio source heard (a
// Wi-Fi access point, a ranging peer, a set-top box, a home accessory), with the recording's UUID and
// the time span of the measurements it was built from. Built from a recording's stored measurements and
// its trigger, or from a model's message; compared by QJMicroLocationFingerprintDistanceFunction.
// Values, no state shared; any thread (in practice the micro-location silo).
//
// Two measurements are the same source when their data types are equal and so are the type's key
// fields: the hardware address (Wi-Fi RSSI), the identifier (Wi-Fi range), the UUID, IPv4 address and
// channel (set-top box), the truncated UUID (home accessory).
#include "Daemon/Positioning/MicroLocation/QJMicroLocationMeasurementTable.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationRecordingEventsTable.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationMessage.h"

#include <boost/uuid/uuid.hpp>

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// Measurements with distinct sources, in the order they were first inserted (a later measurement of a
// source already held is dropped).
class QJMicroLocationMeasurementSet {
public:
    using Measurement = QJMicroLocationProto::Measurement;
    using List = std::vector<QJMicroLocationMessage<Measurement>>;

    // False (nothing changes) when the source is already held.
    bool insert(const Measurement& measurement);
    // The held measurement of the same source, or none.
    const Measurement* find(const Measurement& measurement) const;
    bool contains(const Measurement& measurement) const { return find(measurement) != nullptr; }
    size_t size() const { return fList.size(); }
    bool empty() const { return fList.empty(); }
    void clear();
    List::const_iterator begin() const { return fList.begin(); }
    List::const_iterator end() const { return fList.end(); }
    // Keeps the measurements for which keep is true, in their order.
    template <class Predicate> void retain(Predicate keep) {
        List kept;
        for (auto& m : fList)
            if (keep(m.get()))
                kept.push_back(std::move(m));
        rebuild(std::move(kept));
    }

    // The identity of a measurement's source (data type and key fields) as bytes.
    static std::string sourceKey(const Measurement& measurement);

private:
    void rebuild(List list);

    List fList;
    std::unordered_map<std::string, size_t> fIndex;
};

class QJMicroLocationFingerprint {
public:
    using Measurement = QJMicroLocationProto::Measurement;
    using MeasurementList = std::vector<QJMicroLocationMessage<Measurement>>;

    // What a recording's measurements must satisfy to make a fingerprint (seconds of absolute time).
    struct Parameters {
        double minimumScanTimeDifference = 0.0;
        double maximumScanTimeDifference = DBL_MAX;
        double minimumDuration = 3.0;
        uint32_t minimumNumberOfMeasurements = 2;
        uint32_t maximumNumberOfMeasurements = 100;
    };

    // From a model's message. A recording UUID that is not 16 bytes is logged and stays nil; a repeated
    // source keeps its first measurement.
    explicit QJMicroLocationFingerprint(const QJMicroLocationProto::Fingerprint& message);
    // Averages the Wi-Fi RSSI readings of each source of the multiset (which must not be empty; other
    // data types add nothing, nor a reading that is no number or infinite), then keeps the strongest
    // maximumNumberOfMeasurements: every source tied with the first one left out goes too. Without a
    // UUID a random one is drawn.
    QJMicroLocationFingerprint(const MeasurementList& multiSet, size_t maximumNumberOfMeasurements,
                               std::optional<boost::uuids::uuid> recordingUUID = std::nullopt);

    // One fingerprint per recording of the measurements (those of one recording consecutive) whose
    // trigger is among recordingTriggers (sorted by recording UUID): the measurements scanned from
    // minimumScanTimeDifference (inclusive) to maximumScanTimeDifference (exclusive) after the trigger,
    // kept when they span at least minimumDuration and hold at least minimumNumberOfMeasurements
    // sources. A minimum difference not below the maximum, or measurements without any trigger, give
    // nothing (logged as faults: both come from settings or stored data).
    static std::vector<QJMicroLocationFingerprint>
    createVector(const std::vector<QJMicroLocationMeasurementTable::Entry>& measurements,
                 const std::vector<QJMicroLocationRecordingEventsTable::Entry>& recordingTriggers,
                 const Parameters& parameters);
    // createVector for the measurements of a single recording.
    static std::optional<QJMicroLocationFingerprint>
    create(const std::vector<QJMicroLocationMeasurementTable::Entry>& measurements,
           const std::vector<QJMicroLocationRecordingEventsTable::Entry>& recordingTriggers,
           const Parameters& parameters);

    // One fingerprint per row, the row's values paired with the set's measurements in its order (each
    // row as long as the set), each with a random recording UUID.
    static std::vector<QJMicroLocationFingerprint>
    convertDoubleVectorToFingerprint(const std::vector<std::vector<double>>& measVectors,
                                     const QJMicroLocationMeasurementSet& uniqueMeasurementSet,
                                     size_t maximumNumberOfMeasurements);

    size_t size() const { return fMeasurements.size(); }
    const QJMicroLocationMeasurementSet& measurements() const { return fMeasurements; }
    const Measurement* find(const Measurement& measurement) const { return fMeasurements.find(measurement); }
    const boost::uuids::uuid& recordingUUID() const { return fRecordingUUID; }
    double startTime() const { return fStartTime; }
    double endTime() const { return fEndTime; }

private:
    QJMicroLocationMeasurementSet fMeasurements;
    boost::uuids::uuid fRecordingUUID{};
    double fStartTime = 0.0;
    double fEndTime = 0.0;
};
