#pragma once
// QJMicroLocationFingerprintVector: the indexed view over a source of fingerprints that a learning run
// reads. A source may rebuild each fingerprint on access (the reference stays valid until the next
// access to the same source) and may throw CancelledException to stop the run; the exception passes
// through every operation here unchanged. On the learner's thread only.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprint.h"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

namespace QJMicroLocationFingerprintDataSources {

class IInterruptibleDataSource {
public:
    class CancelledException : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    virtual ~IInterruptibleDataSource() = default;
    virtual size_t size() const = 0;
    virtual const QJMicroLocationFingerprint& operator[](size_t index) = 0;
};

} // namespace QJMicroLocationFingerprintDataSources

class QJMicroLocationFingerprintVector {
public:
    using Source = QJMicroLocationFingerprintDataSources::IInterruptibleDataSource;

    class Iterator {
    public:
        Iterator(Source* source, size_t index) : fSource(source), fIndex(index) {}
        const QJMicroLocationFingerprint& operator*() const { return (*fSource)[fIndex]; }
        Iterator& operator++() {
            ++fIndex;
            return *this;
        }
        bool operator!=(const Iterator& other) const {
            return fSource != other.fSource || fIndex != other.fIndex;
        }
        size_t index() const { return fIndex; }

    private:
        Source* fSource;
        size_t fIndex;
    };

    explicit QJMicroLocationFingerprintVector(std::unique_ptr<Source> source);

    size_t size() const { return fSource->size(); }
    bool empty() const { return size() == 0; }
    // An index from size() on is a broken invariant.
    const QJMicroLocationFingerprint& operator[](size_t ii) const;
    Iterator begin() const { return Iterator(fSource.get(), 0); }
    Iterator end() const { return Iterator(fSource.get(), size()); }

private:
    std::unique_ptr<Source> fSource;
};

// k-means' feature vectors: uniqueMeasurementSet becomes the union of the fingerprints' sources (the
// first measurement seen of each), and each fingerprint a row of the values of those sources in the
// set's order, a source it lacks taking its kind's default value. Reads every fingerprint twice.
std::vector<std::vector<double>>
convertFingerprintToDoubleVector(const QJMicroLocationFingerprintVector& fingerprints,
                                 QJMicroLocationMeasurementSet& uniqueMeasurementSet);
