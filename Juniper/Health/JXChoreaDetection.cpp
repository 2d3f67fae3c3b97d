/*
 * Scores windows of three-axis acceleration by how strong and how spread out their low-frequency
 * movement is, and lowers the likelihood where a tremor was found at the same time.
 * feedAccelSample() fills the window and calls computeEpoch(), which queues an epoch in fPending.
 * feedTremor() corrects the queued epochs, moves fTremorHorizon forward and lets emitResults()
 * report epochs that have enough context. Tremors are also kept in fTremors, because they may
 * arrive before the epoch they belong to. A long gap in either stream clears this shared state.
 */
#include "Juniper/Health/JXChoreaDetection.h"

#include "Juniper/Health/JXHealthLog.h"
#include "Juniper/Math/QJFft.h"
#include "Juniper/Spectra/JXFFTProcessor.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The spectrum is of 25 Hz values (groups of four 100 Hz samples), 128 bins of 25 / 256 Hz.
constexpr int32_t kRate = 25;
constexpr int32_t kIndexSize = 128;
// Upper limit for sample times in seconds; in milliseconds it is 1e15, which still fits int64_t.
constexpr double kLatestTime = 1e12;
constexpr float kHarmonics[] = {1.0f, 0.5f, 2.0f, 3.0f, 1.5f};

// With bins of 25 / 256 Hz, 1 Hz lies at 10.24 bins. The cap keeps the result within the
// spectrum's last bin.
int32_t bin(float frequency) {
    return std::min(127, JXFFTProcessor::idxCeil(JXFFTProcessor::freqToIdx(kRate, kIndexSize, frequency)));
}

struct Bands {
    float width;
    int32_t energyFirst, energyEnd;   // [1 Hz, 3 Hz)
    int32_t entropyFirst, entropyEnd; // [0.25 Hz, 7.25 Hz)
    int32_t searchFirst, searchLast;  // 1 Hz - 1 bin to 2.67 Hz, both included
};

const Bands& bands() {
    static const Bands b{JXFFTProcessor::binResolution(kRate, kIndexSize),
                         bin(1.0f),
                         bin(3.0f),
                         bin(0.25f),
                         bin(7.25f),
                         bin(1.0f) - 1,
                         bin(2.6666667f)};
    return b;
}

const QJFft& fft() {
    static const QJFft state;
    return state;
}

// The largest value over bins first to last (clamped to the spectrum), ties to the lower bin.
struct Peak {
    float value;
    int32_t bin;
};
// Fractional ends are widened outward: 11.5 to 12.5 looks at bins 11 to 13. Only the upper end is
// cut to the last bin, so first must not lie beyond it.
Peak largest(const float* s, double first, double last) {
    int32_t lo = std::max(0, int32_t(std::floor(first)));
    int32_t hi = std::min(int32_t(JXChoreaDetection::kBins) - 1, int32_t(std::ceil(last)));
    Peak p{s[lo], lo};
    for (int32_t k = lo + 1; k <= hi; ++k)
        if (s[k] > p.value)
            p = {s[k], k};
    return p;
}

// The summed peaks of a candidate frequency and its refined position in fractional bins.
struct Harmonic {
    float sum;
    double centre;
};
Harmonic harmonicScore(const float* s, double a, double b) {
    const Peak peak = largest(s, a, b);
    a = std::max(a, peak.bin - 0.5);
    b = std::min(b, peak.bin + 0.5);
    // The peaks at half and one and a half times the candidate only add to the sum; they do not
    // narrow the interval.
    const float half = largest(s, a / 2, b / 2).value;
    // A peak at a multiple locates the base more finely. With the base within 11.5 to 12.5 and the
    // second peak at bin 25, the base lies within 12.25 to 12.75, so 12.25 to 12.5 remains; a
    // third peak at bin 37 leaves that unchanged, giving the centre 12.375.
    const Peak second = largest(s, 2 * a, 2 * b);
    a = std::max(a, (second.bin - 0.5) / 2);
    b = std::min(b, (second.bin + 0.5) / 2);
    const Peak third = largest(s, 3 * a, 3 * b);
    a = std::max(a, (third.bin - 0.5) / 3);
    b = std::min(b, (third.bin + 0.5) / 3);
    const float oneAndHalf = largest(s, 1.5 * a, 1.5 * b).value;
    return {peak.value + half + second.value + third.value + oneAndHalf, (a + b) / 2};
}

