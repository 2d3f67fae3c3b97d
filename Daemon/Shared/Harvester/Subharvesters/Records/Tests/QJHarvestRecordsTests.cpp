// The harvest records through the keyed archive (what the tracks archive stores), and the two message
// initializers.
#include "Daemon/Shared/Harvester/Subharvesters/Records/QJHarvestRecords.h"
#include "Daemon/Shared/Harvester/Subharvesters/Records/QJPMessageInitializers.h"

#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVExternalAccessory.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {
// Through the bytes of an archive, as a stored record travels.
PVTypeRef roundTrip(const PVDictionaryRef& object, const char* className) {
    PVDataRef data = PVKeyedArchiveCreateData(object);
    EXPECT_TRUE(data);
    if (!data)
        return nullptr;
    PVKeyedArchiveClassSet allowed = PVKeyedArchiveDefaultClasses();
    allowed.insert(className);
    return PVKeyedArchiveCopyRootObject(data, allowed);
}
} // namespace

TEST(HarvestRecords, AccessPointKeepsAllEightFieldsThroughTheArchive) {
    QJWifiService_Type::AccessPoint ap;
    ap.fMac = QJMacAddress(0xF01a2b3c4d5eULL);
    ap.fSsid = "Café";
    ap.fRssi = -71;
    ap.fMode = 1; // ad hoc: a mode other than the default's
    ap.fChannel = 149;
    ap.fAge = 2.5;
    ap.fTimestamp = 700000000.25;
    ap.fIsVeltrixPersonalHotspot = true;
    const auto record = QJHarvestDataAccessPoint::initWithAccessPoint(ap);
    const auto decoded = QJHarvestDataAccessPoint::initWithCoder(
        roundTrip(record.encodeWithCoder(), kQJHarvestDataAccessPointClass));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, record);
    EXPECT_EQ(decoded->macAddress(), 0xF01a2b3c4d5eULL);
    EXPECT_EQ(decoded->mode(), 1);
    EXPECT_EQ(decoded->ssid(), "Café");
    EXPECT_TRUE(decoded->isVeltrixPersonalHotspot());

    auto json = PVCast<PVDictionary>(PVJSONCreateWithText(record.description()));
    ASSERT_TRUE(json) << record.description();
    EXPECT_EQ(json->count(), 8u);
    uint64_t mac = 0;
    ASSERT_TRUE(json->valueForKeyAs<PVNumber>("macAddress"));
    EXPECT_TRUE(json->valueForKeyAs<PVNumber>("macAddress")->getUInt64(mac));
    EXPECT_EQ(mac, 0xF01a2b3c4d5eULL);
    EXPECT_TRUE(json->containsKey("scanTimestamp"));
    EXPECT_TRUE(json->containsKey("isVeltrixPersonalHotspot"));
}

