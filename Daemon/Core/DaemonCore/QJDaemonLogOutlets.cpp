#include "Daemon/Core/DaemonCore/QJDaemonLogOutlets.h"

#include "Daemon/Core/DaemonCore/QJDaemonCoreLog.h"
#include "Daemon/Core/DaemonCore/QJDaemonDevelopmentSettings.h"
#include "Platform/Metrics/PVMetricsSink.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Storage/PVLogFileCheck.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kStoreDirectory = "/var/db/diagnostics";
constexpr uint64_t kStoreRotateBytes = 64ull << 20;

} // namespace

std::string QJDaemonLogStorePath() {
    return PVRoot::path(std::string(kStoreDirectory) + "/vantaged.jsonl");
}

QJDaemonTerminalLog QJDaemonTerminalLogFor(const char* setting) {
    QJDaemonTerminalLog terminal;
    if (setting && strcmp(setting, "all") == 0) {
        terminal.selection.minimum = kPVLogTypeDebug;
        terminal.enableAllLevels = true;
        return terminal;
    }
    if (setting && strcmp(setting, "default") == 0) {
        terminal.selection.minimum = kPVLogTypeDefault;
        return terminal;
    }
    terminal.known = !setting || !*setting;
    // What a person running the daemon wants to see: what went wrong, and what started. The daemon's
    // setup and teardown lines and the vendor's "Manufacturing service" are the core's default lines.
    terminal.selection.minimum = kPVLogTypeError;
    for (const char* prefix : {"{\"msg\":\"vantaged main - ", "{\"msg\":\"Manufacturing service\""})
        terminal.selection.rules.push_back({"com.veltrix.vantaged.Core", "Core", kPVLogTypeDefault, prefix});
    return terminal;
}

std::shared_ptr<PVLogSink> QJDaemonInstallLogOutlets(bool foreground) {
    const char* setting = getenv("VANTAGED_LOG");
    QJDaemonTerminalLog terminal = QJDaemonTerminalLogFor(setting);
    if (terminal.enableAllLevels)
        PVLogSetMinimumType(kPVLogTypeDebug);
    // The terminal first, so that a store that cannot be made is said there.
    if (foreground)
        PVLogAddStderrSink(terminal.selection);
    PVMetricsSetSinkRotateBytes(QJDaemonDevelopmentSettings::rotateBytes(kPVMetricsSinkRotateBytes));
    std::shared_ptr<PVLogSink> store;
    std::string error;
    const std::string directory = PVRoot::path(kStoreDirectory);
    if (PVRoot::makeDirectories(directory, 0750, &error)) {
        // A store that cannot be opened logs its own error line. One that is not ours (another user's,
        // left for the daemon to fill, or one others may write) is kept aside and a fresh one begun.
        std::string aside;
        const bool setAside = PVCheckLogFile(QJDaemonLogStorePath(), &aside) == PVStateFileCheck::SetAside;
        store = PVLogCreateFileSink(QJDaemonLogStorePath(),
                                    QJDaemonDevelopmentSettings::rotateBytes(kStoreRotateBytes));
        PVLogAddSink(store);
        if (setAside)
            PVLOG_ERROR(QJDaemonCoreLog(),
                        "{\"msg%{public}.0s\":\"log store was not the daemon's own: kept aside\", "
                        "\"aside\":%{public, location:escape_only}s}",
                        "", aside.c_str());
    } else {
        PVLOG_ERROR(QJDaemonCoreLog(),
                    "{\"msg%{public}.0s\":\"no log store\", \"path\":%{public, location:escape_only}s, "
                    "\"error\":%{public, location:escape_only}s}",
                    "", directory.c_str(), error.c_str());
    }
    if (!terminal.known)
        PVLOG_ERROR(
            QJDaemonCoreLog(),
            "{\"msg%{public}.0s\":\"unknown VANTAGED_LOG value: the terminal shows errors, faults and "
            "starts\", \"value\":%{public, location:escape_only}s}",
            "", setting);
    return store;
}
