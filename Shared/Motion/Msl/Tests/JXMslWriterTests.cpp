// The writer: file and chunk layout, appending, the flush timer, growth for a large item, and a
// round trip of several record kinds through the reader.
#include "Shared/Motion/Msl/JXMsl.h"
#include "Shared/Motion/Msl/JXMslAccelAccessory.h"
#include "Shared/Motion/Msl/JXMslLocationFallHint.h"
#include "Shared/Motion/Msl/JXMslMotionState.h"
#include "Shared/Motion/Msl/JXMslWorkoutRecorder.h"
#include "Shared/Motion/Msl/Tests/JXMslFileTestSupport.h"
#include "Shared/Motion/Msl/Tests/JXMslTestSupport.h"

#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace jx_msl_writer_tests {

using namespace JXMsl;
using namespace jxmsltest;

namespace {

Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes inflateAll(const uint8_t* data, size_t n) {
    Bytes out(1 << 20);
    uLongf len = out.size();
    EXPECT_EQ(uncompress(out.data(), &len, data, n), Z_OK);
    out.resize(len);
    return out;
}

// Whether any descriptor of this process refers to the file at path.
bool descriptorOpenOn(const std::string& path) {
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real))
        return false;
    bool found = false;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            char target[PATH_MAX] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            found =
                found || (e->d_name[0] != '.' && ::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                          std::strcmp(target, real) == 0);
        }
        closedir(d);
    }
    return found;
}

} // namespace

TEST(JXMslWriterTests, NewFileLayoutAndOneEmptyItem) {
    pvtest::TemporaryRoot root;
    std::string path = root.path("a.msl");
    Writer writer;
    ASSERT_TRUE(writer.open(path.c_str(), 4));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readAll(path), fileHeader());

    writer.write(Item{});
    // Nothing reaches the file before the chunk closes, but the size counts the compressed bytes.
    EXPECT_EQ(readAll(path).size(), 8u);
    EXPECT_GT(writer.size(), 8u);
    writer.close();

    Bytes file = readAll(path);
    ASSERT_GE(file.size(), 36u);
    EXPECT_EQ(toHex(Bytes(file.begin(), file.begin() + 20)),
              "6d 53 6c 00 be c5 20 e0 59 79 e0 d5 b3 aa 79 59 73 65 6e 73");
    uint32_t length = Format::readU32(file.data() + 20);
    EXPECT_EQ(Format::readU32(file.data() + 24), 1u); // item count
    EXPECT_EQ(file.size(), 8 + Format::roundUp8(28 + length - 12));
    for (size_t i = 8 + 28 + length - 12; i < file.size(); ++i)
        EXPECT_EQ(file[i], 0) << "padding at " << i;
    EXPECT_EQ(inflateAll(file.data() + 36, length - 12), Bytes(4, 0));
    EXPECT_EQ(writer.size(), file.size());
}

TEST(JXMslWriterTests, AppendingAndRefusals) {
    pvtest::TemporaryRoot root;
    // A file of 13 bytes with a good header takes its next chunk at 16.
    Bytes thirteen = fileHeader();
    thirteen.resize(13, 0xee);
    std::string path = root.writeFile("b.msl", std::string(thirteen.begin(), thirteen.end()));
    {
        Writer writer;
        ASSERT_TRUE(writer.open(path.c_str(), 4));
        EXPECT_EQ(writer.size(), 16u);
        Item item = accelItem(1);
        writer.write(item);
        writer.close();
    }
    Bytes file = readAll(path);
    EXPECT_EQ(Format::readU32(file.data() + 16), Format::kSync1);
    EXPECT_EQ(file[13], 0);
    Reader reader;
    ASSERT_TRUE(reader.open(path.c_str()));
    auto item = reader.nextItem();
    ASSERT_TRUE(item && item->accel);
    EXPECT_EQ(item->accel->x, 1.0f);
    EXPECT_FALSE(reader.nextItem());

    // Short and wrong signatures, a missing directory and a symbolic link are refused.
    std::string five = root.writeFile("c.msl", "mSl\0\xbe");
    std::string wrongMagic = root.writeFile("d.msl", std::string("mSl\0\x01\x02\x03\x04", 8));
    std::string link = root.path("e.msl");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    for (const std::string& p : {five, wrongMagic, link, root.path("missing/x.msl")}) {
        Writer w;
        EXPECT_FALSE(w.open(p.c_str(), 4)) << p;
    }
}

