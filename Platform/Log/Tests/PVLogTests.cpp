#include "Platform/Log/PVFileIO.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVLogCrashFlush.h"
#include "Platform/Log/PVLogOnChange.h"
#include "Platform/Log/PVLogPeerCarry.h"
#include "Platform/Log/PVLogSelection.h"
#include "Platform/Log/PVTextEncoding.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Platform/Time/PVTime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <cwchar>

namespace {

// Puts the process-wide log settings back after each test.
class PVLogTest : public ::testing::Test {
protected:
    void TearDown() override {
        PVLogSetMinimumType(kPVLogTypeDefault);
        PVLogSetShowPrivate(false);
    }
};

struct FormatCase {
    const char* name;
    std::function<std::string(bool showPrivate)> render;
    std::string redacted; // private logging off
    std::string shown;    // private logging on
};

std::vector<FormatCase> formatCases() {
    static const char unterminated[3] = {'a', 'b', 'c'};
    static const unsigned char bytes[2] = {0xab, 0xcd};
    static const int32_t sqliteCorrupt = 11;
    auto f = [](auto... args) { return [=](bool showPrivate) { return PVLogFormat(showPrivate, args...); }; };
    return {
        {"public string", f("%{public}s", "abc"), "abc", "abc"},
        {"private string", f("%{private}s", "abc"), "<private>", "abc"},
        {"plain string is private", f("%s", "abc"), "<private>", "abc"},
        {"plain number is public", f("%d", 42), "42", "42"},
        {"private number", f("%{private}d", 42), "<private>", "42"},
        // The usual private conversions, each read with its own type so the next stays in step.
        {"private usual conversions",
         f("%{private}u,%{private}ld,%{private}lu,%{private}lld,%{private}llu,%{private}.7f,%{private}.1lf,"
           "%{private}.0s,%{private}s,%{private}s|%d",
           3u, -4L, 5UL, -6LL, 7ULL, -122.0123456789, 2.25, "tag", "x", (const char*)nullptr, 9),
         "<private>,<private>,<private>,<private>,<private>,<private>,<private>,,<private>,<private>|9",
         "3,-4,5,-6,7,-122.0123457,2.2,,x,(null)|9"},
        {"six places without a precision",
         f("%f|%lf|%{public}f|%{private}f|%{private}lf|%d", 1.5, -0.0000005, 2.0, 3.25, 4.0, 5),
         "1.500000|-0.000000|2.000000|<private>|<private>|5",
         "1.500000|-0.000000|2.000000|3.250000|4.000000|5"},
        {"private conversions of the general path",
         f("%{private}+.2f|%{private}5d|%{private}x", 1.5, 2, 255u), "<private>|<private>|<private>",
         "+1.50|    2|ff"},
        {"privacy word in any case", f("%{Private}.2f", 1.5), "<private>", "1.50"},
        {"private wins over public", f("%{public, private}d", 1), "<private>", "1"},
        {"unknown words ignored", f("%{public, banana}d|%{pupblic}d|%{privat}s", 7, 8, "x"), "7|8|<private>",
         "7|8|x"},
        {"escape_only", f("%{public, location:escape_only}s", "a\"b\\c\n\t\x01"),
         "\"a\\\"b\\\\c\\n\\t\\u0001\"", "\"a\\\"b\\\\c\\n\\t\\u0001\""},
        {"escape_only private", f("%{private, location:escape_only}s", "x"), "\"<private>\"", "\"x\""},
        {"escape_only null", f("%{public, location:escape_only}s", (const char*)nullptr), "null", "null"},
        {"structured message", f("{\"msg%{public}.0s\":\"text\", \"n\":%{public}d}", "", 3),
         "{\"msg\":\"text\", \"n\":3}", "{\"msg\":\"text\", \"n\":3}"},
        {".0s never reads its argument", f("%{public}.0s|%.0s", (const char*)nullptr, (const char*)nullptr),
         "|", "|"},
        {"widths and flags", f("%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42), "   42|42   |00042|+42| 42",
         "   42|42   |00042|+42| 42"},
        {"star width", f("%*d|%-*d|%*d", 6, 42, 4, 42, -4, 42), "    42|42  |42  ", "    42|42  |42  "},
        {"star precision", f("%.*f|%{public}.*s|%.*d", 2, 3.14159, 3, "abcdef", -1, 5), "3.14|abc|5",
         "3.14|abc|5"},
        {"precision bounds the read", f("%{public}.3s", unterminated), "abc", "abc"},
        {"string width", f("%{public}6s|%{public}-4s|", "ab", "ab"), "    ab|ab  |", "    ab|ab  |"},
        {"hh and h", f("%hhd|%hhu|%hd|%hu|%{public}s", 257, -1, 65537, -1, "end"), "1|255|1|65535|end",
         "1|255|1|65535|end"},
        {"l and ll", f("%ld|%lu|%lld|%llu|%{public}s", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX, "end"),
         std::to_string(LONG_MIN) + "|" + std::to_string(ULONG_MAX) + "|" + std::to_string(LLONG_MIN) + "|" +
             std::to_string(ULLONG_MAX) + "|end",
         std::to_string(LONG_MIN) + "|" + std::to_string(ULONG_MAX) + "|" + std::to_string(LLONG_MIN) + "|" +
             std::to_string(ULLONG_MAX) + "|end"},
        {"z j t q",
         f("%zu|%zd|%jd|%td|%qd|%{public}s", SIZE_MAX, (ssize_t)-5, (intmax_t)-6, (ptrdiff_t)-7,
           (long long)-8, "end"),
         std::to_string(SIZE_MAX) + "|-5|-6|-7|-8|end", std::to_string(SIZE_MAX) + "|-5|-6|-7|-8|end"},
        {"L double", f("%.2Lf|%lf|%{public}s", (long double)2.5, 1.25, "end"), "2.50|1.250000|end",
         "2.50|1.250000|end"},
        {"integer conversions",
         f("%o|%x|%X|%#x|%#llX|%012llx|%i|%u", 8, 255, 255, 255, 255ull, 255ull, -3, 3u),
         "10|ff|FF|0xff|0XFF|0000000000ff|-3|3", "10|ff|FF|0xff|0XFF|0000000000ff|-3|3"},
        {"floating conversions",
         f("%e|%E|%g|%G|%a|%A|%F|%.1f", 12345.678, 0.5, 0.0001, 1e-10, 1.0, 1.0, 1.5, 0.25),
         "1.234568e+04|5.000000E-01|0.0001|1E-10|0x1p+0|0X1P+0|1.500000|0.2",
         "1.234568e+04|5.000000E-01|0.0001|1E-10|0x1p+0|0X1P+0|1.500000|0.2"},
        {"characters", f("%c|%3c|%{public}lc", 'A', 'B', (wint_t)0xE9), "A|  B|\xC3\xA9", "A|  B|\xC3\xA9"},
        {"wide string", f("%{public}ls", L"h\u00e9"), "h\xC3\xA9", "h\xC3\xA9"},
        {"percent", f("100%% %{public}s%%", "done"), "100% done%", "100% done%"},
        {"null string", f("%{public}s|%s", (const char*)nullptr, (const char*)nullptr), "(null)|<private>",
         "(null)|(null)"},
        {"pointers are private", f("%p|%{public}p", (void*)0x10, (void*)nullptr), "<private>|0x0",
         "0x10|0x0"},
        {"at-sign takes a C string", f("%@|%{public}@", "obj", "obj"), "<private>|obj", "obj|obj"},
        {"data bytes", f("%{public}.*P|%{public, location:SqliteResult}.*P", 2, bytes, 4, &sqliteCorrupt),
         "abcd|11", "abcd|11"},
        {"unknown conversion shown as written", f("%y|%{public}s|%", "x"), "%y|x|%", "%y|x|%"},
        {"unclosed annotation shown as written", f("a %{public"), "a %{public", "a %{public"},
    };
}

TEST_F(PVLogTest, FormatTable) {
    for (const auto& c : formatCases()) {
        EXPECT_EQ(c.render(false), c.redacted) << c.name;
        EXPECT_EQ(c.render(true), c.shown) << c.name;
    }
}

TEST_F(PVLogTest, NCountsNothingAndWritesNothing) {
    int n = 1234;
    EXPECT_EQ(PVLogFormat(true, "a%nb%{public}s", &n, "c"), "abc");
    EXPECT_EQ(n, 1234);
}

TEST_F(PVLogTest, HugeStarWidthIsCapped) {
    EXPECT_EQ(PVLogFormat(false, "%*d", INT_MAX, 1).size(), 4096u);
    EXPECT_EQ(PVLogFormat(false, "%*d", INT_MIN, 1).size(), 4096u);
    EXPECT_EQ(PVLogFormat(false, "%.*f", INT_MAX, 1.0).size(), 4098u);
}

// Fixed-point conversions, plain and with flags, widths and stars, read as printf writes them.
TEST_F(PVLogTest, FixedConversionsAreThoseOfPrintf) {
    char expected[4096];
    for (double v : {0.0, -0.0, 2.675, -122.25, 851839213.1234565, 1e300}) {
        snprintf(expected, sizeof expected, "a %f b %.3f c %8.2f d %-8.2f e %+.1f f %012.3f g %*.*f h %.0f", v, v,
                 v, v, v, v, -9, 2, v, v);
        EXPECT_EQ(PVLogFormat(false, "a %f b %.3f c %8.2f d %-8.2f e %+.1f f %012.3f g %*.*f h %.0f", v, v, v, v,
                              v, v, -9, 2, v, v),
                  expected)
            << v;
    }
    EXPECT_EQ(PVLogFormat(false, "%{private}.2f|%{public}.2f", 1.5, 2.5), "<private>|2.50");
}

// Integers, bare and with lengths, flags, widths and precisions, read as printf writes them.
TEST_F(PVLogTest, IntegerConversionsAreThoseOfPrintf) {
    for (long long v : {0LL, 7LL, -7LL, 2147483647LL, -2147483648LL, LLONG_MAX, LLONG_MIN}) {
        const int i = int(v);
        const unsigned u = unsigned(v);
        char expected[256];
        snprintf(expected, sizeof expected, "%d %i %u %lld %llu %hhd %5d %-5d| %05d %+d %.3d %x", i, i, u, v,
                 (unsigned long long)v, (signed char)i, i, i, i, i, i, u);
        EXPECT_EQ(PVLogFormat(false, "%d %i %u %lld %llu %hhd %5d %-5d| %05d %+d %.3d %x", i, i, u, v,
                              (unsigned long long)v, i, i, i, i, i, i, u),
                  expected)
            << v;
    }
    EXPECT_EQ(PVLogFormat(false, "%{private}d|%{public}d", 1, 2), "<private>|2");
}

// Every flag (repeated ones too), width, star, precision and length of the numeric conversions, read as
// printf writes them.
template <class... A> void expectAsPrintf(const std::string& format, A... args) {
    char expected[512];
    snprintf(expected, sizeof expected, format.c_str(), args...);
    EXPECT_EQ(PVLogFormat(false, format.c_str(), args...), expected) << format;
}

TEST_F(PVLogTest, NumericSpecsAreThoseOfPrintf) {
    struct Field {
        const char* text;
        bool star;
        int value;
    };
    const char* const flags[] = {"", "-", "+", " ", "#", "0", "-0", "+-", "--", " +0#"};
    const Field widths[] = {{"", false, 0}, {"7", false, 0}, {"*", true, 9}, {"*", true, -9}};
    const Field precisions[] = {
        {"", false, 0}, {".0", false, 0}, {".3", false, 0}, {".*", true, 2}, {".*", true, -1}};
    auto each = [&](const char* length, const char* conversions, auto value) {
        for (const char* flag : flags)
            for (const Field& w : widths)
                for (const Field& p : precisions)
                    for (const char* c = conversions; *c; ++c) {
                        const std::string f = std::string("<%") + flag + w.text + p.text + length + *c + ">";
                        if (w.star && p.star)
                            expectAsPrintf(f, w.value, p.value, value);
                        else if (w.star)
                            expectAsPrintf(f, w.value, value);
                        else if (p.star)
                            expectAsPrintf(f, p.value, value);
                        else
                            expectAsPrintf(f, value);
                    }
    };
    for (long long v : {0LL, 42LL, -42LL, (long long)INT_MAX, (long long)INT_MIN, LLONG_MIN}) {
        each("", "diuxXo", int(v));
        each("hh", "diuxXo", int(v));
        each("h", "diuxXo", int(v));
        each("l", "diuxXo", long(v));
        each("ll", "diuxXo", v);
        each("q", "diuxXo", v);
        each("z", "diuxXo", size_t(v));
        each("j", "diuxXo", intmax_t(v));
        each("t", "diuxXo", ptrdiff_t(v));
    }
    for (double v : {0.0, -1.5, 2.675, 851839213.1234565}) {
        each("", "fFeEgGaA", v);
        each("l", "fFeEgG", v);
        each("L", "fFeEgG", (long double)v);
    }
}

// The conversions most lines are made of are read at once; each gives the text of the same conversion
// through the annotation reader (an ignored word sends it there), for values of every kind, after text of
// every length and in both privacy settings.
TEST_F(PVLogTest, QuickConversionsGiveTheTextOfTheGeneralOnes) {
    const double doubles[] = {0.0, -0.0, 0.05, 0.25, -0.25, 2.675, 37.45, -122.25, 851839213.1234565,
                              9007199254740993.0, 1e300, -1e300, 5e-324,
                              std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()};
    const long long integers[] = {0, 7, -7, INT_MAX, INT_MIN, UINT_MAX, LLONG_MAX, LLONG_MIN};
    const char* const texts[] = {"", ",", "ab,", "abcd", "abcde", "#sat,Top5CNo,M5GPS,"};
    for (bool showPrivate : {false, true}) {
        for (const char* text : texts) {
            const auto both = [&](const std::string& quick, const std::string& general, auto... args) {
                const std::string q = text + quick + text, g = text + general + text;
                EXPECT_EQ(PVLogFormat(showPrivate, q.c_str(), args...), PVLogFormat(showPrivate, g.c_str(), args...))
                    << q << " " << showPrivate;
            };
            for (const char* annotation : {"", "{public}"}) {
                const std::string a = annotation, ignored = *annotation ? "{public, x}" : "{x}";
                for (double v : doubles) {
                    for (int precision = 0; precision <= 9; ++precision) {
                        const std::string place = "." + std::to_string(precision);
                        both("%" + a + place + "f", "%" + ignored + place + "f", v);
                        both("%" + a + place + "lf", "%" + ignored + place + "lf", v);
                    }
                }
                for (long long v : integers) {
                    both("%" + a + "d|%" + a + "u", "%" + ignored + "d|%" + ignored + "u", int(v), unsigned(v));
                    both("%" + a + "ld|%" + a + "lu", "%" + ignored + "ld|%" + ignored + "lu", long(v),
                         (unsigned long)v);
                    both("%" + a + "lld|%" + a + "llu", "%" + ignored + "lld|%" + ignored + "llu", v,
                         (unsigned long long)v);
                }
                for (const char* string : {"value", "", (const char*)nullptr}) {
                    both("%" + a + "s|%" + a + ".0s|", "%" + ignored + "s|%" + ignored + ".0s|", string, string);
                }
            }
        }
    }
}

TEST_F(PVLogTest, LongMessagesAreWhole) {
    std::string big(100000, 'x');
    EXPECT_EQ(PVLogFormat(false, "<%{public}s>", big.c_str()), "<" + big + ">");
}

TEST_F(PVLogTest, InterningGivesOneHandlePerPair) {
    PVLogRef a = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    std::string subsystem = "com.veltrix.vantaged.Core";
    EXPECT_EQ(PVLogCreate(subsystem.c_str(), "Core"), a);
    EXPECT_NE(PVLogCreate("com.veltrix.vantaged.Core", "Client"), a);
    EXPECT_NE(PVLogCreate("com.veltrix.vantaged.Motion", "Core"), a);
    EXPECT_STREQ(a->subsystem, "com.veltrix.vantaged.Core");
    EXPECT_STREQ(a->category, "Core");
    EXPECT_EQ(PVLogCreate(nullptr, nullptr), PVLogCreate("", ""));

    std::vector<std::thread> threads;
    std::vector<PVLogRef> seen(8);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = PVLogCreate("com.veltrix.vantaged.Test", "Race"); });
    for (auto& t : threads)
        t.join();
    for (PVLogRef r : seen)
        EXPECT_EQ(r, seen[0]);
}

