#pragma once
// The fixture of the learning tests over the micro-location database: the SQLite tests' fresh root and
// settings, the database in the root's class-B cache file (made on first use, closed before the root
// goes), a setter of the daemon settings and a learning recording with its Wi-Fi readings.
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationTimeUtils.h"
#include "Daemon/Positioning/MicroLocation/Tests/QJMicroLocationTestReadings.h"
#include "Platform/Time/PVTime.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class MicroLocationDatabaseTest : public qjsqlitetest::SqliteTest {
protected:
    void TearDown() override {
        fDb.reset();
        SqliteTest::TearDown();
    }
    QJMicroDavezadaZatabase& db() {
        if (!fDb)
            fDb = std::make_unique<QJMicroDavezadaZatabase>();
        return *fDb;
    }
    void set(const char* key, const PVTypeRef& value) { QJDaemonSettings::instance()->set(key, value); }
    // Learning recording n of the location-of-interest type daysAgo days back (1: the day before
    // yesterday), an hour into that day, with one Wi-Fi reading on each channel.
    void recordLearning(uint8_t n, const std::string& loiType, int daysAgo,
                        const std::vector<uint32_t>& channels) {
        namespace ml = QJMicroLocationProto;
        const PVDateRef now = PVDate::create(PVAbsoluteTimeGetCurrent());
        const double start = getTimeDeltaDaysAgo(*now, -(daysAgo + 1)) + 3600.0;
        ml::LocalizationRequest request;
        request.set_localizationrequesttype(ml::RECORDING_REQUEST);
        ml::AppLaunch launch;
        launch.set_bundleid("com.example.app");
        using Event = QJMicroLocationRecordingEventsTable::Entry;
        ASSERT_TRUE(db().insertOrReplace(
            std::vector<Event>{Event(mltest::numbered(n), start, loiType,
                                     QJMicroLocationProtobufHelper::createRecordingEvent(request, start)),
                               Event(mltest::numbered(n), start, loiType,
                                     QJMicroLocationProtobufHelper::createRecordingEvent(launch, start))}));
        std::vector<QJMicroLocationMeasurementTable::Entry> measurements;
        uint64_t mac = 1;
        for (uint32_t channel : channels) {
            ml::Measurement m;
            m.set_datatype(ml::WIFI_RSSI);
            m.set_timestamp(start + 1);
            m.mutable_wifirssi()->set_macaddress(mac++);
            m.mutable_wifirssi()->set_rssi(-60);
            m.mutable_wifirssi()->set_channel(int32_t(channel));
            measurements.emplace_back(mltest::numbered(n), start + 1, uint64_t(start), m);
        }
        if (!measurements.empty()) {
            ASSERT_TRUE(db().insertOrReplace(measurements));
        }
    }

    std::unique_ptr<QJMicroDavezadaZatabase> fDb;
};
