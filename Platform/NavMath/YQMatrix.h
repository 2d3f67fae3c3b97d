#pragma once
// The navigation math library's dense matrices (namespace yqmatrix): a compile-time maximum size with a
// run-time size, column- or row-major storage, 0- or 1-based indices, a byte-stream form and a singular
// value decomposition (YQSvd.h). Used by the positioning code (odometry, route smoothing) on its silos;
// each matrix is a plain object of one owner.
//
// Storage is allocated once, at construction, for the full capacity; resizing never allocates. Every
// check here is for a broken invariant of our own code and ends the process (PV_ASSERT). Reading the byte
// stream, which may come from a file, reports bad input as false instead.
#include "Platform/Log/PVAssert.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace yqmatrix {

// The stream a matrix is written to and read from, as (pointer, size) pairs in native byte order.
class YQByteStream {
public:
    virtual ~YQByteStream() = default;
    virtual bool write(const void* data, std::size_t size) = 0;
    virtual bool read(void* data, std::size_t size) = 0;
};

enum YQStorageOrder : int32_t {
    kYQColumnMajor = 0,
    kYQRowMajor = 1,
};

template <typename T> class YQMatrixBase {
public:
    virtual ~YQMatrixBase() {
        if (fOwnsStorage) {
            delete[] fElements;
            delete[] fScratch;
        }
    }
    YQMatrixBase(const YQMatrixBase&) = delete;

    // rows, columns, element count, index base, storage order, element size, then the elements.
    virtual bool write(YQByteStream& stream) const {
        const int32_t header[6] = {fNumRows,   fNumCols,      fNumElements,
                                   fIndexBase, fStorageOrder, int32_t(sizeof(T))};
        for (int32_t field : header)
            if (!stream.write(&field, sizeof field))
                return false;
        return fNumElements == 0 || stream.write(fElements, sizeof(T) * std::size_t(fNumElements));
    }

    // False when a read fails or the header does not describe a matrix this one can hold; the matrix may
    // then be partly read.
    virtual bool read(YQByteStream& stream) {
        int32_t h[6];
        for (int32_t& field : h)
            if (!stream.read(&field, sizeof field))
                return false;
        const int32_t rows = h[0], cols = h[1], count = h[2], base = h[3], order = h[4], size = h[5];
        if (rows < 0 || cols < 0 || rows > fMaxRows || cols > fMaxCols || count != rows * cols ||
            size != int32_t(sizeof(T)) || (base != 0 && base != 1) ||
            (order != kYQColumnMajor && order != kYQRowMajor))
            return false;
        fIndexBase = base;
        fStorageOrder = order;
        setSize(rows, cols);
        return count == 0 || stream.read(fElements, sizeof(T) * std::size_t(count));
    }

    virtual bool isValid() const { return true; }

    int32_t NumRows() const { return fNumRows; }
    int32_t NumCols() const { return fNumCols; }
    int32_t NumElements() const { return fNumElements; }
    int32_t LeadingDimension() const { return fLeadingDim; }
    int32_t MaxRows() const { return fMaxRows; }
    int32_t MaxCols() const { return fMaxCols; }
    int32_t IndexBase() const { return fIndexBase; }
    int32_t StorageOrder() const { return fStorageOrder; }
    T* Data() { return fElements; }
    const T* Data() const { return fElements; }

    T& operator()(int32_t row, int32_t col) { return fElements[checkedPosition(position(row, col))]; }
    const T& operator()(int32_t row, int32_t col) const {
        return fElements[checkedPosition(position(row, col))];
    }
    // The index-th element of the storage, counted from the index base.
    T& operator()(int32_t index) { return fElements[checkedPosition(index - fIndexBase)]; }
    const T& operator()(int32_t index) const { return fElements[checkedPosition(index - fIndexBase)]; }

    // Changes the run-time size within the maxima; the elements keep their storage positions.
    void FastResize(int32_t rows, int32_t cols) {
        PV_ASSERT(rows >= 0 && rows <= fMaxRows);
        PV_ASSERT(cols >= 0 && cols <= fMaxCols);
        setSize(rows, cols);
    }

    void Zeros(int32_t rows, int32_t cols) {
        FastResize(rows, cols);
        for (int32_t i = 0; i < fNumElements; ++i)
            fElements[i] = T(0);
    }

    void setIndexBase(int32_t base) {
        PV_ASSERT(base == 0 || base == 1);
        fIndexBase = base;
    }

    // Reinterprets the storage in the other order; the elements do not move.
    void setStorageOrder(int32_t order) {
        PV_ASSERT(order == kYQColumnMajor || order == kYQRowMajor);
        fStorageOrder = order;
        fLeadingDim = order == kYQColumnMajor ? fNumRows : fNumCols;
    }

    // Switches to the given storage order keeping every element's value, permuting the storage in place.
    void TransposeStorageInPlace(int32_t order) {
        PV_ASSERT(order == kYQColumnMajor || order == kYQRowMajor);
        if (order == fStorageOrder)
            return;
        permuteTransposed();
        setStorageOrder(order);
    }

    // The matrix becomes its transpose, in the same storage order.
    void TransposeInPlace() {
        PV_ASSERT(fNumCols <= fMaxRows && fNumRows <= fMaxCols);
        permuteTransposed();
        setSize(fNumCols, fNumRows);
    }

    // Size, storage order, index base and elements of other.
    void copyFrom(const YQMatrixBase& other) {
        if (&other == this)
            return;
        PV_ASSERT(fElements != nullptr && other.fElements != nullptr);
        PV_ASSERT(other.fNumRows <= fMaxRows && other.fNumCols <= fMaxCols);
        fIndexBase = other.fIndexBase;
        fStorageOrder = other.fStorageOrder;
        setSize(other.fNumRows, other.fNumCols);
        if (fNumElements > 0)
            std::memcpy(fElements, other.fElements, sizeof(T) * std::size_t(fNumElements));
    }

protected:
    YQMatrixBase(int32_t maxRows, int32_t maxCols) : fMaxRows(maxRows), fMaxCols(maxCols) {}
    virtual void allocateStorage() = 0;

    void adoptStorage(T* elements, uint8_t* scratch) {
        fElements = elements;
        fScratch = scratch;
        fOwnsStorage = true;
    }

    void setSize(int32_t rows, int32_t cols) {
        fNumRows = rows;
        fNumCols = cols;
        fNumElements = rows * cols;
        fLeadingDim = fStorageOrder == kYQColumnMajor ? rows : cols;
    }

private:
    int32_t position(int32_t row, int32_t col) const {
        int32_t p = fStorageOrder == kYQColumnMajor ? row + col * fLeadingDim : col + row * fLeadingDim;
        return fIndexBase == 1 ? p - (fLeadingDim + 1) : p;
    }
    int32_t checkedPosition(int32_t p) const {
        PV_ASSERT(fElements != nullptr);
        PV_ASSERT(p >= 0 && p < fNumElements);
        return p;
    }

    // The storage read as an a x b column-major array (a the leading dimension) is rewritten as the
    // b x a column-major array of its transpose, by following the permutation's cycles: the element at
    // position p goes to (p * b) mod (n - 1). The first and last elements stay.
    void permuteTransposed() {
        const int32_t n = fNumElements;
        if (n < 3 || fNumRows == 1 || fNumCols == 1)
            return;
        const int64_t b = n / fLeadingDim;
        std::memset(fScratch, 0, std::size_t(n));
        for (int32_t start = 1; start < n - 1; ++start) {
            if (fScratch[start])
                continue;
            T carry = fElements[start];
            int64_t p = start;
            do {
                int64_t q = (p * b) % (n - 1);
                T displaced = fElements[q];
                fElements[q] = carry;
                carry = displaced;
                fScratch[q] = 1;
                p = q;
            } while (p != start);
        }
    }

    int32_t fNumRows = 0;
    int32_t fNumCols = 0;
    int32_t fNumElements = 0;
    int32_t fLeadingDim = 0;
    int32_t fMaxRows;
    int32_t fMaxCols;
    int32_t fIndexBase = 0;
    int32_t fStorageOrder = kYQColumnMajor;
    T* fElements = nullptr;
    uint8_t* fScratch = nullptr;
    bool fOwnsStorage = false;
};

