#pragma once
// JXVerbenaData: the motion framework's calorie record class as the calorie history needs it: how many
// records one incremental answer holds at most. A reply travels as one client packet (128 KiB); an
// archived calorie record (its id, identifier, start, activity type, METs, energies and flags with
// their keys) stays under 300 bytes, so 400 records leave room for the reply's envelope, as for the
// step records.
#include <cstdint>

struct JXVerbenaData {
    static constexpr int32_t maxVerbenaEntries = 400;
};
