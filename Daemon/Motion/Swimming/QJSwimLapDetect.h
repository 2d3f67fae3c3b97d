#pragma once
// QJSwimLapDetect: the swim lap detector, which turns the turns found while swimming into laps and reports
// to the swim data store. Here: its initial state and the attachment to its store, which tells the store
// whether a turn was already accepted. Owned by the swim algorithm controller, on the swim notifier's silo.
#include "Daemon/Motion/Swimming/QJSwimDetectedLap.h"

#include <array>
#include <cstdint>

class QJSwimDataInterface;

class QJSwimLapDetect {
public:
    static constexpr int kStyleCount = 6;

    QJSwimLapDetect() = default;

    // Not owned; the store outlives the detector (both belong to the controller).
    void setDataStore(QJSwimDataInterface* store);

    QJSwimDataInterface* dataStore() const { return fDataStore; }
    const QJSwimDetectedTurn& lastTurn() const { return fLastTurn; }
    const QJSwimDetectedLap& lastLap() const { return fLastLap; }
    int32_t turns() const { return fTurns; }
    int32_t turnsRejected() const { return fTurnsRejected; }
    int32_t laps() const { return fLaps; }

protected:
    // For the turn handling that accepts turns.
    void setLastTurn(const QJSwimDetectedTurn& turn) { fLastTurn = turn; }

private:
    QJSwimDataInterface* fDataStore = nullptr;
    QJSwimDetectedTurn fLastTurn;
    int32_t fTurns = 0;
    int32_t fTurnsRejected = 0;
    int32_t fLaps = 0;
    std::array<bool, kStyleCount> fConverged{};
    std::array<int32_t, kStyleCount> fLapsPerStyle{};
    QJSwimDetectedLap fLastLap;
};