template <int maxRows, int maxCols, typename T = double> class YQMatrix : public YQMatrixBase<T> {
    static_assert(maxRows > 0 && maxCols > 0, "a matrix has a capacity");
    using Base = YQMatrixBase<T>;

public:
    // Full size, zero elements.
    YQMatrix() : Base(maxRows, maxCols) {
        allocateStorage();
        this->setSize(maxRows, maxCols);
    }

    YQMatrix(int32_t rows, int32_t cols) : Base(maxRows, maxCols) {
        PV_ASSERT(rows >= 0);
        PV_ASSERT(cols >= 0);
        PV_ASSERT(rows <= maxRows);
        PV_ASSERT(cols <= maxCols);
        allocateStorage();
        this->setSize(rows, cols);
    }

    YQMatrix(const YQMatrix& other) : YQMatrix(static_cast<const Base&>(other)) {}
    explicit YQMatrix(const Base& other) : Base(maxRows, maxCols) {
        PV_ASSERT(&other != static_cast<const Base*>(this));
        allocateStorage();
        this->copyFrom(other);
    }

    YQMatrix& operator=(const YQMatrix& other) {
        this->copyFrom(other);
        return *this;
    }
    YQMatrix& operator=(const Base& other) {
        this->copyFrom(other);
        return *this;
    }

protected:
    void allocateStorage() override {
        constexpr std::size_t capacity = std::size_t(maxRows) * std::size_t(maxCols);
        this->adoptStorage(new T[capacity](), new uint8_t[capacity]());
    }
};

