// The usage-context store: predicates of each kind decide which registrations a change calls (on the
// store's thread, with the new value), values are read back, and history queries keep to their range,
// offset and limit.
#include "Platform/Env/PVUsageContext.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDrain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace PVUsageContext;

// The stores behind these tests are process-wide, so the fixture clears both before a test and
// again after it, and no test sees another's registrations or events.
class UsageContext : public ::testing::Test {
protected:
    UsageContext() {
        resetForTesting();
        PVContextStore::resetForTesting();
    }
    ~UsageContext() override {
        // The drain comes before the resets, so that work still in flight finishes against this
        // test's state and not the next one's.
        pvtest::drain();
        resetForTesting();
        PVContextStore::resetForTesting();
    }
};

// A status value holding only the connected key, the one the status rows below differ in.
PVDictionaryRef connected(bool on) {
    return PVDictionary::create({{kConnectedKey, PVBoolean::create(on)}});
}

TEST_F(UsageContext, PredicatesChooseTheCallbacks) {
    // The placeholders take the two key paths and the key in order, while the last one stands for
    // the list, passed apart. The list "b", "a", "a" comes back sorted and without its duplicate,
    // as "a", "b".
    auto allow = filterWithFormat("(self.%@.value != NULL) AND (self.%@.value.%@ IN %@)",
                                  {kAppDataKeyPath, kAppDataKeyPath, kAppBundleIdKey}, {"b", "a", "a"});
    ASSERT_TRUE(allow.has_value());
    EXPECT_EQ(allow->list, (std::vector<std::string>{"a", "b"}));
    // A format of another shape gives no filter at all.
    EXPECT_FALSE(filterWithFormat("self.%@.value > %@", {kAppDataKeyPath, "1"}).has_value());
    // Both key paths of the format must agree: here the second is "/other", so the format is
    // refused although its text is the accepted one.
    EXPECT_FALSE(filterWithFormat("(self.%@.value != NULL) AND (self.%@.value.%@ IN %@)",
                                  {kAppDataKeyPath, "/other", kAppBundleIdKey})
                     .has_value());

    // One row: whether the predicate fires for this value arriving at this key path.
    struct Case {
        Predicate predicate;
        std::string keyPath;
        PVTypeRef value;
        bool fires;
    };
    // A null value still counts as a change for a plain key path, but it fails a filter, as does
    // an identifier outside the list. The status predicates fire only for the state they were made
    // with.
    const Case cases[] = {
        {Predicate::changeAtKeyPath(kNowPlayingDataKeyPath), kNowPlayingDataKeyPath, nullptr, true},
        {Predicate::changeAtKeyPath(kNowPlayingDataKeyPath), kAppDataKeyPath, nullptr, false},
        {Predicate::keyPathWithFilter(kAppDataKeyPath, *allow), kAppDataKeyPath,
         PVDictionary::create({{kAppBundleIdKey, PVString::create("a")}}), true},
        {Predicate::keyPathWithFilter(kAppDataKeyPath, *allow), kAppDataKeyPath,
         PVDictionary::create({{kAppBundleIdKey, PVString::create("c")}}), false},
        {Predicate::keyPathWithFilter(kAppDataKeyPath, *allow), kAppDataKeyPath, nullptr, false},
        {Predicate::audioOutputStatus(true), kAudioOutputDataKeyPath, connected(true), true},
        {Predicate::audioOutputStatus(true), kAudioOutputDataKeyPath, connected(false), false},
        {Predicate::bluetoothConnectionStatus(false), kBluetoothDataKeyPath, connected(false), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.predicate.matches(c.keyPath, c.value), c.fires)
            << c.predicate.description() << " " << c.keyPath;
}

// The callback writes seen before it raises the atomic calls, and the test reads calls first, so
// the plain string is visible here once the count is.
TEST_F(UsageContext, ACallbackGetsTheNewValueOnTheStoresThread) {
    std::atomic<int> calls{0};
    std::string seen;
    auto registration = makeRegistration("id", Predicate::changeAtKeyPath(kDomiraSceneDataKeyPath), nullptr,
                                         nullptr, false, [&](const PVTypeRef& info) {
                                             auto s = PVCast<PVString>(info);
                                             seen = s ? s->str() : "";
                                             ++calls;
                                             return true;
                                         });
    auto context = UserContext::shared();
    context->registerCallback(registration);
    // Registering the same object twice keeps one registration while both calls are counted, so
    // the single change below must call back once, not twice.
    context->registerCallback(registration);
    EXPECT_EQ(registrationCount(), 1u);
    EXPECT_EQ(registerCallCount(), 2u);
    setValue(kDomiraSceneDataKeyPath, PVString::create("scene"));
    // The callback runs on another thread; without the drain the count could still be 0 here.
    drainForTesting();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(seen, "scene");
    EXPECT_EQ(PVCast<PVString>(context->valueForKeyPath(kDomiraSceneDataKeyPath))->str(), "scene");
    context->deregisterCallback(registration);
    // After the deregistration the value is still cleared, as the read below shows, but the count
    // stays at 1.
    setValue(kDomiraSceneDataKeyPath, nullptr);
    drainForTesting();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(context->valueForKeyPath(kDomiraSceneDataKeyPath), nullptr);
}

// Events starting at 10, 20 and 30 lie in the range and the one at 40 does not. Offset 1 skips the
// 10 and limit 5 is not reached, which leaves 20 and 30. The events are saved out of order, so the
// result also shows the sorting by start.
TEST_F(UsageContext, HistoryQueriesKeepToTheirRange) {
    std::vector<PVContextStore::Event> events;
    for (double start : {30.0, 10.0, 20.0, 40.0}) {
        PVContextStore::Event e;
        e.stream = kMicroLocationVisitStream;
        e.startDate = start;
        // The event starting at 30 ends at 31, past the query's end, and is still expected in the
        // result.
        e.endDate = start + 1;
        e.value = std::to_string(int(start));
        events.push_back(e);
    }
    PVContextStore::saveEvents(events, nullptr, nullptr);
    // The save must have landed before the query is made.
    pvtest::drain();
    Query q;
    q.streams = {kMicroLocationVisitStream};
    q.startDate = 10;
    q.endDate = 30;
    q.offset = 1;
    q.limit = 5;
    std::vector<std::string> got;
    executeQuery(q, nullptr, [&](const auto& results, const auto& error) {
        EXPECT_FALSE(error.has_value());
        for (const auto& e : results)
            got.push_back(e.value);
    });
    // The result callback holds got by reference, so it has to run before the check and before the
    // locals go away.
    pvtest::drain();
    EXPECT_EQ(got, (std::vector<std::string>{"20", "30"}));
}

TEST_F(UsageContext, TheProfilesScriptKeepsWellFormedChangesOnly) {
    // Copies the fields into the dictionary's own map type, so that the entries below can be
    // written as plain lists.
    auto entry = [](std::map<std::string, PVTypeRef> fields) {
        PVDictionary::Map map(fields.begin(), fields.end());
        return PVTypeRef(PVDictionary::create(std::move(map)));
    };
    // The refusal messages below number these entries from 0: entries 0 and 1 are kept, and 2 to 6
    // each break one rule.
    auto script = PVDictionary::create(
        {{"Changes",
          PVArray::create({
              entry({{"KeyPath", PVString::create(kAppDataKeyPath)},
                     {"After", PVNumber::createDouble(5)},
                     {"Value", PVString::create("x")}}),
              entry({{"KeyPath", PVString::create(kNowPlayingDataKeyPath)}}), // removes the value
              PVString::create("not a dictionary"),
              entry({{"Value", PVString::create("x")}}),
              entry({{"KeyPath", PVString::create("/k")}, {"After", PVNumber::createDouble(86401)}}),
              entry({{"KeyPath", PVString::create("/k")}, {"After", PVNumber::createDouble(-1)}}),
              entry({{"KeyPath", PVString::create("/k")}, {"After", PVString::create("soon")}}),
          })}});
    std::vector<std::string> refused;
    auto changes = readScriptedChanges(script, &refused);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].keyPath, kAppDataKeyPath);
    EXPECT_EQ(changes[0].after, 5);
    EXPECT_EQ(PVCast<PVString>(changes[0].value)->str(), "x");
    // An entry without a Value is kept with a null one, which stands for removing the value.
    EXPECT_EQ(changes[1].value, nullptr);
    // A delay of 86401 is one past the limit and -1 one below it, and both get the range message;
    // a string gets the message about its type instead.
    EXPECT_EQ(refused, (std::vector<std::string>{
                           "2: not a dictionary", "3: no KeyPath", "4: After is not from 0 to 86400 s",
                           "5: After is not from 0 to 86400 s", "6: After is not a number"}));
    EXPECT_TRUE(readScriptedChanges(nullptr).empty());
}

} // namespace
