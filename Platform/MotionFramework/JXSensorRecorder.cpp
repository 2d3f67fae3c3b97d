/*
 * Stores accelerometer and gyroscope samples as lines of one text file and reads them back by date
 * range. The rate setters keep both rates in one state behind a mutex and tell the feed, which
 * hands its samples to record() for appending. A read loads the file whole, parses and sorts it,
 * and leaves the result to a list that gives it out in batches. A fixture path replaces the file
 * for reads only; while it is set, rate changes are stored but not passed to the feed.
 */
#include "Platform/MotionFramework/JXSensorRecorder.h"
#include "Platform/MotionFramework/JXSensorRecorderFeed.h"

#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

PVLogRef recorderLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "SensorRecorder");
    return log;
}

constexpr const char* kFolder = "/var/mobile/Library/Caches/com.veltrix.vantaged/SensorRecorder";
// 256 MiB, or 268,435,456 bytes: a larger text is dropped unparsed by read(), and record() stops
// at half of it.
constexpr size_t kMaxFileBytes = size_t(256) << 20;

struct SimState {
    std::mutex mutex;
    bool refuses = false;
    int32_t accelRate = 0;
    int32_t gyroRate = 0;
    std::string fixture;
};

SimState& sim() {
    static SimState state;
    return state;
}

// The slot must be a field of sim(), since it is written under that mutex. A rate out of range or
// a refusal leaves the old rate in force; while refusals are on, even 0 is turned down.
bool setRate(int32_t& slot, int32_t rate) {
    if (rate < 0 || rate > JXSensorRecorder::kMaxRate)
        return false;
    int32_t accel, gyro;
    bool fixture;
    {
        // The rates are copied out and the lock released before the feed is told: that call can
        // wait for the feed's thread to start, and record() on that thread takes this same mutex.
        std::lock_guard<std::mutex> hold(sim().mutex);
        if (sim().refuses)
            return false;
        slot = rate;
        accel = sim().accelRate;
        gyro = sim().gyroRate;
        fixture = !sim().fixture.empty();
    }
    // A fixture answers the reads: nothing needs recording.
    if (!fixture)
        pvsim::SensorRecorder::feedRatesChanged(accel, gyro);
    return true;
}

// The number must fill the whole field: "1.5x" stops at the x and fails, as does an empty field.
// from_chars also reads "inf" and "nan", hence the finite test.
bool parseDouble(std::string_view field, double& out) {
    const char* first = field.data();
    const char* last = first + field.size();
    auto [end, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && end == last && std::isfinite(out);
}

std::unique_ptr<JXSensorRecorderList> read(JXSensorRecorderKind kind, double from, double to) {
    const std::string path = JXSensorRecorder::recordingPath();
    std::ifstream in(path, std::ios::binary);
    std::string text;
    // A file that cannot be opened leaves the text empty, so the caller gets a list of no samples,
    // not a null pointer.
    if (in) {
        std::ostringstream buffer;
        buffer << in.rdbuf();
        text = buffer.str();
    }
    if (text.size() > kMaxFileBytes) {
        PVLOG_ERROR(recorderLog(), "Sensor recording too large to read, %{public}zu bytes", text.size());
        text.clear();
    }
    JXSensorRecorderParse parse = JXSensorRecorderParseText(text, kind, from, to);
    if (parse.malformedLines)
        PVLOG_ERROR(recorderLog(), "Skipped %{public}zu malformed sensor recording lines",
                    parse.malformedLines);
    return std::make_unique<JXSensorRecorderList>(std::move(parse.samples));
}

} // namespace

// The batch is emptied first, so it holds nothing stale when the answer is false. With 1500
// samples and a max of 700, the calls give 700, 700 and 100, then false. A max of 0 answers false
// even while samples remain.
bool JXSensorRecorderList::nextBatch(std::vector<JXSensorRecorderSample>& batch, size_t max) {
    batch.clear();
    if (fNext >= fSamples.size() || max == 0)
        return false;
    const size_t n = std::min(max, fSamples.size() - fNext);
    batch.assign(fSamples.begin() + long(fNext), fSamples.begin() + long(fNext + n));
    fNext += n;
    return true;
}

bool JXSensorRecorder::setAccelSampleRate(int32_t rate) {
    return setRate(sim().accelRate, rate);
}

bool JXSensorRecorder::setGyroSampleRate(int32_t rate) {
    return setRate(sim().gyroRate, rate);
}

std::unique_ptr<JXSensorRecorderList> JXSensorRecorder::accelerometerDataFromDate(double from, double to) {
    return read(JXSensorRecorderKind::Accelerometer, from, to);
}

std::unique_ptr<JXSensorRecorderList> JXSensorRecorder::gyroDataFromDate(double from, double to) {
    return read(JXSensorRecorderKind::Gyroscope, from, to);
}

std::string JXSensorRecorder::recordingPath() {
    {
        std::lock_guard<std::mutex> hold(sim().mutex);
        // The fixture's path is returned as given, without being placed below the root.
        if (!sim().fixture.empty())
            return sim().fixture;
    }
    return PVRoot::path(std::string(kFolder) + "/samples.txt");
}

