#pragma once
// JXVector<T, N>: a fixed-size vector of the motion library, a plain value used on the motion thread and on
// service silos alike. Element access is checked: an index at or above N logs a fault and is served by the
// last element, so a bad index never reaches memory outside the vector.
#include "Juniper/Math/JXAssert.h"

#include <cstddef>

template <typename T, std::size_t N> class JXVector {
    static_assert(N > 0, "a JXVector holds at least one element");

public:
    JXVector() : fData{} {}
    template <typename... A>
    requires(sizeof...(A) == N && N > 1) JXVector(A... values) : fData{static_cast<T>(values)...} {}

    T operator[](std::size_t i) const { return fData[checked(i)]; }
    T& operator[](std::size_t i) { return fData[checked(i)]; }

    static constexpr std::size_t size() { return N; }
    const T* data() const { return fData; }
    T* data() { return fData; }

    bool operator==(const JXVector& other) const {
        for (std::size_t i = 0; i < N; ++i)
            if (fData[i] != other.fData[i])
                return false;
        return true;
    }

private:
    static std::size_t checked(std::size_t i) {
        if (!JX_CHECK(i < N, "invalid index %zu >= %zu.", i, N))
            return N - 1;
        return i;
    }

    T fData[N];
};
