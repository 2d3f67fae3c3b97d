// The XTRA injector: sizes, byte orders, the version 1/2 and version 3 checksums, the parts sent, and
// the limits of the 16-bit total and 8-bit part index.
#include "Daemon/Positioning/GPS/AssistanceFiles/QJXtraInjector.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/Tests/AssistanceFileRules.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using assistancerules::writeSection;
using assistancerules::xtraFile;

namespace {

struct Part {
    uint8_t index;
    uint16_t total;
    std::vector<uint8_t> bytes;
};

struct Recorder {
    std::vector<Part> parts;
    QJXtraInjector injector{[this](uint8_t index, uint16_t total, const std::vector<uint8_t>& bytes) {
        parts.push_back({index, total, bytes});
    }};
    std::vector<uint8_t> joined() const {
        std::vector<uint8_t> out;
        for (const auto& p : parts)
            out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        return out;
    }
};

std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    return path;
}

} // namespace

TEST(QJXtraInjector, TheChecksumOfOneWord) {
    const uint8_t word[] = {1, 2, 3, 4};
    EXPECT_EQ(QJXtraInjector::xtraCrc(word, 4, 1), 0x01020304u);
    EXPECT_EQ(QJXtraInjector::xtraCrc(word, 4, 0), 0x04030201u);
    EXPECT_EQ(QJXtraInjector::xtraCrc(nullptr, 4, 0), 0u);
}

TEST(QJXtraInjector, SizesAndByteOrders) {
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        int maxSize;
        bool sent;
        const char* line;
    } cases[] = {
        {"9999 bytes are too few", xtraFile(9999, 2, 0, 1), 65535, false,
         "XTRA file is too small 9999 / 10000"},
        {"10000 bytes are sent", xtraFile(10000, 2, 0, 2), 65535, true, "CRC check successful"},
        {"big-endian", xtraFile(12000, 1, 1, 3), 65535, true, "CRC check successful"},
        {"exactly the maximum is not known to end", xtraFile(20000, 2, 0, 4), 20000, false,
         "read: 20000 but not EOF!"},
        {"one under the maximum", xtraFile(19999, 2, 0, 5), 20000, true, "CRC check successful"},
        {"no maximum yet", xtraFile(10000, 2, 0, 6), 0, false, "no max xtra msg definition"},
        // The engine's maximum arrives in 32 bits: capped at the 16-bit total, so the file must stay below.
        {"65535 bytes with a larger maximum", xtraFile(65535, 2, 0, 7), 1 << 20, false,
         "read: 65535 but not EOF!"},
        {"65534 bytes with a larger maximum", xtraFile(65534, 2, 0, 8), 1 << 20, true,
         "CRC check successful"},
    };
    for (auto& c : cases) {
        pvtest::LogCapture capture({.category = "Gnss"}, kPVLogTypeDebug);
        Recorder r;
        r.injector.injectXtraDataFromFile(write("xtra-size.bin", c.file), c.maxSize);
        EXPECT_EQ(!r.parts.empty(), c.sent) << c.what;
        EXPECT_TRUE(capture.contains(c.line)) << c.what;
        if (c.sent) {
            EXPECT_EQ(r.joined(), c.file) << c.what;
        }
    }
    // A byte order of 2 is refused.
    auto order = xtraFile(12000, 2, 0, 9);
    order[0] = 2;
    pvtest::LogCapture capture({.category = "Gnss"}, kPVLogTypeDebug);
    Recorder r;
    r.injector.injectXtraDataFromFile(write("xtra-order.bin", order), 65535);
    EXPECT_TRUE(r.parts.empty());
    EXPECT_TRUE(capture.contains("xtra,crcfail,byteOrder,2"));
    EXPECT_TRUE(capture.contains("CRC check failed. Not injecting!"));
    Recorder missing;
    missing.injector.injectXtraDataFromFile(::testing::TempDir() + "no-such-xtra", 65535);
    EXPECT_TRUE(missing.parts.empty());
}

