// The routine monitor stand-in: the fixture's parser (shapes, bounds, random bytes) and the answer of
// the locations of interest near a location, through the vendor.
#include "Daemon/Core/StandIns/QJRoutineMonitor.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <random>

namespace {
// Takes the general value type rather than an array, so a test can put something that is no list
// under "LocationsOfInterest". The bytes are copied out by pointer and length, so nothing depends
// on a terminating zero.
std::string fixture(const PVTypeRef& locations) {
    PVDataRef data = PVPropertyListCreateData(PVDictionary::create({{"LocationsOfInterest", locations}}),
                                              kPVPropertyListXMLFormat_v1_0);
    return std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
}
// The type is a general value as well, and the coordinates go in unchecked. A test can thus build
// an entry with the type "home" or a latitude of 91 and leave the judging to the parser.
PVDictionaryRef loi(PVTypeRef type, double latitude, double longitude) {
    return PVDictionary::create({{"Type", std::move(type)},
                                 {"Latitude", PVNumber::createDouble(latitude)},
                                 {"Longitude", PVNumber::createDouble(longitude)}});
}
// The caller's return address for the reply.
class Caller : public QJIntersiloProxyDelegateProtocol, public virtual QJRoutineMonitorClientProtocol {
public:
    // Stays true because setValid drops what it is given, so nothing can mark this delegate
    // invalid during a test.
    bool valid() const override { return true; }
    void setValid(bool) override {}
};
} // namespace

TEST(RoutineFixture, EntriesOfTheRightShapeAreReadAndOthersSkipped) {
    // Two of the six entries are to survive, the first and the last. The others each break one
    // rule: a type that is text, a latitude of 91 (beyond 90 degrees), a fractional type of 0.5,
    // and an element that is no dictionary. The last shows that a negative type and negative
    // coordinates are accepted, and its place at index 1 that the order of the list is kept.
    const std::string text = fixture(PVArray::create({loi(PVNumber::createLong(0), 46.5, 6.6),
                                                      loi(PVString::create("home"), 46.5, 6.6),
                                                      loi(PVNumber::createLong(1), 91, 6.6),
                                                      loi(PVNumber::createDouble(0.5), 46.5, 6.6),
                                                      PVString::create("x"),
                                                      loi(PVNumber::createLong(-1), -46.5, -6.6)}));
    const auto parsed = QJRoutineParseFixture(text.data(), text.size());
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].location.type, 0);
    EXPECT_EQ((*parsed)[1].location.type, -1);
    // Input that is unreadable as a whole gives no value at all, which is not the same as an empty
    // list: text that is no property list, a "LocationsOfInterest" that is no array, and a null
    // pointer of length zero.
    EXPECT_FALSE(QJRoutineParseFixture("nope", 4));
    const std::string notAList = fixture(PVString::create("x"));
    EXPECT_FALSE(QJRoutineParseFixture(notAList.data(), notAList.size()));
    EXPECT_FALSE(QJRoutineParseFixture(nullptr, 0));
}

TEST(RoutineFixture, BoundedRandomInput) {
    // The fixed seed makes this engine yield the same sequence on each run, so a failing round can
    // be repeated.
    std::mt19937 random(114);
    const std::string good = fixture(PVArray::create({loi(PVNumber::createLong(0), 46.5, 6.6)}));
    // Each round damages a new copy of the intact text, so the damage does not add up over the
    // rounds and many inputs stay close enough to valid to get deep into the parser.
    for (int i = 0; i < 2000; ++i) {
        std::string bytes = good;
        for (int k = 0; k < 4; ++k)
            bytes[random() % bytes.size()] = char(random());
        // Rounds 0, 3, 6 and so on are also cut short. The remainder lies between 0 and size - 1,
        // so the text loses at least one byte and may end up empty.
        if (i % 3 == 0)
            bytes.resize(random() % bytes.size());
        const auto parsed = QJRoutineParseFixture(bytes.data(), bytes.size());
        // Refusing the input and reading it are both right answers. The intact text holds one
        // entry, so a result with more would mean that entries were made up from the damage.
        if (parsed) {
            EXPECT_LE(parsed->size(), 1u);
        }
    }
}

