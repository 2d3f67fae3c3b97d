/*
 * Checks how NMEA sentences are keyed, logged and written to a fifo, and which pipe names and
 * existing files are refused. The fixture gives its tests a virtual clock and a temporary root,
 * and closes the pipe after each one, because Nmea holds the current pipe outside any test object.
 * Log output is read back through captures and fifo contents through readAll. The last test needs
 * no fixture: it feeds random text to the same rule check that the fuzz program runs.
 */
#include "Daemon/Positioning/GPS/Components/Nmea.h"
#include "Daemon/Positioning/GPS/Components/Tests/NmeaInputRules.h"

#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const pvtest::LogFilter kNmea{std::string("com.veltrix.vantaged.Position"), std::string("NMEA")};

// O_NONBLOCK lets the open succeed on a fifo that has no writer, and ends the loop once the fifo
// is drained, as read then returns 0 or -1 instead of waiting. Reading removes the bytes, so a
// later call sees just what was written since. A path that cannot be opened also gives an empty
// string.
std::string readAll(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    std::string out;
    if (fd < 0)
        return out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, size_t(n));
    ::close(fd);
    return out;
}

class NmeaTests : public pvtest::VirtualClockTest {
protected:
    pvtest::TemporaryRoot root;
    void TearDown() override { Nmea::closePipe(); }
};

TEST_F(NmeaTests, SentencesAreLoggedByTheirType) {
    struct Case {
        const char* sentence;
        const char* key;
        PVLogType type;
        const char* message; // the whole message, or what follows the time prefix
        bool timed;
    };
    // A subtype sits at positions 9 to 11, counting the dollar sign as 0: in "$PGLOR,1,STA" the
    // commas are at 6 and 8 and STA starts at 9. "$PGLOR,1,ST" ends at position 10, one character
    // short, and falls back to the plain key. "$GPGG" has five characters where a key needs six.
    const Case cases[] = {
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n", "GPGGA", kPVLogTypeDebug,
         "E,NMEA:<private>", false},
        {"$GPRMC,123519,A*6A", "GPRMC", kPVLogTypeInfo, "E,NMEA:<private>", false},
        {"$GPGSA,A,3,04*34", "GPGSA", kPVLogTypeDefault, ",E,NMEA:<private>", true},
        {"$GPVTG,054.7,T*48", "GPVTG", kPVLogTypeDebug, "E,NMEA:$GPVTG,054.7,T*48", false},
        {"$PQPDS,1*00", "PQPDS", kPVLogTypeDefault, "E,NMEA:$PQPDS,1*00", false},
        {"$PGLOR,1,STA,095216.00*0A", "PGLORSTA", kPVLogTypeDefault, ",E,NMEA:$PGLOR,1,STA,095216.00*0A",
         true},
        {"$PGLOR,1,SAT,G01*00", "PGLORSAT", kPVLogTypeDefault, "E,NMEA:$PGLOR,1,SAT,G01*00", false},
        {"$PGLOR,1,LSQ,1*00", "PGLORLSQ", kPVLogTypeDebug, "E,NMEA:<private>", false},
        {"$PGLOR,1,XYZ,1*00", "PGLOR", kPVLogTypeDebug, "E,NMEA:<private>", false}, // unknown subtype
        {"$PGLOR,1,ST", "PGLOR", kPVLogTypeDebug, "E,NMEA:<private>", false},       // too short for one
        {"$PQME6,1*00", "PQME6", kPVLogTypeDebug, "E,NMEA:<private>", false},       // not listed
        {"$GPGG", "", kPVLogTypeDebug, "E,NMEA:<private>", false},                  // no key
        {"", "", kPVLogTypeDebug, "E,NMEA:<private>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence);
        pvtest::LogCapture log(kNmea, kPVLogTypeDebug);
        // Nmea::key is given text without line ends, whereas logSentence below gets the sentence
        // as it stands and has to remove them itself.
        std::string stripped(c.sentence);
        while (!stripped.empty() && (stripped.back() == '\n' || stripped.back() == '\r'))
            stripped.pop_back();
        EXPECT_EQ(Nmea::key(stripped), c.key);
        Nmea::logSentence(c.sentence);
        auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].type, c.type);
        if (c.timed) {
            const std::string& m = records[0].message;
            // A timed message such as "1.0,E,NMEA:<private>" is split at its first comma; the
            // comma stays with the second part, which is why the expected texts of timed cases
            // begin with one.
            const size_t comma = m.find(',');
            ASSERT_NE(comma, std::string::npos);
            EXPECT_EQ(m.substr(0, comma), "1.0"); // the continuous clock, in seconds
            EXPECT_EQ(m.substr(comma), c.message);
        } else {
            EXPECT_EQ(records[0].message, c.message);
        }
    }
    pvtest::LogCapture log(kNmea, kPVLogTypeDebug);
    Nmea::lg("$GPVTG,1\r\n,2\n", 'Q'); // line ends anywhere are removed, and the tag is the caller's
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Q,NMEA:$GPVTG,1,2"});
}