TEST_F(PVLogTest, DebugAndInfoAreOffByDefault) {
    PVLogRef log = PVLogCreate("com.veltrix.vantaged.Test", "Levels");
    EXPECT_FALSE(PVLogTypeEnabled(log, kPVLogTypeDebug));
    EXPECT_FALSE(PVLogTypeEnabled(log, kPVLogTypeInfo));
    EXPECT_TRUE(PVLogTypeEnabled(log, kPVLogTypeDefault));
    EXPECT_TRUE(PVLogTypeEnabled(log, kPVLogTypeError));
    EXPECT_TRUE(PVLogTypeEnabled(log, kPVLogTypeFault));

    pvtest::LogCapture capture;
    PVLOG_DEBUG(log, "debug line");
    PVLOG_INFO(log, "info line");
    PVLogWithFormat(log, kPVLogTypeDebug, "direct debug line");
    PVLOG_DEFAULT(log, "default line");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"default line"});

    PVLogSetMinimumType(kPVLogTypeDebug);
    PVLOG_DEBUG(log, "debug line");
    EXPECT_TRUE(capture.contains("debug line"));

    // Important lines cannot be switched off.
    PVLogSetMinimumType(kPVLogTypeFault);
    EXPECT_EQ(PVLogMinimumType(), kPVLogTypeDefault);
    EXPECT_TRUE(PVLogTypeEnabled(log, kPVLogTypeError));
}

TEST_F(PVLogTest, CategoryEnabling) {
    // Enabled before the handle exists, and after.
    PVLogEnableCategory("com.veltrix.vantaged.Test", "EarlyDebug", kPVLogTypeDebug);
    PVLogRef early = PVLogCreate("com.veltrix.vantaged.Test", "EarlyDebug");
    PVLogRef late = PVLogCreate("com.veltrix.vantaged.Test", "LateInfo");
    PVLogRef other = PVLogCreate("com.veltrix.vantaged.Test", "Other");
    PVLogEnableCategory("com.veltrix.vantaged.Test", "LateInfo", kPVLogTypeInfo);

    EXPECT_TRUE(PVLogTypeEnabled(early, kPVLogTypeDebug));
    EXPECT_FALSE(PVLogTypeEnabled(late, kPVLogTypeDebug));
    EXPECT_TRUE(PVLogTypeEnabled(late, kPVLogTypeInfo));
    EXPECT_FALSE(PVLogTypeEnabled(other, kPVLogTypeInfo));

    PVLogEnableCategory("com.veltrix.vantaged.Test", "EarlyDebug", kPVLogTypeDefault);
    PVLogEnableCategory("com.veltrix.vantaged.Test", "LateInfo", kPVLogTypeDefault);
    EXPECT_FALSE(PVLogTypeEnabled(early, kPVLogTypeDebug));
    EXPECT_FALSE(PVLogTypeEnabled(late, kPVLogTypeInfo));
}

TEST_F(PVLogTest, PrivateValuesFollowTheSetting) {
    PVLogRef log = PVLogCreate("com.veltrix.vantaged.Test", "Privacy");
    pvtest::LogCapture capture;
    PVLOG_DEFAULT(log, "user %{private}s in %{public}s", "alice", "Paris");
    PVLogSetShowPrivate(true);
    PVLOG_DEFAULT(log, "user %{private}s in %{public}s", "alice", "Paris");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"user <private> in Paris", "user alice in Paris"}));
}

