// Request archive: appending 10,000 records (a 60-byte location message each, as field 2) and combining
// them into the primary file, against a bare loop that appends the same framed bytes to one file and
// copies them once, and against that loop with one rename per record. The archive's own costs are a rename per record (the count lives in the file name)
// and the header and concatenation at the end.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Platform/LocationMessages/QJPDataWriter.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

constexpr int kRecords = 10000;

const std::string& rootDirectory() {
    static const std::string* root = [] {
        char pattern[] = "/tmp/vantaged-harvest-bench-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        ::setenv("VANTAGED_ROOT", made ? made : "/tmp", 1);
        return new std::string(made ? made : "/tmp");
    }();
    return *root;
}

const std::string& record() {
    static const std::string bytes(60, 'r');
    return bytes;
}

void archivePass() {
    const std::string dir = rootDirectory() + "/var/root/Library/Caches/vantaged/harvest/QJSubHarvesterTracks";
    auto archive = QJHRequestArchive::initWithDirectory(dir, 101);
    for (int i = 0; i < kRecords; ++i)
        archive->writeSecondaryData(record().data(), record().size(), 2);
    archive->writePrimaryData("meta", 4);
    PVDataRef body = archive->mappedData();
    benchmark::DoNotOptimize(body ? body->length() : 0);
    archive->eraseAllData();
}

void barePass() {
    const std::string dir = rootDirectory() + "/bare";
    std::filesystem::create_directories(dir);
    const std::string secondary = dir + "/secondary", primary = dir + "/primary";
    QJPDataWriter framed;
    framed.writeLengthDelimitedField(2, record().data(), record().size());
    const int out = ::open(secondary.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    for (int i = 0; i < kRecords; ++i)
        benchmark::DoNotOptimize(::write(out, framed.data().data(), framed.data().size()));
    ::close(out);
    std::filesystem::copy_file(secondary, primary, std::filesystem::copy_options::overwrite_existing);
    ::unlink(secondary.c_str());
    ::unlink(primary.c_str());
}

// The same loop with the one rename per record that keeps the count in the name: the archive's floor.
void bareRenamePass() {
    const std::string dir = rootDirectory() + "/bare-rename";
    std::filesystem::create_directories(dir);
    const std::string primary = dir + "/primary";
    QJPDataWriter framed;
    framed.writeLengthDelimitedField(2, record().data(), record().size());
    std::string name = dir + "/secondary-0";
    const int out = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    for (int i = 0; i < kRecords; ++i) {
        benchmark::DoNotOptimize(::write(out, framed.data().data(), framed.data().size()));
        std::string next = dir + "/secondary-" + std::to_string(i + 1);
        ::rename(name.c_str(), next.c_str());
        name = std::move(next);
    }
    ::close(out);
    std::filesystem::copy_file(name, primary, std::filesystem::copy_options::overwrite_existing);
    ::unlink(name.c_str());
    ::unlink(primary.c_str());
}

void BM_BareAppendRename10k(benchmark::State& state) {
    for (auto _ : state)
        bareRenamePass();
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_HarvestArchiveAppendCombine10k(benchmark::State& state) {
    for (auto _ : state)
        archivePass();
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_BareAppend10k(benchmark::State& state) {
    for (auto _ : state)
        barePass();
    state.SetItemsProcessed(state.iterations() * kRecords);
}

BENCHMARK(BM_HarvestArchiveAppendCombine10k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareAppend10k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareAppendRename10k)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    rootDirectory();
    return BenchmarkMain(argc, argv,
                         {{"harvest archive: 10,000 appends and combining", "BM_HarvestArchiveAppendCombine10k",
                           "BM_BareAppend10k", false},
                          {"harvest archive against appends with a rename each", "BM_HarvestArchiveAppendCombine10k",
                           "BM_BareAppendRename10k", false}},
                         {{"BM_HarvestArchiveAppendCombine10k", kRecords, archivePass},
                          {"BM_BareAppend10k", kRecords, barePass},
                          {"BM_BareAppendRename10k", kRecords, bareRenamePass}});
}
