// The reader over hand-built and damaged files: resynchronisation, truncation, skipped items and a
// bounded random-damage run that must neither crash nor read outside the file.
#include "Shared/Motion/Msl/JXMsl.h"
#include "Shared/Motion/Msl/JXMslAccelAccessory.h"
#include "Shared/Motion/Msl/Tests/JXMslFileTestSupport.h"

#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace jx_msl_reader_tests {

using namespace JXMsl;
using namespace jxmsltest;

namespace {

// The accel x of every item read, in order.
std::vector<float> readXs(const Bytes& file, Reader* use = nullptr) {
    Reader own;
    Reader& reader = use ? *use : own;
    std::vector<float> xs;
    if (!reader.openBuffer(file.data(), file.size()))
        return {-1};
    while (auto item = reader.nextItem())
        xs.push_back(item->accel && item->accel->has.x ? item->accel->x : -2);
    return xs;
}

Bytes sensChunk(std::vector<float> xs) {
    std::vector<Item> items;
    for (float x : xs)
        items.push_back(accelItem(x));
    std::vector<const Item*> ptrs;
    for (auto& i : items)
        ptrs.push_back(&i);
    return chunk(zlibCompress(framed(ptrs)), uint32_t(xs.size()));
}

} // namespace

TEST(JXMslReaderTests, OpenChecksTheHeader) {
    pvtest::TemporaryRoot root;
    Reader reader;
    std::string header(reinterpret_cast<const char*>(Format::kFileHeader), 8);
    EXPECT_TRUE(reader.open(root.writeFile("h.msl", header).c_str()));
    Item item;
    EXPECT_FALSE(reader.readItem(item));
    EXPECT_FALSE(reader.isOpen());
    EXPECT_FALSE(reader.readItem(item));
    for (const std::string& contents : {std::string(), header.substr(0, 7), header.substr(0, 4) + "abcd"})
        EXPECT_FALSE(reader.open(root.writeFile("x.msl", contents).c_str()));
    EXPECT_FALSE(reader.open(root.path("missing.msl").c_str()));
}

// A path that names no regular file is refused at once: a FIFO without a writer must not hold the
// caller (the replay service's queue) waiting.
TEST(JXMslReaderTests, OpenRefusesWhatIsNoRegularFileWithoutBlocking) {
    pvtest::TemporaryRoot root;
    const std::string fifo = root.path("fifo.msl");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, root.path()}) {
        SCOPED_TRACE(path);
        auto opened = std::async(std::launch::async, [path] {
            Reader reader;
            return reader.open(path.c_str());
        });
        if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "open blocked";
            // Release the blocked open so that the test ends.
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
        EXPECT_FALSE(opened.get());
    }
}

TEST(JXMslReaderTests, ResynchronisesOverGarbageAndSkipsOtherChunkTypes) {
    Bytes file = fileHeader();
    append(file, sensChunk({1, 2}));
    append(file, Bytes(24, 0x5a));
    append(file, sensChunk({3}));
    append(file, chunk(Bytes(13, 0x77), 0, 0x61746164)); // "data": skipped by its length
    append(file, sensChunk({4}));
    EXPECT_EQ(readXs(file), (std::vector<float>{1, 2, 3, 4}));
}

TEST(JXMslReaderTests, DamagedItemIsSkippedAndOversizedItemEndsTheChunk) {
    Item good1 = accelItem(1), good2 = accelItem(2);
    Bytes content = framed({&good1});
    // A framed item whose encoding is cut inside its accel sub-message.
    Bytes bad = {5, 0, 0, 0, 0xca, 0x3e, 0x09, 0x15, 0x00};
    append(content, bad);
    append(content, framed({&good2}));
    // Then a size larger than what is left of the chunk: the rest is dropped.
    append(content, Bytes{0xff, 0, 0, 0, 1, 2});
    Bytes file = fileHeader();
    append(file, chunk(zlibCompress(content), 4));
    append(file, sensChunk({7}));
    Reader reader;
    EXPECT_EQ(readXs(file, &reader), (std::vector<float>{1, 2, 7}));
    EXPECT_EQ(reader.damagedItems(), 1u);
}

