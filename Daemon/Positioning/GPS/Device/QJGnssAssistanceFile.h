#pragma once
// QJGnssAssistanceFile: names one GNSS assistance file: where it comes from (a URL or a path; empty for a
// simulator file, which is never downloaded) and the local path of the stored copy. The GNSS devices hand
// descriptors out as std::unique_ptr; holders that share them use std::shared_ptr. Plain values.
#include <string>
#include <utility>

class QJGnssAssistanceFile {
public:
    virtual ~QJGnssAssistanceFile() = 0;
    const std::string& source() const { return fSourceUrl; }
    const std::string& destination() const { return fDestUrl; }

    std::string fSourceUrl;
    std::string fDestUrl;

protected:
    QJGnssAssistanceFile(const std::string& source, const std::string& destination)
        : fSourceUrl(source), fDestUrl(destination) {}
};
inline QJGnssAssistanceFile::~QJGnssAssistanceFile() = default;

// The daemon device's descriptor of its predicted-orbit file, its simulator variant and its RTI file.
class QJGnssAssistanceFileGeneric final : public QJGnssAssistanceFile {
public:
    QJGnssAssistanceFileGeneric(std::string source, std::string destination)
        : QJGnssAssistanceFile(std::move(source), std::move(destination)) {}
};
