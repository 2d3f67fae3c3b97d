#pragma once
// How the daemon switches its legacy log on at start (main thread, before any service exists).
//
//   QJLogInstallHooks()                the legacy log becomes the target of the common gate
//                                      (QJCommonLogIsEnabled / QJCommonLogWrite / flush / show-UI /
//                                      coordinate detail), of the mutexes' lock-time warnings and of the
//                                      assertion flush; its dumps copy the cache database of class C.
//                                      Idempotent.
//   QJDaemonConfigureLegacyLogging()   installs the hooks, then applies the "LogLegacySorrel" rules: a
//                                      number in the accepted range gives the daemon's own settings
//                                      (with defaults in their fallback layer and the old keys migrated)
//                                      to the log; anything else clears the legacy keys and gives the log
//                                      a settings object whose defaults keep every output off.
//
// The binary sensor log's part of the start-up set-up ("BinaryLogEnable") is not done here.
#include <memory>

class QJSettings;
class QJLog;
class QJIntersiloUniverse;

void QJLogInstallHooks();

void QJDaemonConfigureLegacyLogging();
// The same over given objects (tests); universe as for QJLogBase::setSettings.
void QJDaemonConfigureLegacyLogging(QJSettings& daemonSettings, QJLog& log,
                                    std::shared_ptr<QJIntersiloUniverse> universe = nullptr);

// The sixteen keys that an invalid or missing number clears, in the order they are checked.
extern const char* const kQJLegacyLogKeys[16];
// The domain of the settings object used when legacy logging stays off.
constexpr const char* kQJLegacyLogDummyDomain = "com.veltrix.vantaged.legacy-logging-dummy-settings";