TEST(JXMslReaderTests, TruncatedOrDamagedStreamYieldsItsItemsThenResynchronises) {
    // Enough incompressible items that the stream's first part inflates on its own.
    std::vector<float> xs;
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i)
        xs.push_back(float(rng() % 100000) / 7.0f);
    Bytes good = sensChunk(xs);
    uint32_t length = Format::readU32(good.data() + 12);

    // Damage in the middle of the compressed payload.
    Bytes damaged = good;
    for (size_t i = 28 + (length - 12) / 2; i < 28 + (length - 12) / 2 + 16; ++i)
        damaged[i] ^= 0xa5;
    Bytes file = fileHeader();
    append(file, damaged);
    append(file, sensChunk({-100}));
    Reader reader;
    std::vector<float> got = readXs(file, &reader);
    ASSERT_GE(got.size(), 2u);
    EXPECT_LT(got.size(), xs.size() + 1);
    EXPECT_EQ(got.back(), -100);
    EXPECT_EQ(got.front(), xs.front());
    EXPECT_GE(reader.damagedChunks(), 1u);

    // The file cut mid-chunk: the items before the cut are read, then the file ends.
    Bytes cut = fileHeader();
    append(cut, sensChunk({5}));
    append(cut, Bytes(good.begin(), good.begin() + 28 + (length - 12) / 2));
    got = readXs(cut);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], 5);
    EXPECT_EQ(got[1], xs[0]);
    EXPECT_LT(got.size(), xs.size() + 1);
}

TEST(JXMslReaderTests, LastChunkNeedsMoreThanSixteenPayloadBytes) {
    Item item = accelItem(9);
    Bytes content = framed({&item});
    Bytes payload = zlibCompress(content);
    ASSERT_GT(payload.size(), 17u);
    for (size_t present : {size_t(16), size_t(17), payload.size()}) {
        SCOPED_TRACE(present);
        Bytes file = fileHeader();
        Bytes c = chunk(payload, 1);
        c.resize(28 + present);
        // The declared length still covers the whole payload (and then some: it reaches past the end).
        Format::writeU32(c.data() + 12, uint32_t(payload.size() + 12 + 8));
        append(file, c);
        std::vector<float> got = readXs(file);
        if (present <= 16) {
            EXPECT_TRUE(got.empty());
        } else if (present == payload.size()) {
            EXPECT_EQ(got, std::vector<float>{9});
        }
    }
    // A small last chunk that ends exactly at the end of the file (no padding needed) is whole.
    Bytes exact = fileHeader();
    Bytes small = chunk(zlibCompress(Bytes(4, 0)), 1);
    ASSERT_EQ(Format::readU32(small.data() + 12) + 16, small.size());
    append(exact, small);
    Reader exactReader;
    ASSERT_TRUE(exactReader.openBuffer(exact.data(), exact.size()));
    EXPECT_NE(exactReader.nextItem(), nullptr);
    // A chunk header that starts 16 bytes or less before the end ends reading.
    Bytes file = fileHeader();
    append(file, sensChunk({1}));
    Bytes tail = sensChunk({2});
    tail.resize(16);
    append(file, tail);
    EXPECT_EQ(readXs(file), std::vector<float>{1});
}

TEST(JXMslReaderTests, LengthBelowTwelveIsDamage) {
    Bytes file = fileHeader();
    Bytes bad = sensChunk({1});
    Format::writeU32(bad.data() + 12, 3);
    append(file, bad);
    append(file, sensChunk({2}));
    EXPECT_EQ(readXs(file), std::vector<float>{2});
}

// Random damage of a valid file, bounded: every read stays inside the file (checked by the sanitizer
// pass) and ends.
TEST(JXMslReaderTests, RandomDamageNeverCrashes) {
    Bytes base = fileHeader();
    for (int c = 0; c < 6; ++c) {
        std::vector<float> xs;
        for (int i = 0; i < 40; ++i)
            xs.push_back(float(c * 100 + i));
        append(base, sensChunk(xs));
    }
    std::mt19937 rng(20261227);
    for (int round = 0; round < 1500; ++round) {
        Bytes file = base;
        int edits = 1 + int(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            size_t at = 8 + rng() % (file.size() - 8);
            switch (rng() % 4) {
            case 0:
                file[at] ^= uint8_t(1u << (rng() % 8));
                break;
            case 1:
                file[at] = uint8_t(rng());
                break;
            case 2:
                file.resize(at);
                break;
            default: // a huge length or count field
                if (at + 4 <= file.size())
                    Format::writeU32(file.data() + at, 0xfffffff0u);
            }
            if (file.size() <= 8)
                break;
        }
        Reader reader;
        if (!reader.openBuffer(file.data(), file.size()))
            continue;
        size_t n = 0;
        while (auto item = reader.nextItem())
            ASSERT_LT(++n, 100000u);
    }
}

}  // namespace jx_msl_reader_tests