// Progress is said at the default level (kept where debug lines are not), and every way out after the
// buffer is made says that it is freed before the file is closed.
TEST(QJXtraInjector, ProgressAtTheDefaultLevelAndTheBufferFreedOnEveryWayOut) {
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        bool sent;
    } cases[] = {
        {"sent", xtraFile(10000, 2, 0, 31), true},
        {"too small", xtraFile(9999, 2, 0, 32), false},
    };
    for (auto& c : cases) {
        pvtest::LogCapture capture({.category = "Gnss"});
        Recorder r;
        r.injector.injectXtraDataFromFile(write("xtra-progress.bin", c.file), 65535);
        const pvtest::LogFilter atDefault{.type = kPVLogTypeDefault};
        EXPECT_TRUE(capture.contains("inject,", atDefault)) << c.what;
        EXPECT_TRUE(capture.contains("XTRA read loop max 65535 read: ", atDefault)) << c.what;
        EXPECT_TRUE(capture.contains("XTRA file ", atDefault)) << c.what;
        EXPECT_EQ(capture.contains("CRC check successful, Injecting XTRA file", atDefault), c.sent) << c.what;
        EXPECT_EQ(capture.contains("XTRA download - ok", atDefault), c.sent) << c.what;
        const auto lines = capture.lines(atDefault);
        const auto freed = std::find(lines.begin(), lines.end(), "Freeing buff");
        const auto closed = std::find(lines.begin(), lines.end(), "Closing fp");
        EXPECT_NE(freed, lines.end()) << c.what;
        EXPECT_NE(closed, lines.end()) << c.what;
        EXPECT_LT(freed - lines.begin(), closed - lines.begin()) << c.what;
    }
}

TEST(QJXtraInjector, VersionTwoChecksumWithItsOwnBytesZeroed) {
    auto file = xtraFile(15000, 2, 0, 11);
    Recorder r;
    r.injector.injectXtraDataFromFile(write("xtra-v2.bin", file), 65535);
    // Sent unchanged, the checksum bytes included.
    ASSERT_EQ(r.joined(), file);
    auto flipped = file;
    flipped[14000] ^= 0x20;
    std::vector<uint8_t> copy = flipped;
    EXPECT_EQ(QJXtraInjector::checkXtraData(flipped), QJXtraInjector::kCheckCrcMismatch);
    EXPECT_EQ(flipped, copy);
    // A version byte of 200 reads as negative: a version-2 style file.
    auto high = xtraFile(11000, 200, 0, 12);
    EXPECT_EQ(QJXtraInjector::checkXtraData(high), QJXtraInjector::kCheckOk);
}

TEST(QJXtraInjector, VersionThreeSubFiles) {
    std::vector<uint8_t> v3 = xtraFile(12000, 3, 0, 21);
    writeSection(v3, 0, 6000, 100);
    writeSection(v3, 6000, 6000, 200, 1);
    EXPECT_EQ(QJXtraInjector::checkXtraData(v3), QJXtraInjector::kCheckOk);
    Recorder r;
    r.injector.injectXtraDataFromFile(write("xtra-v3.bin", v3), 65535);
    EXPECT_EQ(r.joined(), v3);
    // The signature bytes are left out of the checksum; anything else counts.
    auto signature = v3;
    signature[6000 + 200 + 5 + 10] ^= 0xFF;
    EXPECT_EQ(QJXtraInjector::checkXtraData(signature), QJXtraInjector::kCheckOk);
    auto second = v3;
    second[11000] ^= 1;
    EXPECT_EQ(QJXtraInjector::checkXtraData(second), QJXtraInjector::kCheckCrcMismatch);
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        int result;
    } cases[] = {
        {"a second sub-file running past the end", 6000 + 21, 7000, QJXtraInjector::kCheckFileSizePastEnd},
        {"a size of 0", 21, 0, QJXtraInjector::kCheckZeroFileSize},
        {"a size near the top of 32 bits", 21, 0xFFFFFFF0u, QJXtraInjector::kCheckFileSizePastEnd},
        {"a signature offset near the top of 32 bits", 25, 0xFFFFFFF0u,
         QJXtraInjector::kCheckSignaturePastEnd},
        // The second sub-file's signature may not run past the data read.
        {"a signature record past the data read", 6000 + 25, 6000 - 68, QJXtraInjector::kCheckSignaturePastEnd},
    };
    for (const auto& c : cases) {
        auto broken = v3;
        assistancerules::put(broken, c.at, c.value, 4, c.at >= 6000);
        pvtest::LogCapture capture({.category = "Gnss"});
        EXPECT_EQ(QJXtraInjector::checkXtraData(broken), c.result) << c.what;
    }
    auto inside = v3;
    writeSection(inside, 0, 6000, 6000 - 69);
    EXPECT_EQ(QJXtraInjector::checkXtraData(inside), QJXtraInjector::kCheckOk);
    // A signature record reaching into the next sub-file: both checksums still hold.
    auto reaching = v3;
    writeSection(reaching, 0, 6000, 6000 - 60);
    EXPECT_EQ(QJXtraInjector::checkXtraData(reaching), QJXtraInjector::kCheckOk);
    pvtest::LogCapture capture({.category = "Gnss"});
    auto pastEnd = v3;
    assistancerules::put(pastEnd, 6000 + 21, 7000, 4, true);
    EXPECT_EQ(QJXtraInjector::checkXtraData(pastEnd), QJXtraInjector::kCheckFileSizePastEnd);
    EXPECT_TRUE(capture.contains("xtra,crcfail,fileOffset,6000,fileSize,7000,tot,12000"));
}

