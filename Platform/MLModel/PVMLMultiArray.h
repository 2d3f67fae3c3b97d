#pragma once
// PVMLMultiArray: the machine-learning runtime's multi-array of doubles: a shape, row-major strides (the
// last dimension's stride is 1) and the elements, all zero when made. Element [i0, i1, ...] lies at
// i0 * stride(0) + i1 * stride(1) + ...; at() of an offset outside the array is a broken invariant of the
// caller. Plain value, any thread.
#include <cstddef>
#include <vector>

class PVMLMultiArray {
public:
    PVMLMultiArray() = default;
    explicit PVMLMultiArray(std::vector<size_t> shape);

    const std::vector<size_t>& shape() const { return fShape; }
    const std::vector<size_t>& strides() const { return fStrides; }
    size_t count() const { return fValues.size(); }
    double& at(size_t offset);
    double at(size_t offset) const;
    const std::vector<double>& values() const { return fValues; }

private:
    std::vector<size_t> fShape;
    std::vector<size_t> fStrides;
    std::vector<double> fValues;
};
