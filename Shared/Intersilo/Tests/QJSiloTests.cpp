/*
 * Checks how silo names are mapped to cohorts and how silos run their work. Up to three sources
 * are merged into one name-to-cohort map, which is then installed for the whole process; silos
 * created afterwards take their cohort from it and share one workloop with the others of that
 * cohort. The cohort tests therefore set the configuration before they create a silo, and their
 * fixture clears it again. The remaining tests cover sync, the inside and outside assertions,
 * delayed blocks on a virtual clock, and the isolated universe.
 */
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJSiloSettings.h"
#include "Shared/Intersilo/QJTimer.h"

#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

using testing::HasSubstr;
using Dictionary = QJSiloConfiguration::StringDictionary;

namespace {

// The directory comes from a macro that the build has to define.
const std::string kFixtures = QJ_INTERSILO_FIXTURES;

// The daemon settings as far as the silo configuration reads them.
class FakeSettings final : public QJSiloSettings {
public:
    // One map per value type, so the same key may hold a number, a string and a dictionary side by
    // side.
    std::map<std::string, uint64_t> unsigneds;
    std::map<std::string, std::string> strings;
    std::map<std::string, Dictionary> dictionaries;

    bool getUnsigned(const std::string& key, uint64_t& value) const override {
        return get(unsigneds, key, value);
    }
    bool getString(const std::string& key, std::string& value) const override {
        return get(strings, key, value);
    }
    bool getDictionary(const std::string& key, Dictionary& value) const override {
        return get(dictionaries, key, value);
    }
    void setUnsigned(const std::string& key, uint64_t value) override { unsigneds[key] = value; }
    void setString(const std::string& key, const std::string& value) override { strings[key] = value; }
    void setDictionary(const std::string& key, const Dictionary& value) override {
        dictionaries[key] = value;
    }
    // A key comes without its type, so it is erased from all three maps. Erasing an absent key
    // does nothing.
    void remove(const std::string& key) override {
        unsigneds.erase(key);
        strings.erase(key);
        dictionaries.erase(key);
    }

private:
    // Leaves the value untouched when the key is absent, so the caller must go by the returned
    // flag.
    template <class M, class V> static bool get(const M& map, const std::string& key, V& value) {
        auto it = map.find(key);
        if (it == map.end())
            return false;
        value = it->second;
        return true;
    }
};

// Each test that configures cohorts leaves the process without a configuration again.
class SiloCohortTest : public testing::Test {
protected:
    void TearDown() override { QJSilo::setGlobalConfiguration({}); }
};

} // namespace

// Sources apply in the order file, cohort map, name map, and a later one overwrites. InAllThree
// goes from FileCohort to MapCohort to NameCohort, while FromFileOnly keeps FileCohort throughout.
TEST(SiloConfigurationTest, LaterSourcesWinForTheSameIdentifier) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool withCohortMap;
        bool withNameMap;
        Dictionary expected;
    };
    // What the text and the binary fixture must both yield.
    const Dictionary fromFile{
        {"FromFileOnly", "FileCohort"}, {"InFileAndCohortMap", "FileCohort"}, {"InAllThree", "FileCohort"}};
    // A file that is missing, unparsable, of the wrong shape or a directory adds nothing and does
    // not stop the merge: with the missing file, both entries of the name map still arrive.
    const Case cases[] = {
        {"file alone", kFixtures + "/cohorts.plist", false, false, fromFile},
        {"binary file", kFixtures + "/cohorts-binary.plist", false, false, fromFile},
        {"file then cohort map",
         kFixtures + "/cohorts.plist",
         true,
         false,
         {{"FromFileOnly", "FileCohort"},
          {"InFileAndCohortMap", "MapCohort"},
          {"InAllThree", "MapCohort"},
          {"Spaced", "MapCohort"}}},
        {"all three",
         kFixtures + "/cohorts.plist",
         true,
         true,
         {{"FromFileOnly", "FileCohort"},
          {"InFileAndCohortMap", "MapCohort"},
          {"InAllThree", "NameCohort"},
          {"Spaced", "MapCohort"},
          {"OnlyByName", "NameCohort"}}},
        {"missing file",
         kFixtures + "/none.plist",
         false,
         true,
         {{"InAllThree", "NameCohort"}, {"OnlyByName", "NameCohort"}}},
        {"unparsable file", kFixtures + "/cohorts-garbage.plist", false, false, {}},
        {"array at the top", kFixtures + "/cohorts-array.plist", false, false, {}},
        {"a directory", kFixtures, false, false, {}},
        {"nothing", std::nullopt, false, false, {}},
    };
    for (const auto& c : cases) {
        QJSiloConfiguration configuration;
        configuration.cohortToNameMapFile = c.file;
        // Maps a cohort to a list of silo names, the reverse of the name map below. The tab tests
        // a second kind of separator.
        if (c.withCohortMap)
            configuration.cohortToNameMap =
                Dictionary{{"MapCohort", "InFileAndCohortMap InAllThree\tSpaced"}};
        if (c.withNameMap)
            configuration.nameToCohortMap =
                Dictionary{{"InAllThree", "NameCohort"}, {"OnlyByName", "NameCohort"}};
        EXPECT_EQ(QJSiloBuildNameToCohortMap(configuration), c.expected) << c.name;
    }
}

