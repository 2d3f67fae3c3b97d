// The motion-sensor log's speed: 100,000 accelerometer items written through the logger beside a bare
// zlib compression of the same encoded bytes, and read back through the reader beside a bare
// decompression. Ratios are medians of several repetitions, wall and CPU time (target within 1.5x).
#include "Benchmarks/BenchmarkRatios.h"

#include "Platform/PB/PBReader.h"
#include "Platform/PB/PBWriter.h"
#include "Shared/Motion/Msl/JXMslAccelAccessory.h"
#include "Shared/Motion/Msl/JXMslFormat.h"
#include "Shared/Motion/Msl/JXMslReader.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Generates one fixed sequence of items with fill() and times it along separate paths: through the
// logger and reader, through zlib alone, and through the decoder alone. encodedItems() and
// writtenFile() each build their result on first use and keep it, so the bare zlib runs and the
// reader runs work from the same items without paying for their preparation again in later
// repetitions. gRoot ties the file paths together: main() must set it before a benchmark runs,
// because the log directories are derived from it. The ratios pair the benchmarks by their
// registered names.
constexpr int kItems = 100000;
std::string gRoot;

// Sets the same fields and their has flags on each call, so one Item can be reused without
// clearing. The moduli 97, 89 and 13 keep the axes from repeating together: i = 100 gives x =
// 0.03, y = -0.22 and z = 9.809, with both times one second past their start.
void fill(JXMsl::Item& item, int i) {
    item.cftime = 700000000.0 + i * 0.01, item.has.cftime = 1;
    JXMsl::Accel* a = item.mutableAccel();
    a->timestamp = 1000.0 + i * 0.01, a->has.timestamp = 1;
    a->x = float(i % 97) * 0.01f, a->has.x = 1;
    a->y = float(i % 89) * -0.02f, a->has.y = 1;
    a->z = 9.8f + float(i % 13) * 0.001f, a->has.z = 1;
}

// The items framed as in a chunk: u32 size, then the encoding.
const std::vector<uint8_t>& encodedItems() {
    static std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> out;
        PB::Writer w;
        JXMsl::Item item;
        for (int i = 0; i < kItems; ++i) {
            fill(item, i);
            // The writer is shared by the whole loop, so it is emptied first; otherwise the length
            // and bytes appended below would include the earlier items.
            w.clear();
            item.writeTo(w);
            uint8_t size[4];
            JXMsl::Format::writeU32(size, uint32_t(w.length()));
            out.insert(out.end(), size, size + 4);
            out.insert(out.end(), w.data(), w.data() + w.length());
        }
        return out;
    }();
    return bytes;
}

