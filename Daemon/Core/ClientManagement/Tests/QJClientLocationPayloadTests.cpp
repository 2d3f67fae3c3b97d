/*
 * Checks what is put into the location payload sent to a client: which fixes go out, in what byte
 * layout, and what happens to altered ones. Most tests fill a NotificationData by hand, choose
 * options, build the payload and read its Locations data back as records. The builder returns the
 * number of locations it wrote, and 0 means there was nothing fit to send. The last test takes its
 * fix from the streamed provider instead, so a message passes through decoding, publishing and the
 * client callback before a payload is built.
 */
#include "Daemon/Core/ClientManagement/QJClientLocationPayload.h"
#include "Daemon/Shared/Streaming/QJLocationStreamingMessage.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationProvider.h"
#include "Daemon/Shared/Streaming/Tests/QJStreamedProviderTestSupport.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <mutex>

namespace {

// Longitude and accuracy are the same for each fix, so the tests tell fixes apart by latitude and
// timestamp alone.
QJDaemonLocation fix(double latitude, double timestamp, int32_t type = kQJLocationTypeGPS,
                     int32_t frame = kQJLocationReferenceFrameWGS84) {
    QJDaemonLocation l;
    l.coordinate = {latitude, 13.4};
    l.horizontalAccuracy = 5;
    l.timestamp = timestamp;
    l.type = type;
    l.referenceFrame = frame;
    return l;
}

// Gives an empty list when the key is absent or its value is not data, so a payload that was not
// built reads as no locations. The record count is the byte length divided by the record size, and
// the bytes are copied out because the data need not be aligned for the record.
std::vector<QJDaemonLocation> locationsOf(const QJNameValuePair& payload) {
    PVTypeRef value;
    std::vector<QJDaemonLocation> out;
    auto data = payload.get("Locations", value) ? PVCast<PVData>(value) : nullptr;
    if (!data)
        return out;
    out.resize(data->length() / sizeof(QJDaemonLocation));
    std::memcpy(out.data(), data->bytes(), out.size() * sizeof(QJDaemonLocation));
    return out;
}

// The record is packed: its doubles are read by value, never bound to a reference.
double latitudeOf(const QJDaemonLocation& location) {
    const QJClientLocationCoordinate c = location.coordinate;
    return c.latitude;
}

} // namespace

// The offsets are a contract with the clients that read these bytes: the special coordinate at 152
// (latitude, then longitude at 160), its accuracy at 168 and the origin device at 184. Moving a
// field in the record breaks them even though this side still compiles.
TEST(QJClientLocationPayloadTest, ThePrivateRecordHasItsClientLayout) {
    QJDaemonLocationPrivate p;
    p.isFitnessMatch = false;
    p.specialCoordinate = {31.2, 121.5};
    p.specialHorizontalAccuracy = 7;
    p.originDevice = 2;
    const QJClientLocationPrivate compact = p.toClient();
    // One private record takes 192 bytes, the same size the batch test counts with. The copy
    // relies on the compact record being no larger than this.
    std::array<uint8_t, 192> bytes{};
    std::memcpy(bytes.data(), &compact, sizeof compact);
    double accuracy = 0, latitude = 0;
    int32_t origin = 0;
    std::memcpy(&accuracy, bytes.data() + 168, 8);
    std::memcpy(&latitude, bytes.data() + 152, 8);
    std::memcpy(&origin, bytes.data() + 184, 4);
    EXPECT_EQ(accuracy, 7);
    EXPECT_EQ(latitude, 31.2);
    EXPECT_EQ(origin, 2);
    EXPECT_EQ(bytes[52], 0) << "not a fitness match";
    // Joined with a bitwise or, the four bytes give 0 only when each of them is 0.
    EXPECT_EQ(bytes[53] | bytes[60] | bytes[97] | bytes[188], 0) << "reserved bytes are zero";
}