TEST(SiloConfigurationTest, CohortMapValuesSplitAtAnyWhiteSpace) {
    QJSiloConfiguration configuration;
    // A run of white space is one separator, and white space at the ends is ignored. "Empty"
    // therefore names no silo and leaves no entry, and the C in the list is a silo name that
    // happens to equal its cohort.
    configuration.cohortToNameMap = Dictionary{{"C", "  A   B\t\tC\n\nD\r\nE  "}, {"Empty", " \n\t "}};
    EXPECT_EQ(QJSiloBuildNameToCohortMap(configuration),
              (Dictionary{{"A", "C"}, {"B", "C"}, {"C", "C"}, {"D", "C"}, {"E", "C"}}));
}

TEST(SiloConfigurationTest, GlobalConfigurationKeepsOnlyTheMergedMap) {
    QJSiloConfiguration configuration;
    configuration.cohortToNameMapFile = kFixtures + "/cohorts.plist";
    configuration.nameToCohortMap = Dictionary{{"X", "Y"}};
    QJSilo::setGlobalConfiguration(configuration);
    auto stored = QJSilo::globalConfiguration();
    ASSERT_NE(stored, nullptr);
    EXPECT_FALSE(stored->cohortToNameMapFile);
    EXPECT_FALSE(stored->cohortToNameMap);
    ASSERT_TRUE(stored->nameToCohortMap);
    // Three entries come from the file and one, X, from the name map.
    EXPECT_EQ(stored->nameToCohortMap->size(), 4u);
    QJSilo::setGlobalConfiguration({});
    // Clearing leaves a stored configuration with an empty map, not one whose map is unset.
    EXPECT_EQ(QJSilo::globalConfiguration()->nameToCohortMap, Dictionary{});
}

TEST(SiloConfigurationTest, SettingsOfAnOlderVersionAreClearedBeforeTheyAreRead) {
    struct Case {
        std::optional<uint64_t> version;
        bool kept;
    };
    // The limit lies between 0 and 1: an absent version counts as old, just like 0, while 1 and 2
    // are kept.
    for (const Case& c : {Case{std::nullopt, false}, Case{0, false}, Case{1, true}, Case{2, true}}) {
        FakeSettings settings;
        // Writes the key only when there is a version, because indexing the map would create a 0
        // and turn the absent case into the next one.
        if (c.version)
            settings.unsigneds["QJSilo.Version"] = *c.version;
        settings.strings["QJSilo.CohortToNameMapFile"] = "/some/file.plist";
        settings.dictionaries["QJSilo.CohortToNameMap"] = {{"C", "A B"}};
        settings.dictionaries["QJSilo.NameToCohortMap"] = {{"A", "D"}};

        QJSiloConfiguration configuration = QJSiloConfigurationFromSettings(settings);
        // The version reads 1 afterwards in every case, also where it was 2 before.
        EXPECT_EQ(settings.unsigneds["QJSilo.Version"], 1u);
        if (c.kept) {
            EXPECT_EQ(configuration.cohortToNameMapFile, "/some/file.plist");
            EXPECT_EQ(configuration.cohortToNameMap, (Dictionary{{"C", "A B"}}));
            EXPECT_EQ(configuration.nameToCohortMap, (Dictionary{{"A", "D"}}));
        } else {
            EXPECT_EQ(configuration, QJSiloConfiguration{});
            // Old settings are removed from the store itself and not merely skipped, so a later
            // read cannot bring them back.
            EXPECT_TRUE(settings.strings.empty());
            EXPECT_TRUE(settings.dictionaries.empty());
        }
    }
}

