#pragma once
// JXQueueStats<kStorage>: a window of float samples with its mean and population variance, recomputed on
// demand. The owner pushes into fWindow, sets fDirty, and calls update() before reading. Plain value.
#include "Juniper/Math/JXQueue.h"

#include <cstddef>

template <std::size_t kStorage> struct JXQueueStats {
    explicit JXQueueStats(uint32_t capacity = kStorage) : fWindow(capacity) {}

    // Mean over all samples (0 when empty); variance only from three samples on, 0 before.
    void update() {
        std::size_t n = fWindow.size();
        float sum = 0.0f;
        for (std::size_t i = 0; i < n; ++i)
            sum += fWindow[i];
        fMean = n > 0 ? sum / float(n) : 0.0f;
        fVariance = 0.0f;
        if (n > 2) {
            float squares = 0.0f;
            for (std::size_t i = 0; i < n; ++i) {
                float d = fWindow[i] - fMean;
                squares += d * d;
            }
            fVariance = squares / float(n);
        }
        fDirty = false;
    }

    JXQueue<float, kStorage> fWindow;
    float fMean = 0.0f;
    float fVariance = 0.0f;
    bool fDirty = false;
};