TEST(QJClientLocationPayloadTest, SingleBatchAndAlteredLocations) {
    pvtest::LogCapture log({}, kPVLogTypeDebug); // the payload's line is a debug line
    QJLocationProvider_Type::NotificationData data;
    data.location = fix(52.5, 100);
    QJClientLocationPayloadOptions options;

    QJNameValuePair single;
    // With default options the payload carries the one location and no private records.
    EXPECT_EQ(QJClientLocationBuildPayload(data, options, single), 1);
    PVTypeRef unused;
    EXPECT_FALSE(single.get("LocationsPrivate", unused)) << "match information is off";
    EXPECT_EQ(latitudeOf(locationsOf(single).front()), 52.5);

    // A batch goes out whole unless its first location is older than the start of updates.
    data.batchedLocations =
        std::make_shared<QJBatchedLocations>(std::vector<QJDaemonLocation>{fix(52.1, 90), fix(52.2, 95)});
    options.matchInfoEnabled = true;
    QJNameValuePair notStarted; // updates not started: never a batch
    // The batch is present but no start time is set, so only the single location at 52.5 goes out.
    EXPECT_EQ(QJClientLocationBuildPayload(data, options, notStarted), 1);
    options.startTime = 80;
    QJNameValuePair batch;
    // The first batched fix is from 90, not older than the start at 80, so both fixes go out in
    // place of the single one.
    EXPECT_EQ(QJClientLocationBuildPayload(data, options, batch), 2);
    PVTypeRef privates;
    ASSERT_TRUE(batch.get("LocationsPrivate", privates));
    // One private record goes with each location of the batch: 2 times 192 bytes.
    EXPECT_EQ(PVCast<PVData>(privates)->length(), 2 * 192u);
    options.startTime = 92;
    QJNameValuePair late;
    // The first fix at 90 is now older than the start at 92. The batch is dropped as a whole,
    // although its second fix at 95 is new enough, and the single location is sent.
    EXPECT_EQ(QJClientLocationBuildPayload(data, options, late), 1);
    EXPECT_EQ(latitudeOf(locationsOf(late).front()), 52.5);

    // An altered accessory location goes out unaltered, or not at all without the unaltered one.
    data.batchedLocations.reset();
    // The location is altered but its private part has no special coordinate yet, so there is
    // nothing to restore it from and the count is 0.
    data.location = fix(31.0, 100, kQJLocationTypeAccessory, kQJLocationReferenceFrameChinaShifted);
    QJNameValuePair none;
    EXPECT_EQ(QJClientLocationBuildPayload(data, options, none), 0);
    data.locationPrivate.specialCoordinate = {31.2, 121.5};
    data.locationPrivate.specialHorizontalAccuracy = 9;
    QJNameValuePair restored;
    ASSERT_EQ(QJClientLocationBuildPayload(data, options, restored), 1);
    // Restoring replaces more than the coordinate: the type goes from accessory to GPS and the
    // frame from China-shifted to WGS84, so the client sees no trace of the alteration.
    const QJDaemonLocation out = locationsOf(restored).front();
    EXPECT_EQ(latitudeOf(out), 31.2);
    EXPECT_EQ(out.type, kQJLocationTypeGPS);
    EXPECT_EQ(out.referenceFrame, kQJLocationReferenceFrameWGS84);
    // The client manager's own restoration, which logs the fix before and after.
    EXPECT_TRUE(log.contains("ALTERED: original location: <private>"));
    EXPECT_TRUE(log.contains("ALTERED:  unaltered location: <private>"));
    // A client that asks for altered locations gets 31.0 as it came, even though the unaltered
    // 31.2 is available.
    options.wantsAlteredLocations = true;
    QJNameValuePair asIs;
    ASSERT_EQ(QJClientLocationBuildPayload(data, options, asIs), 1);
    EXPECT_EQ(latitudeOf(locationsOf(asIs).front()), 31.0);

    // Whereabouts never reach the log in the clear.
    EXPECT_TRUE(log.contains("ALTERED: toNvp: <private>"));
    // These are latitudes that went through the payloads above, written with eight decimals as
    // they would read in a log line.
    EXPECT_FALSE(log.contains("31.20000000"));
    EXPECT_FALSE(log.contains("52.50000000"));
}