// Succeeds only for exactly N finite numbers. Fields are read as words first, so that trailing
// characters, as in "1.5x", are refused.
template <std::size_t N> bool readRow(std::istringstream& in, std::array<float, N>& out) {
    for (float& v : out) {
        std::string field;
        if (!(in >> field))
            return false;
        char* end = nullptr;
        v = std::strtof(field.c_str(), &end);
        if (end == field.c_str() || *end != '\0' || !std::isfinite(v))
            return false;
    }
    std::string extra;
    return !(in >> extra);
}

JXChoreaDetection::Tables loadTables() {
    JXChoreaDetection::Tables t;
    std::ifstream in(PVResources::path("Motion/ChoreaLikelihood.txt"));
    std::string line;
    bool entropy = false, strength = false;
    std::array<bool, 20> rows{};
    bool malformed = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        int r = -1;
        // The flag is only ever raised, so a good line cannot hide an earlier bad one. A repeated
        // key overwrites the values read before.
        if (key == "entropy")
            malformed |= !(entropy = readRow(fields, t.entropy));
        else if (key == "strength")
            malformed |= !(strength = readRow(fields, t.strength));
        else if (key == "row" && (fields >> r) && r >= 0 && r < 20)
            malformed |= !(rows[std::size_t(r)] = readRow(fields, t.likelihood[std::size_t(r)]));
        else
            malformed = true;
    }
    // A file that cannot be opened ends up here as well, since no row was marked as read. An
    // incomplete table is dropped as a whole.
    if (malformed || !entropy || !strength ||
        !std::all_of(rows.begin(), rows.end(), [](bool b) { return b; })) {
        JX_HEALTH_FAULT("No dyskinesia likelihood table loaded");
        return {};
    }
    return t;
}

} // namespace

const JXChoreaDetection::Tables& JXChoreaDetection::tables() {
    // Loaded on first use and kept, so a failed load is not tried again while the process runs.
    static const Tables t = loadTables();
    return t;
}

JXChoreaDetection::JXChoreaDetection() : fWindow(kWindow) {
    reset();
}

void JXChoreaDetection::reset() {
    fWindow.clear();
    // 0 means that no boundary has been chosen; the next accepted sample picks one.
    fNextBoundaryMs = 0;
    fPending.clear();
    fLastEmittedTime = 0;
    fTremors.clear();
    fTremorHorizon = 0;
}

void JXChoreaDetection::checkForGap(double time) {
    if (!fWindow.empty() && time > fWindow[fWindow.size() - 1].time + 1.0) {
        JX_HEALTH_DEFAULT("Resetting detector, %.1f seconds without an accel sample",
                          time - fWindow[fWindow.size() - 1].time);
        reset();
        return;
    }
    if (!fPending.empty()) {
        // Until a tremor has moved the horizon, the wait is counted from the oldest pending epoch.
        const double covered = std::max(fPending.front().time, fTremorHorizon);
        if (time > covered + 600.0) {
            JX_HEALTH_DEFAULT("Resetting detector, %.1f seconds without a tremor score", time - covered);
            reset();
        }
    }
}

void JXChoreaDetection::feedAccelSample(const JXTremorDetection::Axes& sample, double time) {
    // Written as a negated range so that NaN is refused too.
    if (!(time > 0 && time < kLatestTime))
        return;
    // Must precede the push, since it compares against the last stored sample. After a reset, this
    // sample begins the new window.
    checkForGap(time);
    fWindow.push({time, sample.x, sample.y, sample.z});
    if (fNextBoundaryMs == 0) {
        // The fraction of a second is dropped and the next multiple of kEpochMs above it is taken;
        // a time already on a multiple gets the following one.
        const int64_t m = int64_t(time) * 1000;
        fNextBoundaryMs = m - m % kEpochMs + kEpochMs;
    }
    if (fWindow.size() < kWindow)
        return;
    // An epoch is centred on its boundary, so it waits until the middle sample reaches that time.
    // If the middle is already half an epoch or more late, the epoch is skipped, but the boundary
    // still advances.
    const double c = fWindow[kWindow / 2].time;
    if (c < double(fNextBoundaryMs) / 1000.0)
        return;
    if (c < double(fNextBoundaryMs + kEpochMs / 2) / 1000.0)
        computeEpoch(double(fNextBoundaryMs) / 1000.0);
    fNextBoundaryMs += kEpochMs;
}

