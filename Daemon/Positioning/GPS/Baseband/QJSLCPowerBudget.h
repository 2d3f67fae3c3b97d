#pragma once
// The range check of the power budget a client asks for with significant-location-change monitoring:
// 0, 1 and 2 are budgets; anything else (a negative value read as unsigned among them) is refused and
// leaves budget as it was. Logs nothing: the caller reports the refusal.
#include <cstdint>

inline bool QJSLCPowerBudgetFromInt(uint32_t raw, uint32_t& budget) {
    if (raw > 2)
        return false;
    budget = raw;
    return true;
}
