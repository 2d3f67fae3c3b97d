// The metrics over the real tables: the records per day window, LOI type and model type, the
// significance and entropy metrics of the clusters, the log lines and the posted message.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationMTXMetrics.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationMTXMetricsRecords.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationTimeUtils.h"
#include "Daemon/Positioning/MicroLocation/Tests/QJMicroLocationDatabaseTest.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Metrics/PVMetrics.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_micro_location_mtx_metrics_tests {

namespace ml = QJMicroLocationProto;
namespace mm = mtx::metrics;
using Event = QJMicroLocationRecordingEventsTable::Entry;

namespace {

// The number goes into the last byte and the other fifteen stay zero, so the same number gives an
// equal identifier wherever it is used. That is how an event, a measurement and a cluster entry
// are tied to one recording. Recordings use small numbers, models 100 plus their type, and cluster
// labels 200 upward.
boost::uuids::uuid makeUUID(uint8_t n) {
    boost::uuids::uuid u{};
    u.data[15] = n;
    return u;
}
// Messages carry an identifier as its 16 raw bytes. The length is passed explicitly because nearly
// all the bytes are zero and would otherwise end the string at once.
std::string bytesOf(const boost::uuids::uuid& u) {
    return std::string(reinterpret_cast<const char*>(u.data), 16);
}

// The helpers fill the real tables with rows placed relative to start, then run() computes the
// metrics from whatever the tables hold. Rows and settings stay in place between two runs of one
// test, so a second run sees the first run's rows as well.
class MicroLocationMTXMetricsTest : public MicroLocationDatabaseTest {
protected:
    void SetUp() override {
        MicroLocationDatabaseTest::SetUp();
        // The posted messages are static state shared by the tests of the process, so they are
        // cleared here and again in TearDown. Without this, a count of posted messages would
        // include those of an earlier test.
        PVMetrics::resetForTesting();
        start = getTimeDeltaDaysAgo(*PVDate::create(clock.absoluteTime()), -2); // window 0
    }
    void TearDown() override {
        PVMetrics::resetForTesting();
        MicroLocationDatabaseTest::TearDown();
    }
    // One event of recording n in window 0.
    void event(uint8_t n, const std::string& loi, const ml::RecordingEvent& e) {
        // The row's own time is the same for every event, start + 100; the offset given to make()
        // goes into the message alone. A failed ASSERT here returns from this helper and marks the
        // test failed, but the calling test carries on.
        ASSERT_TRUE(db().insertOrReplace(std::vector<Event>{Event(makeUUID(n), start + 100, loi, e)}));
    }
    // The type of the trigger message selects the kind of recording event, so a new kind needs no
    // more than a filled trigger message passed in here.
    template <class T> ml::RecordingEvent make(const T& trigger, double offset = 200) {
        return QJMicroLocationProtobufHelper::createRecordingEvent(trigger, start + offset);
    }
    ml::RecordingEvent request(ml::LocalizationRequestType type, double offset = 200) {
        ml::LocalizationRequest r;
        r.set_localizationrequesttype(type);
        return make(r, offset);
    }
    ml::RecordingEvent app(const std::string& bundle) {
        ml::AppLaunch a;
        a.set_bundleid(bundle);
        return make(a);
    }
    // Both identifiers are filled because the event name is taken from one or the other, depending
    // on the model type; the entropy test relies on the two being different.
    ml::RecordingEvent accessory(const std::string& uuid, const std::string& serviceType) {
        ml::DomiraAccessory a;
        a.set_accessoryuuid(uuid);
        a.set_servicetype(serviceType);
        return make(a);
    }
    void measurements(uint8_t n, ml::DataType type, int count) {
        std::vector<QJMicroLocationMeasurementTable::Entry> entries;
        // Each row gets its own time, one second after the previous one, and its own running
        // number. The time inside the message stays at start + 150 for all of them.
        for (int i = 0; i < count; ++i) {
            ml::Measurement m;
            m.set_datatype(type);
            m.set_timestamp(start + 150);
            // Wi-Fi readings also get an address, 1 up to count, so no two of them share one.
            // Readings of the other types carry just their type and time.
            if (type == ml::WIFI_RSSI)
                m.mutable_wifirssi()->set_macaddress(uint64_t(i + 1));
            entries.emplace_back(makeUUID(n), start + 150 + i, uint64_t(i), m);
        }
        ASSERT_TRUE(db().insertOrReplace(entries));
    }
    // A model whose clusters hold the recordings given.
    void model(ml::Model_ModelType type, const std::vector<std::vector<uint8_t>>& clusters) {
        ml::Model m;
        m.set_modeltype(type);
        // The count is written from the clusters given, so it agrees with the list that follows;
        // the model state test reads it back as numberofclusters.
        m.set_numberofclusters(clusters.size());
        m.set_generationalgorithm(ml::Model::DENDROGRAM);
        // Labels restart at 200 for each model, so the first clusters of two models share a label.
        // The records must therefore keep models apart by type and not by cluster label.
        uint8_t label = 200;
        for (const auto& recordings : clusters) {
            ml::ClusterRecordings* c = m.add_clusterrecordings();
            c->set_clusterlabeluuid(bytesOf(makeUUID(label++)));
            for (uint8_t r : recordings)
                c->add_recordinguuids(bytesOf(makeUUID(r)));
        }
        // The identifier comes from the model type: models of two types become two rows with
        // different identifiers, while a second model of the same type would reuse the first
        // one's.
        ASSERT_TRUE(db().insertOrReplace({QJMicroLocationModelTable::Entry(makeUUID(type + 100), start, m)}));
    }
    // The returned reference points into the object held by fMetrics, and the next call replaces
    // that object. Finish reading one result before calling run() again, as the first test does
    // before it moves on to its second result.
    const QJMicroLocationMTXMetricsRecords& run() {
        fMetrics = std::make_unique<QJMicroLocationMTXMetrics>(db());
        // The steps are run in the order in which they are handed out, since the later ones log
        // and push what the computing step has put into the records.
        for (const auto& step : fMetrics->workSteps())
            step([] { return true; }); // never consulted
        return fMetrics->records();
    }

