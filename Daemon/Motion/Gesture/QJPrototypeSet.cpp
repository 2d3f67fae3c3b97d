/*
 * Reads gesture prototypes from a binary file and finds them in a live 3-axis stream by banded
 * dynamic time warping. The set parses the bytes into prototypes, and each prototype owns its
 * samples and a matcher that points into them. A sample given to the set goes to every prototype,
 * whose matcher advances all its open alignments by one row and returns the cost of one that just
 * ended. Costs are divided by the prototype's length times √2, and the set keeps the lowest.
 * Matchers carry state between samples, so a break in the stream calls for a reset.
 */
#include "Daemon/Motion/Gesture/QJPrototypeSet.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

#include "Platform/Core/PVData.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

namespace {

constexpr float kSqrt2 = 1.4142135f;

// A sequential little-endian reader over the file's bytes; a read past the end fails and reads nothing.
class Cursor {
public:
    Cursor(const uint8_t* data, size_t length) : fData(data), fLength(data ? length : 0) {}
    bool bytes(void* out, size_t n) {
        // Comparing with what remains avoids an overflowing sum; the offset never passes the
        // length, so the subtraction cannot wrap.
        if (n > fLength - fOffset)
            return false;
        // An empty string reads zero bytes, possibly from null data, which memcpy must not be
        // given.
        if (n > 0)
            std::memcpy(out, fData + fOffset, n);
        fOffset += n;
        return true;
    }
    template <class T> bool value(T& out) {
        uint8_t raw[sizeof(T)];
        if (!bytes(raw, sizeof raw))
            return false;
        // Building the value byte by byte makes the result independent of the host's byte order:
        // 0D F0 0D 60 gives 0x600DF00D.
        uint64_t v = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            v |= uint64_t(raw[i]) << (8 * i);
        if constexpr (std::is_same_v<T, float>) {
            const uint32_t bits = uint32_t(v);
            std::memcpy(&out, &bits, sizeof out);
        } else {
            out = T(v);
        }
        return true;
    }
    bool string(std::string& out, size_t n) {
        out.assign(n, '\0');
        return bytes(out.data(), n);
    }

private:
    const uint8_t* fData;
    size_t fLength;
    size_t fOffset = 0;
};

} // namespace

// ---- matcher ----

bool QJDtwSubsequenceMatcher::setup(const QJDtwSample* samples, uint32_t n, uint32_t slotDivisor,
                                   float maxCost) {
    release();
    // A single sample has no second band row; a prototype's length is a 16-bit count.
    if (!samples || n < 2 || n > UINT16_MAX || slotDivisor == 0)
        return false;
    // The band lets an alignment drift a tenth of the length to either side: n = 25 gives a half
    // width of 3 and a width of 7.
    const uint32_t halfWidth = uint32_t(std::ceil(0.1f * float(n)));
    const uint32_t width = 2 * halfWidth + 1;
    // Rounded up. With a divisor of 1 there are n slots, and since an alignment occupies one for
    // at most n samples, a new one can begin at every sample. A larger divisor saves memory but
    // limits how many run at once.
    const uint32_t slots = (n + slotDivisor - 1) / slotDivisor;
    // Buffers that cannot be had leave the matcher released and not ready, and say so.
    try {
        fBandLow.resize(n);
        fBandHigh.resize(n);
        fDistances.assign(n, 0.0f);
        fColumns.assign(size_t(width) * slots, FLT_MAX);
        fRow.assign(width, FLT_MAX);
        fSlots.assign(slots, Slot{});
    } catch (const std::bad_alloc&) {
        release();
        return false;
    }
    // The samples are borrowed, so the caller has to keep them in place until release.
    fSamples = samples;
    fN = n;
    fHalfWidth = halfWidth;
    fWidth = width;
    fMaxCost = maxCost;
    for (uint32_t i = 0; i < n; ++i) {
        // Row i covers i ± half width, clipped to the prototype. With n = 25, row 0 covers 0 to 3,
        // row 10 covers 7 to 13 and row 24 covers 21 to 24. The test keeps the unsigned
        // subtraction from wrapping.
        fBandLow[i] = i > fHalfWidth ? i - fHalfWidth : 0;
        fBandHigh[i] = std::min(n - 1, i + fHalfWidth);
    }
    // Set before the reset, which reads it to choose the first reach.
    fValid = true;
    reset();
    return true;
}

