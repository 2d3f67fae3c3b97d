#pragma once
// System sound playback by sound identifier. The simulated platform has no speaker: each request is
// journalled (pvsim::SystemSound) and logged, and nothing is played. Any thread.
#include <cstdint>

void PVSystemSoundPlay(uint32_t soundId);