TEST(SiloConfigurationTest, EmptyDictionarySettingsContributeNothing) {
    FakeSettings settings;
    // The current version, so that the clearing of old settings cannot be what empties the result.
    settings.unsigneds["QJSilo.Version"] = 1;
    settings.dictionaries["QJSilo.CohortToNameMap"] = {};
    settings.dictionaries["QJSilo.NameToCohortMap"] = {};
    EXPECT_EQ(QJSiloConfigurationFromSettings(settings), QJSiloConfiguration{});
}

TEST_F(SiloCohortTest, SilosOfOneCohortShareAWorkloopAndNameIt) {
    QJSiloConfiguration configuration;
    configuration.nameToCohortMap = Dictionary{{"First", "Shared"}, {"Second", "Shared"}, {"Third", "Other"}};
    QJSilo::setGlobalConfiguration(configuration);
    auto first = QJDispatchSilo::create("First");
    auto second = QJDispatchSilo::create("Second");
    auto third = QJDispatchSilo::create("Third");
    auto plain = QJDispatchSilo::create("Plain");

    // The cohort follows the name in brackets; a silo without a cohort shows its bare name.
    EXPECT_EQ(first->identifier(), "First(Shared)");
    EXPECT_EQ(second->identifier(), "Second(Shared)");
    EXPECT_EQ(third->identifier(), "Third(Other)");
    EXPECT_EQ(plain->identifier(), "Plain");
    EXPECT_EQ(first->description(), "QJDispatchSilo: First(Shared)");
    ASSERT_NE(first->queue()->workloop(), nullptr);
    // Compares pointers: the two silos must hold the same workloop object, not two with the same
    // label.
    EXPECT_EQ(first->queue()->workloop(), second->queue()->workloop());
    EXPECT_NE(first->queue()->workloop(), third->queue()->workloop());
    EXPECT_EQ(first->queue()->workloop()->label(), "Shared");
    EXPECT_EQ(plain->queue()->workloop(), nullptr);

    // A silo created later in the same cohort joins the existing workloop.
    auto again = QJDispatchSilo::create("First");
    EXPECT_EQ(again->queue()->workloop(), first->queue()->workloop());
}

TEST_F(SiloCohortTest, TheDefaultEntryCatchesEveryOtherSilo) {
    QJSiloConfiguration configuration;
    // The key "default" stands for silos with no entry of their own. An entry of its own comes
    // first, so Named gets Own and not Common.
    configuration.nameToCohortMap = Dictionary{{"default", "Common"}, {"Named", "Own"}};
    QJSilo::setGlobalConfiguration(configuration);
    EXPECT_EQ(QJDispatchSilo::create("Anything")->identifier(), "Anything(Common)");
    EXPECT_EQ(QJDispatchSilo::create("Named")->identifier(), "Named(Own)");

    // The new configuration replaces the old one and is not merged into it. With "default" gone,
    // Anything has no cohort and its cohort name is empty.
    configuration.nameToCohortMap = Dictionary{{"Named", "Own"}};
    QJSilo::setGlobalConfiguration(configuration);
    auto anything = QJDispatchSilo::create("Anything");
    EXPECT_EQ(anything->identifier(), "Anything");
    EXPECT_EQ(anything->cohortName(), "");
}

TEST_F(SiloCohortTest, TheMainSiloAndSilosOverQueuesIgnoreCohorts) {
    QJSiloConfiguration configuration;
    // A default entry would catch a silo created by name, so a missing cohort below shows that
    // these silos do not consult the map.
    configuration.nameToCohortMap = Dictionary{{"default", "Common"}};
    QJSilo::setGlobalConfiguration(configuration);
    EXPECT_EQ(QJSilo::main(), QJSilo::main());
    EXPECT_EQ(QJSilo::main()->identifier(), "MainSilo");
    // Takes its identifier from the label of the queue it is given.
    auto overQueue = QJDispatchSilo::createWithUnderlyingQueue(PVDispatchQueue::createSerial("Existing"));
    EXPECT_EQ(overQueue->identifier(), "Existing");
    EXPECT_EQ(overQueue->queue()->workloop(), nullptr);
}

