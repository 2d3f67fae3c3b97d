/*
 * Lays the elements out in one flat vector and checks the offset on each access.
 */
#include "Platform/MLModel/PVMLMultiArray.h"

#include "Platform/Log/PVAssert.h"

PVMLMultiArray::PVMLMultiArray(std::vector<size_t> shape) : fShape(std::move(shape)), fStrides(fShape.size()) {
    size_t count = 1;
    for (size_t i = fShape.size(); i-- > 0;) {
        fStrides[i] = count;
        count *= fShape[i];
    }
    // An empty shape leaves count at 1, the empty product, yet it has no elements.
    fValues.assign(fShape.empty() ? 0 : count, 0.0);
}

double& PVMLMultiArray::at(size_t offset) {
    PV_ASSERT(offset < fValues.size());
    return fValues[offset];
}

double PVMLMultiArray::at(size_t offset) const {
    PV_ASSERT(offset < fValues.size());
    return fValues[offset];
}