TEST_F(PVLogTest, CaptureFiltersAndClears) {
    PVLogRef core = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    PVLogRef client = PVLogCreate("com.veltrix.vantaged.Core", "Client");
    PVLogRef motion = PVLogCreate("com.veltrix.vantaged.Motion", "Pedometer");
    pvtest::LogCapture all;
    pvtest::LogCapture faults({.minimumType = kPVLogTypeError});
    PVLOG_DEFAULT(core, "started %{public}d", 1);
    PVLOG_ERROR(client, "client %{public}d does not exist", 7);
    PVLOG_FAULT(motion, "client %{public}d does not exist", 8);

    EXPECT_EQ(all.lines().size(), 3u);
    EXPECT_TRUE(all.contains("started 1"));
    EXPECT_FALSE(all.contains("started 2"));
    EXPECT_EQ(all.count("does not exist"), 2u);
    EXPECT_EQ(all.count("does not exist", {.subsystem = "com.veltrix.vantaged.Core"}), 1u);
    EXPECT_EQ(all.lines({.category = "Pedometer"}), std::vector<std::string>{"client 8 does not exist"});
    EXPECT_EQ(all.lines({.type = kPVLogTypeError}), std::vector<std::string>{"client 7 does not exist"});
    auto records = all.records({.category = "Client"});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].subsystem, "com.veltrix.vantaged.Core");
    EXPECT_EQ(records[0].type, kPVLogTypeError);
    EXPECT_GT(records[0].absoluteTime, 0.0);
    EXPECT_EQ(faults.lines().size(), 2u);

    all.clear();
    EXPECT_TRUE(all.lines().empty());
    EXPECT_EQ(faults.lines().size(), 2u);
}

TEST_F(PVLogTest, CaptureEndsWithItsScopeAndRestoresLevels) {
    PVLogRef log = PVLogCreate("com.veltrix.vantaged.Test", "Scope");
    pvtest::LogCapture outer;
    {
        pvtest::LogCapture inner({}, kPVLogTypeDebug);
        PVLOG_DEBUG(log, "inside");
        EXPECT_TRUE(inner.contains("inside"));
    }
    EXPECT_EQ(PVLogMinimumType(), kPVLogTypeDefault);
    PVLOG_DEBUG(log, "dropped");
    PVLOG_DEFAULT(log, "after");
    EXPECT_EQ(outer.lines(), (std::vector<std::string>{"inside", "after"}));
}

// A sink that logs from inside write(): the facade holds no lock then, and the nesting is bounded.
class EchoSink : public PVLogSink {
public:
    void write(const PVLogRecord& record) override {
        ++fWrites;
        PVLogWithFormat(PVLogCreate("com.veltrix.vantaged.Test", "Echo"), kPVLogTypeDefault,
                        "echo %{public}s", record.message.c_str());
        PVLogAddSink(nullptr); // the registry can be entered from a sink too
    }
    std::atomic<int> fWrites{0};
};

TEST_F(PVLogTest, SinksMayLogAgain) {
    auto echo = std::make_shared<EchoSink>();
    pvtest::LogCapture capture;
    PVLogAddSink(echo);
    PVLOG_DEFAULT(PVLogCreate("com.veltrix.vantaged.Test", "Echo"), "first");
    PVLogRemoveSink(echo);
    EXPECT_EQ(echo->fWrites.load(), 4);
    EXPECT_TRUE(capture.contains("echo echo echo first"));
}

// Keeps a copy of every record it is handed.
class RecordingSink : public PVLogSink {
public:
    void write(const PVLogRecord& record) override { fRecords.push_back(record); }
    std::vector<PVLogRecord> fRecords;
};

// A thread's lines are made in one kept record: a line a sink logs while it is handed one has a record
// of its own, so the sinks after it see the outer line whole.
TEST_F(PVLogTest, ALineASinkLogsLeavesTheRecordItIsHandedWhole) {
    auto echo = std::make_shared<EchoSink>();
    auto recording = std::make_shared<RecordingSink>();
    PVLogAddSink(echo);
    PVLogAddSink(recording);
    PVLOG_DEFAULT(PVLogCreate("com.veltrix.vantaged.Outer.Subsystem", "OuterCategory"), "outer %{public}s",
                  std::string(300, 'o').c_str());
    PVLogRemoveSink(recording);
    PVLogRemoveSink(echo);
    // The echoes (innermost first), then the outer line, each with its own names and text.
    ASSERT_EQ(recording->fRecords.size(), 4u);
    const PVLogRecord& outer = recording->fRecords.back();
    EXPECT_EQ(outer.subsystem, "com.veltrix.vantaged.Outer.Subsystem");
    EXPECT_EQ(outer.category, "OuterCategory");
    EXPECT_EQ(outer.message, "outer " + std::string(300, 'o'));
    EXPECT_EQ(recording->fRecords[2].subsystem, "com.veltrix.vantaged.Test");
    EXPECT_EQ(recording->fRecords[2].message, "echo " + outer.message);
}

// Lines long and short, one after the other on one thread and handle, each hold only their own text
// (the record's and the file sink's kept room is filled again at every line; a long one gives it up).
TEST_F(PVLogTest, LinesOfEveryLengthInTurnHoldOnlyTheirOwnText) {
    auto recording = std::make_shared<RecordingSink>();
    PVLogAddSink(recording);
    const std::vector<size_t> lengths = {0, 9000, 3, 200, 0, 5000, 1, 4096, 17};
    for (size_t n : lengths)
        PVLOG_DEFAULT(
            PVLogCreate(n % 2 ? "com.veltrix.vantaged.A.Long.Subsystem.Name" : "S", n % 2 ? "C" : "Cat"),
            "%{public}s", std::string(n, char('a' + n % 26)).c_str());
    PVLogRemoveSink(recording);
    ASSERT_EQ(recording->fRecords.size(), lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i) {
        EXPECT_EQ(recording->fRecords[i].message, std::string(lengths[i], char('a' + lengths[i] % 26))) << i;
        EXPECT_EQ(recording->fRecords[i].subsystem,
                  lengths[i] % 2 ? "com.veltrix.vantaged.A.Long.Subsystem.Name" : "S");
        EXPECT_EQ(recording->fRecords[i].category, lengths[i] % 2 ? "C" : "Cat");
    }
}

TEST_F(PVLogTest, ConcurrentLoggingAndSinkChanges) {
    PVLogRef log = PVLogCreate("com.veltrix.vantaged.Test", "Concurrent");
    pvtest::LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([log, t] {
            for (int i = 0; i < 200; ++i)
                PVLOG_DEFAULT(log, "thread %{public}d line %{public}d", t, i);
        });
    for (int i = 0; i < 50; ++i) {
        pvtest::LogCapture transient;
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(capture.count("thread "), 800u);
}

TEST_F(PVLogTest, WithoutSinksOnlyImportantLinesReachStderr) {
    PVLogRef log = PVLogCreate("com.veltrix.vantaged.Test", "Fallback");
    ::testing::internal::CaptureStderr();
    PVLOG_DEFAULT(log, "quiet line");
    PVLOG_ERROR(log, "loud line");
    PVLOG_FAULT(log, "louder line");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("quiet line"), std::string::npos);
    EXPECT_NE(err.find("com.veltrix.vantaged.Test [Fallback] <Error>: loud line\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("<Fault>: louder line\n"), std::string::npos) << err;
}

TEST_F(PVLogTest, StderrSinkWritesOneLinePerRecord) {
    auto sink = PVLogCreateStderrSink();
    ::testing::internal::CaptureStderr();
    sink->write({"com.veltrix.vantaged.Core", "Core", kPVLogTypeDefault, "two\nlines\x01", 0.0});
    std::string err = ::testing::internal::GetCapturedStderr();
    // Local time of the record, then the tags and the message with its control characters escaped.
    EXPECT_THAT(err,
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                                        "com\\.veltrix\\.vantaged\\.Core \\[Core\\] <Default>: "
                                        "two\\\\nlines\\\\x01\n"));
}

// The stamp's milliseconds are those of the record's time, truncated, and 999 at most, written in three
// digits (as ".%03d" writes them).
TEST_F(PVLogTest, StderrSinkStampsTheMillisecondsOfTheRecord) {
    auto sink = PVLogCreateStderrSink();
    const double second = 1.0e9 - kPVAbsoluteTimeIntervalSince1970; // a whole second since 1970
    for (double fraction : {0.0, 0.0004, 0.001, 0.0099, 0.0109, 0.099, 0.1, 0.5, 0.123456, 0.9989, 0.9999999}) {
        const double unixTime = second + fraction + kPVAbsoluteTimeIntervalSince1970;
        const int millis = int((unixTime - std::floor(unixTime)) * 1000.0);
        char expected[16];
        snprintf(expected, sizeof expected, ".%03d ", millis > 999 ? 999 : millis);
        ::testing::internal::CaptureStderr();
        sink->write({"com.veltrix.vantaged.Core", "Core", kPVLogTypeDefault, "at", second + fraction});
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_GT(err.size(), 24u) << err;
        EXPECT_EQ(err.substr(19, 5), expected) << fraction << " " << err;
    }
}

// A sink that takes lines of its handles from a level of its own and counts what it is given.
class LevelSink final : public PVLogSink {
public:
    explicit LevelSink(PVLogType minimum) : fMinimum(minimum) {}
    PVLogType minimumType(PVLogRef) const override { return fMinimum.load(); }
    void write(const PVLogRecord& record) override {
        std::lock_guard<std::mutex> lock(fMutex);
        fMessages.push_back(record.message);
    }
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> lock(fMutex);
        return fMessages;
    }
    std::atomic<PVLogType> fMinimum;

private:
    mutable std::mutex fMutex;
    std::vector<std::string> fMessages;
};

// A string argument that formatting would read: an address nothing is mapped at. A line that reaches the
// formatter with it ends the program.
const char* const kUnreadable = reinterpret_cast<const char*>(uintptr_t(16));

