/*
 * Connects the legacy log to the rest of the daemon and decides from one setting whether it is on.
 * QJLogInstallHooks gives the common logging, mutex, state machine and assertion code small
 * functions that lead to the shared QJLog. QJDaemonConfigureLegacyLogging then reads
 * LogLegacySorrel: a valid value gives the log the daemon's own settings, with old keys moved to
 * their present names. Any other value removes the legacy keys and gives the log a separate set of
 * settings whose default levels are -1.
 */
#include "Shared/Logging/Legacy/QJDaemonLegacyLogging.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Juniper/Math/JXFiniteStateMachine.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Logging/Legacy/QJLog.h"
#include "Shared/Logging/Legacy/QJLogPaths.h"

#include <mutex>

// The keys removed while legacy logging is off. The loops below pass on each entry unchecked, so
// the count must match the list: 16 with only 15 names would leave a null pointer at the end.
// LogFileDirectory is not listed and so is not removed.
const char* const kQJLegacyLogKeys[16] = {
    "LogFile",           "LogFilePrefix",       "LogFileFlush",        "ShowError",      "LogFence",
    "LogBufferSize",     "LogShowUI",           "LogFileLevel",        "LogBufferLevel", "LogConsoleLevel",
    "LogStackLevel",     "LogFileRotationSize", "LogFileStorageCount", "LogLocations",   "LogLocationsFile",
    "LogLocationsFlush",
};

namespace {

// Release types whose log may mirror lines into the system log: Carrier, Internal, Desense, Lite
// Internal, Vendor and NonUI.
constexpr int kFirstDiagnosticReleaseType = 1;
constexpr int kLastDiagnosticReleaseType = 6;

PVLogRef coreLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}

// ---- the hooks ----

bool gateIsEnabled(const char* category, int level) {
    return QJLog::instance().isEnabled(category, level);
}
void gateConvert(char* format, size_t capacity) {
    QJLogRepairTruncatedFormat(format, capacity);
}
void gateWrite(const char* category, int mirrored, int level, const char* signature, const char* format,
               va_list args) {
    QJLog::instance().vlogUnified(category, mirrored != 0, level, signature, format, args);
}
void gateFlush() {
    QJLog::instance().flush();
}
bool gateShowUI() {
    return QJLog::instance().isShowUIEnabled();
}
bool gateCoordinateDetail() {
    return QJLog::instance().isDiagnosticBuild();
}

// Filled by position, so the order must follow the struct's members. Static storage keeps the
// address given out in QJLogInstallHooks good for the life of the process.
const QJCommonLegacyLogHooks kGateHooks = {&gateIsEnabled, &gateConvert, &gateWrite,
                                           &gateFlush,     &gateShowUI,  &gateCoordinateDetail};

bool mutexIsEnabled(int level) {
    return QJLog::instance().isEnabled("Generic", level);
}
void mutexWriteLine(const char* category, int level, const char* function, const char* text) {
    // The text goes through "%s" so that a percent sign in it is printed and not read as a format.
    QJLog::instance().log(category, true, level, function, "%s", text);
}
void mutexWriteBacktrace() {
    QJLog::instance().writeBacktraceToFile();
}
void assertionFlush() {
    QJLog::instance().flushIfUnlocked();
}

// The daemon's cache database of protection class C, copied whole into a diagnostics dump; false while
// it cannot be opened (before the first unlock).
bool backUpCacheDatabase(const char* destinationPath) {
    QJSqliteDatabase::SqliteProperties properties;
    properties.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassC;
    properties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
    QJSqliteDatabase database(properties);
    return database.backupToFile(destinationPath);
}

// ---- the settings ----

// The defaults of the legacy keys; kept count and the console and stack thresholds differ between
// enabled and disabled legacy logging.
void setDefaults(QJSettings& settings, const std::string& store, int storageCount, int consoleLevel,
                 int stackLevel) {
    // store is joined to the names without a separator, so it has to end with one.
    settings.setFallbackValue("LogFile", PVString::create(store + "vantaged.log"));
    settings.setFallbackValue("LogFileDirectory", PVString::create(store + "logs"));
    settings.setFallbackValue("LogFilePrefix", PVString::create("vantaged"));
    settings.setFallbackValue("LogFileRotationSize", PVNumber::createSInt32(52428800));
    settings.setFallbackValue("LogFileStorageCount", PVNumber::createSInt32(storageCount));
    settings.setFallbackValue("LogFileLevel", PVNumber::createSInt32(-1));
    settings.setFallbackValue("LogFileFlush", PVBoolean::create(false));
    settings.setFallbackValue("LogShowUI", PVBoolean::create(false));
    settings.setFallbackValue("LogFence", PVBoolean::create(false));
    settings.setFallbackValue("LogBufferLevel", PVNumber::createSInt32(-1));
    settings.setFallbackValue("LogBufferSize", PVNumber::createSInt32(0));
    settings.setFallbackValue("LogConsoleLevel", PVNumber::createSInt32(consoleLevel));
    settings.setFallbackValue("LogStackLevel", PVNumber::createSInt32(stackLevel));
}

