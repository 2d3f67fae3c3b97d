#pragma once
// QJSwimEntry: one swim record, as the swim history stores it, the swim notifier publishes it and the
// motion framework's swim record class takes it whole (so its fields, order and widths are fixed: 128
// bytes). distance, numberOfStrokes, totalLaps and segment are running totals that continue across
// sessions; a session's own figures are the differences to its start marker (entry type 4). The history
// stores every field but dbUuid (the database a record was read from), strokeRate, strokeLength,
// medianTurnsPerSession and windowStyle, which only live records carry. The start time is -1 where there
// is no entry.
#include <array>
#include <cstdint>

// Stroke styles; as a filter, Mixed matches every style.
enum QJSwimStyleType : int32_t {
    kQJSwimStyleUnknown = 0,
    kQJSwimStyleFreestyle = 1,
    kQJSwimStyleBackstroke = 2,
    kQJSwimStyleBreaststroke = 3,
    kQJSwimStyleButterfly = 4,
    kQJSwimStyleMixed = 5,
};

struct QJSwimEntry {
    // The id of a record built in memory that was not read back from the history.
    static constexpr uint64_t kUnstoredId = 2147483647;
    // Entry types: laps of lap kind other than 0 and 1, of kind 0, of kind 1; periodic updates; starts.
    enum EntryType : int32_t {
        kLapOther = 0,
        kLapKind0 = 1,
        kLapKind1 = 2,
        kPeriodic = 3,
        kSessionStart = 4
    };

    uint64_t id = 0;
    std::array<uint8_t, 16> uuid{};   // the swim session
    std::array<uint8_t, 16> dbUuid{}; // the database the record was read from; zero otherwise
    double startTime = 0;             // absolute time (s)
    double endTime = 0;               // absolute time (s)
    double timestamp = 0;             // motion time (s)
    double pace = 0;
    double distance = 0;   // m, running total
    double poolLength = 0; // m
    int32_t entryType = 0;
    int32_t style = 0; // QJSwimStyleType
    int32_t numberOfStrokes = 0;
    int32_t totalLaps = 0;
    float strokeRate = 0; // strokes per second
    float strokeLength = 0;
    float medianTurnsPerSession = 0;
    int32_t segment = 0;
    int32_t windowStyle = 0;
};
static_assert(sizeof(QJSwimEntry) == 128, "the swim record is exchanged whole");

// The learned strokes-per-turn distribution (strokes per pool length) of one stroke style in one pool.
struct QJSwimStrokesPerTurnDistribution {
    std::array<uint8_t, 16> loiUuid{}; // the pool's location of interest; zero when none
    std::array<uint8_t, 16> uuid{};    // the swim session that produced it
    double poolLength = 0;             // m
    int32_t style = 0;
    double mean = 0;
    double median = 0;
    int32_t samples = 0;
    double stddev = 0;
    double min = 0;
    double max = 0;
    double prctile10 = 0;
    double prctile90 = 0;
};
