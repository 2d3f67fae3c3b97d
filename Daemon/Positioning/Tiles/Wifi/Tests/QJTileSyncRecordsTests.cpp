// The tile sync's records: the change record and its serializer (round trips, the checks of what the
// paired device sends, bounded random input) and the metrics (kilobytes, rounding, report, the week,
// the stored form).
#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Positioning/Tiles/Wifi/QJTileSyncMTX.h"
#include "Daemon/Positioning/Tiles/Wifi/QJTileSyncYwChange.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {
namespace K = QJTileSyncKeys;

// The parentheses pick the vector constructor that makes n copies of fill; braces would give a
// vector of two elements, n and fill.
PVDataRef bytes(size_t n, uint8_t fill = 7) {
    return PVData::create(std::vector<uint8_t>(n, fill));
}

// Builds a manifest that passes the checks by its form, so that a refusal can come only from its
// size. The index keeps the keys distinct, which makes the entry count exactly n, and with seven
// digits for the index each key is 38 characters long, well below the 65 that the tests use as too
// long.
PVDictionaryRef manifestOf(size_t n, double time = 700000000) {
    PVDictionary::Map m;
    for (size_t i = 0; i < n; ++i)
        m["0 " + std::to_string(1000000 + i) + " 2000000 18446744073709551615"] =
            PVNumber::createDouble(time);
    return PVDictionary::create(std::move(m));
}

// Writes the archive by hand instead of through dataFromChange, so that properties the serializer
// would not produce, or another class name, can be put in front of the decoder.
PVDataRef archiveOf(const PVDictionaryRef& properties, const char* cls = K::kObjectClass) {
    return PVKeyedArchiveCreateData(PVDictionary::create(
        {{kPVKeyedArchiveClassKey, PVString::create(cls)}, {K::kPropertiesField, properties}}));
}

// The cast is unchecked and the callers dereference the result at once, so they rely on
// changeFromData returning a change even for null or unreadable data; bad input shows as null
// properties(), not as a null change.
std::shared_ptr<QJTileSyncYwChange> decode(const PVDataRef& data) {
    QJTileSyncYwSerializer serializer;
    return std::static_pointer_cast<QJTileSyncYwChange>(serializer.changeFromData(data, 1));
}

} // namespace

TEST(TileSyncYwChange, TileAndManifestChangesRoundTrip) {
    QJTileSyncYwSerializer serializer;
    QJTileSyncYwChange change;
    // The time has a fraction on purpose: 700000123.5 is exact in a double, so the comparison
    // after the round trip can use plain equality, while a pass through float would lose it.
    change.fillTile("0 1000000 2000000 18446744073709551615", bytes(300), 700000123.5);
    EXPECT_EQ(change.aud(), 'A');
    EXPECT_EQ(change.objectIdentifier(), "0 1000000 2000000 18446744073709551615");
    auto back = decode(serializer.dataFromChange(change));
    // An assertion rather than an expectation, since the lines below dereference the properties.
    ASSERT_TRUE(back->properties());
    EXPECT_EQ(back->properties()->valueForKeyAs<PVString>(K::kSyncId)->str(), change.syncId());
    EXPECT_EQ(back->properties()->valueForKeyAs<PVData>(K::kData)->length(), 300u);
    double t = 0;
    ASSERT_TRUE(back->properties()->valueForKeyAs<PVNumber>(K::kTimestamp)->getDouble(t));
    EXPECT_EQ(t, 700000123.5);
    // The sync key does not travel.
    EXPECT_EQ(back->syncId(), "");

    // The same object is filled again, so the manifest has to take over from the tile set above
    // for the decoded change to hold it.
    change.fillManifest(manifestOf(3));
    back = decode(serializer.dataFromChange(change));
    ASSERT_TRUE(back->properties());
    EXPECT_EQ(back->properties()->valueForKeyAs<PVDictionary>(K::kManifest)->count(), 3u);
}

TEST(TileSyncYwChange, UnexpectedChangeTypesKeepTheMarker) {
    // None of these types is accepted: aud() drops to 0 as the marker, while changeType() goes on
    // answering 1 whatever was passed in.
    for (int32_t type : {2, 3, 0, 7}) {
        QJTileSyncYwChange change;
        change.setChangeType(type);
        EXPECT_EQ(change.aud(), 0) << type;
        EXPECT_EQ(change.changeType(), 1) << type;
    }
    // Nothing that is not a tile sync change is serialized.
    struct Other : YWChange {
        std::string syncId() const override { return ""; }
        void setSyncId(const std::string&) override {}
        std::string objectIdentifier() const override { return ""; }
        void setObjectIdentifier(const std::string&) override {}
        PVTypeRef sequencer() const override { return nullptr; }
        // Answers 1, the same as a real tile sync change, so the refusal below cannot rest on the
        // type number and has to come from the kind of object.
        int32_t changeType() const override { return 1; }
        void setChangeType(int32_t) override {}
    } other;
    EXPECT_EQ(QJTileSyncYwSerializer().dataFromChange(other), nullptr);
}