TEST(HarvestRecords, MotionActivityKeepsItsArchivedFieldsAndAMissingKeyGivesZero) {
    QJMotionActivity a{};
    a.type = QJMotionActivity::kTypeDriving;
    a.confidence = QJMotionActivity::kConfidenceHigh;
    a.mountedState = QJMotionActivity::kMounted;
    a.mountedConfidence = QJMotionActivity::kConfidenceMedium;
    a.standing = true;
    a.tilt = 0.5f;
    a.timestamp = 1000.5;
    a.flag = true;
    a.exitC = 3;
    a.exitTime = 990;
    a.startTime = 900;
    a.rawMotionType = 5;
    a.rawConfidence = 2;
    a.hints = QJMotionActivity::kHintGps; // not archived
    const PVDictionaryRef encoded = QJHarvestDataMotionActivity(a).encodeWithCoder();
    auto full = QJHarvestDataMotionActivity::initWithCoder(roundTrip(encoded, kQJHarvestDataMotionActivityClass));
    ASSERT_TRUE(full);
    const QJMotionActivity f = full->activity();
    EXPECT_EQ(f.type, a.type);
    EXPECT_EQ(f.confidence, a.confidence);
    EXPECT_EQ(f.mountedState, a.mountedState);
    EXPECT_EQ(f.mountedConfidence, a.mountedConfidence);
    EXPECT_TRUE(f.standing);
    EXPECT_EQ(f.tilt, 0.5f);
    EXPECT_EQ(f.timestamp, 1000.5);
    EXPECT_TRUE(f.flag);
    EXPECT_EQ(f.exitC, 3);
    EXPECT_EQ(f.exitTime, 990);
    EXPECT_EQ(f.startTime, 900);
    EXPECT_EQ(f.rawMotionType, 5);
    EXPECT_EQ(f.rawConfidence, 2);
    EXPECT_EQ(f.hints, 0u);

    // Each key left out in turn (and one of the wrong kind) leaves only its own field at zero.
    struct Row {
        const char* key;
        bool (*isZero)(const QJMotionActivity&);
    };
    const Row rows[] = {
        {"TypeKey", [](const QJMotionActivity& m) { return m.type == 0 && m.confidence != 0; }},
        {"ConfidenceKey", [](const QJMotionActivity& m) { return m.confidence == 0 && m.type != 0; }},
        {"StandingKey", [](const QJMotionActivity& m) { return !m.standing && m.flag; }},
        {"VehicleConnectedKey", [](const QJMotionActivity& m) { return !m.flag && m.standing; }},
        {"TimestampKey", [](const QJMotionActivity& m) { return m.timestamp == 0 && m.startTime == 900; }},
        {"kRawConfidenceKey", [](const QJMotionActivity& m) { return m.rawConfidence == 0 && m.rawMotionType == 5; }},
    };
    for (const Row& row : rows) {
        for (bool wrongKind : {false, true}) {
            auto partial = PVMutableDictionary::createCopy(*encoded);
            if (wrongKind)
                partial->setValue(row.key, PVString::create("x"));
            else
                partial->removeValue(row.key);
            auto decoded = QJHarvestDataMotionActivity::initWithCoder(
                roundTrip(PVDictionary::createCopy(*partial), kQJHarvestDataMotionActivityClass));
            ASSERT_TRUE(decoded) << row.key;
            EXPECT_TRUE(row.isZero(decoded->activity())) << row.key << (wrongKind ? " of the wrong kind" : " missing");
        }
    }
    // A stored tilt that a float cannot hold (a damaged file) reads as 0, like any unrepresentable value;
    // the largest float still reads as itself.
    for (double stored : {1e39, -1e300, double(std::numeric_limits<float>::max())}) {
        auto damaged = PVMutableDictionary::createCopy(*encoded);
        damaged->setValue("TiltKey", PVNumber::createDouble(stored));
        auto decoded = QJHarvestDataMotionActivity::initWithCoder(
            roundTrip(PVDictionary::createCopy(*damaged), kQJHarvestDataMotionActivityClass));
        ASSERT_TRUE(decoded) << stored;
        const bool fits = std::fabs(stored) <= std::numeric_limits<float>::max();
        EXPECT_EQ(decoded->activity().tilt, fits ? float(stored) : 0.0f) << stored;
        EXPECT_EQ(decoded->activity().timestamp, 1000.5) << stored;
    }
    EXPECT_FALSE(QJHarvestDataMotionActivity::initWithCoder(PVString::create("x"))) << "not an object";
    EXPECT_FALSE(QJHarvestDataAccessPoint::initWithCoder(encoded)) << "another class";
}

TEST(HarvestRecords, MessageInitializers) {
    EXPECT_FALSE(QJPAccessoryMetaInitializers::initWithAccessory(nullptr)) << "no accessory, no message";
    PVExternalAccessory accessory{"Puck", "Acme", "A-1", "2.0.1", "SN1"};
    auto meta = QJPAccessoryMetaInitializers::initWithAccessory(&accessory);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->make(), "Acme");
    EXPECT_EQ(meta->model(), "A-1");
    EXPECT_EQ(meta->version(), "2.0.1");

    QJMotionActivity a{};
    a.type = QJMotionActivity::kTypeCycling;
    a.confidence = QJMotionActivity::kConfidenceMedium;
    a.startTime = 5;
    const qjp::QJPMotionActivity m = QJPMotionActivityInitializers::initWithQJMotionActivity(a);
    EXPECT_EQ(m.type(), QJMotionActivity::kTypeCycling);
    EXPECT_EQ(m.confidence(), QJMotionActivity::kConfidenceMedium);
    EXPECT_FALSE(m.has_starttime()) << "only type and confidence";
}

#include <random>

TEST(HarvestRecords, RandomBytesOfAStoredRecordNeverCrashTheDecoders) {
    QJWifiService_Type::AccessPoint ap;
    ap.fMac = QJMacAddress(0x1234);
    ap.fSsid = "n";
    PVDataRef good = PVKeyedArchiveCreateData(QJHarvestDataAccessPoint::initWithAccessPoint(ap).encodeWithCoder());
    ASSERT_TRUE(good);
    PVKeyedArchiveClassSet allowed = PVKeyedArchiveDefaultClasses();
    allowed.insert(kQJHarvestDataAccessPointClass);
    allowed.insert(kQJHarvestDataMotionActivityClass);
    std::mt19937 random(20261230);
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> bytes = good->vector();
        for (int flips = 1 + int(random() % 4); flips > 0; --flips)
            bytes[random() % bytes.size()] = uint8_t(random());
        if (i % 10 == 0)
            bytes.resize(random() % bytes.size());
        const PVTypeRef root = PVKeyedArchiveCopyRootObject(bytes.data(), bytes.size(), allowed);
        if (auto decoded = QJHarvestDataAccessPoint::initWithCoder(root))
            (void)decoded->description();
        (void)QJHarvestDataMotionActivity::initWithCoder(root);
    }
}