// The keys of older releases, moved to their present names.
void migrateOldKeys(QJSettings& settings) {
    // Each step checks the stored type first and leaves a value of another type under its old key.
    // A moved value replaces whatever the present key held, and once the old key is gone a further
    // run changes nothing.
    PVTypeRef value;
    if (settings.getExact("LogLocationsFlush", value)) {
        if (auto flush = PVCast<PVBoolean>(value)) {
            settings.clear("LogLocationsFlush", -1);
            settings.set("LogFileFlush", flush->value());
        }
    }
    if (settings.getExact("LogLocationsFile", value)) {
        if (auto file = PVCast<PVString>(value)) {
            settings.clear("LogLocationsFile", -1);
            settings.set("LogFile", file->str());
        }
    }
    if (settings.getExact("LogLocations", value)) {
        if (auto locations = PVCast<PVBoolean>(value)) {
            settings.clear("LogLocations", -1);
            // The old switch becomes a threshold: true gives level 3 and false gives -1. The
            // console and stack levels are cleared below so that the fallbacks from setDefaults
            // apply, 0 for both on the enabled path.
            settings.set("LogFileLevel", locations->value() ? 3 : -1);
            settings.set("LogShowUI", locations->value());
            settings.clear("LogConsoleLevel", -1);
            settings.clear("LogStackLevel", -1);
        }
    }
}

void logLegacyKey(const char* key, bool clearing) {
    // %{public}.0s prints nothing but still uses up one argument, so the extra string must stay in
    // front of key.
    PVLOG_DEFAULT(coreLog(),
                  "{\"msg%{public}.0s\":\"#Warning, Legacy log settings found\", \"key\":%{public, "
                  "location:escape_only}s, \"clearing\":%{public}hhd}",
                  "", key, static_cast<signed char>(clearing ? 1 : 0));
}

// The state machines' transition lines, at status level like the rest of the common helpers' lines.
void stateMachineLine(unsigned machineId, unsigned event, unsigned from, unsigned to) {
    // Asking for the level first spares a suppressed line its formatting. Machine 3 going from
    // state 0 to 2 on event 1 gives "[FSM] 3,event,1,transition,from,0,to,2".
    if (QJCommonLogIsEnabled(kQJCommonLogCategoryGeneric, 2))
        QJCommonLogWrite("Generic", 1, 1, 2, "void JXFiniteStateMachine::signal(uint8_t, const void *)",
                         "[FSM] %u,event,%u,transition,from,%u,to,%u", machineId, event, from, to);
}

} // namespace

// Later calls do nothing, and a call made on another thread meanwhile waits until the first has
// finished.
void QJLogInstallHooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Creates the log before any hook is in place, so that a hook called from a lock or an
        // assertion is not what constructs it.
        QJLog::instance();
        QJCommonSetLegacyLogHooks(&kGateHooks);
        QJMutexLegacyLog mutexHooks;
        mutexHooks.isEnabledAtLevel = &mutexIsEnabled;
        mutexHooks.writeLine = &mutexWriteLine;
        mutexHooks.writeBacktrace = &mutexWriteBacktrace;
        QJMutexSetLegacyLog(mutexHooks);
        JXFiniteStateMachine::setLegacyLineWriter(&stateMachineLine);
        PVAssertSetFlushHook(&assertionFlush);
        QJLog::setDatabaseBackup(&backUpCacheDatabase);
    });
}

// Installs the hooks first, so they are in place when the log gets its settings. The overload
// below leaves the hooks alone and configures the settings and log it is given.
void QJDaemonConfigureLegacyLogging() {
    QJLogInstallHooks();
    QJDaemonConfigureLegacyLogging(*QJDaemonSettings::instance(), QJLog::instance());
}

void QJDaemonConfigureLegacyLogging(QJSettings& daemonSettings, QJLog& log,
                                    std::shared_ptr<QJIntersiloUniverse> universe) {
    int sorrel = 0;
    daemonSettings.getExact("LogLegacySorrel", sorrel);
    const std::string store = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);

    if (QJLogIsLegacySorrelValid(sorrel)) {
        PVLOG_DEFAULT(coreLog(),
                      "{\"msg%{public}.0s\":\"Warning, Legacy logging enabled\", \"sorrel\":%{public}d}", "",
                      sorrel);
        // The order matters: migrateOldKeys clears two levels and relies on these fallbacks, and
        // the log gets the settings only once the moved values are in place.
        setDefaults(daemonSettings, store, 6, 0, 0);
        migrateOldKeys(daemonSettings);
        daemonSettings.synchronize();
        log.setSettings(daemonSettings, universe);
        const int releaseType = QJPlatformInfo::getReleaseType();
        if (releaseType >= kFirstDiagnosticReleaseType && releaseType <= kLastDiagnosticReleaseType)
            log.setDiagnosticBuild(1);
        return;
    }

    // Here 0 counts as nothing configured and passes quietly; any other rejected value is
    // reported.
    if (sorrel != 0)
        PVLOG_FAULT(coreLog(), "{\"msg%{public}.0s\":\"Invalid sorrel\", \"sorrel\":%{public}d}", "", sorrel);
    // Logged before the removal, since contains would no longer find a removed key.
    for (const char* key : kQJLegacyLogKeys) {
        if (daemonSettings.contains(key))
            logLegacyKey(key, true);
    }
    for (const char* key : kQJLegacyLogKeys)
        daemonSettings.clear(key, -1);
    daemonSettings.synchronize();
    // A managed value cannot be removed.
    for (const char* key : kQJLegacyLogKeys) {
        // A key still found after the clear is logged a second time, now with clearing 0.
        if (daemonSettings.contains(key))
            logLegacyKey(key, false);
    }
    // A separate settings object keeps keys that could not be removed away from the log, which
    // works from these defaults instead: a kept count of 0 and console and stack thresholds of -1.
    QJSettings dummy(kQJLegacyLogDummyDomain, true);
    setDefaults(dummy, store, 0, -1, -1);
    // Set on the daemon's settings here too, so LogFileDirectory has the same fallback whether
    // legacy logging is on or off.
    daemonSettings.setFallbackValue("LogFileDirectory", PVString::create(store + "logs"));
    log.setSettings(dummy, universe);
}