    pvtest::VirtualClockScope clock;
    double start = 0;
    std::unique_ptr<QJMicroLocationMTXMetrics> fMetrics;
};

} // namespace

// A place other than home or work adds no supported LOI type, and without one there are no user
// event or clustering records. The model state still comes, because it does not depend on a place.
TEST_F(MicroLocationMTXMetricsTest, OnlyHomeAndWorkGetRecordsAndModelStatesComeForEachWindow) {
    event(1, "gym", app("com.example.a"));
    model(ml::Model::PIVELLA, {{1}});
    const auto& r = run();
    EXPECT_EQ(r.metaData.supportedloitypes_size(), 0);
    // The interval setting has not been touched yet, so this is the default: one window of 24
    // hours.
    EXPECT_EQ(r.metaData.statisticstimeperiodinhours(), 24u);
    EXPECT_TRUE(r.userEventStatistics.empty());
    EXPECT_TRUE(r.eventClusteringStatistics.empty());
    ASSERT_EQ(r.modelStates.size(), 1u);
    EXPECT_FALSE(r.modelStates[0].has_loitype()) << "a model serves every LOI type";
    EXPECT_EQ(r.modelStates[0].numberofclusters(), 1u);
    EXPECT_EQ(r.modelStates[0].ageofnewestmodel(), 0u);
    EXPECT_EQ(r.modelStates[0].generationalgorithm(), mm::GENERATION_ALGORITHM_DENDROGRAM);

    set("MicroLocationsMTXMetricsInterval", PVNumber::createSInt64(3 * 86400));
    // The interval is given in seconds: 3 * 86400 is 259200, which is 72 hours or three windows.
    // The gym event and the model of the first run are still stored, so the work event is the one
    // new row.
    event(2, "work", app("com.example.b"));
    const auto& three = run();
    ASSERT_EQ(three.metaData.supportedloitypes_size(), 1);
    EXPECT_EQ(three.metaData.supportedloitypes(0), mm::LOI_TYPE_WORK);
    EXPECT_EQ(three.metaData.statisticstimeperiodinhours(), 72u);
    // One stored model gives three states, one for each window.
    EXPECT_EQ(three.modelStates.size(), 3u);
    EXPECT_EQ(three.userEventStatistics.size(), 3u) << "a record per window, zero counts too";
    ASSERT_EQ(three.localizationStatistics.size(), 3u);
    // No localization request was written at all, so a middle window shows that its record exists
    // with a count of 0 instead of being left out.
    EXPECT_EQ(three.localizationStatistics[1].numberofclientlocalizationrequests(), 0u);
}

