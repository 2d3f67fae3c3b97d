// The simulation's timed scripts: lines at their times in the file's order, repeated rounds with the
// named values rising, the refusals, the end of a play and a late start that does not play the past.
#include "Platform/Sim/PVSimScript.h"

#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// What a play handed over: (seconds after the collector began, kind, the value of "n"). What the play's
// handlers reach is shared with them: a line still waiting when a test ends finds it, not a collector gone.
struct Collector {
    struct Entry {
        double at;
        std::string kind;
        double n;
        bool operator==(const Entry&) const = default;
    };
    struct Shared {
        uint64_t begin = PVMachAbsoluteTime();
        std::mutex mutex;
        std::vector<Entry> entries;
        std::atomic<bool> playing{true};
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    ~Collector() { shared->playing = false; }
    void stop() { shared->playing = false; }
    pvsim::ScriptPlay play(uint64_t start = 0) {
        pvsim::ScriptPlay p;
        p.what = "test script";
        p.startNs = start;
        p.current = [s = shared] { return s->playing.load(); };
        p.post = [s = shared](const pvsim::ScriptLine& line) {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->entries.push_back(
                {double(PVMachAbsoluteTime() - s->begin) * 1e-9, line.kind, line.number("n")});
        };
        return p;
    }
    std::vector<Entry> taken() {
        std::lock_guard<std::mutex> lock(shared->mutex);
        return shared->entries;
    }
};

using Entries = std::vector<Collector::Entry>;

class PVSimScriptTest : public pvtest::VirtualClockTest {
protected:
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
};

TEST_F(PVSimScriptTest, LinesPlayAtTheirTimesAndRepeatWithRisingValues) {
    Collector c;
    ASSERT_TRUE(pvsim::playScriptFile(root.writeFile("s.txt", "# a header, once\n"
                                                              "0.5 once n=1\n"
                                                              "\n"
                                                              "1.0 count n=0 other=7\n"
                                                              "1.5 state\n"
                                                              "2.0 count n=4\n"
                                                              "3.0 repeat from=1 n=8\n"),
                                      c.play()));
    clock.advance(5.2);
    pvtest::drain();
    EXPECT_EQ(c.taken(), (Entries{{0.5, "once", 1},
                                  {1, "count", 0},
                                  {1.5, "state", 0},
                                  {2, "count", 4},
                                  {3, "count", 8},
                                  {3.5, "state", 0},
                                  {4, "count", 12},
                                  {5, "count", 16}}));
}

TEST_F(PVSimScriptTest, OrderBadLinesBadRepeatsAndTheEndOfAPlay) {
    Collector c;
    ASSERT_TRUE(
        pvsim::playScriptFile(root.writeFile("s.txt", "1.0 a n=5\n"
                                                      "0.5 b n=6\n" // before the line above: right after it
                                                      "x y\n"
                                                      "-1 c\n" +
                                                          std::string(5000, 'z') +
                                                          "\n"
                                                          "1.5 repeat from=2\n"
                                                          "1.6 d\n"),
                              c.play()));
    clock.advance(3);
    pvtest::drain();
    EXPECT_EQ(c.taken(), (Entries{{1, "a", 5}, {1, "b", 6}}));
    EXPECT_EQ(log.count("test script line skipped"), 2u);
    EXPECT_EQ(log.count("a line longer than 4096 bytes skipped"), 1u);
    EXPECT_EQ(log.count("repeat at 1.5 from 2 refused"), 1u);

    Collector ended;
    ASSERT_TRUE(pvsim::playScriptFile(root.writeFile("t.txt", "1 a\n2 b\n"), ended.play()));
    clock.advance(1.5);
    ended.stop();
    clock.advance(2);
    pvtest::drain();
    EXPECT_EQ(ended.taken().size(), 1u);
    EXPECT_FALSE(pvsim::playScriptFile(root.path("missing.txt"), ended.play()));
    EXPECT_EQ(log.count("missing.txt cannot be read"), 1u);
}

TEST_F(PVSimScriptTest, AControlCharacterInAWordRefusesTheLine) {
    // Found by fuzzing: a key holding a NUL byte was read, and its value looked up by the key's C text was
    // another key's.
    const auto bytes =
        pvtest::bytesFromHex("312e30207374657063302e312074696d6573796e617320726366743d73796e63206669"
                             "7273743d31207365636f756e6972737401006e643d32");
    pvsim::ScriptLine line;
    EXPECT_FALSE(pvsim::parseScriptLine("test script", std::string(bytes.begin(), bytes.end()), line));
    EXPECT_TRUE(line.values.empty());
    EXPECT_FALSE(pvsim::parseScriptLine("test script", "1 tick\x7f n=1", line));
    ASSERT_TRUE(pvsim::parseScriptLine("test script", "1\ttick\vn=1 \r", line)) << "white space separates";
    EXPECT_EQ(line.text("n"), "1");
    EXPECT_EQ(log.count("test script line skipped"), 2u);
}

// Started 2.5 s after its clock, a play hands over the latest line of each kind that was due (in their
// order), then goes on at the clock's times.
TEST_F(PVSimScriptTest, ALateStartPlaysNotThePastButTheLatestOfEachKind) {
    const uint64_t start = PVMachAbsoluteTime();
    clock.advance(2.5);
    Collector c;
    ASSERT_TRUE(pvsim::playScriptFile(root.writeFile("s.txt", "0.1 sync n=1\n1 count n=2\n2 count n=4\n"
                                                              "2.2 state n=9\n3 count n=6\n4 count n=8\n"),
                                      c.play(start)));
    clock.advance(2);
    pvtest::drain();
    EXPECT_EQ(
        c.taken(),
        (Entries{{0, "sync", 1}, {0, "count", 4}, {0, "state", 9}, {0.5, "count", 6}, {1.5, "count", 8}}));
}

// Scripts of random bytes over a good one are played or ended, line by line, never crashing and never
// stalling the clock: a play holds at most one waiting line.
TEST_F(PVSimScriptTest, RandomScriptsPlayOrEndCleanly) {
    const std::string good = "0.1 timesync first=1 second=2\n1.0 count n=0 up=30\n1.5 state\n"
                             "2.0 count n=4\n3.0 repeat from=1 n=8\n";
    uint64_t state = 87;
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(state >> 33);
    };
    for (int round = 0; round < 200; ++round) {
        std::string text = good;
        for (int edits = 1 + int(next() % 6); edits > 0; --edits)
            text[next() % text.size()] = char(next() % 256);
        Collector c;
        ASSERT_TRUE(pvsim::playScriptFile(root.writeFile("random.txt", text), c.play()));
        clock.advance(4);
        c.stop();
        clock.advance(1);
        for (const auto& entry : c.taken())
            EXPECT_FALSE(entry.kind.empty());
    }
    pvtest::drain();
}

} // namespace
