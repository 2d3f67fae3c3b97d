/*
 * Gives checked access to a fingerprint source and turns its fingerprints into equally long rows
 * of numbers. The conversion goes over the source twice: the union of radio sources must be
 * complete before the first row is written, since it sets the length and column order of the rows.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprintVector.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Log/PVAssert.h"

QJMicroLocationFingerprintVector::QJMicroLocationFingerprintVector(std::unique_ptr<Source> source)
    : fSource(std::move(source)) {
    PV_ASSERT(fSource);
}

const QJMicroLocationFingerprint& QJMicroLocationFingerprintVector::operator[](size_t ii) const {
    // Iterators go straight to the source and skip this check.
    if (ii >= size()) {
        QJ_MICROLOCATION_FAULT("{\"msg%{public}.0s\":\"index out of bounds\", \"ii\":%{public}zu}", "", ii);
        PV_ASSERT_MSG(ii < size(), "index out of bounds");
    }
    return (*fSource)[ii];
}

std::vector<std::vector<double>>
convertFingerprintToDoubleVector(const QJMicroLocationFingerprintVector& fingerprints,
                                 QJMicroLocationMeasurementSet& uniqueMeasurementSet) {
    uniqueMeasurementSet.clear();
    for (const QJMicroLocationFingerprint& fingerprint : fingerprints)
        for (const auto& m : fingerprint.measurements())
            uniqueMeasurementSet.insert(m.get());
    std::vector<std::vector<double>> rows;
    rows.reserve(fingerprints.size());
    // Row i belongs to fingerprint i, which the k-means learner relies on when it labels points.
    for (const QJMicroLocationFingerprint& fingerprint : fingerprints) {
        std::vector<double> row;
        row.reserve(uniqueMeasurementSet.size());
        for (const auto& key : uniqueMeasurementSet) {
            // The value is copied into the row at once, as the fingerprint may be gone at the next
            // access to the source.
            const auto* own = fingerprint.find(key.get());
            row.push_back(own ? QJMicroLocationProtobufHelper::measurementValue(*own)
                              : QJMicroLocationProtobufHelper::defaultMeasurementValue(key.get()));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}
