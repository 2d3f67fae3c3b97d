#include "Daemon/Motion/Swimming/QJSwimStyleVotes.h"

void QJSwimStyleVotes::clear() {
    fVotes.fill(0);
    fTotal = 0;
}

void QJSwimStyleVotes::addVote(int32_t style) {
    // Styles come from the stroke classifier and the stored strokes; anything but a real style is no
    // vote (and never an index past the counts).
    if (style < 1 || style > 5)
        return;
    ++fVotes[size_t(style)];
    ++fTotal;
}

int32_t QJSwimStyleVotes::majorityStyle() const {
    if (fTotal == 0)
        return kStyleUnknown;
    int32_t best = 0;
    for (int32_t s = 1; s <= 5; ++s)
        if (fVotes[size_t(s)] > fVotes[size_t(best)])
            best = s;
    return float(fVotes[size_t(best)]) / float(fTotal) > 0.5f ? best : kStyleMixed;
}
