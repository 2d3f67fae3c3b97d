/*
 * Turns a fall event's response code into two flags, logs them, and saves a health sample only
 * when the first is set.
 */
#include "Daemon/Motion/Fall/QJFallVitaraManager.h"

#include "Daemon/Motion/Fall/QJFallLog.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Health/PVHealthStore.h"

namespace QJFallVitaraManager {

void recordFallEventInVitara(const QJFall_Types::ImpactEvent& event) {
    if (!PVHealthStore::isHealthDataAvailable()) {
        QJ_FALL_ERROR("YHHealthStore, health data not available");
        return;
    }
    const uint8_t response = event.response;
    if (response == 0) {
        QJ_FALL_ERROR("event has not response");
        return;
    }
    // Response 2 sets felt alone, 1 and 5 set both flags, and 3 or 4 set neither.
    const bool felt = response == 1 || response == 2 || response == 5;
    const bool actionRequested = response == 1 || response == 5;
    // Logged before the felt test, so responses 3 and 4 leave a log line though they make no
    // sample.
    QJ_FALL_DEFAULT("{\"msg%{public}.0s\":\"Candidate fall event record\", \"felt\":%{private}hhd, "
                    "\"actionRequested\":%{private}hhd}",
                    "", char(felt), char(actionRequested));
    if (!felt)
        return;
    PVHealthStore::QuantitySample sample;
    sample.type = PVHealthStore::kTypeFallEvent;
    // Equal start and end make the sample a single instant.
    sample.start = sample.end = event.absoluteTime;
    sample.value = 1;
    sample.unit = "count";
    sample.metadata = PVDictionary::create({{"YHFallActionRequested", PVBoolean::create(actionRequested)}});
    // The callback captures nothing, so it can run after the event is gone.
    PVHealthStore::saveSample(sample, [](bool saved, long error) {
        if (saved)
            QJ_FALL_DEFAULT("Fall event successfully pushed to YHHealthStore");
        else
            QJ_FALL_ERROR("YHHealthStore, saveObjects failed on, %ld", error);
    });
}

} // namespace QJFallVitaraManager
