/*
 * Exercises a matrix type whose maximum size is fixed by its template arguments while its actual
 * size, storage order and index base vary at run time. The tests read elements both through the
 * index operators and through the raw data, so a layout error cannot hide behind a matching
 * accessor. A shared fill pattern makes an element's value tell its position, and a shared checker
 * multiplies singular value decompositions back together. Streams come from memory, and broken
 * preconditions are tested as process deaths.
 */
#include "Platform/NavMath/YQMatrix.h"

#include "Platform/Log/PVLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace yqmatrix;

// The assertion's condition is a private log value: shown only with private logging on.
#define EXPECT_ASSERTION(statement, condition)                                                               \
    EXPECT_DEATH(                                                                                            \
        {                                                                                                    \
            PVLogSetShowPrivate(true);                                                                       \
            statement;                                                                                       \
        },                                                                                                   \
        "\"condition\":\"" condition "\"")

// A byte stream over a vector, for the stream form.
class MemoryStream : public YQByteStream {
public:
    bool write(const void* data, std::size_t size) override {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
        return true;
    }
    bool read(void* data, std::size_t size) override {
        // A short read fails before touching the offset or the destination, which is how the
        // truncated stream below is noticed.
        if (offset + size > bytes.size())
            return false;
        std::memcpy(data, bytes.data() + offset, size);
        offset += size;
        return true;
    }
    std::vector<uint8_t> bytes;
    std::size_t offset = 0;
};

// The value encodes the zero-based position whatever the index base: row 1, column 2 holds 12,
// reached as m(1, 2) with base 0 and m(2, 3) with base 1.
template <typename M> void fillSequential(M& m) {
    for (int r = 0; r < m.NumRows(); ++r)
        for (int c = 0; c < m.NumCols(); ++c)
            m(r + m.IndexBase(), c + m.IndexBase()) = 10.0 * r + c;
}

TEST(YQMatrixTests, ConstructionAndIndexing) {
    YQMatrix<3, 3> full;
    EXPECT_EQ(full.NumRows(), 3);
    EXPECT_EQ(full.NumElements(), 9);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(full(i), 0.0);

    // The leading dimension follows the actual 4 rows, not the maximum of 20, so column-major (0,
    // 1) lies at 0 + 1 × 4 = 4.
    YQMatrix<20, 3> m(4, 2);
    EXPECT_EQ(m.LeadingDimension(), 4);
    m(1, 0) = 5.0;
    m(0, 1) = 6.0;
    EXPECT_EQ(m.Data()[1], 5.0);
    EXPECT_EQ(m.Data()[4], 6.0);

    // In row-major order the leading dimension is the column count, 2, which puts (0, 1) at
    // position 1.
    m.setStorageOrder(kYQRowMajor);
    EXPECT_EQ(m.LeadingDimension(), 2);
    EXPECT_EQ(m(0, 1), m.Data()[1]);

    // The base shifts both index forms: (2, 1) becomes row 1, column 0, at 1 × 2 + 0 = 2, and the
    // single index 1 is the first element.
    m.setIndexBase(1);
    EXPECT_EQ(&m(1, 1), m.Data());
    EXPECT_EQ(&m(2, 1), m.Data() + 2);
    EXPECT_EQ(&m(1), m.Data());

    YQMatrix<4, 1, int> counts(3, 1);
    WriteValue(counts, 7);
    EXPECT_EQ(counts(2), 7);
    // Zeros also resizes, from 3 rows to 4, so index 3 becomes valid.
    counts.Zeros(4, 1);
    EXPECT_EQ(counts(3), 0);
}