// Entropy of the squared magnitudes, divided by its maximum: 0 when one bin holds the energy, 1
// when it is spread evenly. A spectrum without energy gives 0 instead of a division by zero, and
// empty bins are passed over because log2(0) is not finite.
float JXChoreaDetection::spectralEntropy(const float* s) {
    const Bands& b = bands();
    double total = 0;
    for (int32_t k = b.entropyFirst; k < b.entropyEnd; ++k)
        total += double(s[k]) * double(s[k]);
    if (!(total > 0))
        return 0.0f;
    double h = 0;
    for (int32_t k = b.entropyFirst; k < b.entropyEnd; ++k) {
        const double share = double(s[k]) * double(s[k]) / total;
        if (share > 0)
            h -= share * std::log2(share);
    }
    return float(h / std::log2(double(b.entropyEnd - b.entropyFirst)));
}

float JXChoreaDetection::likelihoodOf(float entropy, float strength) {
    const Tables& t = tables();
    std::size_t r = 0, c = 0;
    // Stops at the first edge above the value, so a value equal to an edge falls into the next
    // cell. Past the last edge the index equals the number of edges, so the table needs one more
    // cell than edges in each direction.
    while (r < t.entropy.size() && !(entropy < t.entropy[r]))
        ++r;
    while (c < t.strength.size() && !(strength < t.strength[c]))
        ++c;
    return t.likelihood[r][c];
}

float JXChoreaDetection::fundamental(const float* x) {
    const Bands& b = bands();
    // The strongest bin may be a multiple or a fraction of the true rate, so half and double are
    // scored too and win only with a larger sum. For p = 24, half is searched over 11.75 to 12.25.
    const int32_t p = largest(x, b.searchFirst, b.searchLast).bin;
    Harmonic kept = harmonicScore(x, p - 0.5, p + 0.5);
    if (b.searchFirst < p / 2) {
        const Harmonic half = harmonicScore(x, (p - 0.5) / 2, (p + 0.5) / 2);
        if (half.sum > kept.sum)
            kept = half;
    }
    if (2 * p < b.searchLast) {
        const Harmonic twice = harmonicScore(x, 2 * (p - 0.5), 2 * (p + 0.5));
        if (twice.sum > kept.sum)
            kept = twice;
    }
    return float(kept.centre * double(b.width));
}

void JXChoreaDetection::concentrateHarmonics(float* s, float f0) {
    const double w = double(bands().width);
    const int32_t i0 = int32_t(std::lround(double(f0) / w));
    if (i0 < 0 || i0 >= int32_t(kBins))
        return;
    // Taken before anything moves, so the cap for higher multiples does not grow with the energy
    // gathered in s[i0].
    const float c = s[i0];
    std::array<float, 74> sorted;
    std::copy(s + 1, s + 75, sorted.begin());
    // Only the middle element of bins 1 to 74 is needed, so a partial sort is enough; it serves as
    // the background level.
    std::nth_element(sorted.begin(), sorted.begin() + 37, sorted.end());
    const float m = sorted[37];
    for (const float u : kHarmonics) {
        const double e = double(f0) / w * double(u);
        // The reach is 0.12 Hz, about 1.23 bins, but at least the neighbouring bins: e = 12 covers
        // bins 11 to 13.
        const int32_t first = int32_t(std::min(std::ceil(e - 0.12 / w), std::floor(e - 0.001)));
        const int32_t last = int32_t(std::max(std::floor(e + 0.12 / w), std::ceil(e + 0.001)));
        for (int32_t j = std::max(0, first); j <= last && j <= 75; ++j) {
            if (j == i0)
                continue;
            const float excess = s[j] - m;
            // A bin of 8 over a background of 2 has an excess of 6; at a higher multiple with c =
            // 4 only 4 moves and 4 stays. A bin below the background is raised at the peak's
            // expense, and the next step keeps the peak from dropping below the background.
            float moved = u > 1.0f ? std::min(excess, c) : excess;
            moved = std::max(moved, m - s[i0]);
            s[i0] += moved;
            s[j] -= moved;
        }
    }
}

void JXChoreaDetection::matchTremor(ChoreaScore& epoch, const TremorInput& tremor) {
    if (!(std::fabs(epoch.time - tremor.time) < 1.5))
        return;
    // Matching only raises the tremor score and lowers the likelihood, so several tremors near one
    // epoch give the same result in any order.
    epoch.tremorScore = std::max(epoch.tremorScore, tremor.score);
    if (tremor.score >= 1) {
        epoch.likelihood = std::min(epoch.likelihood, -0.2f);
        // Limits belong to the lower class: a displacement of 0.1 is class 1 and anything above
        // 2.2 is class 4.
        const int32_t tremorClass = tremor.displacement <= 0.1f   ? 1
                                    : tremor.displacement <= 0.6f ? 2
                                    : tremor.displacement <= 2.2f ? 3
                                                                  : 4;
        epoch.tremorScore = std::max(epoch.tremorScore, tremorClass);
    }
}

