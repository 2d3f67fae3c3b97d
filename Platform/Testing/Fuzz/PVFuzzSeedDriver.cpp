// The main of a fuzz program's seed run in the normal build (vd_fuzz_target, docs/Fuzzing.md): the
// program's entry point, LLVMFuzzerTestOneInput, is called on the empty input and then on every file
// named on the command line and every regular file of every folder named there (in name order, not
// descending into subfolders), each once, without libFuzzer. A broken rule ends the program as it does
// under the fuzzer (abort); an unreadable input or an entry point that answers other than 0 or -1 (the
// fuzzer's "do not keep this input") ends the run with status 1.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool runBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
    // A copy of exactly the input's size, so that a read past its end is one past the allocation (never a
    // null pointer, as under the fuzzer, also for the empty input).
    std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), data.get());
    int answer = LLVMFuzzerTestOneInput(data.get(), bytes.size());
    if (answer != 0 && answer != -1) {
        fprintf(stderr, "fuzz seeds: %s: the entry point answered %d\n", name.c_str(), answer);
        return false;
    }
    return true;
}

bool runFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "fuzz seeds: cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return runBytes(path, bytes);
}

} // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::vector<std::string> inputs;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        if (fs::is_directory(argv[i], error)) {
            std::vector<std::string> files;
            for (const auto& entry : fs::directory_iterator(argv[i], error))
                if (entry.is_regular_file(error))
                    files.push_back(entry.path().string());
            if (error) {
                fprintf(stderr, "fuzz seeds: cannot list %s: %s\n", argv[i], error.message().c_str());
                ok = false;
            }
            std::sort(files.begin(), files.end());
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else {
            inputs.push_back(argv[i]);
        }
    }
    ok = runBytes("the empty input", {}) && ok;
    size_t ran = 1;
    for (const auto& path : inputs) {
        ok = runFile(path) && ok;
        ++ran;
    }
    printf("fuzz seeds: %zu inputs (the empty one and %zu seeds), %s\n", ran, inputs.size(),
           ok ? "every one passed" : "FAILED");
    return ok ? 0 : 1;
}
