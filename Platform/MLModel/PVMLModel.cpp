/*
 * Turns the text of a model into biases and weights and scores inputs with them. load checks the
 * name, reads the file through one descriptor and hands the bytes to parse. parse splits the text
 * into lines of words and checks them in a fixed order, where each check makes the next indexing
 * valid. predict relies on what parse has established: at least one dimension, none of them zero,
 * and one weight per channel for each class.
 */
#include "Platform/MLModel/PVMLModel.h"

#include "Platform/Log/PVFileIO.h"
#include "Platform/Root/PVRoot.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A name such as "../Two" can't point outside the models folder, since '/' and '.' are refused.
// The cast is needed because isalnum is undefined for a negative char.
bool validName(const std::string& name) {
    if (name.empty() || name.size() > 128)
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
            return false;
    return true;
}

// The words of one line.
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r')
            ++j;
        if (j > i)
            out.emplace_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// The whole word must be one finite number, and out is written only then. errno is cleared first
// because strtod sets it but does not reset it. "1.5x" fails at the leftover x, "1e999" on ERANGE,
// and "nan", which strtod accepts, on isfinite.
bool number(const std::string& word, double& out) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(word.c_str(), &end);
    if (end == word.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

// Digits only, so a sign is refused. Seven digits give at most 9999999, so v can't overflow before
// the range check; a longer word is refused even if it only has more leading zeros.
bool count(const std::string& word, size_t low, size_t high, size_t& out) {
    if (word.empty() || word.size() > 7)
        return false;
    size_t v = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + size_t(c - '0');
    }
    if (v < low || v > high)
        return false;
    out = v;
    return true;
}

} // namespace

std::string PVMLModel::pathForModel(const std::string& name) {
    return PVRoot::path("/System/Library/MotionModels/" + name + ".vxmodel");
}

std::unique_ptr<PVMLModel> PVMLModel::load(const std::string& name, std::string& error) {
    if (!validName(name)) {
        error = "invalid model name";
        return nullptr;
    }
    const std::string path = pathForModel(name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = "no model " + name + " (" + std::strerror(errno) + ")";
        return nullptr;
    }
    struct stat st {};
    std::string text;
    // Asked of the open descriptor, so the file measured is the file read. The size bound has to
    // come before the resize below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > kMaxTextBytes) {
        ::close(fd);
        error = "model " + name + " is not a regular file of at most 1 MiB";
        return nullptr;
    }
    text.resize(size_t(st.st_size));
    const ssize_t got = PVReadFully(fd, text.data(), text.size());
    ::close(fd);
    if (got < 0 || size_t(got) != text.size()) {
        error = "model " + name + " could not be read";
        return nullptr;
    }
    return parse(text, error);
}

std::unique_ptr<PVMLModel> PVMLModel::parse(std::string_view text, std::string& error) {
    if (text.size() > kMaxTextBytes) {
        error = "model text larger than 1 MiB";
        return nullptr;
    }
    std::vector<std::vector<std::string>> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto w = words(text.substr(start, end - start));
        // Blank lines are dropped, so each kept line has a word at index 0, and the line number in
        // an error counts kept lines only.
        if (!w.empty())
            lines.push_back(std::move(w));
        start = end + 1;
    }
    auto model = std::make_unique<PVMLModel>();
    size_t line = 0;
    // Reads line by reference, so line must be set before the checks whose errors should name it.
    auto fail = [&](const char* what) {
        error = std::string(what) + " (line " + std::to_string(line + 1) + ")";
        return nullptr;
    };
    if (lines.size() < 3 || lines[0] != std::vector<std::string>{"vxmodel", "1"})
        return fail("not a version 1 model");
    line = 1;
    if (lines[1][0] != "input" || lines[1].size() < 2 || lines[1].size() > 4)
        return fail("no input shape");
    size_t elements = 1;
    for (size_t i = 1; i < lines[1].size(); ++i) {
        size_t d = 0;
        if (!count(lines[1][i], 1, kMaxDimension, d))
            return fail("a dimension outside 1 to 4096");
        elements *= d;
        // Checked after each factor: 1024 x 1024 is exactly 2^20 and passes, a further factor of 2
        // is refused.
        if (elements > kMaxElements)
            return fail("an input of more than 2^20 elements");
        model->fShape.push_back(d);
    }
    line = 2;
    size_t outputs = 0;
    if (lines[2].size() != 2 || lines[2][0] != "output" || !count(lines[2][1], 0, kMaxOutputs, outputs))
        return fail("no output count of 0 to 256");
    const size_t channels = model->fShape[0];
    // Three outputs need 7 lines: header, input, output, bias and three of weights. From here on
    // lines[3] exists even for 0 outputs, where "bias" stands alone.
    if (lines.size() != 4 + outputs)
        return fail("not one bias line and one weights line per class");
    line = 3;
    if (lines[3][0] != "bias" || lines[3].size() != outputs + 1)
        return fail("a bias line without one value per class");
    model->fBias.resize(outputs);
    for (size_t k = 0; k < outputs; ++k)
        if (!number(lines[3][k + 1], model->fBias[k]))
            return fail("a bias that is not a finite number");
    model->fWeights.assign(outputs, std::vector<double>(channels));
    for (size_t k = 0; k < outputs; ++k) {
        line = 4 + k;
        const auto& w = lines[line];
        if (w[0] != "weights" || w.size() != channels + 1)
            return fail("a weights line without one value per channel");
        for (size_t c = 0; c < channels; ++c)
            if (!number(w[c + 1], model->fWeights[k][c]))
                return fail("a weight that is not a finite number");
    }
    return model;
}

std::optional<PVMLMultiArray> PVMLModel::predict(const PVMLMultiArray& input, std::string& error) const {
    if (input.shape() != fShape) {
        error = "the input's shape is not the model's";
        return std::nullopt;
    }
    const size_t channels = fShape[0];
    // For shape 2 x 1 x 4 there are 8 elements, so perChannel is 4 and channel 1 takes offsets 4
    // to 7. Neither divisor can be 0, as parse refuses a dimension of 0.
    const size_t perChannel = input.count() / channels;
    std::vector<double> means(channels, 0.0);
    for (size_t c = 0; c < channels; ++c) {
        double sum = 0;
        for (size_t i = 0; i < perChannel; ++i) {
            const double v = input.at(c * input.strides()[0] + i);
            if (!std::isfinite(v)) {
                error = "an input element that is not finite";
                return std::nullopt;
            }
            sum += v;
        }
        means[c] = sum / double(perChannel);
    }
    PVMLMultiArray output({fBias.size()});
    for (size_t k = 0; k < fBias.size(); ++k) {
        double score = fBias[k];
        for (size_t c = 0; c < channels; ++c)
            score += fWeights[k][c] * means[c];
        output.at(k) = score;
    }
    return output;
}
