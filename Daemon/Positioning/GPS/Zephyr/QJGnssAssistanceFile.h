#pragma once
// QJGnssAssistanceFile: an assistance file to fetch, its source and its destination path;
// QJZephyrRtiAssistanceFile marks one as the RTI (real-time integrity) kind. Plain values.
#include <string>
#include <utility>

class QJGnssAssistanceFile {
public:
    QJGnssAssistanceFile(std::string source, std::string destination)
        : fSource(std::move(source)), fDestination(std::move(destination)) {}
    virtual ~QJGnssAssistanceFile() = 0;
    const std::string& source() const { return fSource; }
    const std::string& destination() const { return fDestination; }

private:
    std::string fSource;
    std::string fDestination;
};
inline QJGnssAssistanceFile::~QJGnssAssistanceFile() = default;

class QJZephyrRtiAssistanceFile final : public QJGnssAssistanceFile {
public:
    QJZephyrRtiAssistanceFile(std::string source, std::string destination)
        : QJGnssAssistanceFile(std::move(source), std::move(destination)) {}
};