TEST(TileSyncYwChange, ChangesOfTheWrongKindOrSizeAreRefused) {
    // A valid sync id that doubles as the value of the wrong type: where data, a time stamp or a
    // manifest is due, the cases put this string. Likewise ts stands in for a sync id that is a
    // number.
    const auto id = PVString::create("0 1000000 2000000 18446744073709551615");
    const auto ts = PVNumber::createDouble(700000000);
    struct Case {
        const char* why;
        PVDictionaryRef properties;
    };
    // Each case departs from a valid tile or manifest change in one point, so that a refusal can
    // be traced to the rule named in its text.
    const Case cases[] = {
        {"no sync id", PVDictionary::create({{K::kData, bytes(10)}, {K::kTimestamp, ts}})},
        {"sync id a number",
         PVDictionary::create({{K::kSyncId, ts}, {K::kData, bytes(10)}, {K::kTimestamp, ts}})},
        {"sync id too long", PVDictionary::create({{K::kSyncId, PVString::create(std::string(65, '1'))},
                                                   {K::kData, bytes(10)},
                                                   {K::kTimestamp, ts}})},
        {"no data", PVDictionary::create({{K::kSyncId, id}, {K::kTimestamp, ts}})},
        {"data a string", PVDictionary::create({{K::kSyncId, id}, {K::kData, id}, {K::kTimestamp, ts}})},
        {"too many bytes",
         PVDictionary::create(
             {{K::kSyncId, id}, {K::kData, bytes(K::kMaxTileBytes + 1)}, {K::kTimestamp, ts}})},
        {"no time stamp", PVDictionary::create({{K::kSyncId, id}, {K::kData, bytes(10)}})},
        {"time stamp text",
         PVDictionary::create({{K::kSyncId, id}, {K::kData, bytes(10)}, {K::kTimestamp, id}})},
        {"time stamp infinite",
         PVDictionary::create(
             {{K::kSyncId, id},
              {K::kData, bytes(10)},
              {K::kTimestamp, PVNumber::createDouble(std::numeric_limits<double>::infinity())}})},
        {"manifest not a dictionary",
         PVDictionary::create({{K::kSyncId, PVString::create(K::kControl)}, {K::kManifest, id}})},
        {"manifest time text",
         PVDictionary::create({{K::kSyncId, PVString::create(K::kControl)},
                               {K::kManifest, PVDictionary::create({{"0 1 2 3", id}})}})},
        {"manifest too long", PVDictionary::create({{K::kSyncId, PVString::create(K::kControl)},
                                                    {K::kManifest, manifestOf(K::kMaxEntries + 1)}})},
    };
    for (const Case& c : cases) {
        // Every case is checked twice, first directly on the dictionary and then through the
        // archive, because data from the paired device arrives by the second path.
        EXPECT_EQ(QJTileSyncYwSerializer::checkedProperties(c.properties, nullptr), nullptr) << c.why;
        const PVDataRef data = archiveOf(c.properties);
        // Decoding null also gives no properties, so without this guard a case that could not be
        // archived would pass while proving nothing about the decoder.
        if (data) {
            EXPECT_EQ(decode(data)->properties(), nullptr) << c.why;
        }
    }
    // Another archived class, or no archive at all, gives a change without properties.
    EXPECT_EQ(decode(archiveOf(PVDictionary::create({{K::kSyncId, id}}), "Other"))->properties(), nullptr);
    EXPECT_EQ(decode(bytes(40))->properties(), nullptr);
    EXPECT_EQ(decode(nullptr)->properties(), nullptr);
    // The limit itself passes.
    EXPECT_NE(QJTileSyncYwSerializer::checkedProperties(
                  PVDictionary::create(
                      {{K::kSyncId, id}, {K::kData, bytes(K::kMaxTileBytes)}, {K::kTimestamp, ts}}),
                  nullptr),
              nullptr);
}