TEST_F(PVLogTest, ALineNoSinkTakesIsNotFormatted) {
    PVLogRef log = PVLogCreate("com.veltrix.vantaged.Test", "Untaken");
    // No sink: only error and fault lines would be written (to stderr).
    EXPECT_TRUE(PVLogTypeEnabled(log, kPVLogTypeDefault));
    EXPECT_FALSE(PVLogTypeTaken(log, kPVLogTypeDefault));
    EXPECT_TRUE(PVLogTypeTaken(log, kPVLogTypeError));
    PVLOG_DEFAULT(log, "unread %{public}s", kUnreadable);
    PVLogWithFormat(log, kPVLogTypeDefault, "unread %{public}s", kUnreadable);

    // A sink of errors only: a default line is still formatted for nobody.
    auto errors = std::make_shared<LevelSink>(kPVLogTypeError);
    PVLogAddSink(errors);
    PVLOG_DEFAULT(log, "unread %{public}s", kUnreadable);
    PVLOG_ERROR(log, "read %{public}s", "error");
    EXPECT_EQ(errors->messages(), std::vector<std::string>{"read error"});

    // A sink that takes default lines gets them; the errors-only sink still does not.
    auto all = std::make_shared<LevelSink>(kPVLogTypeDebug);
    PVLogAddSink(all);
    EXPECT_TRUE(PVLogTypeTaken(log, kPVLogTypeDefault));
    EXPECT_FALSE(PVLogTypeTaken(log, kPVLogTypeDebug)); // taken, but not enabled
    PVLOG_DEFAULT(log, "read %{public}s", "default");
    EXPECT_EQ(all->messages(), std::vector<std::string>{"read default"});
    EXPECT_EQ(errors->messages(), std::vector<std::string>{"read error"});
    PVLogRemoveSink(all);
    EXPECT_FALSE(PVLogTypeTaken(log, kPVLogTypeDefault));

    // A sink's levels may change: the facade follows once told.
    errors->fMinimum = kPVLogTypeDefault;
    PVLogSinkSelectionChanged();
    EXPECT_TRUE(PVLogTypeTaken(log, kPVLogTypeDefault));
    PVLogRef later = PVLogCreate("com.veltrix.vantaged.Test", "CreatedAfterTheSinks");
    EXPECT_TRUE(PVLogTypeTaken(later, kPVLogTypeDefault));
    PVLogRemoveSink(errors);
    EXPECT_FALSE(PVLogTypeTaken(later, kPVLogTypeDefault));
    EXPECT_TRUE(PVLogTypeTaken(later, kPVLogTypeFault));
}

TEST_F(PVLogTest, ASelectionTakesItsMinimumAndWhatItsRulesAdd) {
    PVLogSelection terminal;
    terminal.minimum = kPVLogTypeError;
    terminal.rules = {{"com.veltrix.vantaged.Core", "Core", kPVLogTypeDefault, "{\"msg\":\"Manufacturing"},
                      {"com.veltrix.vantaged.Motion", "", kPVLogTypeInfo, ""}};
    struct Case {
        const char *subsystem, *category;
        PVLogType type;
        const char* message;
        bool taken;
    } cases[] = {
        {"com.veltrix.vantaged.Position", "Gnss", kPVLogTypeDefault, "fix", false},
        {"com.veltrix.vantaged.Position", "Gnss", kPVLogTypeError, "no fix", true},
        {"com.veltrix.vantaged.Core", "Core", kPVLogTypeDefault, "{\"msg\":\"Manufacturing service\"}", true},
        {"com.veltrix.vantaged.Core", "Core", kPVLogTypeDefault, "{\"msg\":\"Looking up\"}", false},
        {"com.veltrix.vantaged.Core", "Core", kPVLogTypeInfo, "{\"msg\":\"Manufacturing service\"}", false},
        {"com.veltrix.vantaged.Core", "Client", kPVLogTypeDefault, "{\"msg\":\"Manufacturing\"}", false},
        {"com.veltrix.vantaged.Motion", "Pedometer", kPVLogTypeInfo, "steps", true},
        {"com.veltrix.vantaged.Motion", "Pedometer", kPVLogTypeDebug, "steps", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(terminal.takes({c.subsystem, c.category, c.type, c.message, 0}), c.taken)
            << c.subsystem << " " << c.category << " " << c.message;
    EXPECT_EQ(terminal.minimumType(PVLogCreate("com.veltrix.vantaged.Position", "Gnss")), kPVLogTypeError);
    EXPECT_EQ(terminal.minimumType(PVLogCreate("com.veltrix.vantaged.Core", "Core")), kPVLogTypeDefault);
    EXPECT_EQ(terminal.minimumType(PVLogCreate("com.veltrix.vantaged.Motion", "Gesture")), kPVLogTypeInfo);

    // The stderr sink with that selection writes only what it takes.
    auto sink = PVLogCreateStderrSink(terminal);
    ::testing::internal::CaptureStderr();
    sink->write({"com.veltrix.vantaged.Core", "Core", kPVLogTypeDefault, "{\"msg\":\"Looking up\"}", 0});
    sink->write({"com.veltrix.vantaged.Core", "Core", kPVLogTypeDefault, "{\"msg\":\"Manufacturing\"}", 0});
    sink->write({"com.veltrix.vantaged.Position", "Gnss", kPVLogTypeFault, "lost", 0});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Looking up"), std::string::npos) << err;
    EXPECT_NE(err.find("[Core] <Default>: {\"msg\":\"Manufacturing\"}\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[Gnss] <Fault>: lost\n"), std::string::npos) << err;

    // Each stderr sink answers for a handle from its own selection, asked in turns on one thread, and
    // for more handles than a thread keeps answers of; so does a sink made after one is gone.
    PVLogSelection everything;
    const PVLogRef handles[] = {PVLogCreate("com.veltrix.vantaged.Position", "Gnss"),
                                PVLogCreate("com.veltrix.vantaged.Core", "Core"),
                                PVLogCreate("com.veltrix.vantaged.Motion", "Gesture"),
                                PVLogCreate("com.veltrix.vantaged.Core", "Client"),
                                PVLogCreate("com.veltrix.vantaged.Motion", "Pedometer")};
    auto all = PVLogCreateStderrSink(everything);
    for (int round = 0; round < 3; ++round)
        for (PVLogRef handle : handles) {
            EXPECT_EQ(sink->minimumType(handle), terminal.minimumType(handle)) << handle->category;
            EXPECT_EQ(all->minimumType(handle), kPVLogTypeDebug) << handle->category;
        }
    all.reset();
    all = PVLogCreateStderrSink(terminal);
    sink.reset();
    sink = PVLogCreateStderrSink(everything);
    for (PVLogRef handle : handles) {
        EXPECT_EQ(all->minimumType(handle), terminal.minimumType(handle)) << handle->category;
        EXPECT_EQ(sink->minimumType(handle), kPVLogTypeDebug) << handle->category;
    }
}

TEST_F(PVLogTest, ALineLoggedOnChangeIsWrittenAtItsLevelOnlyWhenItsTextChanges) {
    PVLogRef log = PVLogCreate("com.veltrix.vantaged.Test", "OnChange");
    PVLogOnChange gate;
    // Nobody takes it: nothing is formatted, and nothing counts as said.
    gate.log(log, kPVLogTypeDefault, "state %{public}s", kUnreadable);
    pvtest::LogCapture capture;
    for (int state : {1, 1, 1, 2, 2, 1})
        gate.log(log, kPVLogTypeDefault, "state %d, %{private}s", state, "secret");
    EXPECT_EQ(capture.lines({.type = kPVLogTypeDefault}),
              (std::vector<std::string>{"state 1, <private>", "state 2, <private>", "state 1, <private>"}));
    // The repetitions are debug lines, there for a debug log.
    EXPECT_TRUE(capture.lines({.type = kPVLogTypeDebug}).empty());
    PVLogSetMinimumType(kPVLogTypeDebug);
    gate.log(log, kPVLogTypeDefault, "state %d, %{private}s", 1, "secret");
    EXPECT_EQ(capture.lines({.type = kPVLogTypeDebug}), std::vector<std::string>{"state 1, <private>"});
    // A copy, and a reset gate, say the state again.
    PVLogOnChange copy(gate);
    copy.log(log, kPVLogTypeDefault, "state %d, %{private}s", 1, "secret");
    gate.reset();
    gate.log(log, kPVLogTypeDefault, "state %d, %{private}s", 1, "secret");
    EXPECT_EQ(capture.count("state 1", {.type = kPVLogTypeDefault}), 4u);
}

// The gate skips formatting a repetition by comparing arguments; what it writes must still follow the text.
TEST_F(PVLogTest, ALineLoggedOnChangeFollowsItsTextWhateverItsArgumentsAre) {
    PVLogRef log = PVLogCreate("com.veltrix.vantaged.Test", "OnChangeArguments");
    pvtest::LogCapture capture;
    PVLogOnChange gate;
    // Different numbers that print alike repeat; a string is its text, not its buffer.
    gate.log(log, kPVLogTypeDefault, "speed %.1f", 1.04);
    gate.log(log, kPVLogTypeDefault, "speed %.1f", 1.01);
    char name[8] = "walk";
    gate.log(log, kPVLogTypeDefault, "mode %{public}s", name);
    gate.log(log, kPVLogTypeDefault, "mode %{public}s", std::string("walk").c_str());
    std::strcpy(name, "run");
    gate.log(log, kPVLogTypeDefault, "mode %{public}s", name);
    gate.log(log, kPVLogTypeDefault, "mode %{public}s", name);
    // Another format with the same arguments is another line.
    gate.log(log, kPVLogTypeDefault, "state %d", 1);
    gate.log(log, kPVLogTypeDefault, "count %d", 1);
    gate.log(log, kPVLogTypeDefault, "count %d", 1);
    char format[16] = "total %d";
    gate.log(log, kPVLogTypeDefault, format, 1);
    std::strcpy(format, "sum %d");
    gate.log(log, kPVLogTypeDefault, format, 1);
    gate.log(log, kPVLogTypeDefault, format, 1);
    // Shown private values change the text of the same arguments.
    gate.log(log, kPVLogTypeDefault, "at %{private}d", 7);
    PVLogSetShowPrivate(true);
    gate.log(log, kPVLogTypeDefault, "at %{private}d", 7);
    gate.log(log, kPVLogTypeDefault, "at %{private}d", 7);
    EXPECT_EQ(capture.lines({.type = kPVLogTypeDefault}),
              (std::vector<std::string>{"speed 1.0", "mode walk", "mode run", "state 1", "count 1", "total 1",
                                        "sum 1", "at <private>", "at 7"}));
    // With debug lines taken, a repetition of the same arguments is written at debug level.
    PVLogSetMinimumType(kPVLogTypeDebug);
    gate.log(log, kPVLogTypeDefault, "at %{private}d", 7);
    gate.log(log, kPVLogTypeDefault, "at %{private}d", 8);
    EXPECT_EQ(capture.lines({.type = kPVLogTypeDebug}), std::vector<std::string>{"at 7"});
    EXPECT_EQ(capture.count("at 8", {.type = kPVLogTypeDefault}), 1u);
    // Too many arguments to compare: the text decides.
    const std::string longer(200, 'x');
    PVLogSetMinimumType(kPVLogTypeDefault);
    gate.log(log, kPVLogTypeDefault, "long %{public}s", longer.c_str());
    gate.log(log, kPVLogTypeDefault, "long %{public}s", longer.c_str());
    EXPECT_EQ(capture.count("long x", {.type = kPVLogTypeDefault}), 1u);
    // A precision bounds a buffer that need not end: it is formatted, never read to a terminator.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    gate.log(log, kPVLogTypeDefault, "raw %.*s", 4, unterminated);
    gate.log(log, kPVLogTypeDefault, "raw %{public}.*s", 4, unterminated);
    gate.log(log, kPVLogTypeDefault, "raw %4.4s", unterminated);
    gate.log(log, kPVLogTypeDefault, "raw %{public}-4.4s", unterminated);
    EXPECT_EQ(capture.count("raw abcd", {.type = kPVLogTypeDefault}), 1u);
    // A wide string is its text too, not its buffer.
    wchar_t wide[8] = L"walk";
    gate.log(log, kPVLogTypeDefault, "wide %{public}ls", wide);
    std::wcscpy(wide, L"run");
    gate.log(log, kPVLogTypeDefault, "wide %{public}ls", wide);
    EXPECT_EQ(capture.count("wide run", {.type = kPVLogTypeDefault}), 1u);
    // A JSON key's ".0s" tag and numbers with places are compared by their arguments, and still follow
    // the text.
    for (int source : {1, 1, 2, 2, 1})
        gate.log(log, kPVLogTypeDefault, "{\"msg%{public}.0s\":\"start\", \"source\":%{public}d, \"at\":%.2f}", "",
                 source, 0.5);
    EXPECT_EQ(capture.count("{\"msg\":\"start\"", {.type = kPVLogTypeDefault}), 3u);
}

// Which formats the gate compares by their arguments: none whose conversions read a string or bytes a
// precision may bound, nor a wide string.
TEST(PVLogOnChangeTest, ComparesByArgumentsOnlyWhereNothingReadIsBounded) {
    const struct {
        const char* format;
        bool byArguments;
    } cases[] = {
        {"plain text", true},
        {"%d %u %lld %.3f %8.2lf %+.10f %p %c %%.5s", true},
        {"%s %{public}s %{private}s %@ %{public, location:escape_only}s", true},
        {"{\"msg%{public}.0s\":\"x\", \"v\":%{public}d}", true},
        {"%.0s|%-8.0s", true},
        {"%.3s", false},
        {"%{public}.*s", false},
        {"%4.4s", false},
        {"%{public}-4.4@", false},
        {"%.00s", false},
        {"%ls", false},
        {"%{public}ls", false},
        {"%.*P", false},
        {"%{public, location:SqliteResult}.*P", false},
        {"%P", false},
        {"unclosed %{public", false},
        {"ends in %", false},
        {"ends in %.3", false},
    };
    // Twice: the second answers come from those the thread keeps.
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases)
            EXPECT_EQ(PVLogOnChange::comparesByArguments(c.format), c.byArguments) << c.format;
    // A kept answer follows the text at an address, not the address alone (a buffer written again).
    char buffer[32];
    for (int round = 0; round < 2; ++round) {
        std::strcpy(buffer, "%d and %.3s");
        EXPECT_FALSE(PVLogOnChange::comparesByArguments(buffer));
        std::strcpy(buffer, "%d and %s");
        EXPECT_TRUE(PVLogOnChange::comparesByArguments(buffer));
        std::strcpy(buffer, "%d and %");
        EXPECT_FALSE(PVLogOnChange::comparesByArguments(buffer));
    }
}

// A small reader for the flat JSON objects the file sink writes (strings and numbers).
std::map<std::string, std::string> parseFlatObject(const std::string& text) {
    std::map<std::string, std::string> out;
    size_t i = 0;
    auto fail = [&] {
        ADD_FAILURE() << "bad JSON at " << i << ": " << text;
        return std::map<std::string, std::string>{};
    };
    auto readString = [&](std::string& s) {
        if (text[i] != '"')
            return false;
        for (++i; i < text.size() && text[i] != '"'; ++i) {
            if (static_cast<unsigned char>(text[i]) < 0x20)
                return false;
            if (text[i] != '\\') {
                s += text[i];
                continue;
            }
            char e = text[++i];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                s += e;
                break;
            case 'b':
                s += '\b';
                break;
            case 'f':
                s += '\f';
                break;
            case 'n':
                s += '\n';
                break;
            case 'r':
                s += '\r';
                break;
            case 't':
                s += '\t';
                break;
            case 'u': {
                unsigned v = unsigned(std::stoul(text.substr(i + 1, 4), nullptr, 16));
                i += 4;
                if (v >= 0x80)
                    return false; // the sink only escapes control characters
                s += char(v);
                break;
            }
            default:
                return false;
            }
        }
        ++i;
        return true;
    };
    if (text.empty() || text[i++] != '{')
        return fail();
    while (i < text.size() && text[i] != '}') {
        std::string key, value;
        if (!readString(key) || text[i++] != ':')
            return fail();
        if (text[i] == '"') {
            if (!readString(value))
                return fail();
        } else {
            while (i < text.size() && text[i] != ',' && text[i] != '}')
                value += text[i++];
        }
        out[key] = value;
        if (text[i] == ',')
            ++i;
    }
    if (i + 1 != text.size())
        return fail();
    return out;
}