// A writer takes one file: a second open is refused, whatever the first did, and leaves no descriptor
// behind once the writer is gone; the items go to the first file.
TEST(JXMslWriterTests, ASecondOpenIsRefusedAndLeavesNoDescriptor) {
    pvtest::TemporaryRoot root;
    const std::string bad = root.writeFile("bad.msl", std::string("mSl\0\x01\x02\x03\x04", 8));
    struct Case {
        const char* name;
        std::string first, second;
        bool firstOpens;
    };
    const Case cases[] = {
        {"failed, then a good file", bad, root.path("g1.msl"), false},
        {"opened, then a bad file", root.path("g2.msl"), bad, true},
        {"opened, then another good file", root.path("g3.msl"), root.path("g4.msl"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Writer writer;
            EXPECT_EQ(writer.open(c.first.c_str(), 4), c.firstOpens);
            EXPECT_FALSE(writer.open(c.second.c_str(), 4));
            EXPECT_EQ(writer.isOpen(), c.firstOpens);
            if (c.firstOpens) {
                writer.write(accelItem(3));
                writer.close();
                Reader reader;
                ASSERT_TRUE(reader.open(c.first.c_str()));
                auto item = reader.nextItem();
                ASSERT_TRUE(item && item->accel);
                EXPECT_EQ(item->accel->x, 3.0f);
            }
        }
        pvtest::drain();
        EXPECT_FALSE(descriptorOpenOn(c.first));
        EXPECT_FALSE(descriptorOpenOn(c.second));
    }
}

// A file whose last chunk a crash cut short, wherever the cut falls, takes a new writer's chunks after
// its end, and the reader gives every item of the whole chunk before it and of the new one, last.
TEST(JXMslWriterTests, AppendingAfterACutChunkKeepsEveryChunkReadable) {
    pvtest::TemporaryRoot root;
    const std::string whole = root.path("whole.msl");
    uint64_t cutChunk = 0;
    {
        Writer writer;
        ASSERT_TRUE(writer.open(whole.c_str(), 4));
        for (int x = 1; x <= 5; ++x)
            writer.write(accelItem(float(x)));
        writer.flush();
        cutChunk = writer.size();
        for (int x = 10; x < 30; ++x)
            writer.write(accelItem(float(x)));
        writer.close();
    }
    const Bytes file = readAll(whole);
    ASSERT_GT(file.size(), cutChunk + 28);
    for (uint64_t cut = cutChunk + 1; cut < file.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::string path =
            root.writeFile("cut.msl", std::string(file.begin(), file.begin() + long(cut)));
        {
            Writer writer;
            ASSERT_TRUE(writer.open(path.c_str(), 4));
            EXPECT_EQ(writer.size(), Format::roundUp8(cut));
            writer.write(accelItem(100));
            writer.write(accelItem(101));
            writer.close();
        }
        Reader reader;
        ASSERT_TRUE(reader.open(path.c_str()));
        std::vector<float> xs;
        while (auto item = reader.nextItem())
            xs.push_back(item->accel ? item->accel->x : -1.0f);
        ASSERT_GE(xs.size(), 7u);
        EXPECT_EQ(std::vector<float>(xs.begin(), xs.begin() + 5), (std::vector<float>{1, 2, 3, 4, 5}));
        EXPECT_EQ(std::vector<float>(xs.end() - 2, xs.end()), (std::vector<float>{100, 101}));
        // Between them come what the cut chunk's stream gave before it failed, salvaged as it is.
        EXPECT_EQ(std::count(xs.begin(), xs.end(), 100.0f), 1);
        ::unlink(path.c_str());
    }
}

TEST(JXMslWriterTests, FlushTimerClosesAnOpenChunk) {
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    std::string path = root.path("t.msl");
    Writer writer;
    writer.setFlushTimeout(10000000000LL); // 10 s
    ASSERT_TRUE(writer.open(path.c_str(), 4));
    Item item = accelItem(2);
    writer.write(item);
    clock.advance(9);
    pvtest::drain();
    EXPECT_EQ(writer.flushCount(), 0u);
    clock.advance(2);
    pvtest::drain();
    EXPECT_EQ(writer.flushCount(), 1u);
    // An idle writer makes no chunks.
    clock.advance(100);
    pvtest::drain();
    EXPECT_EQ(writer.flushCount(), 1u);
    writer.close();
    EXPECT_GT(readAll(path).size(), 8u);
}

// A chunk opened after a flush is closed one timeout after its own first item, not the earlier
// chunk's; a writer destroyed with a chunk open writes nothing more, and its timer never fires.
TEST(JXMslWriterTests, TheFlushTimerFollowsTheChunkOpenNow) {
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    std::string path = root.path("t.msl");
    auto writer = std::make_unique<Writer>();
    writer->setFlushTimeout(10000000000LL); // 10 s
    ASSERT_TRUE(writer->open(path.c_str(), 4));
    writer->write(accelItem(1));
    clock.advance(5);
    pvtest::drain();
    writer->flush();
    clock.advance(1);
    writer->write(accelItem(2));
    pvtest::drain();
    clock.advance(5); // 11 s: the first chunk's time, gone with it
    pvtest::drain();
    EXPECT_EQ(writer->flushCount(), 1u);
    clock.advance(6); // 17 s: the second chunk's
    pvtest::drain();
    EXPECT_EQ(writer->flushCount(), 2u);
    writer->write(accelItem(3));
    writer->close();
    const size_t written = readAll(path).size();
    writer->write(accelItem(4));
    pvtest::drain();
    writer.reset();
    clock.advance(60);
    pvtest::drain();
    EXPECT_EQ(readAll(path).size(), written);
}

TEST(JXMslWriterTests, SetFlushTimeoutAfterOpenIsFatal) {
    pvtest::TemporaryRoot root;
    std::string path = root.path("f.msl");
    EXPECT_DEATH(
        {
            Writer writer;
            writer.open(path.c_str(), 4);
            writer.setFlushTimeout(1);
        },
        "Writer::setFlushTimeout\\(\\) must be called before ::open\\(\\)\\.");
}

TEST(JXMslWriterTests, LargeItemGrowsTheChunkAndClosesIt) {
    pvtest::TemporaryRoot root;
    std::string path = root.path("g.msl");
    Writer writer;
    ASSERT_TRUE(writer.open(path.c_str(), 4));
    Item big;
    auto* v = big.mutableIntersiloVellumCodingData();
    std::string noise(200000, '\0');
    uint32_t s = 12345;
    for (char& c : noise)
        c = char((s = s * 1103515245 + 12345) >> 16);
    v->codedInvocation = std::make_unique<PB::Data>(noise.data(), noise.size());
    Item small = accelItem(3);
    writer.write(small);
    writer.write(big); // overflows: the chunk grows and closes after this item
    EXPECT_EQ(writer.flushCount(), 1u);
    writer.write(small);
    writer.close();
    EXPECT_EQ(writer.flushCount(), 2u);

    Reader reader;
    ASSERT_TRUE(reader.open(path.c_str()));
    auto a = reader.nextItem(), b = reader.nextItem(), c = reader.nextItem();
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(a->accel);
    ASSERT_TRUE(b->intersiloVellumCodingData && b->intersiloVellumCodingData->codedInvocation);
    EXPECT_EQ(*b->intersiloVellumCodingData->codedInvocation, PB::Data(noise.data(), noise.size()));
    EXPECT_TRUE(c->accel);
    EXPECT_FALSE(reader.nextItem());
}

TEST(JXMslWriterTests, SeveralRecordKindsRoundTrip) {
    pvtest::TemporaryRoot root;
    std::string path = root.path("r.msl");
    std::vector<std::unique_ptr<Item>> written;
    auto add = [&] { return written.emplace_back(std::make_unique<Item>()).get(); };
    Item* a = add();
    a->cftime = 10, a->has.cftime = 1;
    a->mutableAccel()->z = 9.8f, a->accel->has.z = 1;
    Item* b = add();
    b->cftime = 11, b->has.cftime = 1;
    auto* scan = b->mutableWorkoutRecorderWifiScanResults()->mutableSuper();
    scan->addEntries()->rssi = -70, scan->entries.back()->has.rssi = 1;
    auto* drop = b->mutableAccessoryAccel();
    drop->location = 2, drop->has.location = 1;
    Item* c = add();
    auto call = std::make_unique<IntersiloVellumCodingData>();
    call->fromName = std::make_unique<std::string>("QJFrom");
    call->toName = std::make_unique<std::string>("QJTo");
    c->setIntersiloVellumCodingData(std::move(call));
    auto tap = std::make_unique<DoubleTap>();
    tap->doubleTapStatus = 3, tap->has.doubleTapStatus = 1;
    c->setDoubleTap(std::move(tap));
    add(); // an empty item
    {
        Writer writer;
        ASSERT_TRUE(writer.open(path.c_str(), 4));
        writer.write(*written[0]);
        writer.write(*written[1]);
        writer.flush(); // two chunks
        writer.write(*written[2]);
        writer.write(*written[3]);
        writer.close();
        EXPECT_EQ(writer.itemCount(), 4u);
    }
    Reader reader;
    ASSERT_TRUE(reader.open(path.c_str()));
    for (const auto& expected : written) {
        auto item = reader.nextItem();
        ASSERT_TRUE(item);
        EXPECT_EQ(item->encoded(), expected->encoded());
        EXPECT_EQ(item->text("item"), expected->text("item"));
    }
    EXPECT_FALSE(reader.nextItem());
    EXPECT_FALSE(reader.isOpen());
    EXPECT_EQ(reader.damagedChunks(), 0u);
}

// A compression step that fills the chunk's space grants the reserve at once, so the chunk closes after
// that item: an open chunk always has space left (before, it stayed open full and took one more item).
TEST(JXMslWriterTests, AnItemThatFillsTheSpaceClosesTheChunk) {
    pvtest::TemporaryRoot root;
    std::string path = root.path("h.msl");
    Writer writer;
    ASSERT_TRUE(writer.open(path.c_str(), 4));
    const uint64_t space = 32768 - 1024 - Format::kChunkHeaderSize;
    uint64_t base = writer.size(), flushes = 0;
    uint32_t s = 1;
    std::vector<size_t> sizes;
    for (int i = 0; i < 400; ++i) {
        std::string noise(1 + ((s = s * 1103515245 + 12345) >> 16) % 700, '\0');
        for (char& c : noise)
            c = char((s = s * 1103515245 + 12345) >> 16);
        sizes.push_back(noise.size());
        Item item;
        item.mutableIntersiloVellumCodingData()->codedInvocation =
            std::make_unique<PB::Data>(noise.data(), noise.size());
        writer.write(item);
        if (writer.flushCount() != flushes) {
            flushes = writer.flushCount();
            base = writer.size();
        }
        ASSERT_LT(writer.size() - base, space) << "item " << i;
    }
    writer.close();
    Reader reader;
    ASSERT_TRUE(reader.open(path.c_str()));
    for (size_t n : sizes) {
        auto item = reader.nextItem();
        ASSERT_TRUE(item && item->intersiloVellumCodingData &&
                    item->intersiloVellumCodingData->codedInvocation);
        EXPECT_EQ(item->intersiloVellumCodingData->codedInvocation->length(), n);
    }
    EXPECT_FALSE(reader.nextItem());
    EXPECT_EQ(reader.damagedChunks(), 0u);
}


// Walks a written file chunk by chunk by its length fields: each chunk starts on a multiple of 8, its
// padding is zero, its payload is the stand-alone zlib stream that the default compressor makes of its
// framed items, and its header carries the wall-clock time of its first item (seconds since 1970 and
// microsecond-grained nanoseconds). Appending to a file of 1001 bytes starts at 1008.
TEST(JXMslWriterTests, ChunksAreAlignedStandAloneAndStampedWithTheirFirstItem) {
    pvtest::VirtualClockScope clock(700000000.375);
    pvtest::TemporaryRoot root;
    Bytes start = fileHeader();
    start.resize(1001, 0xee);
    std::string path = root.writeFile("w.msl", std::string(start.begin(), start.end()));
    struct Expected {
        std::vector<float> xs;
        uint32_t seconds;
    };
    const uint32_t epoch = 978307200u + 700000000u;
    const std::vector<Expected> expected = {{{1, 2}, epoch + 5}, {{3}, epoch + 10}, {{4, 5, 6}, epoch + 12}};
    {
        Writer writer;
        ASSERT_TRUE(writer.open(path.c_str(), 4));
        EXPECT_EQ(writer.size(), 1008u);
        clock.advance(5); // the chunk's time is its first item's, not the open's
        writer.write(accelItem(1));
        clock.advance(3);
        writer.write(accelItem(2));
        writer.flush();
        clock.advance(2);
        writer.write(accelItem(3));
        writer.flush();
        clock.advance(2);
        for (float x : {4.0f, 5.0f, 6.0f})
            writer.write(accelItem(x));
        writer.close();
    }
    Bytes file = readAll(path);
    ASSERT_GT(file.size(), 1008u);
    for (size_t i = 1001; i < 1008; ++i)
        EXPECT_EQ(file[i], 0) << "gap byte " << i;
    uint64_t at = 1008;
    for (const Expected& e : expected) {
        SCOPED_TRACE(at);
        ASSERT_EQ(at % 8, 0u);
        ASSERT_LE(at + Format::kChunkHeaderSize, file.size());
        const uint8_t* h = file.data() + at;
        EXPECT_EQ(toHex(Bytes(h, h + 12)), "59 79 e0 d5 b3 aa 79 59 73 65 6e 73");
        EXPECT_EQ(Format::readU32(h + 8), Format::kChunkTypeSens);
        const uint32_t length = Format::readU32(h + 12);
        EXPECT_EQ(Format::readU32(h + 16), e.xs.size());
        EXPECT_EQ(Format::readU32(h + 20), e.seconds);
        EXPECT_EQ(Format::readU32(h + 24), 375000000u);
        ASSERT_GE(length, Format::kLengthOverhead);
        const uint64_t end = at + 16 + length;
        const uint64_t next = Format::roundUp8(end);
        ASSERT_LE(next, file.size());
        EXPECT_EQ(next, Format::roundUp8(at + 28 + (length - 12)));
        for (uint64_t i = end; i < next; ++i)
            EXPECT_EQ(file[i], 0) << "padding at " << i;
        std::vector<Item> items;
        for (float x : e.xs)
            items.push_back(accelItem(x));
        std::vector<const Item*> ptrs;
        for (const Item& item : items)
            ptrs.push_back(&item);
        const Bytes payload(h + 28, h + 28 + (length - 12));
        EXPECT_EQ(payload, zlibCompress(framed(ptrs)));
        at = next;
    }
    EXPECT_EQ(at, file.size());
}

}  // namespace jx_msl_writer_tests