TEST_F(MicroLocationMTXMetricsTest, AStoredModelOfATypeTheFamilyLacksGivesNoModelState) {
    // A damaged row: filed under model type 0, its message says NOTES, which the metrics family has no
    // value for. The other model still gets its state.
    ml::Model notes;
    notes.set_modeltype(ml::Model::NOTES);
    notes.set_numberofclusters(1);
    notes.add_clusterrecordings()->set_clusterlabeluuid(bytesOf(makeUUID(200)));
    // The entry is built from the message that says NOTES, and the next line then overwrites the
    // column, so that column and message disagree. No state comes out for this row, which shows
    // that the type inside the message counts and not just the column.
    QJMicroLocationModelTable::Entry row(makeUUID(100), start, notes);
    row.modelType = ml::Model::PIVELLA;
    ASSERT_TRUE(db().insertOrReplace({row}));
    model(ml::Model::DOMIRA, {{1}});
    event(1, "home", app("com.example.a"));
    const auto& r = run();
    ASSERT_EQ(r.modelStates.size(), 1u);
    EXPECT_EQ(r.modelStates[0].modeltype(), mm::MODEL_TYPE_DOMIRA);
}

// Three recordings at home share one window. Recording 1 has a recording request and all the
// measurements, recording 2 has localization requests and no measurements, and recording 3 has one
// wake event.
TEST_F(MicroLocationMTXMetricsTest, MeasurementAndUserEventCountsOfAWindow) {
    event(1, "home", request(ml::RECORDING_REQUEST));
    event(1, "home", app("com.example.a"));
    measurements(1, ml::WIFI_RSSI, 25);
    measurements(1, ml::STB_CASTWAVE_BLUETOOTH_RSSI, 5);
    measurements(1, ml::DOMIRA_BLUETOOTH_RSSI, 7);
    // The offsets set the request times inside the messages: client requests at 300 and 500
    // seconds and a self request at 900. Their rows are all stored at start + 100, so a value that
    // differs between them must come from the messages.
    event(2, "home", request(ml::CLIENT_REQUEST, 300));
    event(2, "home", request(ml::CLIENT_REQUEST, 500));
    event(2, "home", request(ml::SELF_REQUEST, 900));
    ml::FirstWakeOfDay wake;
    event(3, "home", make(wake));
    const auto& r = run();
    ASSERT_EQ(r.measurementStatistics.size(), 1u);
    const auto& m = r.measurementStatistics[0];
    EXPECT_EQ(m.loitype(), mm::LOI_TYPE_HOME);
    EXPECT_EQ(m.binnednumberofwifivuv(), 2u);
    EXPECT_EQ(m.binnednumberofbtdevices(), 2u) << "home-accessory readings are not counted";
    // All the readings belong to recording 1, which was started by a recording request, so the
    // learning age is set and the localization ages below are not. The presence test matters
    // because a plain read of 0 could also mean that the field is unset.
    EXPECT_TRUE(m.has_ageofnewestwifimeasurementlearningrecording());
    EXPECT_EQ(m.ageofnewestwifimeasurementlearningrecording(), 0u);
    // Without measurements of a kind and mark there is no age, not 18446744073709551615.
    EXPECT_FALSE(m.has_ageofnewestwifimeasurementlocalizationrecording());
    EXPECT_FALSE(m.has_ageofnewestbtmeasurementlocalizationrecording());

    ASSERT_EQ(r.userEventStatistics.size(), 1u);
    const auto& u = r.userEventStatistics[0];
    EXPECT_EQ(u.numberofapplaunches(), 1u);
    EXPECT_EQ(u.numberoffirstwakeofdayevents(), 1u);
    // None of these three kinds of event was written, yet the fields differ: this one is left
    // unset while the Bluetooth and headphone counts are present. Presence is checked because
    // reading the value would not show the difference.
    EXPECT_FALSE(u.has_numberofdomiravoxaevents());
    EXPECT_TRUE(u.has_numberbtconnectevents());
    EXPECT_TRUE(u.has_numberheadphonepluginevents());
    ASSERT_EQ(r.localizationStatistics.size(), 1u);
    EXPECT_EQ(r.localizationStatistics[0].numberofclientlocalizationrequests(), 2u);
    EXPECT_EQ(r.localizationStatistics[0].numberofselflocalizationrequests(), 1u);
    // The expected 500 matches the offset of the later client request. The self request at 900 is
    // later still but does not move the value.
    EXPECT_EQ(r.localizationStatistics[0].ageoflastlocalizationrequest(), 500u);
}