// Sets every element of m.
template <typename T> void WriteValue(YQMatrixBase<T>& m, T value) {
    PV_ASSERT(m.Data() != nullptr);
    for (int32_t i = 0; i < m.NumElements(); ++i)
        m.Data()[i] = value;
}

template <typename T> void TransposeInPlace(YQMatrixBase<T>& m) {
    m.TransposeInPlace();
}

// Singular value decomposition A = U * S * V^T through LAPACK's dgesvd. A (r x c) is left untouched and
// copied into Acopy; Work is the LAPACK workspace (its whole capacity is used, at least
// max(3 * min(r, c) + max(r, c), 5 * min(r, c)) elements). U becomes r x r, S r x c with the singular values
// in descending order on its diagonal, V c x c; all three take A's storage order and index base. The six
// matrices must be distinct objects. A LAPACK failure is printed and ends the process.
void Svd(const YQMatrixBase<double>& A, YQMatrixBase<double>& Acopy, YQMatrixBase<double>& Work,
         YQMatrixBase<double>& U, YQMatrixBase<double>& S, YQMatrixBase<double>& V);

// The elements of a source matrix at the given row and column indices (in the source's index base),
// gathered into a matrix of its own.
template <int maxRows, int maxCols, typename T = double>
class YQSubMatrix : public YQMatrix<maxRows, maxCols, T> {
public:
    YQSubMatrix(const YQMatrixBase<T>& source, const YQMatrixBase<int>& rowIndices,
                const YQMatrixBase<int>& colIndices)
        : YQMatrix<maxRows, maxCols, T>(rowIndices.NumElements(), colIndices.NumElements()) {
        this->setIndexBase(source.IndexBase());
        for (int32_t r = 0; r < rowIndices.NumElements(); ++r)
            for (int32_t c = 0; c < colIndices.NumElements(); ++c)
                (*this)(r + this->IndexBase(), c + this->IndexBase()) =
                    source(rowIndices.Data()[r], colIndices.Data()[c]);
    }
};

} // namespace yqmatrix
