#pragma once
// The platform's diagnostic-log submission: a component hands it a log (a problem type, a name and a
// writer callback); the platform creates the log's file below the diagnostic-report directory (0600),
// lets the writer fill it through a descriptor and submits it with the next diagnostic collection.
//
// Callers do not link against the facility: they look its symbols up by name at first use, as on a
// device where the library may be missing (lookup returns null for a name the table lacks; the caller
// then treats the facility as unavailable). Any thread.
#include "Platform/Core/PVDictionary.h"

#include <functional>
#include <string>
#include <string_view>

namespace PVDiagnosticLog {

// Called once with a descriptor open for writing; the platform closes it afterwards.
using Writer = std::function<void(int fd)>;
// Creates a log for submission and fills it through writer; false when the log could not be created (the
// writer is then not called). options may be null.
using CreateForSubmissionFunction = bool (*)(const char* problemType, const char* logName,
                                             const PVDictionaryRef& options, const Writer& writer);

// The names in the table: the submission function (a CreateForSubmissionFunction) and the motion-state
// problem type (a const char* const*, pointing at the type's text).
constexpr const char* kCreateForSubmissionSymbol = "PVDiagnosticLogCreateForSubmission";
constexpr const char* kMotionStateProblemTypeSymbol = "kPVDiagnosticProblemTypeMotionState";

// The symbol's address, or null.
const void* lookup(std::string_view name);

// "<root>/Library/Logs/DiagnosticReports": the logs waiting for submission.
std::string submissionDirectory();

// Tests: replaces a symbol (null hides it) until resetForTesting.
void setSymbolForTesting(std::string_view name, const void* value);
void resetForTesting();

} // namespace PVDiagnosticLog