TEST(TileSyncYwChange, SessionMetadataChecks) {
    // The one accepted form that is not a manifest: the control id and the request have to stand
    // together. With the control id alone the metadata is refused, as the half request below
    // shows.
    const auto request = PVDictionary::create(
        {{K::kSyncId, PVString::create(K::kControl)}, {K::kControlRequest, PVString::create(K::kRequest)}});
    struct Case {
        const char* why;
        PVDictionaryRef metadata;
        bool ok;
    };
    // Null and empty metadata are accepted, unlike a change without properties. Anything else has
    // to be the request or a manifest with short keys and finite numeric times, up to and
    // including kMaxEntries entries.
    const Case cases[] = {
        {"none", nullptr, true},
        {"empty", PVDictionary::create({}), true},
        {"manifest request", request, true},
        {"manifest", manifestOf(5), true},
        {"a full manifest", manifestOf(K::kMaxEntries), true},
        {"too many entries", manifestOf(K::kMaxEntries + 1), false},
        {"request half", PVDictionary::create({{K::kSyncId, PVString::create(K::kControl)}}), false},
        {"request with a number",
         PVDictionary::create(
             {{K::kSyncId, PVString::create(K::kControl)}, {K::kControlRequest, PVNumber::createDouble(1)}}),
         false},
        {"an entry of text", PVDictionary::create({{"0 1 2 3", PVString::create("x")}}), false},
        {"a NaN time", PVDictionary::create({{"0 1 2 3", PVNumber::createDouble(std::nan(""))}}), false},
        {"a long key", PVDictionary::create({{std::string(65, '7'), PVNumber::createDouble(0)}}), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QJTileSyncYwSerializer::checkSessionMetadata(c.metadata, nullptr), c.ok) << c.why;
}

TEST(TileSyncYwChange, RandomAndMutatedBytesNeverPassUnchecked) {
    // A fixed seed gives the same sequence on every run, so a failing round can be reproduced.
    std::mt19937 random(60);
    QJTileSyncYwChange change;
    change.fillTile("0 1000000 2000000 18446744073709551615", bytes(64), 700000000);
    const PVDataRef valid = QJTileSyncYwSerializer().dataFromChange(change);
    ASSERT_TRUE(valid);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> input;
        // Odd rounds damage a valid archive, which gets past the outer layers more often; even
        // rounds use pure noise of 0 to 511 bytes, the empty input included.
        if (round % 2) {
            input.assign(valid->bytes(), valid->bytes() + valid->length());
            // Between one and eight bytes are overwritten. A write may hit the same place twice or
            // put back the old value, so the input can still be valid and the test must not expect
            // a refusal.
            for (int flips = 1 + int(random() % 8); flips > 0; --flips)
                input[random() % input.size()] = uint8_t(random());
        } else {
            input.resize(random() % 512);
            for (auto& b : input)
                b = uint8_t(random());
        }
        auto decoded = decode(PVData::create(std::move(input)));
        if (decoded->properties()) {
            // The rule under test is that whatever the decoder lets through also passes the check
            // when it is run again.
            EXPECT_NE(QJTileSyncYwSerializer::checkedProperties(decoded->properties(), nullptr), nullptr);
        }
    }
}

// ---- metrics ----

namespace {
class TileSyncMetrics : public ::testing::Test {
protected:
    // First, so that everything the test and its members write lies below a root of its own.
    pvtest::TemporaryRoot fTestRoot;
    // The cache is one shared instance, so an entry left by an earlier test would otherwise be
    // loaded by the next. TearDown runs before the fixture's members are destroyed, so its clear
    // still finds the temporary root in place.
    void SetUp() override { QJDaemonCache::instance()->clear(QJTileSyncMTX::kCacheKey, -1); }
    void TearDown() override { QJDaemonCache::instance()->clear(QJTileSyncMTX::kCacheKey, -1); }
    static constexpr double kNow = 700000000;
};
} // namespace

TEST_F(TileSyncMetrics, KilobytesAndRounding) {
    // Halves round up: 1535 bytes are just under 1.5 kilobytes and give 1, while 1536 are exactly
    // 1.5 and give 2.
    const std::pair<int64_t, int32_t> sizes[] = {{0, 0}, {511, 0}, {512, 1}, {1535, 1}, {1536, 2}};
    for (auto [bytes, kb] : sizes)
        EXPECT_EQ(QJTileSyncMTX::kilobytes(bytes), kb) << bytes;
    // Above 100 only the two leading digits are kept and the rest is cut off, not rounded: 999
    // gives 990 and 12345 gives 12000. Cutting down also keeps the largest int32_t in range, as
    // 2147483647 becomes 2100000000.
    const std::pair<int32_t, int32_t> counts[] = {
        {0, 0},       {100, 100},   {101, 100},   {123, 120},     {999, 990},
        {1009, 1000}, {1010, 1000}, {1234, 1200}, {12345, 12000}, {INT32_MAX, 2100000000}};
    for (auto [count, reported] : counts)
        EXPECT_EQ(QJTileSyncMTX::roundCount(count), reported) << count;
}

