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

    // Component sums of elements first .. last - 1.
    JXVector<T, N> sum(std::size_t first, std::size_t last) const {
        JXVector<T, N> result;
        for (std::size_t i = first; i < last && i < size(); ++i)
            for (std::size_t k = 0; k < N; ++k)
                result.data()[k] += (*this)[i].data()[k];
        return result;
    }

    // Per-axis population variance of elements first .. last - 1 (sum x^2 / k - (sum x / k)^2). An empty
    // buffer logs "variance() on empty buffer." and gives zeros.
    JXVector<T, N> variance(std::size_t first, std::size_t last) const {
        JXVector<T, N> result;
        if (!JX_CHECK(!empty(), "variance() on empty buffer.") || last > size() || last <= first)
            return result;
        const T k = T(last - first);
        for (std::size_t axis = 0; axis < N; ++axis) {
            T s = 0, s2 = 0;
            for (std::size_t i = first; i < last; ++i) {
                const T x = (*this)[i].data()[axis];
                s += x;
                s2 += x * x;
            }
            result.data()[axis] = s2 / k - (s / k) * (s / k);
        }
        return result;
    }
    JXVector<T, N> variance() const { return variance(0, size()); }

    // The newest element.
    JXVector<T, N> back() const {
        JX_CHECK(!empty(), "back() on empty buffer.");
        return (*this)[empty() ? 0 : size() - 1];
    }
};