// The fuller payload is built first on purpose. The single fix with plain options writes fewer
// keys, so anything left of the batch, its match information or its map-matching flag would show
// up in the second build.
TEST(QJClientLocationPayloadTest, APayloadFilledAgainHoldsOnlyTheNewFix) {
    QJLocationProvider_Type::NotificationData batched;
    batched.location = fix(52.5, 100);
    batched.batchedLocations =
        std::make_shared<QJBatchedLocations>(std::vector<QJDaemonLocation>{fix(52.1, 90), fix(52.2, 95)});
    QJClientLocationPayloadOptions withMatchInfo;
    withMatchInfo.matchInfoEnabled = true;
    withMatchInfo.startTime = 80;
    withMatchInfo.forceMapMatching = true;
    QJLocationProvider_Type::NotificationData single;
    single.location = fix(48.1, 101);
    const QJClientLocationPayloadOptions plain;

    QJNameValuePair kept;
    ASSERT_EQ(QJClientLocationBuildPayload(batched, withMatchInfo, kept), 2);
    ASSERT_EQ(QJClientLocationBuildPayload(single, plain, kept), 1);
    QJNameValuePair fresh;
    ASSERT_EQ(QJClientLocationBuildPayload(single, plain, fresh), 1);
    // Comparing with a payload that was never used before catches any leftover key, not just the
    // ones this test knows by name.
    EXPECT_TRUE(PVEqual(kept.getDictionary(), fresh.getDictionary()))
        << "the batch's private records and flags are gone";
    PVTypeRef unused;
    EXPECT_FALSE(kept.get("LocationsPrivate", unused));
}

// Every client of a batch gets the batch's own arrays: the payload holds its data objects, no copies.
TEST(QJClientLocationPayloadTest, ABatchGoesOutAsItsOwnDataObjects) {
    QJLocationProvider_Type::NotificationData data;
    data.location = fix(52.5, 100);
    auto shared =
        std::make_shared<QJBatchedLocations>(std::vector<QJDaemonLocation>{fix(52.1, 90), fix(52.2, 95)});
    data.batchedLocations = shared;
    QJClientLocationPayloadOptions options;
    options.startTime = 80;
    options.matchInfoEnabled = true;
    // Two payloads stand for two clients of the same notification.
    QJNameValuePair first, second;
    ASSERT_EQ(QJClientLocationBuildPayload(data, options, first), 2);
    ASSERT_EQ(QJClientLocationBuildPayload(data, options, second), 2);
    for (const QJNameValuePair* payload : {&first, &second}) {
        PVTypeRef locations, privates;
        ASSERT_TRUE(payload->get("Locations", locations));
        ASSERT_TRUE(payload->get("LocationsPrivate", privates));
        // The objects themselves are compared, not their contents, so a copy with equal bytes
        // would fail here.
        EXPECT_EQ(PVCast<PVData>(locations), shared->locationDataObject());
        EXPECT_EQ(PVCast<PVData>(privates), shared->privateDataObject());
    }
    EXPECT_EQ(latitudeOf(locationsOf(second)[1]), 52.2);
}

namespace {

// The context is the pair of lock and list that the test owns, and it has to outlive the client.
// Fixes arrive on the client's silo while the test reads from its own thread, hence the lock.
// Notifications other than locations are ignored.
void onStreamedFix(int, const QJLocationProvider_Type::Notification& n,
                   const QJLocationProvider_Type::NotificationData& data, void* context) {
    auto* heard = static_cast<std::pair<std::mutex, std::vector<QJLocationProvider_Type::NotificationData>>*>(
        context);
    std::lock_guard<std::mutex> g(heard->first);
    if (n == QJLocationProvider_Type::kNotificationLocation)
        heard->second.push_back(data);
}

} // namespace

