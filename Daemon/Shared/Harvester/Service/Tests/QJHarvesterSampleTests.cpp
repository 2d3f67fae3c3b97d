// Submitted samples: a harvest is read back whole; oversized, malformed, triggerless and overfull ones
// are refused with a reason; random bytes never crash the decoder.
#include "Daemon/Shared/Harvester/Service/QJHarvesterSample.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace {
qjp::QJPPoiHarvest harvest(int locations, int accessPoints) {
    qjp::QJPPoiHarvest h;
    auto* t = h.mutable_triggerevent();
    t->set_triggertimestamp(700000000);
    t->set_triggertype(1);
    t->set_muid(123456789);
    for (int i = 0; i < locations; ++i) {
        auto* l = h.add_locations();
        l->set_latitude(46.5);
        l->set_longitude(6.6);
        l->set_timestamp(700000000 + i);
    }
    for (int i = 0; i < accessPoints; ++i) {
        auto* ap = h.add_accesspoints();
        ap->set_mac("0:11:22:33:44:55");
        ap->set_rssi(-60);
    }
    return h;
}
} // namespace

TEST(HarvesterSample, AHarvestIsReadBack) {
    const std::string bytes = harvest(3, 2).SerializeAsString();
    std::string reason;
    auto decoded = QJHarvesterDecodeSample(bytes.data(), bytes.size(), reason);
    ASSERT_TRUE(decoded) << reason;
    EXPECT_EQ(decoded->locations_size(), 3);
    EXPECT_EQ(decoded->accesspoints_size(), 2);
    EXPECT_EQ(decoded->triggerevent().muid(), 123456789u);
}

TEST(HarvesterSample, BadSamplesAreRefusedWithTheirReason) {
    qjp::QJPPoiHarvest noTrigger = harvest(1, 1);
    noTrigger.clear_triggerevent();
    qjp::QJPPoiHarvest infinite = harvest(1, 0);
    infinite.mutable_triggerevent()->set_triggertimestamp(std::numeric_limits<double>::infinity());
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"past the size cap", std::string(kQJHarvesterSampleMaxBytes + 1, '\0'), "too large"},
        {"not a message", std::string("\xff\xff\xff\xff\x0f", 5), "malformed"},
        {"no trigger", noTrigger.SerializeAsString(), "no trigger event"},
        {"too many locations", harvest(kQJHarvesterSampleMaxLocations + 1, 0).SerializeAsString(), "too many records"},
        {"too many access points", harvest(0, kQJHarvesterSampleMaxAccessPoints + 1).SerializeAsString(),
         "too many records"},
        {"infinite trigger time", infinite.SerializeAsString(), "trigger time not finite"},
        {"empty", std::string(), "no trigger event"},
    };
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_FALSE(QJHarvesterDecodeSample(c.bytes.data(), c.bytes.size(), reason)) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
    }
    std::string reason;
    EXPECT_FALSE(QJHarvesterDecodeSample(nullptr, 4, reason));
}

TEST(HarvesterSample, RandomBytesNeverCrashTheDecoder) {
    std::mt19937 random(20261229);
    const std::string valid = harvest(4, 4).SerializeAsString();
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        if (round % 2) {
            bytes = valid;
            for (int flips = 1 + int(random() % 4); flips > 0; --flips)
                bytes[random() % bytes.size()] = char(random());
            bytes.resize(random() % (bytes.size() + 1));
        } else {
            bytes.resize(random() % 256);
            for (char& c : bytes)
                c = char(random());
        }
        std::string reason;
        auto decoded = QJHarvesterDecodeSample(bytes.data(), bytes.size(), reason);
        if (decoded) {
            EXPECT_TRUE(decoded->has_triggerevent());
            EXPECT_LE(decoded->locations_size(), kQJHarvesterSampleMaxLocations);
        } else {
            EXPECT_FALSE(reason.empty());
        }
    }
}
