#pragma once
// PVSystemSound: the platform's system sound playback, by sound identifier. This platform has no
// speaker: a request is logged and recorded, never played, so tests can tell what would have sounded.
// Any thread.
#include <cstdint>
#include <vector>

namespace PVSystemSound {

void play(uint32_t soundId);
// ---- tests ----
std::vector<uint32_t> playedForTesting();
void resetForTesting();

} // namespace PVSystemSound
