#pragma once
// QJFlexibleMedianFilter<T>: a running median that holds invalid samples (a marker value) in its window
// without letting them count: the median is taken over the valid samples only. The marker must sort
// below every valid value (the workout elevation fusion uses the lowest finite double). Plain value.
#include "Juniper/Math/QJMedianFilter.h"

#include <cmath>
#include <cstddef>
#include <deque>

template <typename T> class QJFlexibleMedianFilter : public QJMedianFilter<T> {
public:
    QJFlexibleMedianFilter(int32_t windowLength, T invalid)
        : QJMedianFilter<T>(windowLength), fInvalid(invalid) {}

    void reset() override {
        QJMedianFilter<T>::reset();
        fSamples.clear();
        fValidCount = 0;
    }
    void addSample(T x) override {
        if (x != fInvalid)
            ++fValidCount;
        QJMedianFilter<T>::addSample(x);
        fSamples.push_back(x);
        if (fSamples.size() > QJMedianFilter<T>::size()) {
            if (fSamples.front() != fInvalid && fValidCount > 0)
                --fValidCount;
            fSamples.pop_front();
        }
    }
    // False without at least two valid samples; else the valid sample at floor(valid / 2) in sorted order
    // (the upper middle for an even count).
    bool getMedian(T& out) const {
        if (fSamples.empty() || fValidCount <= 1)
            return false;
        const auto& sorted = QJMedianFilter<T>::sortedSamples();
        out = sorted[sorted.size() - fValidCount + std::size_t(double(fValidCount) * 0.5)];
        return true;
    }
    std::size_t validCount() const { return fValidCount; }
    T invalid() const { return fInvalid; }
    // Oldest first.
    const std::deque<T>& samples() const { return fSamples; }

private:
    T fInvalid;
    std::deque<T> fSamples;
    std::size_t fValidCount = 0;
};
