/*
 * Answers the QJSwimDataInterface queries from plain public containers, which a test fills
 * directly before or between calls. Each list query filters or trims its container when called and
 * returns a copy, so a change to the script shows in the next answer. Nothing is sorted or checked
 * here: the trimming and the index lookup rely on laps, turns and strokes being kept oldest first.
 * Setting the pending-lap flag only records the call and changes no answer.
 */
#pragma once
// A scripted QJSwimDataInterface for the lap detector's tests: laps, turns, strokes and distributions set
// by the test; the count-pending-lap calls recorded.
#include "Daemon/Motion/Swimming/QJSwimDataInterface.h"

#include <map>

namespace swimtest {

struct DataFake : QJSwimDataInterface {
    std::vector<bool> pendingCalls;
    std::map<int32_t, std::vector<LengthStrokes>> laps, turns; // oldest first, per style
    std::map<int32_t, QJSwimStrokesPerTurnDistribution> distributions, defaults;
    std::vector<QJSwimStrokesPerTurnDistribution> historical; // newest first, every style
    std::vector<QJSwimStrokeEntry> strokes;                   // oldest first
    bool hasEntry = false;
    QJSwimEntry entry;
    double firstSample = 0;

    static std::vector<LengthStrokes> newest(const std::vector<LengthStrokes>& all, int32_t max) {
        // A max of zero or less means no limit. Otherwise the last max items stay, still oldest
        // first: max 2 of {a, b, c, d} gives {c, d}. Returning early for a max that covers the
        // vector keeps end() - max inside it.
        if (max <= 0 || std::size_t(max) >= all.size())
            return all;
        return {all.end() - max, all.end()};
    }
    void setCountPendingLap(bool pending) override { pendingCalls.push_back(pending); }
    std::vector<LengthStrokes> getStrokesPerLap(int32_t style, int32_t max) const override {
        auto found = laps.find(style);
        return found == laps.end() ? std::vector<LengthStrokes>{} : newest(found->second, max);
    }
    std::vector<LengthStrokes> getStrokesPerTurn(int32_t style, int32_t max) const override {
        auto found = turns.find(style);
        return found == turns.end() ? std::vector<LengthStrokes>{} : newest(found->second, max);
    }
    QJSwimStrokesPerTurnDistribution getDistribution(int32_t style) const override {
        auto found = distributions.find(style);
        // A style with no scripted distribution falls back to the default, which a test can script
        // as well.
        return found == distributions.end() ? getDefaultDistribution(style) : found->second;
    }
    QJSwimStrokesPerTurnDistribution getDefaultDistribution(int32_t style) const override {
        auto found = defaults.find(style);
        if (found != defaults.end())
            return found->second;
        QJSwimStrokesPerTurnDistribution d;
        d.style = style;
        d.poolLength = 22.86;
        d.mean = d.median = 12.290323;
        d.min = 3;
        d.max = 40;
        return d;
    }
    std::vector<QJSwimStrokesPerTurnDistribution> getHistoricalDistributions(int32_t style) const override {
        std::vector<QJSwimStrokesPerTurnDistribution> out;
        for (const auto& d : historical)
            if (d.style == style)
                out.push_back(d);
        return out;
    }
    // Takes the first stroke numbered n or higher, so n need not exist itself. When there is none,
    // time and index keep the caller's values.
    bool getStrokeByIndex(int32_t n, double& time, int32_t& index) const override {
        for (const QJSwimStrokeEntry& s : strokes)
            if (s.index >= n) {
                time = s.time;
                index = s.index;
                return true;
            }
        return false;
    }
    std::vector<QJSwimStrokeEntry> getStrokesBetween(double t0, double t1) const override {
        std::vector<QJSwimStrokeEntry> out;
        for (const QJSwimStrokeEntry& s : strokes)
            if (s.time >= t0 && s.time <= t1)
                out.push_back(s);
        return out;
    }
    bool getLastEntry(QJSwimEntry& e) const override {
        if (hasEntry)
            e = entry;
        return hasEntry;
    }
    double getFirstSampleTimestamp() const override { return firstSample; }

    // Strokes every `interval` s from `start`, indices continuing the queue.
    void addStrokes(int count, double start, double interval, int32_t style = 1, bool swimming = true) {
        for (int i = 0; i < count; ++i) {
            // Numbering starts at 1 and follows the last queued stroke: calls for 3 and then 2
            // strokes give indices 1 to 5. Times come from `start` alone, so a later call must
            // start later to keep the queue in time order.
            const int32_t index = strokes.empty() ? 1 : strokes.back().index + 1;
            strokes.push_back({start + i * interval, style, index, 0.0f, swimming});
        }
    }
};

} // namespace swimtest
