#pragma once
// JXVectorBufferBase<T, N, kStorage>: a ring buffer of N-vectors (a JXQueue of JXVector) with window
// means, used by the sensor pipelines for gravity and rotation windows. Plain value, one owner.
#include "Juniper/Math/JXQueue.h"
#include "Juniper/Math/JXVector.h"

#include <cstddef>

template <typename T, std::size_t N, std::size_t kStorage>
class JXVectorBufferBase : public JXQueue<JXVector<T, N>, kStorage> {
    using Base = JXQueue<JXVector<T, N>, kStorage>;

public:
    using Base::Base;
    using Base::empty;
    using Base::size;

    // Mean of elements begin .. end - 1, counted from the oldest. An empty buffer logs a fault and gives
    // a value not to be relied on; an empty range gives the zero vector.
    JXVector<T, N> mean(std::size_t begin, std::size_t end) const {
        JX_CHECK(!empty(), "mean() on empty buffer.");
        JXVector<T, N> result;
        if (end <= begin)
            return result;
        for (std::size_t i = begin; i < end; ++i) {
            const JXVector<T, N>& v = (*this)[i];
            for (std::size_t k = 0; k < N; ++k)
                result.data()[k] += v.data()[k];
        }
        for (std::size_t k = 0; k < N; ++k)
            result.data()[k] /= T(end - begin);
        return result;
    }

    JXVector<T, N> mean() const { return mean(0, size()); }

    // The newest element.
    JXVector<T, N> back() const {
        JX_CHECK(!empty(), "back() on empty buffer.");
        return (*this)[empty() ? 0 : size() - 1];
    }
};
