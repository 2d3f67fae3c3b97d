/*
 * Turns raw measurements into fingerprints: one entry per Wi-Fi source with its mean signal
 * strength, cut down to the strongest ones. A measurement set keeps one measurement per source, in
 * insertion order, with an index from source key to list position. createVector splits
 * measurements by recording, keeps those within the time window around the recording's trigger and
 * hands each group to the averaging constructor; create expects one resulting fingerprint at most.
 * Fingerprints can also be built from a stored message or from rows of plain numbers.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprint.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Log/PVAssert.h"

#include <boost/uuid/random_generator.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace ml = QJMicroLocationProto;
using Measurement = ml::Measurement;

// ---- QJMicroLocationMeasurementSet ----

std::string QJMicroLocationMeasurementSet::sourceKey(const Measurement& m) {
    // The type byte keeps equal identifiers of different kinds apart. A type without a case below
    // has that byte as its whole key, so all its measurements count as one source.
    std::string key(1, char(m.datatype()));
    switch (m.datatype()) {
    case ml::WIFI_RSSI: {
        const uint64_t address = m.wifirssi().macaddress();
        key.append(reinterpret_cast<const char*>(&address), sizeof address);
        break;
    }
    case ml::WIFI_RANGE:
        key += m.wifirange().identifier();
        break;
    case ml::STB_CASTWAVE_BLUETOOTH_RSSI: {
        const auto& stb = m.stbcastwavebluetoothrssi();
        const uint32_t ipv4 = stb.ipv4();
        const int32_t channel = stb.channel();
        key.append(reinterpret_cast<const char*>(&ipv4), sizeof ipv4);
        key.append(reinterpret_cast<const char*>(&channel), sizeof channel);
        key += stb.uuid(); // last, so that its length needs no marker
        break;
    }
    case ml::DOMIRA_BLUETOOTH_RSSI:
        key += m.domirabluetoothrssi().truncateduuid();
        break;
    }
    return key;
}

bool QJMicroLocationMeasurementSet::insert(const Measurement& measurement) {
    // fList.size() is the position the new element is about to take. For a source already present,
    // the first measurement stays and false is returned.
    if (!fIndex.emplace(sourceKey(measurement), fList.size()).second)
        return false;
    fList.emplace_back(measurement);
    return true;
}

// Matches by source alone, so the value and time found may differ from those passed in. The
// pointer refers into fList and must not be kept across clear or rebuild.
const Measurement* QJMicroLocationMeasurementSet::find(const Measurement& measurement) const {
    const auto it = fIndex.find(sourceKey(measurement));
    return it == fIndex.end() ? nullptr : &fList[it->second].get();
}

void QJMicroLocationMeasurementSet::clear() {
    fList.clear();
    fIndex.clear();
}

void QJMicroLocationMeasurementSet::rebuild(List list) {
    fList = std::move(list);
    // Positions change with the list, so the index is made anew. A source listed twice is found at
    // its first position.
    fIndex.clear();
    for (size_t i = 0; i < fList.size(); ++i)
        fIndex.emplace(sourceKey(fList[i].get()), i);
}

// ---- QJMicroLocationFingerprint ----

QJMicroLocationFingerprint::QJMicroLocationFingerprint(const ml::Fingerprint& message)
    : fStartTime(message.starttimestamp()), fEndTime(message.endtimestamp()) {
    // The copy needs as many bytes as a UUID has; a shorter string would be read past its end.
    if (message.recordinguuid().size() == fRecordingUUID.size()) {
        std::memcpy(fRecordingUUID.data, message.recordinguuid().data(), fRecordingUUID.size());
    } else {
        QJ_MICROLOCATION_DEFAULT("#Warning The protobuf fingerprint does not have a valid recording uuid");
    }
    for (const Measurement& m : message.measurements())
        fMeasurements.insert(m);
}

// The time span covers every reading, also those that are not Wi-Fi or have no finite strength,
// but only Wi-Fi sources with a finite reading become measurements.
QJMicroLocationFingerprint::QJMicroLocationFingerprint(const MeasurementList& multiSet,
                                                       size_t maximumNumberOfMeasurements,
                                                       std::optional<boost::uuids::uuid> recordingUUID) {
    PV_ASSERT_MSG(!multiSet.empty(),
                  "This fingerprint does not have any measurements, you have probably done something wrong");
    fRecordingUUID = recordingUUID ? *recordingUUID : boost::uuids::random_generator()();
    fStartTime = DBL_MAX;
    fEndTime = -DBL_MAX;
    // Per source, in the order its first measurement appears: the count and sum of its Wi-Fi RSSI values.
    struct Group {
        const Measurement* first;
        size_t count = 0;
        double sum = 0.0;
    };
    std::vector<Group> groups;
    std::unordered_map<std::string, size_t> groupOfKey;
    size_t unreadable = 0;
    for (const auto& holder : multiSet) {
        const Measurement& m = holder.get();
        fStartTime = std::min(fStartTime, m.timestamp());
        fEndTime = std::max(fEndTime, m.timestamp());
        const auto [it, added] =
            groupOfKey.emplace(QJMicroLocationMeasurementSet::sourceKey(m), groups.size());
        if (added)
            groups.push_back(Group{&m});
        Group& group = groups[it->second];
        if (m.datatype() == ml::WIFI_RSSI) {
            // A stored row may hold a reading that is no number or infinite; it would poison the mean
            // (+inf and -inf of one source average to no number) and break the ordering by strength
            // below, or win it outright, so it counts as no reading.
            if (!std::isfinite(m.wifirssi().rssi())) {
                ++unreadable;
                continue;
            }
            ++group.count;
            group.sum += m.wifirssi().rssi();
        }
    }
    if (unreadable > 0)
        QJ_MICROLOCATION_DEFAULT("#Warning Ignored %{public}zu Wi-Fi readings without a number", unreadable);
    for (const Group& group : groups) {
        // Zero for sources that are not Wi-Fi or had no finite reading; skipping them also avoids
        // a division by zero.
        if (group.count == 0)
            continue;
        // Readings of -60 and -70 from one source sum to -130 and give -65. The timestamp is
        // cleared, since the mean belongs to no single reading.
        Measurement averaged = QJMicroLocationProtobufHelper::measurementWithValue(
            *group.first, float(group.sum / double(group.count)));
        averaged.mutable_wifirssi()->clear_timestamp();
        fMeasurements.insert(averaged);
    }
    std::vector<float> values;
    for (const auto& m : fMeasurements)
        if (m->has_wifirssi())
            values.push_back(m->wifirssi().rssi());
    if (values.size() > maximumNumberOfMeasurements) {
        std::sort(values.begin(), values.end(), std::greater<float>());
        // The strongest value that must go. For -50, -60, -70 and a maximum of 2 it is -70, and
        // two stay; for -50, -60, -60, -70 it is -60, and only -50 stays, as ties are dropped
        // together rather than exceed the maximum.
        const float threshold = values[maximumNumberOfMeasurements];
        fMeasurements.retain([threshold](const Measurement& m) {
            return !m.has_wifirssi() || m.wifirssi().rssi() > threshold;
        });
    }
    PV_ASSERT_MSG(size_t(std::count_if(fMeasurements.begin(), fMeasurements.end(),
                                       [](const auto& m) { return m->has_wifirssi(); })) <=
                      maximumNumberOfMeasurements,
                  "number of wifi rssi measurements still exceeds maximum");
}

// The measurements must be grouped by recording UUID, as a UUID that returns after another starts
// a second fingerprint; recordingTriggers must be sorted by UUID for the binary search.
std::vector<QJMicroLocationFingerprint> QJMicroLocationFingerprint::createVector(
    const std::vector<QJMicroLocationMeasurementTable::Entry>& measurements,
    const std::vector<QJMicroLocationRecordingEventsTable::Entry>& recordingTriggers,
    const Parameters& parameters) {
    std::vector<QJMicroLocationFingerprint> result;
    if (!(parameters.minimumScanTimeDifference < parameters.maximumScanTimeDifference)) {
        QJ_MICROLOCATION_FAULT("Minimum scan time difference must be less than the maximum");
        return result;
    }
    if (measurements.empty())
        return result;
    if (recordingTriggers.empty()) {
        QJ_MICROLOCATION_FAULT("No Recording Events provided");
        return result;
    }
    using Trigger = QJMicroLocationRecordingEventsTable::Entry;
    const auto triggerOf = [&recordingTriggers](const boost::uuids::uuid& uuid) -> const Trigger* {
        const auto it = std::lower_bound(
            recordingTriggers.begin(), recordingTriggers.end(), uuid,
            [](const Trigger& t, const boost::uuids::uuid& u) { return t.recordingUUID < u; });
        return it != recordingTriggers.end() && it->recordingUUID == uuid ? &*it : nullptr;
    };
    boost::uuids::uuid current = measurements.front().recordingUUID;
    const Trigger* trigger = triggerOf(current);
    MeasurementList multiSet;
    // Closes the recording in current, so it must run before current changes. An empty set is
    // skipped because the constructor asserts on it; the minimum number counts averaged sources,
    // not readings.
    const auto finish = [&] {
        if (multiSet.empty())
            return;
        QJMicroLocationFingerprint fingerprint(multiSet, parameters.maximumNumberOfMeasurements, current);
        if (fingerprint.endTime() - fingerprint.startTime() >= parameters.minimumDuration &&
            fingerprint.size() >= parameters.minimumNumberOfMeasurements)
            result.push_back(std::move(fingerprint));
    };
    for (const auto& entry : measurements) {
        if (entry.recordingUUID != current) {
            finish();
            current = entry.recordingUUID;
            trigger = triggerOf(current);
            multiSet.clear();
        }
        if (!trigger) {
            QJ_MICROLOCATION_ERROR(
                "A measurement's recording UUID does not have a corresponding event entry");
            continue;
        }
        const double d = entry.scanPVTimestamp - trigger->recordingTimestamp;
        // The lower limit is included and the upper is not: with limits of 0 and 10, a difference
        // of 0 counts and one of 10 does not.
        if (parameters.minimumScanTimeDifference <= d && d < parameters.maximumScanTimeDifference)
            multiSet.push_back(entry.measurement);
    }
    // No change of UUID follows the last recording, so it is closed here.
    finish();
    return result;
}

std::optional<QJMicroLocationFingerprint> QJMicroLocationFingerprint::create(
    const std::vector<QJMicroLocationMeasurementTable::Entry>& measurements,
    const std::vector<QJMicroLocationRecordingEventsTable::Entry>& recordingTriggers,
    const Parameters& parameters) {
    auto fingerprints = createVector(measurements, recordingTriggers, parameters);
    PV_ASSERT_MSG(fingerprints.size() <= 1, "fingerprintVector size is not either zero or one");
    if (fingerprints.empty())
        return std::nullopt;
    return std::move(fingerprints.front());
}

std::vector<QJMicroLocationFingerprint> QJMicroLocationFingerprint::convertDoubleVectorToFingerprint(
    const std::vector<std::vector<double>>& measVectors,
    const QJMicroLocationMeasurementSet& uniqueMeasurementSet, size_t maximumNumberOfMeasurements) {
    std::vector<QJMicroLocationFingerprint> result;
    for (const auto& row : measVectors) {
        PV_ASSERT(row.size() == uniqueMeasurementSet.size());
        MeasurementList multiSet;
        size_t i = 0;
        // Value i of a row belongs to the i-th measurement in the set's own order.
        for (const auto& m : uniqueMeasurementSet)
            multiSet.emplace_back(QJMicroLocationProtobufHelper::measurementWithValue(m.get(), row[i++]));
        // No UUID is passed, so each row gets a random one. Each source occurs once, so its mean
        // is its own value.
        result.emplace_back(multiSet, maximumNumberOfMeasurements);
    }
    return result;
}