// A measurement record needs at least one measurement, while the localization record is made for
// the window regardless of requests.
TEST_F(MicroLocationMTXMetricsTest, AWindowWithoutMeasurementsHasNoMeasurementRecordAndNoRequestAge) {
    event(1, "home", app("com.example.a"));
    const auto& r = run();
    EXPECT_TRUE(r.measurementStatistics.empty());
    ASSERT_EQ(r.localizationStatistics.size(), 1u);
    // A protobuf getter normally answers 0 for an unset number too, so this check accepts either
    // an absent age or a stored 0.
    EXPECT_EQ(r.localizationStatistics[0].ageoflastlocalizationrequest(), 0u);
}

// Each case fills one cluster with app launches and checks the histogram and the significance
// metrics made from it. With counts 6, 2 and 2, the top count 6 over the runner-up's 2 gives the
// 3.0 expected of both metrics. With 4 and 1 the histogram still has two entries, but 4 is under
// the minimum of 5, so there is no metric.
TEST_F(MicroLocationMTXMetricsTest, ClusterSignificanceMetrics) {
    // Recording r holds the app launches of the case's counts, one cluster of recordings 1..3.
    struct Case {
        // Launches for each bundle: the position in the list becomes the bundle's suffix, so 6, 2,
        // 2 means six launches of com.example.0 and two each of com.example.1 and com.example.2.
        std::vector<int> counts;
        // Expected histogram entries, one for each different bundle and not one for each launch.
        size_t records;
        std::vector<std::pair<int, double>> metrics; // type, value
        // Compared when the case expects metrics; the 0 in the other cases is a filler.
        uint64_t runnerUpCount;
    };
    const Case cases[] = {
        {{6}, 1, {}, 0},                        // one key: a histogram, no metric
        {{6, 2, 2}, 3, {{1, 3.0}, {3, 3.0}}, 2}, // the runner-up's own count
        {{4, 1}, 2, {}, 0},                     // the top count is below 5
    };
    for (const Case& c : cases) {
        // Every case starts from empty tables, since launches left by the previous one would add
        // to its counts.
        db().dropTables();
        uint8_t recording = 1;
        for (size_t k = 0; k < c.counts.size(); ++k)
            for (int i = 0; i < c.counts[k]; ++i)
                event(recording, "home", app("com.example." + std::to_string(k)));
        model(ml::Model::PIVELLA, {{1}});
        set("MicroLocationsMTXMetricsMaximumEventCountPerEntropyRatio", PVNumber::createSInt64(0));
        // The size check below covers all metrics of the record, so the entropy metrics have to
        // stay out. Setting their maximum event count to 0 just before the run does that.
        const auto& r = run();
        ASSERT_EQ(r.clusteringByModel.size(), 1u);
        // One model with one cluster gives one histogram.
        ASSERT_EQ(r.clusteringByModel[0].eventhistograms_size(), 1);
        EXPECT_EQ(r.clusteringByModel[0].eventhistograms(0).eventtypeandcounts_size(), int(c.records));
        ASSERT_EQ(r.eventClusteringStatistics.size(), 1u);
        const auto& metrics = r.eventClusteringStatistics[0].eventsignificancemetrics();
        ASSERT_EQ(size_t(metrics.size()), c.metrics.size());
        // Metrics are compared by position, so their order is part of what is tested.
        for (size_t i = 0; i < c.metrics.size(); ++i) {
            EXPECT_EQ(int(metrics[int(i)].metrictype()), c.metrics[i].first);
            EXPECT_DOUBLE_EQ(metrics[int(i)].metricvalue(), c.metrics[i].second);
            // The expected number is the largest 64-bit unsigned value. The field is set here,
            // whereas an entropy metric leaves it unset.
            EXPECT_EQ(metrics[int(i)].percentagethreshold(), 18446744073709551615u);
        }
        if (!c.metrics.empty()) {
            EXPECT_EQ(metrics[1].eventtypeandcount().count(), c.runnerUpCount);
        }
    }
}