// The phone streams an altered accessory fix (type 3, China-shifted) whose private part does not decode.
// The streamed provider publishes it with an empty private part; the payload of a client that wants no
// altered fixes then has no unaltered location to restore and is not built, rather than going out as
// the coordinate 0, 0 with an accuracy of 0 m.
TEST(QJClientLocationPayloadStreamedTest, AnUndecodableStreamedPrivatePartRestoresNoLocation) {
    // The clock is set up before anything that reads the time, so the provider and the fix made
    // below share the same virtual time.
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    auto vendor = QJServiceVendor::create();
    auto silo = QJDispatchSilo::create("StreamedPayloadClientSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    ASSERT_TRUE(streamingtest::startStreamedLocationProvider(*vendor));
    pvtest::drain();

    // Declared before the client, so it is destroyed after it and the callback's context stays
    // valid for as long as the client exists.
    std::pair<std::mutex, std::vector<QJLocationProvider_Type::NotificationData>> heard;
    std::unique_ptr<QJStreamedLocationProvider_Type::Client> client;
    // The client belongs to the silo its universe was made with, so it is created and registered
    // there, and later destroyed there too.
    silo->sync([&] {
        client = QJStreamedLocationProvider_Type::Client::create(&onStreamedFix, &heard, universe);
        client->registerWithInfo(QJLocationProvider_Type::kNotificationLocation,
                                 QJLocationProvider_Type::defaultRegInfo());
    });
    pvtest::drain();

    // Stamped with the current virtual time and given a lifespan, so the fix is not stale when the
    // provider receives it.
    QJDaemonLocation altered = fix(31.23, clock.absoluteTime(), kQJLocationTypeAccessory,
                                   kQJLocationReferenceFrameChinaShifted);
    altered.lifespan = 20;
    // The location itself is a proper archive; only the private part is unreadable. The fix is
    // therefore still published and the fault reaches the payload builder.
    const PVDictionaryRef payload = PVDictionary::create(
        {{kQJLocationStreamingMessageLocationKey, QJStreamedLocationArchive(altered)},
         {kQJLocationStreamingMessageLocationPrivateKey, PVData::create("\x09\x01", 2)}});
    PVCompanionSim::deliver(
        QJLocationStreamingConnectionManager::kServiceIdentifier,
        PVDictionary::create({{kQJLocationStreamingMessageKeyType, PVString::create(kQJLocationStreamingMessageTypeLocation)},
                              {kQJLocationStreamingMessageKeyVersion, PVNumber::createSInt32(0)},
                              {kQJLocationStreamingMessageKeyPayload, payload}}));
    pvtest::drain();

    std::vector<QJLocationProvider_Type::NotificationData> fixes;
    {
        // Copied under the lock, so that the checks below can work on the list without holding it.
        std::lock_guard<std::mutex> g(heard.first);
        fixes = heard.second;
    }
    // Has to stop the test on failure, since the next lines index the first fix.
    ASSERT_EQ(fixes.size(), 1u);
    ASSERT_EQ(fixes[0].location.type, kQJLocationTypeAccessory);
    QJNameValuePair built;
    // Default options do not ask for altered locations, so the builder tries to restore the fix,
    // finds nothing to restore it from and writes no location.
    EXPECT_EQ(QJClientLocationBuildPayload(fixes[0], QJClientLocationPayloadOptions{}, built), 0);
    EXPECT_TRUE(locationsOf(built).empty());

    // Taken down in the reverse order of setup: the client on its own silo, then the services,
    // then the streamed provider's test state. The drains between let queued notifications finish
    // while what they use still exists.
    silo->sync([&] { client.reset(); });
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    streamingtest::endStreamedLocationProvider();
}