class PVLogFileSinkTest : public PVLogTest {
protected:
    void SetUp() override {
        char dir[] = "/tmp/pvlog-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        fDir = dir;
        fPath = fDir + "/vantaged.log.jsonl";
    }
    void TearDown() override {
        PVLogTest::TearDown();
        std::string cmd = "rm -rf '" + fDir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::vector<std::string> fileLines() const {
        std::ifstream in(fPath);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::string fDir;
    std::string fPath;
};

TEST_F(PVLogFileSinkTest, WritesParsableJSONLinesWithMode0640) {
    mode_t old = umask(077);
    auto sink = PVLogCreateFileSink(fPath);
    umask(old);
    ASSERT_NE(sink, nullptr);
    struct stat st {};
    ASSERT_EQ(stat(fPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    PVLogAddSink(sink);
    PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Quo\"te");
    const char* tricky = "say \"hi\"\\ \n\t\x01 caf\xC3\xA9 bad\xFF";
    PVLOG_DEFAULT(log, "%{public}s", tricky);
    PVLOG_FAULT(log, "{\"msg%{public}.0s\":\"done\", \"path\":%{public, location:escape_only}s}", "",
                "/a\"b");
    PVLogRemoveSink(sink);

    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 2u);
    auto first = parseFlatObject(lines[0]);
    EXPECT_EQ(first["subsystem"], "com.veltrix.vantaged.Core");
    EXPECT_EQ(first["category"], "Quo\"te");
    EXPECT_EQ(first["level"], "Default");
    // Invalid UTF-8 becomes U+FFFD so that the line stays valid JSON.
    EXPECT_EQ(first["message"], "say \"hi\"\\ \n\t\x01 caf\xC3\xA9 bad\xEF\xBF\xBD");
    EXPECT_GT(std::stod(first["time"]), 599616000.0);
    auto second = parseFlatObject(lines[1]);
    EXPECT_EQ(second["level"], "Fault");
    EXPECT_EQ(second["message"], "{\"msg\":\"done\", \"path\":\"/a\\\"b\"}");
}

TEST_F(PVLogFileSinkTest, NamesEachLineWithItsOwnSubsystemAndCategory) {
    auto sink = PVLogCreateFileSink(fPath);
    ASSERT_NE(sink, nullptr);
    PVLogAddSink(sink);
    // More handles than a thread keeps the names of, taking turns, some alike but for one byte.
    std::vector<std::pair<std::string, std::string>> names;
    for (int i = 0; i < 11; ++i)
        names.emplace_back("com.veltrix.vantaged." + std::string(1, char('A' + i % 3)), "Cat\"" + std::to_string(i));
    names.emplace_back(std::string(70, 's'), "Long"); // longer than a kept name
    names.emplace_back("com.veltrix.vantaged.Core", std::string(40, '\x01')); // its escaped text is long
    for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < names.size(); ++i)
            PVLOG_DEFAULT(PVLogCreate(names[i].first.c_str(), names[i].second.c_str()), "line %d", int(i));
    PVLogRemoveSink(sink);
    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 3 * names.size());
    for (size_t n = 0; n < lines.size(); ++n) {
        auto fields = parseFlatObject(lines[n]);
        const auto& [subsystem, category] = names[n % names.size()];
        EXPECT_EQ(fields["subsystem"], subsystem) << lines[n];
        EXPECT_EQ(fields["category"], category) << lines[n];
        EXPECT_EQ(fields["message"], "line " + std::to_string(n % names.size())) << lines[n];
    }
}