// Compresses in a single deflate call: the output is sized by deflateBound, so Z_FINISH can
// complete without a loop for more room. The allocation and stream set-up are part of the cost
// measured by BM_BareCompress.
std::vector<uint8_t> compressAll(const std::vector<uint8_t>& in) {
    z_stream zs{};
    deflateInit(&zs, Z_DEFAULT_COMPRESSION);
    std::vector<uint8_t> out(deflateBound(&zs, in.size()));
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = uInt(in.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    // total_out is read before deflateEnd releases the stream; the resize cuts the worst-case
    // buffer to the bytes produced.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string logDirectory(int run) {
    return gRoot + "/run" + std::to_string(run);
}

void BM_BareCompress(benchmark::State& state) {
    const auto& in = encodedItems();
    for (auto _ : state)
        benchmark::DoNotOptimize(compressAll(in));
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_LoggerWrite(benchmark::State& state) {
    // Static, because the library may call this function several times while it settles on an
    // iteration count and for repetitions. The number keeps rising, so each logger gets a
    // directory of its own and none writes beside an earlier run's file.
    static int run = 0;
    JXMsl::Item item;
    for (auto _ : state) {
        JXMsl::WriterManagerConfig config;
        config.directory = logDirectory(run++);
        JXMsl::Logger logger(std::make_unique<JXMsl::Logger::Manager>(config));
        for (int i = 0; i < kItems; ++i) {
            fill(item, i);
            logger.logItem(item);
        }
        logger.shutdownManager(); // the last chunk written and the file synced
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_BareDecompress(benchmark::State& state) {
    const auto& in = encodedItems();
    std::vector<uint8_t> compressed = compressAll(in);
    std::vector<uint8_t> out(in.size());
    for (auto _ : state) {
        // uncompress takes the capacity in n and replaces it with the length written, so n is set
        // afresh in each iteration.
        uLongf n = out.size();
        uncompress(out.data(), &n, compressed.data(), compressed.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// Writes the items once and returns the path of the resulting file, or an empty string if the
// directory cannot be opened or holds no visible entry. The inner scope destroys the logger before
// the directory is listed. Should there be several entries, the last one readdir returns is kept.
std::string writtenFile() {
    static std::string path = [] {
        JXMsl::WriterManagerConfig config;
        config.directory = gRoot + "/read";
        {
            JXMsl::Logger logger(std::make_unique<JXMsl::Logger::Manager>(config));
            JXMsl::Item item;
            for (int i = 0; i < kItems; ++i) {
                fill(item, i);
                logger.logItem(item);
            }
        }
        std::string found;
        if (DIR* d = opendir(config.directory.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    found = config.directory + "/" + e->d_name;
            closedir(d);
        }
        return found;
    }();
    return path;
}

// The chunk payloads of the written file inflated one by one into a buffer, without framing or decoding:
// what the chunked format itself costs to decompress (each chunk's stream starts without history).
void BM_BareDecompressChunks(benchmark::State& state) {
    std::string path = writtenFile();
    std::vector<std::pair<size_t, size_t>> payloads;
    std::vector<uint8_t> file;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            file.insert(file.end(), buf, buf + n);
        fclose(f);
    }
    // Walks the chunks from offset 8. The length at +12 counts from +16, and its first 12 bytes
    // precede the payload. With at = 8 and length = 100 the payload is 88 bytes at 36, ending at
    // 124, and roundUp8(124) gives the next chunk. The loop stops when fewer than 28 bytes remain.
    for (size_t at = 8; at + 28 <= file.size();) {
        uint32_t length = JXMsl::Format::readU32(file.data() + at + 12);
        payloads.emplace_back(at + 28, length - 12);
        at = JXMsl::Format::roundUp8(at + 16 + length);
    }
    // Room for all the items together, although each chunk is inflated to the start of the buffer
    // and overwrites the one before.
    std::vector<uint8_t> out(encodedItems().size());
    z_stream zs{};
    inflateInit(&zs);
    for (auto _ : state) {
        for (auto [offset, size] : payloads) {
            zs.next_in = file.data() + offset;
            zs.avail_in = uInt(size);
            zs.next_out = out.data();
            zs.avail_out = uInt(out.size());
            inflate(&zs, Z_FINISH);
            // A finished stream accepts no more data until it is reset. Resetting keeps the
            // allocated state, so the loop does not time an inflateInit per chunk.
            inflateReset(&zs);
        }
        benchmark::DoNotOptimize(out.data());
    }
    inflateEnd(&zs);
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_ReaderRead(benchmark::State& state) {
    std::string path = writtenFile();
    for (auto _ : state) {
        JXMsl::Reader reader;
        if (!reader.open(path.c_str())) {
            state.SkipWithError("no file");
            return;
        }
        JXMsl::Item item;
        int n = 0;
        while (reader.readItem(item))
            ++n;
        // Counting the items keeps a read that ended early from passing as a fast one.
        if (n != kItems)
            state.SkipWithError("not every item was read");
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// The decoding share of the reader: the framed items decoded from memory, without zlib.
void BM_DecodeOnly(benchmark::State& state) {
    const auto& in = encodedItems();
    JXMsl::Item item;
    for (auto _ : state) {
        size_t pos = 0;
        // Steps over a 4-byte size and n bytes of encoding at a time; the decoder is given just
        // those n bytes, so it cannot run into the next item's size.
        while (pos + 4 <= in.size()) {
            uint32_t n = JXMsl::Format::readU32(in.data() + pos);
            PB::Reader reader(in.data() + pos + 4, n);
            benchmark::DoNotOptimize(item.readFrom(reader));
            pos += 4 + n;
        }
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareCompress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoggerWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareDecompress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareDecompressChunks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReaderRead)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // A status of zero or more ends the program here, before a temporary directory exists that
    // would need removing.
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/vantaged-msl-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    gRoot = pattern;
    setenv("VANTAGED_ROOT", gRoot.c_str(), 1);
    const int status = BenchmarkMain(
        argc, argv,
        {{"logger writing 100,000 accelerometer items (target within 1.5x)", "BM_LoggerWrite",
          "BM_BareCompress"},
         {"reader reading them back (target within 1.5x)", "BM_ReaderRead", "BM_BareDecompress"},
         {"reader beside inflating the same chunks (the chunking's own cost excluded)", "BM_ReaderRead",
          "BM_BareDecompressChunks"}},
        {});
    // Runs after BenchmarkMain has returned, when the benchmarks no longer need the written logs.
    std::filesystem::remove_all(gRoot);
    return status;
}
