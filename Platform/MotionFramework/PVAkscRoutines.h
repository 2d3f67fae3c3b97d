#pragma once
// The magnetometer vendor's offset-estimation routines as the compass's vendor calibrator calls them.
// This platform has no vendor library, so these are our own hard-iron estimator behind the same call
// sequence: readings (int16 counts of 0.06 uT) are kept where they add a new direction, a linear
// least-squares sphere fit of them gives the offset, and the level (0 to 3) follows from how many
// directions the fit has seen and how well the points lie on the sphere (docs/Compass.md). Plain
// functions over caller-owned blocks; one thread per block.
#include <cstdint>

constexpr int kAkscPointCapacity = 32;

struct AKSCDecomp8975State {
    int16_t last[3] = {0, 0, 0};
    int16_t count = 0; // readings since the last initialisation, saturating
};

struct AKSCHDOEState {
    int16_t points[kAkscPointCapacity][3] = {};
    int pointCount = 0;
    int nextSlot = 0;
    int16_t offsets[3] = {0, 0, 0};
    int level = 0;
};

void AKSC_InitDecomp8975(AKSCDecomp8975State* state);
// Takes one reading; count is the number of readings since the initialisation (at most 32767).
void AKSC_Decomp8975(int16_t x, int16_t y, int16_t z, AKSCDecomp8975State* state, int16_t* count);

void zzAKSC_InitHDOEProcPrmsS3(AKSCHDOEState* state, int mode, int threshold, int reserved,
                               const int16_t offsets[3], int level);
// Runs the estimator on the decomposer's last reading. offsets and level are the estimate in and out;
// diagnostics (16 values) describe the last fit: radius, smallest and largest distance from the centre,
// their spread, the relative residual (per mille), the point count, the offsets, the direction count,
// the spread of the directions (per mille, three axes), the planarity (per mille). Returns 1 when the
// offsets or the level changed, else 0.
int zzAKSC_HDOEProcessS3(int mode, int threshold, int reserved, AKSCHDOEState* state,
                         const AKSCDecomp8975State* decomposer, int16_t count, int flags, int enabled,
                         int16_t offsets[3], int* level, int16_t diagnostics[16]);