// Two models over the same ten events give one record each, and the model type decides the names.
// PIVELLA uses the bundle and the accessory's identifier; DOMIRA uses the accessory's service type
// and leaves the app launch with an empty name.
TEST_F(MicroLocationMTXMetricsTest, EntropyRatiosAndEventNamesPerModelType) {
    // Every counted event in one cluster: both entropies 0, the ratio 1.0.
    for (int i = 0; i < 5; ++i)
        event(1, "home", app("com.example.a"));
    for (int i = 0; i < 5; ++i)
        event(1, "home", accessory("0000-ACC", "lightbulb"));
    // Recording 9 has no events, so the second cluster is empty and all ten events still fall into
    // the first one.
    model(ml::Model::PIVELLA, {{1}, {9}});
    model(ml::Model::DOMIRA, {{1}});
    const auto& r = run();
    ASSERT_EQ(r.eventClusteringStatistics.size(), 2u);
    for (const auto& record : r.eventClusteringStatistics) {
        std::vector<std::string> names;
        for (const auto& metric : record.eventsignificancemetrics()) {
            // Both events occur five times, so a record may also hold significance metrics; these
            // are passed over. An entropy metric that was missing would still be noticed, because
            // names would then come up short.
            if (metric.metrictype() != mm::METRIC_TYPE_EVENT_TO_CLUSTER_ENTROPY)
                continue;
            // Both entropies are 0, and a plain floating-point division of 0 by 0 would give NaN.
            // The expected 1.0 pins the value chosen for that case.
            EXPECT_DOUBLE_EQ(metric.metricvalue(), 1.0);
            EXPECT_FALSE(metric.eventtypeandcount().has_eventtype());
            EXPECT_FALSE(metric.has_percentagethreshold());
            EXPECT_EQ(metric.eventtypeandcount().count(), 5u);
            names.push_back(metric.eventtypeandcount().eventname());
        }
        // Sorting keeps the test independent of the order in which the metrics are added. The
        // empty name sorts first.
        std::sort(names.begin(), names.end());
        if (record.modeltype() == mm::MODEL_TYPE_PIVELLA)
            EXPECT_EQ(names, (std::vector<std::string>{"0000-ACC", "com.example.a"}));
        else
            EXPECT_EQ(names, (std::vector<std::string>{"", "lightbulb"}));
    }
}