// Marking the slots idle is enough, because a starting slot overwrites its column.
void QJDtwSubsequenceMatcher::reset() {
    for (Slot& slot : fSlots)
        slot.progress = 0;
    fMaxReach = fValid ? fBandHigh[0] : 0;
}

void QJDtwSubsequenceMatcher::release() {
    fSamples = nullptr;
    fN = fHalfWidth = fWidth = 0;
    fMaxCost = 0;
    fBandLow.clear();
    fBandHigh.clear();
    fDistances.clear();
    fColumns.clear();
    fRow.clear();
    fSlots.clear();
    fMaxReach = 0;
    fValid = false;
}

// Each slot is one alignment that began at a different input sample. Its progress is the next row,
// one row per input sample, and its column holds the costs of the row before. Duration is written
// only when an alignment completes, so the caller must initialise it.
float QJDtwSubsequenceMatcher::step(const QJDtwSample& sample, double& duration) {
    if (!fValid)
        return FLT_MAX;
    float best = FLT_MAX;
    float nearest = FLT_MAX;
    // Distances are computed once and shared by all slots, only up to the highest prototype index
    // that the previous step found a slot would need.
    for (uint32_t j = 0; j <= fMaxReach; ++j) {
        const float dx = fSamples[j].x - sample.x, dy = fSamples[j].y - sample.y,
                    dz = fSamples[j].z - sample.z;
        fDistances[j] = std::sqrt(dx * dx + dy * dy + dz * dz);
        nearest = std::min(nearest, fDistances[j]);
    }
    // From here the reach is gathered anew for the next sample.
    fMaxReach = fBandHigh[0];
    // Costs only add up, so if even the nearest point is beyond the limit no alignment can survive
    // this sample. The negated comparison also lands here when the limit is NaN.
    if (!(nearest <= fMaxCost)) {
        for (Slot& slot : fSlots)
            slot.progress = 0;
        return best;
    }
    bool started = false;
    for (size_t s = 0; s < fSlots.size(); ++s) {
        Slot& slot = fSlots[s];
        float* column = &fColumns[s * fWidth];
        if (slot.progress == 0) {
            // One new alignment per sample is enough; further idle slots wait for later samples.
            if (started)
                continue;
            started = true;
            // A path has to begin at prototype index 0, so the other cells start out unreachable.
            column[0] = fDistances[0];
            std::fill(column + 1, column + fWidth, FLT_MAX);
            slot.progress = 1;
            slot.start = sample.timestamp;
            fMaxReach = std::max(fMaxReach, fBandHigh[1]);
            continue;
        }
        const uint32_t p = slot.progress;
        const uint32_t prevLow = fBandLow[p - 1], prevHigh = fBandHigh[p - 1];
        const uint32_t low = fBandLow[p], high = fBandHigh[p];
        // The column is stored relative to the previous row's lower bound, so indices are shifted;
        // outside that band a cell counts as unreachable. The signed type allows i - 1 to be -1.
        auto previous = [&](int64_t i) {
            return i >= int64_t(prevLow) && i <= int64_t(prevHigh) ? column[i - prevLow] : FLT_MAX;
        };
        float rowMin = FLT_MAX;
        for (uint32_t i = low; i <= high; ++i) {
            const float left = i > low ? fRow[i - 1 - low] : FLT_MAX;
            // The cheapest way in is from the previous sample at index i - 1 or i, or from index i
            // - 1 within this row. With 0.5, 0.9 and an unreachable cell as inputs and a distance
            // of 0.3, the cell becomes 0.8.
            const float m = std::min({previous(int64_t(i) - 1), previous(i), left});
            const float cell = m == FLT_MAX ? FLT_MAX : fDistances[i] + m;
            fRow[i - low] = cell;
            rowMin = std::min(rowMin, cell);
        }
        // The new row is built apart, since the old one is still read meanwhile. Rows clipped at
        // the ends are shorter than the column, so the rest is made unreachable.
        std::copy(fRow.begin(), fRow.begin() + (high - low + 1), column);
        std::fill(column + (high - low + 1), column + fWidth, FLT_MAX);
        slot.progress = uint16_t(p + 1);
        // Later rows can only cost more, so an alignment whose cheapest cell exceeds the limit is
        // given up and its slot freed.
        if (!(rowMin <= fMaxCost)) {
            slot.progress = 0;
        } else if (p + 1 == fN) {
            // All n rows are consumed. The cheapest cell of the last band counts, so a path may
            // end slightly before the prototype's last sample, at index 21 to 24 for n = 25. With
            // input 0.02 s apart, n = 50 gives a duration of 0.98 s.
            slot.progress = 0;
            if (rowMin < best) {
                best = rowMin;
                duration = sample.timestamp - slot.start;
            }
        } else {
            // The next sample needs distances up to the end of this slot's next row.
            fMaxReach = std::max(fMaxReach, fBandHigh[p + 1]);
        }
    }
    return best;
}