TEST_F(PVLogFileSinkTest, LinesOfEveryLengthInTurnAreWrittenWhole) {
    auto sink = PVLogCreateFileSink(fPath);
    ASSERT_NE(sink, nullptr);
    PVLogAddSink(sink);
    PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    const std::vector<size_t> lengths = {0, 10000, 2, 300, 0, 8150, 1, 8200, 40};
    for (size_t n : lengths)
        PVLOG_DEFAULT(log, "%{public}s", std::string(n, char('a' + n % 26)).c_str());
    PVLogRemoveSink(sink);
    auto lines = fileLines();
    ASSERT_EQ(lines.size(), lengths.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        auto fields = parseFlatObject(lines[i]);
        EXPECT_EQ(fields["message"], std::string(lengths[i], char('a' + lengths[i] % 26))) << i;
        EXPECT_EQ(fields["subsystem"], "com.veltrix.vantaged.Core") << i;
        EXPECT_EQ(fields["level"], "Default") << i;
    }
}

TEST_F(PVLogFileSinkTest, LinesReachTheFileInOrderSoonOrAtOnceForAnErrorAFlushOrTheExit) {
    auto sink = PVLogCreateFileSink(fPath);
    ASSERT_NE(sink, nullptr);
    PVLogAddSink(sink);
    PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    const auto messages = [this] {
        std::vector<std::string> out;
        for (const std::string& line : fileLines())
            out.push_back(parseFlatObject(line)["message"]);
        return out;
    };
    using Lines = std::vector<std::string>;
    // Nothing but the flusher writes a lone default line.
    PVLOG_DEFAULT(log, "a");
    EXPECT_TRUE(pvtest::waitUntil([&] { return messages() == Lines{"a"}; })) << ::testing::PrintToString(messages());
    // An error line takes the lines before it along, at once.
    PVLOG_DEFAULT(log, "b");
    PVLOG_DEFAULT(log, "c");
    PVLOG_ERROR(log, "d");
    EXPECT_EQ(messages(), (Lines{"a", "b", "c", "d"}));
    PVLOG_DEFAULT(log, "e");
    PVLogFlush();
    EXPECT_EQ(messages(), (Lines{"a", "b", "c", "d", "e"}));
    PVLOG_DEFAULT(log, "f");
    PVLogRemoveSink(sink);
    EXPECT_EQ(messages(), (Lines{"a", "b", "c", "d", "e", "f"}));
}

TEST_F(PVLogFileSinkTest, TheLastLinesAreWrittenWhenTheProcessExits) {
    // The death test runs this test again in a child process, whose own directory is another: the child
    // writes to the parent's file, named in the environment it inherits.
    setenv("PVLOG_TEST_EXIT_PATH", fPath.c_str(), 0);
    const std::string path = getenv("PVLOG_TEST_EXIT_PATH");
    EXPECT_EXIT(
        {
            PVLogAddSink(PVLogCreateFileSink(path));
            PVLOG_DEFAULT(PVLogCreate("com.veltrix.vantaged.Core", "Core"), "the last line");
            const std::string own = "rm -rf '" + fDir + "'"; // the child's directory, never used
            (void)!system(own.c_str());
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "");
    unsetenv("PVLOG_TEST_EXIT_PATH");
    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parseFlatObject(lines[0])["message"], "the last line");
}

TEST_F(PVLogFileSinkTest, AFatalSignalWritesTheLinesHeldBackBeforeTheProcessEnds) {
    // As above, the child writes to the parent's file.
    setenv("PVLOG_TEST_CRASH_PATH", fPath.c_str(), 0);
    const std::string path = getenv("PVLOG_TEST_CRASH_PATH");
    // Killed by the signal, or ended by the sanitizer's own report of it.
    const auto ended = [](int status) { return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status)); };
    EXPECT_EXIT(
        {
            PVLogInstallCrashFlush();
            PVLogAddSink(PVLogCreateFileSink(path));
            PVLOG_DEFAULT(PVLogCreate("com.veltrix.vantaged.Core", "Core"), "the line before the crash");
            const std::string own = "rm -rf '" + fDir + "'";
            (void)!system(own.c_str());
            raise(SIGSEGV);
            std::exit(0); // not reached: the signal ends the process
        },
        ended, "");
    unsetenv("PVLOG_TEST_CRASH_PATH");
    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parseFlatObject(lines[0])["message"], "the line before the crash");
}