// The lines are the daemon's JSON writer's text: an event name goes through its string escape, which
// escapes quotes and backslashes but keeps a \u escape already in the text, and passes other bytes on.
TEST_F(MicroLocationMTXMetricsTest, EventNamesAreWrittenByTheDaemonsJsonWriter) {
    struct Case {
        const char* name;
        // The control byte case writes its literal in two pieces because a hex escape takes in all
        // the hex digits after it, and the letter b is one.
        const char* bundle;
        // The text after both escapes. A quote becomes backslash quote in the writer and then
        // three backslashes and a quote in the line. The control byte shows one backslash and not
        // two, which means the writer passed it on and the line's own escape wrote it.
        const char* written;
    };
    // The line quotes the object once more (its escaped-only argument), so the writer's text shows
    // through a second escape.
    const Case cases[] = {
        {"a quote and a backslash", R"(com.ex"a\mple)", R"(\"eventName\":\"com.ex\\\"a\\\\mple\")"},
        {"a \\u escape already there", R"(com.\u0041pp)", R"(\"eventName\":\"com.\\u0041pp\")"},
        {"a control byte", "com.a\x01" "b", R"(\"eventName\":\"com.a\u0001b\")"},
    };
    // The flag is process-wide, so its old value is kept and put back after the loop. The loop
    // uses EXPECT and not ASSERT, because an early return would leave the flag on for later tests.
    const bool showedPrivate = PVLogShowPrivate();
    PVLogSetShowPrivate(true);
    for (const Case& c : cases) {
        db().dropTables();
        for (int i = 0; i < 5; ++i)
            event(1, "home", app(c.bundle));
        model(ml::Model::PIVELLA, {{1}});
        // The capture starts after the rows are written and asks for debug level, without which
        // the metric lines are not logged.
        pvtest::LogCapture log({.category = "Microlocation"}, kPVLogTypeDebug);
        run();
        std::string seen;
        bool found = false;
        for (const std::string& line : log.lines()) {
            if (line.find("clusteringByModel") == std::string::npos)
                continue;
            // The lines seen are collected just for the failure message, so that a mismatch shows
            // what was really written.
            seen += line + "\n";
            found = found || line.find(c.written) != std::string::npos;
        }
        EXPECT_TRUE(found) << c.name << "\n" << seen;
    }
    PVLogSetShowPrivate(showedPrivate);
}

// The same stored event is run four times: with debug logging off, with it on, with pushing
// switched off and with the metrics switched off altogether.
TEST_F(MicroLocationMTXMetricsTest, TheMessageIsPostedUnlessSwitchedOffAndLinesOnlyAtDebugLevel) {
    event(1, "home", app("com.example.a"));
    {
        pvtest::LogCapture log({.category = "Microlocation"});
        run();
        EXPECT_FALSE(log.contains("#MTXMetrics")) << "debug logging is off";
    }
    // Taken before the second run, which posts a message of its own, so exactly one is expected.
    auto posted = PVMetrics::postedForTesting();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].metricId, 655386u);
    mm::LocationMicroLocationStatistics statistics;
    // The posted bytes are parsed back, so the checks below cover what is sent and not just the
    // records in memory.
    ASSERT_TRUE(statistics.ParseFromString(posted[0].bytes));
    EXPECT_EQ(statistics.usereventstatistics_size(), 1);
    EXPECT_EQ(statistics.metadata().supportedloitypes(0), mm::LOI_TYPE_HOME);

    {
        pvtest::LogCapture log({.category = "Microlocation"}, kPVLogTypeDebug);
        run();
        EXPECT_TRUE(log.contains("{\"msg\":\"#MTXMetrics\", \"userEventStatistics\":"));
    }

    // The debug run above posted a message too. It has to be cleared, or the check for an empty
    // list after the switched-off run would fail.
    PVMetrics::resetForTesting();
    set("MicroLocationsMTXMetricsPushToSeverEnabled", PVBoolean::falseValue());
    pvtest::LogCapture log({.category = "Microlocation"}, kPVLogTypeDebug);
    run();
    EXPECT_TRUE(log.contains("MTX Metrics is not pushing microlocation metrics to the server"));
    EXPECT_TRUE(PVMetrics::postedForTesting().empty());

    set("MicroLocationsMTXMetricsEnabled", PVBoolean::falseValue());
    // Cleared so that the lines checked next can come from no other run than the one with the
    // metrics switched off.
    log.clear();
    const auto& r = run();
    EXPECT_TRUE(r.userEventStatistics.empty());
    // Each of the three steps tests the switch for itself and logs its own refusal.
    for (const char* step : {"computing", "logging", "pushing"})
        EXPECT_TRUE(log.contains(std::string("MTX Metrics is not enabled so not ") + step + " microlocation metrics"));
}

}  // namespace qj_micro_location_mtx_metrics_tests
