// A crash-report support library of the platform's name for the load tests: the two entry points record what
// they were given, and the tests read it back through the accessors below.
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace {
std::string gMessage;
uint64_t gCode = 0;
pid_t gPid = 0;
int gReports = 0;
int gCrashes = 0;
} // namespace

extern "C" {

__attribute__((visibility("default"))) int QJWriteStackshotReport(const char* message,
                                                                  uint64_t exceptionCode) {
    gMessage = message ? message : "";
    gCode = exceptionCode;
    ++gReports;
    return 1;
}

__attribute__((visibility("default"))) int QJSimulateCrash(pid_t pid, uint64_t exceptionCode,
                                                           const char* message) {
    gPid = pid;
    gCode = exceptionCode;
    gMessage = message ? message : "";
    ++gCrashes;
    return 1;
}

__attribute__((visibility("default"))) const char* QJCrashSupportStandInMessage() {
    return gMessage.c_str();
}
__attribute__((visibility("default"))) uint64_t QJCrashSupportStandInCode() {
    return gCode;
}
__attribute__((visibility("default"))) pid_t QJCrashSupportStandInPid() {
    return gPid;
}
__attribute__((visibility("default"))) int QJCrashSupportStandInReports() {
    return gReports;
}
__attribute__((visibility("default"))) int QJCrashSupportStandInCrashes() {
    return gCrashes;
}
// The library stays loaded for the life of the process, and what it recorded with it: a test forgets the
// earlier tests' calls before it makes its own.
__attribute__((visibility("default"))) void QJCrashSupportStandInReset() {
    gMessage.clear();
    gCode = 0;
    gPid = 0;
    gReports = 0;
    gCrashes = 0;
}
}