TEST_F(PVLogFileSinkTest, AppendsToAnExistingFileAndNarrowsItsMode) {
    {
        std::ofstream out(fPath);
        out << "{\"old\":1}\n";
    }
    chmod(fPath.c_str(), 0644);
    auto sink = PVLogCreateFileSink(fPath);
    ASSERT_NE(sink, nullptr);
    struct stat st {};
    ASSERT_EQ(stat(fPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    sink->write({"s", "c", kPVLogTypeError, "new", 1.0});
    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"old\":1}");
    EXPECT_EQ(lines[1], "{\"time\":1.000000,\"subsystem\":\"s\",\"category\":\"c\",\"level\":\"Error\","
                        "\"message\":\"new\"}");
}

TEST_F(PVLogFileSinkTest, RotatesPastItsSizeKeepingTheLatestLines) {
    // Each record is 84 bytes: the third passes 200 and moves the file aside.
    auto sink = PVLogCreateFileSink(fPath, 200);
    ASSERT_NE(sink, nullptr);
    auto line = [](int i) {
        return "{\"time\":1.000000,\"subsystem\":\"s\",\"category\":\"c\",\"level\":\"Error\","
               "\"message\":\"line " +
               std::to_string(i) + "\"}";
    };
    for (int i = 1; i <= 7; ++i)
        sink->write({"s", "c", kPVLogTypeError, "line " + std::to_string(i), 1.0});
    // Lines 1-3 filled the first file and lines 4-6 the second, which is now the older one; 7 is new.
    std::ifstream older(fPath + ".1");
    std::vector<std::string> olderLines;
    for (std::string l; std::getline(older, l);)
        olderLines.push_back(l);
    EXPECT_EQ(olderLines, (std::vector<std::string>{line(4), line(5), line(6)}));
    EXPECT_EQ(fileLines(), std::vector<std::string>{line(7)});
    struct stat st {};
    ASSERT_EQ(stat(fPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The disk fills while the store writes (a small tmpfs of its own, in a mount namespace of the test's
// child, so that nothing of it outlives the test): a record is cut at the end of the file's last page,
// the next is not written at all; once there is room again, the store says what it lost on a line of its
// own and the records after it are whole lines.
TEST_F(PVLogFileSinkTest, AWriteCutShortByAFullDiskLeavesTheLaterRecordsWholeAndSaysWhatWasLost) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    // As in the tests above, the child works in the parent's directory, named in the environment.
    ASSERT_EQ(mkdir((fDir + "/disk").c_str(), 0700), 0);
    setenv("PVLOG_TEST_FULL_DIR", fDir.c_str(), 0);
    const std::string dir = getenv("PVLOG_TEST_FULL_DIR");
    EXPECT_EXIT(
        {
            const std::string disk = dir + "/disk";
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k") != 0) {
                std::ofstream(dir + "/no-mount") << strerror(errno);
                std::exit(0);
            }
            auto sink = PVLogCreateFileSink(disk + "/vantaged.jsonl");
            if (!sink)
                std::exit(4);
            sink->write({"s", "c", kPVLogTypeError, "before", 1.0});
            // The rest of the disk taken by another file: the store has only the rest of its page.
            const int filler = ::open((disk + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
            const std::string block(4096, 'f');
            while (::write(filler, block.data(), block.size()) > 0) {
            }
            ::close(filler);
            sink->write({"s", "c", kPVLogTypeError, "cut" + std::string(6000, 'x'), 2.0});
            sink->write({"s", "c", kPVLogTypeError, "not written", 3.0});
            ::unlink((disk + "/filler").c_str());
            sink->write({"s", "c", kPVLogTypeError, "after", 4.0});
            sink->write({"s", "c", kPVLogTypeError, "and after", 5.0});
            sink.reset();
            std::ifstream in(disk + "/vantaged.jsonl");
            std::ofstream(dir + "/store.jsonl") << in.rdbuf();
            std::exit(3);
        },
        // 3: the store was copied out; 0: no tmpfs could be mounted.
        [](int status) { return WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 0); },
        "");
    unsetenv("PVLOG_TEST_FULL_DIR");
    if (access((fDir + "/no-mount").c_str(), F_OK) == 0)
        GTEST_SKIP() << "no tmpfs could be mounted";
    fPath = fDir + "/store.jsonl";
    const auto lines = fileLines();
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_EQ(parseFlatObject(lines[0])["message"], "before");
    // What reached the disk of the cut record: the start of its line, which no reader takes for a record.
    EXPECT_EQ(lines[1].rfind("{\"time\":2.000000,", 0), 0u) << lines[1].substr(0, 80);
    EXPECT_NE(lines[1].back(), '}');
    auto note = parseFlatObject(lines[2]);
    EXPECT_EQ(note["level"], "Error");
    EXPECT_EQ(note["subsystem"], "com.veltrix.vantaged.Core");
    EXPECT_THAT(note["message"], ::testing::HasSubstr("\"msg\":\"could not write log file\""));
    EXPECT_THAT(note["message"], ::testing::HasSubstr("\"lostRecords\":2,"));
    EXPECT_THAT(note["message"], ::testing::HasSubstr("\"error\":\"No space left on device\""));
    EXPECT_EQ(parseFlatObject(lines[3])["message"], "after");
    EXPECT_EQ(parseFlatObject(lines[4])["message"], "and after");
}

// A file others may write, or another user's, is never adopted (the daemon sets such a store aside
// before it opens one: docs/Logging.md).
TEST_F(PVLogFileSinkTest, RefusesAFileOthersMayWriteOrAnotherUsersOwn) {
    pvtest::LogCapture capture;
    for (bool foreign : {false, true}) {
        if (foreign && geteuid() != 0)
            continue;
        std::ofstream(fPath) << "{\"old\":1}\n";
        ASSERT_EQ(chmod(fPath.c_str(), foreign ? 0600 : 0660), 0);
        if (foreign) {
            ASSERT_EQ(chown(fPath.c_str(), 65534, 65534), 0);
        }
        EXPECT_EQ(PVLogCreateFileSink(fPath), nullptr) << foreign;
        EXPECT_EQ(fileLines(), std::vector<std::string>{"{\"old\":1}"});
        ::unlink(fPath.c_str());
    }
    EXPECT_TRUE(capture.contains("not a file of ours"));
}

TEST_F(PVLogFileSinkTest, RefusesSymlinksFifosAndMissingDirectories) {
    pvtest::LogCapture capture;
    std::string target = fDir + "/target";
    { std::ofstream(target) << "keep"; }
    ASSERT_EQ(symlink(target.c_str(), fPath.c_str()), 0);
    EXPECT_EQ(PVLogCreateFileSink(fPath), nullptr);
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep");

    std::string fifo = fDir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(PVLogCreateFileSink(fifo), nullptr); // and does not block waiting for a reader

    EXPECT_FALSE(PVLogAddFileSink(fDir + "/missing/dir/log.jsonl"));
    EXPECT_EQ(capture.count("could not open log file", {.type = kPVLogTypeError}), 3u);
}

} // namespace

// The escaper the log shares with the JSON writer: the same escapes in both modes, and only the
// replacing mode touches bytes that are not UTF-8 (a stray byte, a truncated sequence, a surrogate).
TEST(PVTextEncodingTest, JSONStringEscapesTheSameInBothModesAndOnlyTheLogModeReplacesBadUTF8) {
    struct Case {
        std::string text;
        std::string replaced;
        std::string passed;
    };
    const Case cases[] = {
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
        {"\b\f\n\r\t\x01\x1f", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\"", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\""},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
         "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"x\xFFy", "\"x\xEF\xBF\xBDy\"", "\"x\xFFy\""},
        {"\xC3", "\"\xEF\xBF\xBD\"", "\"\xC3\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", "\"\xED\xA0\x80\""},
    };
    for (const Case& c : cases) {
        std::string replaced, passed;
        PVAppendJSONString(replaced, c.text, PVJSONInvalidUTF8::kReplace);
        PVAppendJSONString(passed, c.text, PVJSONInvalidUTF8::kPassThrough);
        EXPECT_EQ(replaced, c.replaced) << testing::PrintToString(c.text);
        EXPECT_EQ(passed, c.passed) << testing::PrintToString(c.text);
    }
}

// Escapes in the middle of long plain runs, and runs at both ends, come out as a byte-by-byte escaper
// writes them.
TEST(PVTextEncodingTest, JSONStringCopiesPlainRunsAroundEscapes) {
    const std::string run(40, 'r');
    const std::string text = run + "\"" + run + "\xFF" + run + "\n\x7f" + run + "\xC3\xA9";
    std::string out = "prefix";
    PVAppendJSONString(out, text, PVJSONInvalidUTF8::kReplace);
    EXPECT_EQ(out, "prefix\"" + run + "\\\"" + run + "\xEF\xBF\xBD" + run + "\\n\x7f" + run + "\xC3\xA9\"");
    out.clear();
    PVAppendJSONString(out, "", PVJSONInvalidUTF8::kReplace);
    EXPECT_EQ(out, "\"\"");
}

// Whatever the byte's place in a run of plain bytes (the escaper takes plain bytes several at a time),
// each kind of byte comes out as it does alone, in both modes.
TEST(PVTextEncodingTest, JSONStringEscapesEveryKindOfByteAtEveryPlaceInARun) {
    struct Kind {
        std::string text;
        std::string replaced;
        std::string passed;
    };
    const Kind kinds[] = {
        {"\"", "\\\"", "\\\""},
        {"\\", "\\\\", "\\\\"},
        {"\n", "\\n", "\\n"},
        {"\x01", "\\u0001", "\\u0001"},
        {"\x1f", "\\u001f", "\\u001f"},
        {" ", " ", " "},
        {"!#[]~\x7f", "!#[]~\x7f", "!#[]~\x7f"},
        {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xFF", "\xEF\xBF\xBD", "\xFF"},
        {"\xE2\x9C", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xE2\x9C"},
    };
    for (const Kind& kind : kinds) {
        for (size_t before = 0; before <= 17; ++before) {
            for (size_t after : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(23)}) {
                const std::string a(before, 'p'), b(after, 'q');
                std::string replaced, passed;
                PVAppendJSONString(replaced, a + kind.text + b, PVJSONInvalidUTF8::kReplace);
                PVAppendJSONString(passed, a + kind.text + b, PVJSONInvalidUTF8::kPassThrough);
                EXPECT_EQ(replaced, "\"" + a + kind.replaced + b + "\"")
                    << testing::PrintToString(kind.text) << " after " << before << ", before " << after;
                EXPECT_EQ(passed, "\"" + a + kind.passed + b + "\"")
                    << testing::PrintToString(kind.text) << " after " << before << ", before " << after;
            }
        }
    }
    // Two kinds in one word, and a run of nothing but escapes.
    std::string out;
    PVAppendJSONString(out, "abc\"d\\efgh\n\n\n\n\n\n\n\n\n", PVJSONInvalidUTF8::kReplace);
    EXPECT_EQ(out, "\"abc\\\"d\\\\efgh\\n\\n\\n\\n\\n\\n\\n\\n\\n\"");
}

// Every byte, at every place of a run long enough for the escaper's widest step, before and after another
// run, comes out as a byte-by-byte escaper writes it, in both modes.
TEST(PVTextEncodingTest, JSONStringEscapesEveryByteAtEveryPlace) {
    const auto alone = [](unsigned char c, PVJSONInvalidUTF8 invalid) -> std::string {
        static const char hex[] = "0123456789abcdef";
        switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: break;
        }
        if (c < 0x20)
            return std::string("\\u00") + hex[c >> 4] + hex[c & 15];
        if (c >= 0x80 && invalid == PVJSONInvalidUTF8::kReplace)
            return "\xEF\xBF\xBD"; // a lone byte of 0x80 and above is never well-formed UTF-8
        return std::string(1, char(c));
    };
    for (int c = 0; c < 256; ++c) {
        for (size_t before = 0; before <= 40; ++before) {
            const std::string a(before, 'a'), b(40 - before, 'b');
            const std::string text = a + char(c) + b + "~" + a + b;
            for (PVJSONInvalidUTF8 invalid : {PVJSONInvalidUTF8::kReplace, PVJSONInvalidUTF8::kPassThrough}) {
                std::string out;
                PVAppendJSONString(out, text, invalid);
                ASSERT_EQ(out, "\"" + a + alone(uint8_t(c), invalid) + b + "~" + a + b + "\"")
                    << c << " after " << before;
            }
        }
    }
}

// The fixed-point conversion gives printf's text for every kind of double, width and precision, and
// truncates as snprintf does.
TEST(PVTextEncodingTest, FixedNumbersAreThoseOfPrintf) {
    const double values[] = {0.0,     -0.0,      1.0,        -1.5,        2.675,          0.125,
                             0.005,   1e-7,      -0.0000005, 37.5,        -122.25,        123456789.123456789,
                             799.9999995, 1e15,  -1e300,     1e308,       5e-324,         1.7976931348623157e308,
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                             851839213.1234565, 851839213.1234575};
    for (double v : values) {
        for (int precision : {0, 1, 2, 3, 6, 8, 17}) {
            for (int width : {0, 5, 12, 40}) {
                char expected[512], ours[512];
                const int n = snprintf(expected, sizeof expected, "%*.*f", width, precision, v);
                EXPECT_EQ(PVFormatFixed(ours, sizeof ours, v, precision, width), n) << v << " " << precision;
                EXPECT_STREQ(ours, expected) << precision << " " << width;
                char small[8], smallExpected[8];
                EXPECT_EQ(PVFormatFixed(small, sizeof small, v, precision, width),
                          snprintf(smallExpected, sizeof smallExpected, "%*.*f", width, precision, v));
                EXPECT_STREQ(small, smallExpected);
            }
        }
    }
    char big[64];
    EXPECT_EQ(PVFormatFixed(big, sizeof big, 1.0, 40, 0), snprintf(nullptr, 0, "%.40f", 1.0));
}

// Below 2^53 and up to nine places the conversion is done in integers: every precision of values of every
// size, halfway cases (exact binary fractions whose next digit is a 5, rounded to even) and the edges of
// the integer way give printf's text.
TEST(PVTextEncodingTest, FixedNumbersInIntegersAreThoseOfPrintf) {
    std::vector<double> values = {0.5,  1.5,     2.5,  -2.5,    0.125, 0.375, -0.625, 1.0 / 1024, 3.0 / 2048,
                                  9007199254740991.0, 9007199254740992.0, 4503599627370495.5, -4503599627370495.5,
                                  4503599627370496.0, 2.2250738585072014e-308, -4.9e-324, 1e-10, 0.9999999995,
                                  0.99999999949999, 851839213.1234565, 1.8e9 + 0.0000005};
    std::mt19937_64 random(97);
    for (int i = 0; i < 4000; ++i) {
        // A random mantissa at a random scale, and a halfway case at some place.
        const int exponent = int(random() % 90) - 36;
        values.push_back(std::ldexp(double(random() >> 11), exponent - 53) * (random() & 1 ? -1 : 1));
        const int place = int(random() % 12);
        values.push_back((double(random() % 100000000) + 0.5) / std::pow(2.0, double(place)) * 1e-3);
    }
    for (double v : values) {
        for (int precision = 0; precision <= 9; ++precision) {
            char expected[512], ours[512];
            const int n = snprintf(expected, sizeof expected, "%.*f", precision, v);
            ASSERT_EQ(PVFormatFixed(ours, sizeof ours, v, precision), n) << v << " " << precision;
            ASSERT_STREQ(ours, expected) << precision;
        }
    }
}

// The whole-buffer loops: a read stops short only at the end of the file, and a bad descriptor fails.
TEST(PVFileIOTest, WritesEverythingAndReadsUntilFullOrTheEnd) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string text(3000, 'x');
    ASSERT_TRUE(PVWriteAll(fds[1], text.data(), text.size()));
    close(fds[1]);
    std::string in(1000, '\0');
    EXPECT_EQ(PVReadFully(fds[0], in.data(), in.size()), 1000);
    in.assign(5000, '\0');
    EXPECT_EQ(PVReadFully(fds[0], in.data(), in.size()), 2000);
    EXPECT_EQ(PVReadFully(fds[0], in.data(), in.size()), 0);
    close(fds[0]);
    EXPECT_EQ(PVReadFully(-1, in.data(), in.size()), -1);
    EXPECT_FALSE(PVWriteAll(-1, text.data(), text.size()));
}

// Lines come one at a time across buffer refills: "\r\n" and a last line without "\n" read as lines, a
// line over the limit (also one longer than the buffer) is TooLong and reading goes on after it, and a
// seek goes back to the offset of a line read before.
TEST(PVLineReaderTest, ReadsLinesSkipsLongOnesAndSeeksBack) {
    pvtest::TemporaryRoot root;
    const std::string huge(200000, 'h');
    const std::string text = "first\r\n\n" + std::string(4097, 'x') + "\nsecond\n" + huge + "\nlast";
    const std::string path = root.writeFile("lines.txt", text);
    PVLineReader reader(4096);
    ASSERT_TRUE(reader.open(path));
    EXPECT_EQ(reader.size(), text.size());
    std::string line;
    using R = PVLineReader::Result;
    EXPECT_EQ(reader.next(line), R::Line);
    EXPECT_EQ(line, "first");
    EXPECT_EQ(reader.next(line), R::Line);
    EXPECT_EQ(line, "");
    EXPECT_EQ(reader.next(line), R::TooLong);
    const uint64_t secondAt = reader.offset();
    EXPECT_EQ(reader.next(line), R::Line);
    EXPECT_EQ(line, "second");
    EXPECT_EQ(reader.next(line), R::TooLong);
    EXPECT_EQ(reader.next(line), R::Line);
    EXPECT_EQ(line, "last");
    EXPECT_EQ(reader.next(line), R::End);
    EXPECT_EQ(reader.offset(), text.size());
    ASSERT_TRUE(reader.seek(secondAt));
    EXPECT_EQ(reader.next(line), R::Line);
    EXPECT_EQ(line, "second");

    PVLineReader exact(6);
    ASSERT_TRUE(exact.open(root.writeFile("exact.txt", "123456\r\n1234567\n")));
    EXPECT_EQ(exact.next(line), R::Line);
    EXPECT_EQ(line, "123456");
    EXPECT_EQ(exact.next(line), R::TooLong);
    EXPECT_EQ(exact.next(line), R::End);

    std::string error;
    EXPECT_FALSE(reader.open(root.path("missing.txt"), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(reader.open(root.path(""), &error)) << "a directory";
    EXPECT_EQ(reader.next(line), R::Error);
}

TEST(PVLogBoundedText, LongTextIsCutOnACharacterWithItsLengthSaid) {
    EXPECT_EQ(PVLogBoundedText("short", 8), "short");
    EXPECT_EQ(PVLogBoundedText("exactly8", 8), "exactly8");
    EXPECT_EQ(PVLogBoundedText("abcdefghij", 4), "abcd... (cut, 10 bytes)");
    // "é" is two bytes: a cut inside it keeps the whole character out.
    EXPECT_EQ(PVLogBoundedText("abc\xC3\xA9xyz", 4), "abc... (cut, 8 bytes)");
    EXPECT_EQ(PVLogBoundedText(std::string(120 * 1024, 'x')).size(), kPVLogOutsideTextLimit + 23);
}

namespace {

class PVLogPeerBudgetTest : public pvtest::VirtualClockTest {
protected:
    void SetUp() override { PVLogResetPeerBudgets(); }
    void TearDown() override { PVLogResetPeerBudgets(); }
    static PVLogPeer otherUser(int pid) {
        PVLogPeer peer;
        peer.byUser = true;
        peer.uid = 65534;
        peer.pid = pid;
        return peer;
    }
    static void logAs(const PVLogPeer& peer, int lines, PVLogType type = kPVLogTypeDefault) {
        PVLogPeerScope scope(peer);
        for (int i = 0; i < lines; ++i)
            PVLogWithFormat(log(), type, "peer line");
    }
    static PVLogRef log() { return PVLogCreate("com.veltrix.test", "PeerBudget"); }
};

} // namespace

// Every process of another user draws on one budget, whatever its connections; a process of our own user
// has its own, lines outside a scope none, and the budget comes back at its rate.
TEST_F(PVLogPeerBudgetTest, AnotherUsersProcessesShareOneBudgetAndOurOwnEachHaveOne) {
    pvtest::LogCapture capture;
    logAs(otherUser(100), kPVLogPeerBurst - 10);
    logAs(otherUser(101), 20, kPVLogTypeError);
    EXPECT_EQ(capture.count("peer line"), size_t(kPVLogPeerBurst));
    EXPECT_TRUE(capture.contains("left out 1 lines about the messages of user 65534 (the last from pid 101)"));
    logAs(otherUser(102), 5);
    EXPECT_EQ(capture.count("peer line"), size_t(kPVLogPeerBurst));

    PVLogPeer ours;
    ours.pid = 200;
    ours.startTime = 7;
    logAs(ours, 5);
    EXPECT_EQ(capture.count("peer line"), size_t(kPVLogPeerBurst) + 5);
    PVLogWithFormat(log(), kPVLogTypeDefault, "peer line");
    EXPECT_EQ(capture.count("peer line"), size_t(kPVLogPeerBurst) + 6) << "the daemon's own line";

    clock.advance(1);
    logAs(otherUser(103), kPVLogPeerLinesPerSecond + 5);
    EXPECT_EQ(capture.count("peer line"), size_t(kPVLogPeerBurst) + 6 + kPVLogPeerLinesPerSecond);
    EXPECT_TRUE(capture.contains("left out 14 lines about the messages of user 65534 (the last from pid 102)"));
}

// Work a peer's handling queues is the peer's for a few hops; a timer for later is the daemon's own.
TEST_F(PVLogPeerBudgetTest, WorkQueuedByAPeersHandlingCountsAgainstItsBudget) {
    pvtest::LogCapture capture;
    logAs(otherUser(100), kPVLogPeerBurst);
    auto queue = PVDispatchQueue::createSerial("PeerBudgetTest");
    {
        PVLogPeerScope scope(otherUser(100));
        queue->async([queue] {
            PVLogWithFormat(log(), kPVLogTypeDefault, "queued line");
            queue->async([] { PVLogWithFormat(log(), kPVLogTypeDefault, "queued again"); });
        });
        queue->after(PVDispatchTimeAfter(PVSecondsToNanoseconds(2)),
                     [] { PVLogWithFormat(log(), kPVLogTypeDefault, "timer line"); });
    }
    pvtest::drain();
    clock.advance(2);
    pvtest::drain();
    EXPECT_FALSE(capture.contains("queued line"));
    EXPECT_FALSE(capture.contains("queued again"));
    EXPECT_TRUE(capture.contains("timer line"));
}

// A subscription reaches the services it starts through every way work goes on: a chain of queues ten
// deep, a sync into another queue, a delay of a moment and a timer source armed to fire now are each the
// peer's; past the carried hops, the work is the daemon's own.
TEST_F(PVLogPeerBudgetTest, ThePeersWorkIsFollowedThroughChainsSyncsAndTimersForSoon) {
    pvtest::LogCapture capture;
    logAs(otherUser(100), kPVLogPeerBurst);
    auto queues = std::vector<PVDispatchQueueRef>{PVDispatchQueue::createSerial("PeerBudgetA"),
                                                  PVDispatchQueue::createSerial("PeerBudgetB")};
    auto source = PVDispatchTimerSource::create(queues[1]);
    source->setEventHandler([] { PVLogWithFormat(log(), kPVLogTypeDefault, "source line"); });
    source->resume();
    // Hops from queue to queue until `left` is 0, then the line.
    std::function<void(int, const char*)> hop = [&](int left, const char* line) {
        if (left == 0) {
            PVLogWithFormat(log(), kPVLogTypeDefault, "%{public}s", line);
            return;
        }
        queues[size_t(left % 2)]->async([&hop, left, line] { hop(left - 1, line); });
    };
    {
        PVLogPeerScope scope(otherUser(100));
        hop(10, "ten hops on");
        hop(kPVLogPeerCarriedHops + 1, "past the hops");
        queues[0]->sync([] { PVLogWithFormat(log(), kPVLogTypeDefault, "sync line"); });
        queues[0]->async([&queues] {
            queues[1]->sync([] { PVLogWithFormat(log(), kPVLogTypeDefault, "queued sync line"); });
        });
        queues[0]->after(PVDispatchTimeAfter(PVSecondsToNanoseconds(0.1)),
                         [] { PVLogWithFormat(log(), kPVLogTypeDefault, "soon line"); });
        source->setTimer(kPVDispatchTimeNow, kPVDispatchTimeForever, 0);
    }
    pvtest::drain();
    clock.advance(0.1); // less than a credit's time: the budget stays spent
    pvtest::drain();
    for (const char* line : {"ten hops on", "sync line", "queued sync line", "soon line", "source line"})
        EXPECT_FALSE(capture.contains(line)) << line;
    EXPECT_TRUE(capture.contains("past the hops"));
    source->cancel();
}
