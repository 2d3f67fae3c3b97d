/*
 * Evaluates the filter's difference equation over the newest inputs and past outputs, with a[0] as
 * divisor. The coefficient set is only pointed to and must outlive the filter.
 */
#include "Juniper/Math/JXIirFilter.h"

JXIirFilter::JXIirFilter(const JXIirFilterParams* params)
    : fIirFilterParams(params), fInput(kMaxFilterOrder + 1), fOutput(kMaxFilterOrder) {
    fUsable = JX_CHECK(
        (fIirFilterParams != __null) && (fIirFilterParams->filterOrder <= kMaxFilterOrder),
        "IirFilterParams,%p,filterOrder,%d,maxFilterOrder,%d.", static_cast<const void*>(fIirFilterParams),
        fIirFilterParams != nullptr ? int(fIirFilterParams->filterOrder) : -1, kMaxFilterOrder);
}

float JXIirFilter::filter(float x) {
    if (!fUsable)
        return x;
    const JXIirFilterParams& p = *fIirFilterParams;
    const std::size_t order = p.filterOrder;
    // Pushed before the early return so that inputs run one ahead of outputs: with order 2 the
    // third call is the first computed one, with three inputs and two past outputs in hand.
    fInput.push(x);
    if (fOutput.size() < order) {
        fOutput.push(x);
        return x;
    }
    const std::size_t newestIn = fInput.size() - 1;
    float y = 0.0f;
    for (std::size_t i = 0; i <= order; ++i)
        y += p.b[i] * fInput[newestIn - i];
    // output[newest + 1 - i] for i = 1 .. order, where newest + 1 is the output history's size.
    const std::size_t outSize = fOutput.size();
    for (std::size_t i = 1; i <= order; ++i)
        y -= p.a[i] * fOutput[outSize - i];
    y = y / p.a[0];
    fOutput.push(y);
    fLastOutput = y;
    return y;
}

void JXIirFilter::reset() {
    fInput.clear();
    fOutput.clear();
}