// What must fit is the actual size, not the maximum: a 2×3 matrix passes from 4×4 through 15×15
// into 3×3 capacity. The copy takes over dimensions and storage order with the values.
TEST(YQMatrixTests, CopyAndAssign) {
    YQMatrix<4, 4> a(2, 3);
    a.setStorageOrder(kYQRowMajor);
    fillSequential(a);
    YQMatrix<15, 15> big(a);
    EXPECT_EQ(big.NumRows(), 2);
    EXPECT_EQ(big.StorageOrder(), kYQRowMajor);
    EXPECT_EQ(big(1, 2), 12.0);

    YQMatrix<3, 3> small;
    small = big;
    EXPECT_EQ(small(1, 1), 11.0);
    small = small;
    EXPECT_EQ(small(1, 1), 11.0);
}

// Changing the storage this way moves the elements so that (r, c) keeps its value. In the 3×5
// matrix, (2, 1) moves from position 1 × 3 + 2 = 5 to 2 × 5 + 1 = 11, and back again.
TEST(YQMatrixTests, TransposeStorageKeepsValues) {
    YQMatrix<4, 5> m(3, 5);
    fillSequential(m);
    m.TransposeStorageInPlace(kYQRowMajor);
    EXPECT_EQ(m.StorageOrder(), kYQRowMajor);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 5; ++c) {
            EXPECT_EQ(m(r, c), 10.0 * r + c);
            EXPECT_EQ(m.Data()[r * 5 + c], 10.0 * r + c);
        }
    m.TransposeStorageInPlace(kYQColumnMajor);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 5; ++c)
            EXPECT_EQ(m.Data()[c * 3 + r], 10.0 * r + c);
}

// Unlike the storage change above, this swaps the dimensions and leaves the order alone: the 12 at
// (1, 2) is afterwards found at (2, 1).
TEST(YQMatrixTests, TransposeInPlace) {
    for (int order : {kYQRowMajor, kYQColumnMajor}) {
        YQMatrix<3, 3> m(2, 3);
        m.setStorageOrder(order);
        fillSequential(m);
        TransposeInPlace(m);
        EXPECT_EQ(m.NumRows(), 3);
        EXPECT_EQ(m.NumCols(), 2);
        EXPECT_EQ(m.StorageOrder(), order);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 2; ++c)
                EXPECT_EQ(m(r, c), 10.0 * c + r) << order;
    }
}

TEST(YQMatrixTests, StreamRoundTripAndRejections) {
    YQMatrix<4, 4> a(2, 3);
    a.setIndexBase(1);
    fillSequential(a);
    MemoryStream stream;
    ASSERT_TRUE(a.write(stream));
    // Six 4-byte integers are followed by the 2 × 3 elements in use, 24 + 48 = 72 bytes; unused
    // capacity is not written. The integers are rows, columns, element count, index base, storage
    // order and element size.
    EXPECT_EQ(stream.bytes.size(), 6 * 4 + 6 * 8u);
    YQMatrix<3, 3> b;
    ASSERT_TRUE(b.read(stream));
    EXPECT_EQ(b.NumRows(), 2);
    EXPECT_EQ(b.IndexBase(), 1);
    EXPECT_EQ(b(2, 3), 12.0);

    // Overwrites one header integer in a copy of the good stream. The copy has its own offset of
    // 0, whereas the original has already been read to its end.
    auto reread = [&](int field, int32_t value) {
        MemoryStream s;
        s.bytes = stream.bytes;
        std::memcpy(s.bytes.data() + 4 * field, &value, 4);
        YQMatrix<3, 3> target;
        return target.read(s);
    };
    EXPECT_FALSE(reread(5, 4));  // element size
    EXPECT_FALSE(reread(2, 5));  // element count
    EXPECT_FALSE(reread(0, 4));  // rows above the maximum
    EXPECT_FALSE(reread(3, 2));  // index base
    EXPECT_FALSE(reread(4, -1)); // storage order
    {
        MemoryStream s;
        s.bytes = stream.bytes;
        // Rows and columns of -1 multiply to the stored count of 1, so comparing the product is
        // not enough: the signs must be checked too.
        int32_t minus = -1, one = 1;
        std::memcpy(s.bytes.data(), &minus, 4);
        std::memcpy(s.bytes.data() + 4, &minus, 4);
        std::memcpy(s.bytes.data() + 8, &one, 4);
        YQMatrix<3, 3> target;
        EXPECT_FALSE(target.read(s));
    }
    MemoryStream truncated;
    // With 71 of 72 bytes the header is intact, and the failure comes while reading the elements.
    truncated.bytes.assign(stream.bytes.begin(), stream.bytes.end() - 1);
    YQMatrix<3, 3> target;
    EXPECT_FALSE(target.read(truncated));
}

