#pragma once
// QJSwimLapDetect: turns the wall turns of a pool swim into laps. Each turn is checked against the strokes
// per length expected for its style: too few strokes since the last turn reject it, too many mean a turn
// was missed (the lap is ended and, far enough over, one more lap inserted), and a turn that makes the
// recent laps more regular than the last one did replaces it. Laps are emitted one turn late, once the
// next turn confirmed the turn that ends them, their ends refined from the stroke times. It also fits the
// strokes-per-turn distribution of a style whose recent turns have converged. Owned by the swim notifier
// and driven by the swim algorithm controller, on the notifier's silo, over the swim data store.
#include "Daemon/Motion/Swimming/QJSwimAlgInterfaces.h"
#include "Daemon/Motion/Swimming/QJSwimDetectedLap.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

class QJSwimDataInterface;

class QJSwimLapDetect : public QJSwimLapDetectInterface {
public:
    static constexpr int kStyleCount = 6;
    enum TurnResult : int32_t { kAccepted = 0, kRejected = 1, kReplaced = 2, kAcceptedAndInsertMissing = 3 };
    // Lap kinds.
    static constexpr int32_t kLapAtTurn = 0;
    static constexpr int32_t kLapInserted = 1;

    // Count, mean and population variance of stroke counts, with the values.
    struct RunningStats {
        uint32_t count = 0;
        double mean = 0;
        double variance = 0;
        std::vector<double> values;
        void add(double x);
        double stddev() const;
        // The value at trunc(p (count - 1)) in ascending order; 0 without values.
        double prctile(double p) const;
    };

    QJSwimLapDetect() = default;

    // Not owned; the store outlives the detector.
    void setDataInterface(QJSwimDataInterface* store);

    std::vector<QJSwimDetectedLap> addTurn(const QJSwimDetectedTurn& turn) override;
    // At session end: the lap ending at the last accepted turn.
    std::vector<QJSwimDetectedLap> flushPendingLap();
    bool getConvergedDistribution(int32_t style, QJSwimStrokesPerTurnDistribution& distribution) const;
    void computeDistribution(int32_t style, QJSwimStrokesPerTurnDistribution& distribution,
                             int32_t count) const;
    std::pair<float, float> getLapStrokeThreshold(const QJSwimDetectedTurn& turn) const;
    bool convergedHistoricalSessionTurns(const QJSwimDetectedTurn& turn,
                                         QJSwimStrokesPerTurnDistribution& distribution) const;
    std::vector<QJSwimStrokeEntry> getStrokesInLap(double& cadence, const QJSwimDetectedLap& lap) const;
    bool isConverged(int32_t style) const;

    // The controller's view.
    bool updateDistribution(int32_t style, QJSwimStrokesPerTurnDistribution& distribution) override {
        return getConvergedDistribution(style, distribution);
    }
    std::vector<QJSwimDetectedLap> pendingLaps() override { return flushPendingLap(); }
    Statistics statistics() const override;
    void clearStatistics() override;

    QJSwimDataInterface* dataInterface() const { return fDataStore; }
    const QJSwimDetectedTurn& lastTurn() const { return fLastTurn; }
    const QJSwimDetectedLap& lastLap() const { return fLastLap; }
    int32_t turns() const { return fTurns; }
    int32_t turnsRejected() const { return fTurnsRejected; }
    int32_t laps() const { return fLaps; }
    int32_t lapInsertions() const { return fLapInsertions; }
    int32_t convergence(int32_t style) const {
        return validStyle(style) ? fConvergence[std::size_t(style)] : 0;
    }
    static const char* resultName(TurnResult result);

protected:
    void setLastTurn(const QJSwimDetectedTurn& turn) { fLastTurn = turn; }

private:
    static bool validStyle(int32_t style) { return style >= 0 && style < kStyleCount; }
    void acceptTurn(const QJSwimDetectedTurn& turn);
    QJSwimDetectedLap makeLap(int32_t kind, double end, bool final);
    int32_t entryStrokes() const;

    QJSwimDataInterface* fDataStore = nullptr;
    QJSwimDetectedTurn fLastTurn;
    QJSwimDetectedLap fLastLap;
    int32_t fTurns = 0;
    int32_t fTurnsRejected = 0;
    int32_t fLaps = 0;
    int32_t fLapInsertions = 0;
    std::array<int32_t, kStyleCount> fLapsPerStyle{};
    // The style's lap count when its distribution first converged; 0 not yet, -1 converged already at
    // the session's first lap.
    std::array<int32_t, kStyleCount> fConvergence{};
};
