#pragma once
// Floating-point values converted to integers where the value came from outside (a coprocessor or HID
// report, a peer's or the modem's message, a file, a setting, a client's message). A plain cast of NaN or of
// a value whose integer part lies outside the target type is undefined behaviour (on this compiler it
// gives the type's lowest value, or anything), so each such conversion goes through one of these and says
// what it does out of range: the checked forms answer nothing, and the caller rejects the input with a log
// line; the saturating forms clamp, where the value's meaning is a bound.
//
// For every value in range they give what the plain cast gives (truncation toward zero), or what
// std::lround gives (halves away from zero) for the rounding forms.
#include <cmath>
#include <concepts>
#include <limits>
#include <optional>

namespace pv_float_to_integer_detail {
// 2^digits of T as F: one past T's largest value, exact in every binary floating type.
template <std::integral T, std::floating_point F> constexpr F onePastMax() {
    return F(std::numeric_limits<T>::max() / 2 + 1) * F(2);
}
// T's lowest value as F, exact (0, or minus a power of two).
template <std::integral T, std::floating_point F> constexpr F lowest() {
    return F(std::numeric_limits<T>::min());
}
} // namespace pv_float_to_integer_detail

// The value truncated toward zero, or nothing when it is NaN or its integer part does not fit T.
template <std::integral T, std::floating_point F> std::optional<T> PVTruncateToInteger(F value) {
    using namespace pv_float_to_integer_detail;
    if (std::isnan(value))
        return std::nullopt;
    const F whole = std::trunc(value);
    if (whole < lowest<T, F>() || whole >= onePastMax<T, F>())
        return std::nullopt;
    return T(whole);
}

// The value truncated toward zero, clamped to T's range; NaN gives nanValue.
template <std::integral T, std::floating_point F> T PVSaturateToInteger(F value, T nanValue = 0) {
    using namespace pv_float_to_integer_detail;
    if (std::isnan(value))
        return nanValue;
    const F whole = std::trunc(value);
    if (whole < lowest<T, F>())
        return std::numeric_limits<T>::min();
    if (whole >= onePastMax<T, F>())
        return std::numeric_limits<T>::max();
    return T(whole);
}

// The value rounded to the nearest integer, halves away from zero (as std::lround), or nothing when it
// is NaN or the rounded value does not fit T.
template <std::integral T, std::floating_point F> std::optional<T> PVRoundToInteger(F value) {
    if (std::isnan(value))
        return std::nullopt;
    return PVTruncateToInteger<T>(std::round(value));
}

// The value rounded as std::lround, clamped to T's range; NaN gives nanValue.
template <std::integral T, std::floating_point F> T PVSaturateRoundToInteger(F value, T nanValue = 0) {
    if (std::isnan(value))
        return nanValue;
    return PVSaturateToInteger<T>(std::round(value), nanValue);
}