// A sub-file shorter than a word still has its first word taken whole for its checksum: a 2-byte
// sub-file whose bytes 0-3 read 0x12000000 is checked against that value, not against 0.
TEST(QJXtraInjector, ASubFileShorterThanAWordIsCheckedOnItsFirstWord) {
    struct Case {
        const char* what;
        uint32_t storedCrc;
        bool mismatch;
    } cases[] = {
        {"the first word's checksum holds", 0x12000000u, false},
        {"a checksum of 0 does not", 0u, true},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> file(200, 0);
        file[3] = 0x12;
        file[6] = 3;                                 // version 3, little-endian
        assistancerules::put(file, 21, 2, 4, false); // a sub-file of 2 bytes
        assistancerules::put(file, 25, 0, 4, false); // its signature record at its start
        assistancerules::put(file, 7, c.storedCrc, 4, false);
        pvtest::LogCapture capture({.category = "Gnss"});
        const int result = QJXtraInjector::checkXtraData(file);
        EXPECT_EQ(result == QJXtraInjector::kCheckCrcMismatch, c.mismatch) << c.what << " " << result;
        // The next sub-file starts 2 bytes on, where the size field reads 0.
        if (!c.mismatch) {
            EXPECT_EQ(result, QJXtraInjector::kCheckZeroFileSize) << c.what;
        }
    }
}

TEST(QJXtraInjector, PartsOf998Bytes) {
    Recorder r;
    std::vector<char> data(2500);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);
    r.injector.sendInjectXtraData(data.data(), int(data.size()));
    ASSERT_EQ(r.parts.size(), 3u);
    const size_t sizes[] = {998, 998, 504};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.parts[i].index, i);
        EXPECT_EQ(r.parts[i].total, 2500);
        EXPECT_EQ(r.parts[i].bytes.size(), sizes[i]);
    }
    EXPECT_EQ(r.parts[2].bytes.back(), uint8_t(2499 * 7));
    // Lengths the message cannot count are refused, never wrapped.
    pvtest::LogCapture capture({.category = "Gnss"});
    for (int length : {0, 65536, 300000}) {
        Recorder big;
        std::vector<char> bytes(size_t(std::max(length, 1)));
        big.injector.sendInjectXtraData(bytes.data(), length);
        EXPECT_TRUE(big.parts.empty()) << length;
    }
    EXPECT_EQ(capture.count("XTRA download - failed"), 3u);
    Recorder largest;
    std::vector<char> bytes(65535);
    largest.injector.sendInjectXtraData(bytes.data(), 65535);
    ASSERT_EQ(largest.parts.size(), 66u);
    EXPECT_EQ(largest.parts.back().index, 65);
    EXPECT_EQ(largest.parts.back().total, 65535);
}

TEST(QJXtraInjector, RandomAndMutatedFilesKeepTheRules) {
    std::mt19937 random(1240);
    std::vector<uint8_t> v3 = xtraFile(400, 3, 0, 5);
    writeSection(v3, 0, 200, 20);
    writeSection(v3, 200, 200, 100, 1);
    const std::vector<std::vector<uint8_t>> seeds = {xtraFile(300, 2, 0, 1), xtraFile(300, 1, 1, 2), v3};
    for (int round = 0; round < 1500; ++round) {
        std::vector<uint8_t> input = seeds[size_t(round) % seeds.size()];
        if (round % 2 == 0) {
            for (int i = 0; i < 4; ++i)
                input[random() % input.size()] = uint8_t(random() % 3 ? random() % 3 : random());
            if (random() % 3 == 0)
                input.resize(random() % input.size());
        } else {
            input.resize(random() % 500);
            for (auto& b : input)
                b = uint8_t(random() % 4 ? random() % 3 : random());
        }
        const char* broken = assistancerules::checkXtra(input.data(), input.size());
        ASSERT_EQ(broken, nullptr) << broken << " at round " << round;
    }
}