TEST_F(SiloCohortTest, SyncBetweenSilosOfOneCohortAssertsWithBothNames) {
    QJSiloConfiguration configuration;
    configuration.nameToCohortMap = Dictionary{{"Caller", "Loop"}, {"Callee", "Loop"}};
    QJSilo::setGlobalConfiguration(configuration);
    auto caller = QJDispatchSilo::create("Caller");
    auto callee = QJDispatchSilo::create("Callee");
    // The silos differ but their workloop is the same, so the inner sync would wait for a loop
    // that the outer one occupies. The assertion has to come before that wait, or the child
    // process would hang instead of dying with the message.
    EXPECT_DEATH(caller->sync([&] { callee->sync([] {}); }),
                 HasSubstr("sync from silo 'Caller(Loop)' into silo 'Callee(Loop)' of the same cohort 'Loop' "
                           "would deadlock their shared workloop"));
}

TEST(SiloTest, SyncIntoItselfAsserts) {
    auto silo = QJDispatchSilo::create("Self");
    // No cohort is configured here, so the message carries the bare name.
    EXPECT_DEATH(silo->sync([&] { silo->sync([] {}); }),
                 HasSubstr("sync into silo 'Self' from inside it would deadlock"));
}

TEST(SiloTest, SyncRunsOnTheSiloAndInsideOutsideAssertions) {
    auto silo = QJDispatchSilo::create("Checked");
    // A plain flag is enough, because sync returns only after the block has run.
    bool ran = false;
    silo->assertOutside();
    silo->sync([&] {
        silo->assertInside();
        ran = true;
    });
    EXPECT_TRUE(ran);
    // The test thread is not on the silo, so assertInside must fail here, and assertOutside must
    // fail within a sync.
    EXPECT_DEATH(silo->assertInside(), HasSubstr("called outside silo 'Checked'"));
    EXPECT_DEATH(silo->sync([&] { silo->assertOutside(); }), HasSubstr("called inside silo 'Checked'"));
}

TEST(SiloTest, AfterIntervalFollowsTheVirtualClock) {
    pvtest::VirtualClockScope clock;
    auto silo = QJDispatchSilo::create("Later");
    std::mutex lock;
    std::vector<std::string> ran;
    auto note = [&](std::string what) {
        // The text is captured by copy because the parameter ends when note returns. The lock and
        // the list are captured by reference and live as long as the test.
        return [&, what] {
            std::lock_guard<std::mutex> guard(lock);
            ran.push_back(what);
        };
    };
    silo->async([&] {
        // Queued while this runs: the zero and negative intervals must come after it.
        silo->afterInterval(0, note("zero"));
        silo->afterInterval(-3, note("negative"));
        note("first")();
    });
    silo->afterInterval(5, note("five"));
    // Not a number, kQJTimerNever and 1e300 are intervals that must not fire, either at once or
    // after the long advance at the end.
    silo->afterInterval(std::nan(""), note("nan"));
    silo->afterInterval(kQJTimerNever, note("never"));
    silo->afterInterval(1e300, note("far"));
    pvtest::drain();
    {
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_EQ(ran.size(), 3u);
        EXPECT_EQ(ran[0], "first");
        // The order between zero and negative is left open; what counts is that both come after
        // the block that queued them.
        EXPECT_THAT(ran, testing::UnorderedElementsAre("first", "zero", "negative"));
    }
    // Stops half a second short of the five-second block. 4.5 and 0.5 are exact in binary, so the
    // next advance lands on 5 without rounding.
    clock.advance(4.5);
    EXPECT_EQ(ran.size(), 3u);
    clock.advance(0.5);
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_EQ(ran[3], "five");
    // A billion seconds more is still far below 1e300, so the count must stay at 4.
    clock.advance(1e9);
    EXPECT_EQ(ran.size(), 4u);
}

TEST(IntersiloUniverseTest, AnIsolatedUniverseHasOnlyItsSilo) {
    auto silo = QJDispatchSilo::create("Isolated");
    auto universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    EXPECT_EQ(universe->silo(), silo);
    EXPECT_TRUE(universe->isIsolated());
    // Asking an isolated universe for its vendor asserts instead of giving null, so code that may
    // meet one has to check isIsolated first.
    EXPECT_DEATH(universe->vendor(), HasSubstr("an isolated universe has no service vendor"));
}
