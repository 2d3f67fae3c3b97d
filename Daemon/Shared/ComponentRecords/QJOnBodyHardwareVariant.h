#pragma once
// The on-body detector's hardware-variant test (its logistic classifier uses it): true for the codes 8 to
// 14, 16, 17 and 21 to 24.
#include <cstdint>

constexpr bool QJOnBodyDetectorIsHardwareVariant(uint8_t code) {
    return (code >= 8 && code <= 14) || code == 16 || code == 17 || (code >= 21 && code <= 24);
}
