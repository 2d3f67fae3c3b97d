#pragma once
// QJSwimStyleVotes: counts stroke styles (1 Freestyle, 2 Backstroke, 3 Breaststroke, 4 Butterfly, 5 Mixed)
// and names the style that more than half of the counted strokes share. Unknown (0) and every value
// outside 1..5 are not counted. The swim data store keeps one for a session and builds fresh ones for
// its recent-strokes query. A plain value of its owner's silo.
#include <array>
#include <cstddef>
#include <cstdint>

class QJSwimStyleVotes {
public:
    static constexpr int32_t kStyleUnknown = 0;
    static constexpr int32_t kStyleMixed = 5;

    QJSwimStyleVotes() { clear(); }

    void clear();
    void addVote(int32_t style);
    // 0 without votes; the most voted style (ties to the lower number) when it holds more than half of
    // the votes; else Mixed.
    int32_t majorityStyle() const;

    uint32_t votes(int32_t style) const { return style >= 0 && style <= 5 ? fVotes[style] : 0; }
    uint32_t total() const { return fTotal; }

private:
    std::array<uint32_t, 6> fVotes{};
    uint32_t fTotal = 0;
};