TEST_F(TileSyncMetrics, CountsReportAndRestartWhileRequestedGrows) {
    QJTileSyncMTX m;
    m.loadMetrics(kNow);
    m.sessions = 1008;
    m.startSession(kNow);
    // A request for no tiles counts as empty and adds nothing to requested; the next call adds its
    // 3.
    m.tilesRequested(kNow, 0);
    m.tilesRequested(kNow, 3);
    // Each tile is rounded to kilobytes before it is added: 511, 512 and 1536 bytes give 0 + 1 + 2
    // = 3. Rounding the sum of 2559 bytes once would give 2.
    m.tileSynced(kNow, 511);
    m.tileSynced(kNow, 512);
    m.tileSynced(kNow, 1536);
    // Both calls count as completed and just one of them also as errored, so errored is a part of
    // completed and not its counterpart.
    m.endSession(true, kNow);
    m.endSession(false, kNow);
    QJDaemonStats_Type::LocationWifiTileSync record;
    m.report(record, kNow + 10);
    EXPECT_EQ(record.sessions, 1000);
    EXPECT_EQ(record.empty, 1);
    EXPECT_EQ(record.completed, 2);
    EXPECT_EQ(record.errored, 1);
    EXPECT_EQ(record.syncedN, 3);
    EXPECT_EQ(record.syncedKb, 3);
    EXPECT_EQ(m.sessions + m.empty + m.completed + m.errored + m.synced + m.size, 0);
    // The report restarts the counters summed above, but requested and the week's values live on
    // across it.
    EXPECT_EQ(m.requested, 3);
    EXPECT_EQ(m.weekSynced, 3);
    m.tilesRequested(kNow, 2);
    // The stored form comes back from the cache's file (the metrics wrote it), in its own order.
    ASSERT_TRUE(QJDaemonCache::instance()->refresh());
    // A fresh object, so its values can come only from the stored form: requested is the 3 from
    // before the report plus the 2 after it.
    QJTileSyncMTX loaded;
    loaded.loadMetrics(kNow + 20);
    EXPECT_EQ(loaded.requested, 5);
    EXPECT_EQ(loaded.weekSynced, 3);
    EXPECT_EQ(loaded.weekSize, 3);
    EXPECT_EQ(loaded.weekStart, kNow);
}

TEST_F(TileSyncMetrics, WeekStartAndStoredFormAtLoad) {
    // Writes the stored form directly, bypassing the metrics. The order of the eleven numbers
    // matters: the checks below read sessions from the first, requested and synced from the fifth
    // and sixth, weekSize from the ninth, then the week start and the last save.
    auto store = [](std::vector<double> values) {
        std::vector<PVTypeRef> array;
        for (double v : values)
            array.push_back(PVNumber::createDouble(v));
        QJDaemonCache::instance()->set(QJTileSyncMTX::kCacheKey,
                                       PVTypeRef(PVArray::create(std::move(array))));
    };
    // A week start exactly a week back stays; one second more is replaced by now.
    for (double back : {604800.0, 604801.0}) {
        // The last save is only ten seconds old, so the rule on old saves stays out of play and
        // the week start alone decides the outcome.
        store({1, 2, 3, 4, 5, 6, 7, 8, 9, kNow - back, kNow - 10});
        QJTileSyncMTX m;
        m.loadMetrics(kNow);
        EXPECT_EQ(m.sessions, 1);
        EXPECT_EQ(m.requested, 5);
        EXPECT_EQ(m.synced, 6);
        EXPECT_EQ(m.weekStart, back == 604800.0 ? kNow - back : kNow) << back;
    }
    // A later snapshot past the week moves the start on by exactly one week and restarts the week.
    {
        // Nothing is stored anew here: the load finds the entry left by the loop's last round,
        // whose week start is too old and becomes kNow.
        QJTileSyncMTX m;
        m.loadMetrics(kNow);
        m.weekLongLogging("test", kNow + 604801);
        // The start moves by 604800 seconds and not to the time of the call, which is one second
        // later, so the weeks keep their rhythm.
        EXPECT_EQ(m.weekStart, kNow + 604800);
        EXPECT_EQ(m.weekSynced, 0);
        EXPECT_EQ(m.sessions, 1);
    }
    // A last save older than a week, or than 90 days, loses the stored copy but keeps the values.
    for (double age : {604801.0, 7776001.0}) {
        // Now the week start is recent and only the age of the last save varies, at one second
        // over 7 days and one second over 90 days.
        store({1, 2, 3, 4, 5, 6, 7, 8, 9, kNow - 10, kNow - age});
        QJTileSyncMTX m;
        m.loadMetrics(kNow);
        EXPECT_FALSE(QJDaemonCache::instance()->contains(QJTileSyncMTX::kCacheKey)) << age;
        EXPECT_EQ(m.sessions, 1) << age;
        EXPECT_EQ(m.weekSize, 9) << age;
        EXPECT_EQ(m.lastSave, kNow - age) << age;
    }
    // The wrong length is ignored.
    store({1, 2, 3});
    QJTileSyncMTX m;
    m.loadMetrics(kNow);
    // The short array begins with 1, so a 0 here shows that it is not read in part either.
    EXPECT_EQ(m.sessions, 0);
    EXPECT_EQ(m.weekStart, kNow);
}
