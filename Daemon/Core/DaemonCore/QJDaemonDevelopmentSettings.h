#pragma once
// Development settings of the daemon: a property list at "<root>/etc/vantaged/development.plist" that
// only developers and tests write. Unlike the preference domains it is not a user's file: it is taken
// only when it is a regular file (never through a symbolic link), owned by the daemon's user or root and
// writable by nobody else; otherwise it counts as absent (with a log line). Read on each call. Any thread.
//
// Keys:
//   "ShutdownHoldSeconds"  number: the cleanup of a shutdown first waits this long (real time), so
//                          that tests can watch the 10-second shutdown alarm end a hung shutdown.
//   "FailWritesWithError"  number: while set (an errno value, 28 for a full disk), every atomic file
//                          write fails with it (pvsim::AtomicWrites), and every database commit with
//                          SQLITE_FULL (28) or SQLITE_IOERR (others), so that tests can watch what a
//                          failed write of a store, a setting or a history does.
//   "DiagnosticsRotateBytes" number: the log store and the metrics, power-log and analytics sinks are
//                          rotated past this many bytes (at least 4096) instead of their own bounds, read
//                          at the start, so that tests can watch a flood against small files.
//   "FailFolderSyncsWithError"  number: the same for the last step only, the folder's sync after the
//                          rename (as a disk failing with EIO there, 5), so that tests can watch a write
//                          fail once the new file already stands under the old one's name.
#include <cstdint>
#include <string>

namespace QJDaemonDevelopmentSettings {
constexpr const char* kPath = "/etc/vantaged/development.plist";
constexpr const char* kShutdownHoldSeconds = "ShutdownHoldSeconds";
constexpr const char* kFailWritesWithError = "FailWritesWithError";
constexpr const char* kDiagnosticsRotateBytes = "DiagnosticsRotateBytes";
constexpr const char* kFailFolderSyncsWithError = "FailFolderSyncsWithError";
// "DiagnosticsRotateBytes" when it is set and at least 4096; else fallback.
uint64_t rotateBytes(uint64_t fallback);
// Installs the atomic writer's failure switches over "FailWritesWithError" and
// "FailFolderSyncsWithError" (read at every write), and the databases' commit switch over the first.
void installWriteFailureSwitch();
// The number under key, or fallback when the file or the key is missing or not a number.
double number(const char* key, double fallback);
} // namespace QJDaemonDevelopmentSettings
