#pragma once
// JXMatrix<T, M, N>: a fixed-size M x N matrix of the motion library, stored column by column (element
// (row, col) is storage element col * M + row). Element access is checked like JXVector's: a bad row or
// column logs a fault and is clamped to the last one, never leaving the matrix. Plain value, any thread.
#include "Juniper/Math/JXAssert.h"
#include "Juniper/Math/JXVector.h"

#include <cstddef>

template <typename T, std::size_t M, std::size_t N> class JXMatrix {
    static_assert(M > 0 && N > 0, "a JXMatrix holds at least one element");

public:
    JXMatrix() : fData{} {}

    static JXMatrix identity() {
        JXMatrix m;
        for (std::size_t i = 0; i < M && i < N; ++i)
            m.fData[i * M + i] = T(1);
        return m;
    }

    T operator()(std::size_t row, std::size_t col) const { return fData[index(row, col)]; }
    T& operator()(std::size_t row, std::size_t col) { return fData[index(row, col)]; }

    // Storage order: column by column.
    T operator[](std::size_t ldx) const { return fData[element(ldx)]; }
    T& operator[](std::size_t ldx) { return fData[element(ldx)]; }

    static constexpr std::size_t rows() { return M; }
    static constexpr std::size_t cols() { return N; }
    const T* data() const { return fData; }
    T* data() { return fData; }

private:
    static std::size_t index(std::size_t row, std::size_t col) {
        if (!JX_CHECK(row < M, "invalid row %zu > %zu.", row, M))
            row = M - 1;
        if (!JX_CHECK(col < N, "invalid col %zu > %zu.", col, N))
            col = N - 1;
        return col * M + row;
    }
    static std::size_t element(std::size_t ldx) {
        // The condition is logged as written.
        // clang-format off
        const bool inside = JX_CHECK(ldx < M*N, "invalid element %zu >= %zu.", ldx, M * N);
        // clang-format on
        if (!inside)
            return M * N - 1;
        return ldx;
    }

    T fData[M * N];
};

using JXMatrix3f = JXMatrix<float, 3, 3>;
using JXVector3f = JXVector<float, 3>;

// C = A * B.
void JXMatrixProduct(JXMatrix3f& c, const JXMatrix3f& a, const JXMatrix3f& b);
// m(i, j) = a[i] * b[j].
void JXMatrixOuterProduct(JXMatrix3f& m, const JXVector3f& a, const JXVector3f& b);
// y[i] = sum over j of m(i, j) * v[j].
void JXMatrixVectorProduct(JXVector3f& y, const JXMatrix3f& m, const JXVector3f& v);
