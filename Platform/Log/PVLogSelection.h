#pragma once
// Which lines a sink takes, as data: every line at a minimum level, and beside it rules that take more of
// one subsystem (or of one of its categories): its lines from the rule's level, and, where the rule names
// a message prefix, only the messages that begin with it. The daemon's terminal in the foreground takes
// errors, faults and each service's start this way while its log file takes everything. Any thread.
#include "Platform/Log/PVLog.h"

#include <memory>
#include <string>
#include <vector>

struct PVLogSelection {
    struct Rule {
        std::string subsystem;
        std::string category; // empty: every category of the subsystem
        PVLogType minimum = kPVLogTypeDefault;
        std::string messagePrefix; // empty: every message
    };
    PVLogType minimum = kPVLogTypeDebug;
    std::vector<Rule> rules;

    // The lowest level any line of the handle may be taken at (what PVLogSink::minimumType answers).
    PVLogType minimumType(PVLogRef log) const;
    // Whether the record is taken: at the minimum or above, or by a rule.
    bool takes(const PVLogRecord& record) const;
};

// A stderr sink (PVLogCreateStderrSink's lines) that writes only the records the selection takes.
std::shared_ptr<PVLogSink> PVLogCreateStderrSink(PVLogSelection selection);
// Installs the process's stderr sink with this selection; as PVLogAddStderrSink(), a second call adds
// nothing (the first selection stays).
void PVLogAddStderrSink(const PVLogSelection& selection);