// The result follows the order of the index lists without sorting them: rows {3, 1} and column {2}
// pick 32 and then 12.
TEST(YQMatrixTests, SubMatrixGathers) {
    YQMatrix<4, 4> source(4, 4);
    fillSequential(source);
    YQMatrix<3, 1, int> rows(2, 1);
    rows(0) = 3;
    rows(1) = 1;
    YQMatrix<1, 1, int> cols(1, 1);
    cols(0) = 2;
    YQSubMatrix<3, 1> sub(source, rows, cols);
    EXPECT_EQ(sub.NumRows(), 2);
    EXPECT_EQ(sub(0, 0), 32.0);
    EXPECT_EQ(sub(1, 0), 12.0);
}

// U * S * V^T against A, with U and V orthogonal.
template <typename MA, typename MU, typename MS, typename MV>
void expectDecomposition(const MA& a, const MU& u, const MS& s, const MV& v, double tolerance) {
    const int r = a.NumRows(), c = a.NumCols(), b = a.IndexBase();
    ASSERT_EQ(u.NumRows(), r);
    ASSERT_EQ(s.NumCols(), c);
    ASSERT_EQ(v.NumRows(), c);
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < c; ++j) {
            // Terms stop at the smaller dimension, because beyond it the rectangular S has no
            // diagonal element left to contribute.
            double sum = 0;
            for (int k = 0; k < r && k < c; ++k)
                sum += u(i + b, k + b) * s(k + b, k + b) * v(j + b, k + b);
            EXPECT_NEAR(sum, a(i + b, j + b), tolerance) << i << "," << j;
        }
    // Checks that VᵀV is the identity over all c columns, including those of a wide matrix that
    // the product above does not use.
    for (int i = 0; i < c; ++i)
        for (int j = 0; j < c; ++j) {
            double dot = 0;
            for (int k = 0; k < c; ++k)
                dot += v(k + b, i + b) * v(k + b, j + b);
            EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, tolerance);
        }
    // Singular values must come in descending order.
    for (int k = 1; k < r && k < c; ++k)
        EXPECT_GE(s(k - 1 + b, k - 1 + b), s(k + b, k + b));
}

TEST(YQSvdTests, DiagonalMatrix) {
    YQMatrix<3, 3> a(3, 3), acopy, u, s, v;
    // Svd asserts at least 3 × smaller + larger dimension of workspace, 12 elements for a 3×3
    // matrix.
    YQMatrix<2033, 1> work;
    a(0, 0) = 1;
    a(1, 1) = 3;
    a(2, 2) = 2;
    Svd(a, acopy, work, u, s, v);
    const double expected[3] = {3, 2, 1};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Absolute values are compared because a singular vector pair may change sign together
            // without altering the product.
            EXPECT_NEAR(s(i, j), i == j ? expected[i] : 0.0, 1e-12);
            // Permutation matrices up to signs.
            // Singular value 3 is A's (1, 1), 2 its (2, 2) and 1 its (0, 0).
            EXPECT_NEAR(std::fabs(u(i, j)),
                        (i == 1 && j == 0) || (i == 2 && j == 1) || (i == 0 && j == 2) ? 1 : 0, 1e-12)
                << i << j;
            EXPECT_NEAR(std::fabs(v(i, j)), std::fabs(u(i, j)), 1e-12);
        }
    expectDecomposition(a, u, s, v, 1e-12);
    EXPECT_EQ(a(1, 1), 3.0); // the input is untouched
}