// ---- prototype ----

bool QJDtwPrototype::init(std::string name, int32_t id, std::string rawName, float maxDistance,
                          std::vector<QJDtwSample> samples, uint32_t slotDivisor, uint16_t extra) {
    release();
    fName = std::move(name);
    fId = id;
    fRawName = std::move(rawName);
    fSamples = std::move(samples);
    fExtra = extra;
    const float n = float(fSamples.size());
    // The matcher keeps a pointer into fSamples, so that vector must not change while the matcher
    // is in use. The limit undoes the later normalisation: 50 samples and a max distance of 0.2
    // allow a path cost of about 14.14.
    return fMatcher.setup(fSamples.data(), uint32_t(fSamples.size()), slotDivisor, n * kSqrt2 * maxDistance);
}

float QJDtwPrototype::addSample(const QJDtwSample& sample, double& duration) {
    const float cost = fMatcher.step(sample, duration);
    if (cost == FLT_MAX)
        return FLT_MAX;
    // Dividing by length makes prototypes of different sizes comparable: a path cost of 7.07 over
    // 50 samples becomes about 0.1.
    return cost / (float(fSamples.size()) * kSqrt2);
}

float QJDtwPrototype::maxDistance() const {
    if (!fMatcher.valid() || fSamples.empty())
        return -1.0f;
    return fMatcher.maxCost() / (float(fSamples.size()) * kSqrt2);
}

void QJDtwPrototype::release() {
    // The matcher goes first because it points into the samples.
    fMatcher.release();
    fSamples.clear();
}

// ---- set ----

QJPrototypeSet::QJPrototypeSet(const std::string& path, uint32_t subsets) : fSubsets(std::max(subsets, 1u)) {
    readFromFile(path);
}

QJPrototypeSet::QJPrototypeSet(const uint8_t* bytes, size_t length, uint32_t subsets)
    : fSubsets(std::max(subsets, 1u)) {
    readFromBytes(bytes, length);
}

void QJPrototypeSet::readFromFile(const std::string& path) {
    resetAll();
    PVError error;
    PVDataRef data = PVDataCreateWithContentsOfFile(path, kMaxFileBytes, &error);
    // A file that cannot be read leaves the prototypes already held in place, only reset.
    if (!data) {
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDefault, 2, "#Warning Could not open prototype file");
        return;
    }
    readFromBytes(data->bytes(), data->length());
}