TEST(RoutineMonitorStandIn, AnswersTheFixturesLocationsOfInterestNearALocation) {
    pvtest::TemporaryRoot root;
    // Both places share the longitude of the query point, so the latitude alone decides. Type 0 is
    // 0.0001 degrees away, about 11 m, and type 1 is 0.0102 degrees away, more than a kilometre.
    // The radius of 250 separates them clearly.
    root.writeFile("var/mobile/Library/Routine/LocationsOfInterest.plist",
                   fixture(PVArray::create({loi(PVNumber::createLong(0), 46.5197, 6.6323),
                                            loi(PVNumber::createLong(1), 46.53, 6.6323)})));
    QJRoutineMonitor::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    ASSERT_TRUE(vendor->isServiceEnabled("QJRoutineMonitor"));
    auto monitor = vendor->proxyForService<QJRoutineMonitorProtocol>("QJRoutineMonitor");
    ASSERT_TRUE(monitor);
    QJRoutineLocation at;
    at.latitude = 46.5198;
    at.longitude = 6.6323;
    std::optional<QJRoutineLocationsOfInterest> answer;
    // Starts with a text the reply is not expected to give, so the later comparison with "" passes
    // only if the reply has run and overwritten it.
    std::string error = "none yet";
    auto caller = QJDispatchSilo::create("RoutineMonitorTestCaller");
    auto delegate = std::make_shared<Caller>();
    monitor->registerDelegate(delegate, caller);
    // The request is made on the silo the delegate was registered with. The end of sync means only
    // that the request was made, so the drain below has to come before the answer is looked at.
    // The reply writes to locals by reference, which must still exist when it runs.
    caller->sync([&] {
        monitor->fetchLocationsOfInterestWithinDistanceOfLocationWithReply(
            250, at,
            QJReply<void(QJRoutineLocationsOfInterest, std::string)>([&](QJRoutineLocationsOfInterest l, std::string e) {
                answer = l;
                error = e;
            }));
    });
    pvtest::drain();
    ASSERT_TRUE(answer);
    EXPECT_EQ(error, "");
    ASSERT_EQ(answer->size(), 1u) << "work is 1.2 km away";
    EXPECT_EQ((*answer)[0].type, 0);
    // The services are retired and the queues drained while the temporary root still exists: root
    // is declared first and therefore destroyed last.
    vendor->retireAllServices();
    pvtest::drain();
}

TEST(RoutineMonitorStandIn, AnswersTheLearnedLocationsOfInterestOfOneTypeOrNothingWithoutAFixture) {
    pvtest::TemporaryRoot root;
    QJRoutineMonitor::setLocationsForTesting(std::nullopt);
    QJRoutineMonitor::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    auto monitor = vendor->proxyForService<QJRoutineMonitorProtocol>("QJRoutineMonitor");
    ASSERT_TRUE(monitor);
    auto caller = QJDispatchSilo::create("RoutineMonitorTestCaller");
    auto delegate = std::make_shared<Caller>();
    monitor->registerDelegate(delegate, caller);
    // The result has two layers. An empty outer optional means that no reply came, an empty inner
    // one that the reply came and carried nothing. The drain has to stay inside the helper,
    // because the reply writes to its local answer by reference.
    auto fetch = [&](int32_t type) {
        std::optional<QJRoutineLearnedLocationsOfInterest> answer;
        caller->sync([&] {
            monitor->fetchLocationsOfInterestOfTypeWithReply(
                type, QJReply<void(QJRoutineLearnedLocationsOfInterest)>(
                          [&](QJRoutineLearnedLocationsOfInterest l) { answer = std::move(l); }));
        });
        pvtest::drain();
        return answer;
    };
    auto none = fetch(0);
    ASSERT_TRUE(none) << "the reply came";
    EXPECT_FALSE(*none) << "no fixture: no routine manager";

    // Built by hand because loi() sets only the type and the coordinates, and this entry also
    // needs the three optional values checked below.
    PVMutableDictionaryRef work = PVMutableDictionary::create();
    work->setValue("Type", PVNumber::createLong(1));
    work->setValue("Latitude", PVNumber::createDouble(46.53));
    work->setValue("Longitude", PVNumber::createDouble(6.63));
    work->setValue("Uncertainty", PVNumber::createDouble(35));
    work->setValue("TypeSource", PVNumber::createLong(4));
    work->setValue("Confidence", PVNumber::createDouble(0.75));
    // Written after the first fetch, with the vendor and the proxy kept: the next fetch must find
    // the new file without the service being made again.
    root.writeFile("var/mobile/Library/Routine/LocationsOfInterest.plist",
                   fixture(PVArray::create({loi(PVNumber::createLong(0), 46.5197, 6.6323), work})));
    auto works = fetch(1);
    ASSERT_TRUE(works && *works);
    ASSERT_EQ((*works)->size(), 1u);
    const QJRoutineLearnedLocationOfInterest& w = (**works)[0];
    EXPECT_EQ(w.type, 1);
    EXPECT_EQ(w.uncertainty, 35);
    EXPECT_EQ(w.typeSource, 4);
    EXPECT_EQ(w.confidence, 0.75);
    // The entry of type 0 has no uncertainty, source or confidence, and is still listed. One
    // result from a file of two also shows that the type selects.
    auto homes = fetch(0);
    ASSERT_TRUE(homes && *homes);
    EXPECT_EQ((*homes)->size(), 1u);
    vendor->retireAllServices();
    pvtest::drain();
}