TEST_F(NmeaTests, ThePipeIsAPrivateFifoThatGetsEachSentenceWithOneLineFeed) {
    Nmea::setupPipe(Nmea::kDefaultPipeName);
    const std::string fifo = Nmea::pipeDirectory() + "/pty.nmea";
    ASSERT_NE(Nmea::currentPipe(), nullptr);
    EXPECT_EQ(Nmea::currentPipe()->path(), fifo);
    ASSERT_NE(Nmea::currentPipe()->fd(), -1);
    struct stat st {};
    // lstat does not follow links, so a link to a fifo would fail here. The mask 07777 also covers
    // the set-id and sticky bits, not just the access rights.
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat(Nmea::pipeDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    Nmea::logSentence("$GPGGA,1,2*47\r\n");
    Nmea::logSentence("$GPVTG,3\n");
    EXPECT_EQ(readAll(fifo), "$GPGGA,1,2*47\n$GPVTG,3\n");

    // Nobody drains it: writes never block, and what does not fit is dropped whole.
    const std::string sentence = "$GPGSV," + std::string(90, '7');
    // A sentence is 97 characters, 98 bytes with its line feed, so the loop offers 294000 bytes.
    // Less than that must come back, and a length that is a multiple of 98 shows that no sentence
    // was cut in the middle.
    for (int i = 0; i < 3000; ++i)
        Nmea::logSentence(sentence);
    const std::string kept = readAll(fifo);
    EXPECT_GT(kept.size(), 0u);
    EXPECT_LT(kept.size(), 3000 * (sentence.size() + 1));
    EXPECT_EQ(kept.size() % (sentence.size() + 1), 0u);
}

TEST_F(NmeaTests, SettingUpTwiceKeepsTheSecondAndNamesOutsideTheDirectoryAreRefused) {
    Nmea::setupPipe("/tmp/first.nmea");
    // Both spellings, directly under /tmp and under /tmp/nmea, lead to a fifo of that last name in
    // the pipe directory.
    Nmea::setupPipe("/tmp/nmea/second.nmea");
    ASSERT_NE(Nmea::currentPipe(), nullptr);
    EXPECT_EQ(Nmea::currentPipe()->path(), Nmea::pipeDirectory() + "/second.nmea");
    Nmea::logSentence("$GPGGA,2");
    EXPECT_EQ(readAll(Nmea::pipeDirectory() + "/first.nmea"), "");
    EXPECT_EQ(readAll(Nmea::pipeDirectory() + "/second.nmea"), "$GPGGA,2\n");

    {
        pvtest::LogCapture log;
        Nmea::setupPipe("");
        EXPECT_TRUE(log.contains("invalid nmea _pipe name"));
        // A refused name still replaces the earlier pipe, by one whose descriptor is -1, so a
        // non-null currentPipe does not mean that a fifo is open.
        ASSERT_NE(Nmea::currentPipe(), nullptr);
        EXPECT_EQ(Nmea::currentPipe()->fd(), -1);
        Nmea::logSentence("$GPGGA,3"); // nothing to write to
    }
    // The names cover a foreign directory, a step up through "..", an empty or ".." last part, a
    // name without a directory, and a directory below the permitted one.
    for (const char* name : {"/etc/pty.nmea", "/tmp/../etc/pty.nmea", "/tmp/", "/tmp/..", "pty.nmea",
                             "/tmp/nmea/sub/pty.nmea", "/var/mobile/pty.nmea"}) {
        SCOPED_TRACE(name);
        pvtest::LogCapture log;
        Nmea::setupPipe(name);
        EXPECT_TRUE(log.contains("is outside"));
        EXPECT_EQ(Nmea::currentPipe()->fd(), -1);
    }
    pvtest::LogCapture log;
    Nmea::closePipe();
    EXPECT_TRUE(log.contains("Nmea _pipe close"));
    EXPECT_EQ(Nmea::currentPipe(), nullptr);
    // Cleared so that the check below sees the second close alone, which has no pipe left and logs
    // nothing.
    log.clear();
    Nmea::closePipe();
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(NmeaTests, APipeIsNeverOpenedThroughALinkOrAFileOfAnotherKind) {
    const std::string target = root.writeFile("var/mobile/positions.txt", "kept");
    ASSERT_TRUE(PVRoot::makeDirectories(Nmea::pipeDirectory(), 0700));
    // The link's target exists and is an ordinary file, so an open that followed the link could
    // succeed and the sentence logged below would change its text.
    ASSERT_EQ(::symlink(target.c_str(), (Nmea::pipeDirectory() + "/pty.nmea").c_str()), 0);
    root.writeFile("tmp/nmea/plain.nmea", "");
    ::chmod(Nmea::pipeDirectory().c_str(), 0755);
    for (const char* name : {"/tmp/pty.nmea", "/tmp/plain.nmea"}) {
        SCOPED_TRACE(name);
        pvtest::LogCapture log;
        Nmea::setupPipe(name);
        EXPECT_TRUE(log.contains("Unable to open nmea fifo name"));
        EXPECT_EQ(Nmea::currentPipe()->fd(), -1);
        Nmea::logSentence("$GPGGA,1");
    }
    EXPECT_EQ(readAll(target), "kept");
    struct stat st {};
    ASSERT_EQ(::lstat(Nmea::pipeDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u); // a directory made with other rights is made private
}

TEST(NmeaRandomInput, ArbitraryTextKeysFromItsOwnBytes) {
    std::mt19937 random(64);
    std::uniform_int_distribution<int> length(0, 40), byte(0, 255), pick(0, 3);
    // Purely random bytes would hardly ever form a PGLOR sentence, so prefixes steer some texts
    // there. The last one becomes "$PGLOR,1,ST" once the check strips its line ends, and a
    // following "A" completes the subtype STA.
    const std::string prefixes[] = {"$PGLOR,1,", "$GPGSA", "", "\r\n$PGLOR,1,ST"};
    for (int i = 0; i < 4000; ++i) {
        std::string text = prefixes[pick(random)];
        for (int n = length(random); n > 0; --n)
            text.push_back(char(byte(random)));
        const char* broken =
            nmearules::checkSentence(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        ASSERT_EQ(broken, nullptr) << broken;
    }
}

} // namespace
