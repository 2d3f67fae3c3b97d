/*
 * Serves a small symbol table through which callers find the log-creating function and the
 * motion-state problem type by name. A call through the function pointer checks both names, makes
 * the report directory, opens a new file there and lends its descriptor to the writer before
 * syncing and closing it. The table is shared by the whole process, and lookups and test overrides
 * take its mutex; creating a log does not touch it.
 */
#include "Platform/DiagnosticLog/PVDiagnosticLog.h"

#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>

namespace PVDiagnosticLog {

namespace {

PVLogRef log() {
    static PVLogRef sLog = PVLogCreate("com.veltrix.vantaged.Platform", "DiagnosticLog");
    return sLog;
}

const char* const kMotionStateProblemType = "MotionStateLog";

// Names become file names: only letters, digits, '.', '-' and '_', and never "." or "..".
bool isSafeName(const char* name) {
    if (!name || !*name || std::strlen(name) > 128 || !std::strcmp(name, ".") || !std::strcmp(name, ".."))
        return false;
    // The cast matters because isalnum is undefined for negative char values. A slash fails here,
    // so "../x" is refused although it is not exactly "..".
    for (const char* c = name; *c; ++c)
        if (!(std::isalnum(static_cast<unsigned char>(*c)) || *c == '.' || *c == '-' || *c == '_'))
            return false;
    return true;
}

bool createForSubmission(const char* problemType, const char* logName, const PVDictionaryRef&,
                         const Writer& writer) {
    if (!isSafeName(problemType) || !isSafeName(logName)) {
        PVLOG_ERROR(log(), "diagnostic log refused: bad problem type or name");
        return false;
    }
    const std::string directory = submissionDirectory();
    std::string error;
    if (!PVRoot::makeDirectories(directory, 0700, &error)) {
        PVLOG_ERROR(log(), "cannot create %{public}s: %{public}s", directory.c_str(), error.c_str());
        return false;
    }
    // Shifts the platform's absolute time to seconds since 1970, which gmtime_r expects.
    const time_t seconds = time_t(PVAbsoluteTimeGetCurrent() + kPVAbsoluteTimeIntervalSince1970);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &utc);
    // Numbering starts at 0 in each process, so two processes can build the same name within one
    // second; O_EXCL then fails with EEXIST and the next attempt takes a new number.
    static std::atomic<unsigned> sSequence{0};
    int fd = -1;
    std::string path;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        path = directory + "/" + logName + "_" + problemType + "_" + stamp + "_" +
               std::to_string(sSequence.fetch_add(1)) + ".log";
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        PVLOG_ERROR(log(), "cannot create a diagnostic log in %{public}s: %{public}s", directory.c_str(),
                    std::strerror(errno));
        return false;
    }
    if (writer)
        writer(fd);
    ::fsync(fd);
    ::close(fd);
    PVLOG_DEFAULT(log(), "diagnostic log %{public}s created", path.c_str());
    return true;
}

// The typed constant makes the build fail if the function's signature drifts from the type callers
// cast to.
const CreateForSubmissionFunction kCreate = &createForSubmission;

struct Table {
    std::mutex lock;
    std::map<std::string, const void*, std::less<>> symbols;
    Table() { reset(); }
    // Takes no lock: the constructor runs before the table is shared, and resetForTesting already
    // holds the mutex.
    void reset() {
        // The function's own address is stored, but for the problem type it is the address of the
        // pointer, so callers dereference that once to reach "MotionStateLog".
        symbols = {{kCreateForSubmissionSymbol, reinterpret_cast<const void*>(kCreate)},
                   {kMotionStateProblemTypeSymbol, &kMotionStateProblemType}};
    }
};

Table& table() {
    // Never deleted, so a lookup during process exit still finds a live mutex.
    static Table* t = new Table;
    return *t;
}

} // namespace

const void* lookup(std::string_view name) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.symbols.find(name);
    return it == t.symbols.end() ? nullptr : it->second;
}

std::string submissionDirectory() {
    return PVRoot::path("/Library/Logs/DiagnosticReports");
}

void setSymbolForTesting(std::string_view name, const void* value) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    if (value)
        t.symbols[std::string(name)] = value;
    else if (auto it = t.symbols.find(name); it != t.symbols.end())
        t.symbols.erase(it);
}

void resetForTesting() {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    t.reset();
}

} // namespace PVDiagnosticLog