TEST(YQSvdTests, RandomTallMatrixEveryLayout) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> dist(-5, 5);
    for (int order : {kYQColumnMajor, kYQRowMajor})
        for (int base : {0, 1}) {
            YQMatrix<20, 3> a(20, 3), acopy;
            YQMatrix<20, 20> u;
            YQMatrix<20, 3> s;
            YQMatrix<3, 3> v;
            YQMatrix<2645, 1> work;
            a.setStorageOrder(order);
            a.setIndexBase(base);
            // Filling the raw data works for either order and base, since 20 × 3 = 60 elements are
            // in use regardless.
            for (int i = 0; i < 60; ++i)
                a.Data()[i] = dist(rng);
            Svd(a, acopy, work, u, s, v);
            EXPECT_EQ(u.StorageOrder(), order);
            EXPECT_EQ(v.IndexBase(), base);
            expectDecomposition(a, u, s, v, 1e-12);
        }
}

// With more columns than rows, S keeps A's 3×20 shape and V is 20×20, though there are only three
// singular values.
TEST(YQSvdTests, WideMatrix) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> dist(-1, 1);
    YQMatrix<3, 20> a(3, 20), acopy;
    YQMatrix<3, 3> u;
    YQMatrix<3, 20> s;
    YQMatrix<20, 20> v;
    YQMatrix<2645, 1> work;
    for (int i = 0; i < 60; ++i)
        a.Data()[i] = dist(rng);
    Svd(a, acopy, work, u, s, v);
    expectDecomposition(a, u, s, v, 1e-12);
}

TEST(YQMatrixDeathTest, BrokenInvariantsEndTheProcess) {
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_ASSERTION((YQMatrix<20, 3>(21, 3)), "rows <= maxRows");
    EXPECT_ASSERTION((YQMatrix<20, 3>(-1, 3)), "rows >= 0");
    YQMatrix<20, 3> m;
    YQMatrix<2, 2> small;
    EXPECT_ASSERTION(small = m, "other.fNumRows <= fMaxRows && other.fNumCols <= fMaxCols");
    EXPECT_ASSERTION(m.FastResize(3, 4), "cols >= 0 && cols <= fMaxCols");
    // At size zero even element (0, 0) is out of range. The resize happens in the test process
    // itself, unlike the death statements, which run in a child and leave these matrices
    // unchanged.
    m.FastResize(0, 0);
    EXPECT_ASSERTION((void)m(0, 0), "p >= 0 && p < fNumElements");
    // The 3×2 matrix fills its capacity, and its transpose would need 3 columns where the maximum
    // is 2.
    YQMatrix<3, 2> wide(3, 2);
    EXPECT_ASSERTION(wide.TransposeInPlace(), "fNumCols <= fMaxRows && fNumRows <= fMaxCols");
}

// The input, copy, workspace and outputs must be distinct objects. The expected texts are regular
// expressions, hence the escaped brackets, stars and plus signs.
TEST(YQSvdDeathTest, AliasingAndSizesEndTheProcess) {
    YQMatrix<3, 3> a, acopy, u, s, v;
    YQMatrix<40, 1> work;
    YQMatrix<1, 1> tiny;
    EXPECT_ASSERTION(Svd(a, a, work, u, s, v), "all\\[i\\] != all\\[j\\]");
    EXPECT_ASSERTION(Svd(a, acopy, tiny, u, s, v), "ne >= 3LL \\* small \\+ large");
    YQMatrix<2, 2> shortU;
    EXPECT_ASSERTION(Svd(a, acopy, work, shortU, s, v), "U.MaxRows\\(\\) >= r && U.MaxCols\\(\\) >= r");
}

} // namespace