JXSensorRecorderParse JXSensorRecorderParseText(std::string_view text, JXSensorRecorderKind kind, double from,
                                                double to) {
    JXSensorRecorderParse out;
    const std::string_view wanted = kind == JXSensorRecorderKind::Accelerometer ? "accel" : "gyro";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos)
            eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        // Steps past the newline. For a last line without one, pos becomes size + 1, which ends
        // the loop after that line is read.
        pos = eol + 1;
        // Comes before the blank test, so that an empty line ending in "\r\n" counts as blank, not
        // malformed.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        std::string_view fields[5];
        size_t count = 0;
        size_t i = 0;
        bool tooMany = false;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            if (i >= line.size())
                break;
            size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t')
                ++j;
            // Reached only when a sixth field begins; spaces after the fifth have already ended
            // the loop above.
            if (count == 5) {
                tooMany = true;
                break;
            }
            fields[count++] = line.substr(i, j - i);
            i = j;
        }
        JXSensorRecorderSample s;
        // Both sensor names are accepted here, so sound lines of the other sensor are not counted
        // as malformed; the wanted one is picked afterwards.
        if (tooMany || count != 5 || (fields[0] != "accel" && fields[0] != "gyro") ||
            !parseDouble(fields[1], s.startTime) || !parseDouble(fields[2], s.x) ||
            !parseDouble(fields[3], s.y) || !parseDouble(fields[4], s.z)) {
            ++out.malformedLines;
            continue;
        }
        if (fields[0] == wanted && s.startTime >= from && s.startTime <= to)
            out.samples.push_back(s);
    }
    // Parsed times are all finite, which this comparison needs for a consistent order. Samples of
    // equal time keep their order in the file.
    std::stable_sort(out.samples.begin(), out.samples.end(),
                     [](const JXSensorRecorderSample& a, const JXSensorRecorderSample& b) {
                         return a.startTime < b.startTime;
                     });
    return out;
}

std::string JXSensorRecorderFormatLine(JXSensorRecorderKind kind, const JXSensorRecorderSample& s) {
    char line[160];
    // 17 significant digits bring a double back exactly. A number takes at most 24 characters, so
    // a line needs up to 5 + 4 * 25 + 1 = 106 bytes of the 160.
    snprintf(line, sizeof line, "%s %.17g %.17g %.17g %.17g\n",
             kind == JXSensorRecorderKind::Accelerometer ? "accel" : "gyro", s.startTime, s.x, s.y, s.z);
    return line;
}

namespace pvsim::SensorRecorder {

// Leaves the recording on disk as it is. The feed is told after the lock is released, as in
// setRate().
void reset() {
    {
        std::lock_guard<std::mutex> hold(sim().mutex);
        sim().refuses = false;
        sim().accelRate = 0;
        sim().gyroRate = 0;
        sim().fixture.clear();
    }
    feedRatesChanged(0, 0);
}

// Affects later requests only; rates already granted stay in force.
void setRefusesRates(bool refuses) {
    std::lock_guard<std::mutex> hold(sim().mutex);
    sim().refuses = refuses;
}

int32_t accelRate() {
    std::lock_guard<std::mutex> hold(sim().mutex);
    return sim().accelRate;
}

int32_t gyroRate() {
    std::lock_guard<std::mutex> hold(sim().mutex);
    return sim().gyroRate;
}

void useFixture(const std::string& path) {
    std::lock_guard<std::mutex> hold(sim().mutex);
    sim().fixture = path;
}

bool record(JXSensorRecorderKind kind, const JXSensorRecorderSample& sample) {
    {
        std::lock_guard<std::mutex> hold(sim().mutex);
        const int32_t rate = kind == JXSensorRecorderKind::Accelerometer ? sim().accelRate : sim().gyroRate;
        if (rate <= 0)
            return false;
    }
    // Built from the folder constant, not from recordingPath(), so samples are not appended to a
    // fixture.
    const std::string folder = PVRoot::path(kFolder);
    std::string error;
    if (!PVRoot::makeDirectories(folder, 0700, &error)) {
        PVLOG_ERROR(recorderLog(), "Cannot create the sensor recording folder: %{public}s", error.c_str());
        return false;
    }
    const std::string path = folder + "/samples.txt";
    // O_APPEND puts each write at the file's current end; O_NOFOLLOW makes the open fail if
    // samples.txt is a symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        PVLOG_ERROR(recorderLog(), "Cannot open the sensor recording: %{public}s", std::strerror(errno));
        return false;
    }
    // Past half the reader's limit the recording stops growing (a day of 100 Hz samples of both
    // sensors), so that it stays readable; said once per run of refusals.
    static std::atomic<bool> full{false};
    struct stat st {};
    // Tested before the append, so a file one byte short of 134,217,728 still takes another line.
    if (::fstat(fd, &st) == 0 && size_t(st.st_size) >= kMaxFileBytes / 2) {
        ::close(fd);
        // exchange() returns the previous value, so of several threads arriving here only the
        // first logs.
        if (!full.exchange(true))
            PVLOG_ERROR(recorderLog(), "Sensor recording full at %{public}lld bytes, later samples dropped",
                        (long long)st.st_size);
        return false;
    }
    full = false;
    const std::string line = JXSensorRecorderFormatLine(kind, sample);
    // The line goes out in a single write; a partial one is reported as failure.
    const bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    ::close(fd);
    if (!ok)
        PVLOG_ERROR(recorderLog(), "Cannot write the sensor recording");
    return ok;
}

} // namespace pvsim::SensorRecorder
