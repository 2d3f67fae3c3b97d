#pragma once
// QJZephyrRtiAssistanceFile marks an assistance file (Device/QJGnssAssistanceFile.h) as the RTI
// (real-time integrity) kind of the baseband-integrated engine. Plain values.
#include "Daemon/Positioning/GPS/Device/QJGnssAssistanceFile.h"

class QJZephyrRtiAssistanceFile final : public QJGnssAssistanceFile {
public:
    QJZephyrRtiAssistanceFile(std::string source, std::string destination)
        : QJGnssAssistanceFile(std::move(source), std::move(destination)) {}
};
