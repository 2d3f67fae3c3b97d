#pragma once
// Whether the stored copy of a GNSS assistance file may go to an engine: the checks the injectors hold,
// applied to a copy on disk before it is handed over (a cached file is handed to the engine at every
// start, so a damaged one, truncated by a full disk or written by someone else, would be injected at
// every start until the next download). A predicted-orbit file must pass the XTRA checks
// (QJXtraInjector::checkXtraData) at 10000 to 65534 bytes; an integrity file the RTI layout and
// signature checks (QJRtiInjector::decode, with the root's key table). Each refusal is logged. Any
// thread; reads the file (never through a link) each time.
#include <string>

enum class QJGnssAssistanceFileKind { kPredictedOrbits, kIntegrity };

bool QJGnssAssistanceFileIsUsable(QJGnssAssistanceFileKind kind, const std::string& path);
