#include "Juniper/Math/JXMatrix.h"

// The products work on the storage directly: every index is in range by construction, so the checked
// accessors would only cost time on the motion thread.

void JXMatrixProduct(JXMatrix3f& c, const JXMatrix3f& a, const JXMatrix3f& b) {
    const float* pa = a.data();
    const float* pb = b.data();
    float result[9];
    for (std::size_t col = 0; col < 3; ++col)
        for (std::size_t row = 0; row < 3; ++row) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < 3; ++k)
                sum += pa[k * 3 + row] * pb[col * 3 + k];
            result[col * 3 + row] = sum;
        }
    // c may be a or b.
    for (std::size_t i = 0; i < 9; ++i)
        c.data()[i] = result[i];
}

void JXMatrixOuterProduct(JXMatrix3f& m, const JXVector3f& a, const JXVector3f& b) {
    for (std::size_t col = 0; col < 3; ++col)
        for (std::size_t row = 0; row < 3; ++row)
            m.data()[col * 3 + row] = a.data()[row] * b.data()[col];
}

void JXMatrixVectorProduct(JXVector3f& y, const JXMatrix3f& m, const JXVector3f& v) {
    float result[3];
    for (std::size_t row = 0; row < 3; ++row) {
        float sum = 0.0f;
        for (std::size_t col = 0; col < 3; ++col)
            sum += m.data()[col * 3 + row] * v.data()[col];
        result[row] = sum;
    }
    for (std::size_t i = 0; i < 3; ++i)
        y.data()[i] = result[i];
}