void QJPrototypeSet::readFromBytes(const uint8_t* bytes, size_t length) {
    resetAll();
    // The old prototypes go before anything is checked, so a wrong magic number leaves the set
    // empty.
    fPrototypes.clear();
    fPerSubset = 0;
    if (length > kMaxFileBytes) {
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDefault, 2, "#Warning Could not open prototype file");
        return;
    }
    Cursor in(bytes, length);
    uint32_t magic = 0;
    if (!in.value(magic) || magic != kMagic) {
        QJ_COMMON_LOG(
            QJMotionLogHandle(), kPVLogTypeDefault, 2,
            "#Warning Error reading magic number or number (%{public}x) does not match expected number "
            "(0x%{public}x)",
            magic, kMagic);
        return;
    }
    uint16_t count = 0;
    if (!in.value(count)) {
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDefault, 2,
                      "#Warning Error reading number of prototypes");
        return;
    }
    // A larger count is cut to the limit, and the prototypes beyond it are not read.
    const size_t wanted = std::min<size_t>(count, kMaxPrototypes);
    for (size_t i = 0; i < wanted; ++i) {
        const int index = int(i);
        uint8_t nameLength = 0, rawNameLength = 0;
        std::string name, rawName;
        float maxDistance = 0;
        uint16_t extra = 0, samples = 0;
        // Records have no fixed size, so after a refused field the start of the next one is
        // unknown. The loop therefore ends there and keeps the prototypes already added.
        if (!in.value(nameLength)) {
            QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDefault, 2,
                          "#Warning Error reading name length of prototype %{public}d", index);
            break;
        }
        if (!in.string(name, nameLength)) {
            QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDefault, 2,
                          "#Warning Error reading name of prototype %{public}d", index);
            break;
        }
        if (!in.value(rawNameLength)) {
            QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDefault, 2,
                          "#Warning Error reading rawName length of prototype %{public}d", index);
            break;
        }
        if (!in.string(rawName, rawNameLength)) {
            QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDefault, 2,
                          "#Warning Error reading rawName of prototype %{public}d", index);
            break;
        }
        if (!in.value(maxDistance)) {
            QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDefault, 2, "#Warning Error reading max distance");
            break;
        }
        if (!in.value(extra)) {
            QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDebug, 2,
                          "You are reading an older prototype file.");
            extra = 0;
        }
        if (!in.value(samples)) {
            QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDefault, 2,
                          "#Warning Error reading number of accelerometer samples for prototype %{public}d",
                          index);
            break;
        }
        if (samples < 2 || samples > kMaxPrototypeSamples) {
            // 0 would divide by zero and the matcher's slots grow with the square of the count.
            QJ_COMMON_LOG(
                QJMotionLogHandle(), kPVLogTypeDefault, 2,
                "#Warning Prototype %{public}d has %{public}d accelerometer samples, outside 2 to %{public}u",
                index, int(samples), unsigned(kMaxPrototypeSamples));
            break;
        }
        std::vector<QJDtwSample> points(samples);
        bool complete = true;
        // The chain stops reading at the first failure. Timestamps stay 0, as the matcher uses
        // only the axes of a prototype's points.
        for (auto& point : points)
            complete = complete && in.value(point.x) && in.value(point.y) && in.value(point.z);
        if (!complete) {
            QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDefault, 2,
                          "#Warning Error reading %{public}d accelerometer samples for prototype %{public}d",
                          int(samples), index);
            break;
        }
        auto prototype = std::make_unique<QJDtwPrototype>();
        if (!prototype->init(std::move(name), -1, std::move(rawName), maxDistance, std::move(points), 1,
                             extra)) {
            QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDefault, 2,
                          "#Warning Could not initialize prototype instance %{public}d", index);
            break;
        }
        fPrototypes.push_back(std::move(prototype));
    }
    // Rounded down, with the last subset taking the remainder: 10 prototypes in 3 subsets give 3,
    // 3 and 4. The constructors keep the divisor at 1 or more.
    fPerSubset = fPrototypes.size() / fSubsets;
}

void QJPrototypeSet::resetAll() {
    for (auto& prototype : fPrototypes)
        prototype->reset();
}

// Both bounds are inclusive. The loop goes on after a match, because each matcher has to see every
// sample to stay in step. On equal cost the lower index wins, and without a completed alignment
// the name stays empty.
QJPrototypeSet::Match QJPrototypeSet::addSampleToSubset(const QJDtwSample& sample, size_t first,
                                                        size_t last) {
    Match match;
    for (size_t i = first; i <= last && i < fPrototypes.size(); ++i) {
        double duration = 0;
        const float cost = fPrototypes[i]->addSample(sample, duration);
        if (cost < match.cost) {
            match.cost = cost;
            match.name = fPrototypes[i]->name();
            match.maxDistance = fPrototypes[i]->maxDistance();
            match.duration = duration;
        }
    }
    return match;
}

void QJPrototypeSet::setRecording(bool on) {
    fRecording = on;
    if (!on)
        fRecorded.clear();
}

QJPrototypeSet::Match QJPrototypeSet::addSample(const QJDtwSample& sample) {
    // Recording comes before the check for prototypes, so an empty set records too. Once full, it
    // keeps the earliest samples and ignores later ones.
    if (fRecording && fRecorded.size() < kMaxRecordedSamples)
        fRecorded.push_back(sample);
    // Without this the last index, size minus 1, would wrap around.
    if (fPrototypes.empty())
        return {};
    if (fSubsets == 1)
        return addSampleToSubset(sample, 0, fPrototypes.size() - 1);
    // Subsets one after the other: each prototype keeps its own state, so the result is the one the
    // subsets would give in parallel; the least cost wins, the first subset on ties.
    Match best;
    for (uint32_t k = 0; k < fSubsets; ++k) {
        const size_t first = k * fPerSubset;
        const size_t last = k + 1 < fSubsets ? (k + 1) * fPerSubset : fPrototypes.size();
        // With fewer prototypes than subsets the share is 0: for 2 in 3 subsets the first two are
        // empty and the last takes both. Skipping them also keeps last - 1 from wrapping.
        if (first >= last)
            continue;
        Match m = addSampleToSubset(sample, first, last - 1);
        if (m.cost < best.cost)
            best = std::move(m);
    }
    return best;
}