void JXChoreaDetection::computeEpoch(double boundary) {
    ChoreaScore epoch;
    epoch.time = boundary;
    std::array<float, QJFft::kLength> values{};
    // Refers to values rather than copying it, so each axis must be transformed before the next
    // one refills the array.
    const QJFftSource source{&values, [](const void* data, std::size_t i) {
                                 return (*static_cast<const std::array<float, QJFft::kLength>*>(data))[i];
                             }};
    float spectra[3][kBins];
    for (int axis = 0; axis < 3; ++axis) {
        for (std::size_t n = 0; n < values.size(); ++n) {
            float sum = 0;
            for (std::size_t k = 0; k < 4; ++k) {
                const auto& sample = fWindow[4 * n + k];
                sum += axis == 0 ? sample.x : axis == 1 ? sample.y : sample.z;
            }
            values[n] = sum / 4.0f;
        }
        QJFft::magnitudeSpectrum(fft(), spectra[axis], source);
    }
    // Strength is measured before the harmonics are concentrated, because that step changes the
    // spectra in place and the entropy below is meant to see the result.
    const Bands& b = bands();
    // Each bin's energy over the three axes, then the bins' sum.
    for (int32_t k = b.energyFirst; k < b.energyEnd; ++k)
        epoch.strength +=
            spectra[0][k] * spectra[0][k] + spectra[1][k] * spectra[1][k] + spectra[2][k] * spectra[2][k];
    // The base frequency comes from the first axis alone and is applied to the three spectra.
    const float f0 = fundamental(spectra[0]);
    if (f0 > 0)
        for (auto& s : spectra)
            concentrateHarmonics(s, f0);
    const float e =
        (spectralEntropy(spectra[0]) + spectralEntropy(spectra[1]) + spectralEntropy(spectra[2])) / 3;
    epoch.likelihood = likelihoodOf(e, epoch.strength);
    fPending.push_back(epoch);
    // Tremors that arrived first are matched now; those older than this boundary are then dropped,
    // the others wait for later epochs.
    for (auto it = fTremors.begin(); it != fTremors.end();) {
        matchTremor(fPending.back(), *it);
        if (boundary > it->time)
            it = fTremors.erase(it);
        else
            ++it;
    }
}

void JXChoreaDetection::feedTremor(const TremorInput& tremor) {
    for (ChoreaScore& epoch : fPending) {
        matchTremor(epoch, tremor);
        // Pending epochs are in time order, so the last assignment leaves the newest one before
        // this tremor. If none is earlier, the horizon stays where it was.
        if (epoch.time < tremor.time)
            fTremorHorizon = epoch.time;
    }
    emitResults();
    fTremors.push_back(tremor);
}

void JXChoreaDetection::emitResults() {
    if (fPending.empty())
        return;
    const ChoreaScore first = fPending.front();
    if (!(fTremorHorizon > first.time + 60.0))
        return;
    // Without a receiver the oldest epoch is still removed, so the queue keeps moving.
    if (!fCallback) {
        fPending.pop_front();
        return;
    }
    double sum = 0;
    std::size_t count = 0;
    for (const ChoreaScore& epoch : fPending) {
        if (epoch.time > fTremorHorizon)
            break;
        sum += double(epoch.likelihood);
        ++count;
    }
    const double mean = count ? sum / double(count) : 0.0;
    // Epochs already reported can remain queued, because one call removes only the front; they
    // still count in the mean but are not reported twice.
    auto it = fPending.begin();
    while (it != fPending.end() && it->time <= fLastEmittedTime)
        ++it;
    // Only the first half of the span is reported, so later epochs wait for more context. With the
    // first at 100 s and the horizon at 170 s, unreported epochs up to 135 s go out, sharing one
    // score.
    const double mid = (first.time + fTremorHorizon) / 2;
    if (it != fPending.end() && !(it->time > mid)) {
        const int32_t score = mean > 0.16 ? 1 : 0;
        for (; it != fPending.end() && it->time <= mid; ++it) {
            ChoreaScore out = *it;
            out.score = score;
            fLastEmittedTime = out.time;
            fCallback(out, fContext);
        }
    }
    fPending.pop_front();
}
