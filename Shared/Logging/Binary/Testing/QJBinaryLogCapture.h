#pragma once
// Test support: while it exists, the process's binary sensor log is switched on and writes into a fresh
// directory below the root; records() reads the file back through the record types. Used from the
// test's own thread (header only; link qj_binarylog).
#include "Platform/Root/PVRoot.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogReading.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace qjtest {

class QJBinaryLogCapture {
public:
    QJBinaryLogCapture() {
        std::filesystem::create_directories(PVRoot::path("/tmp"));
        std::string pattern = PVRoot::path("/tmp/binarylog-XXXXXX");
        fDirectory = mkdtemp(pattern.data()) ? pattern + "/" : PVRoot::path("/tmp/binarylog/");
        std::filesystem::create_directories(fDirectory);
        QJBinaryLog::instance().resetForTesting(fDirectory);
        QJBinaryLog::instance().setEnabled(true);
    }
    ~QJBinaryLogCapture() {
        QJBinaryLog::instance().setEnabled(false);
        QJBinaryLog::instance().resetForTesting(std::string());
        std::error_code error;
        std::filesystem::remove_all(fDirectory, error);
    }
    QJBinaryLogCapture(const QJBinaryLogCapture&) = delete;
    QJBinaryLogCapture& operator=(const QJBinaryLogCapture&) = delete;

    const std::string& directory() const { return fDirectory; }
    std::string livePath() const { return fDirectory + "vantagedSensors.bin"; }

    // Everything written so far, oldest first (the buffer is written out first).
    std::vector<std::unique_ptr<QJBinaryLogTypes::BinaryData>> records() const {
        QJBinaryLog::instance().flushAndClose();
        std::ifstream in(livePath(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        std::vector<std::unique_ptr<QJBinaryLogTypes::BinaryData>> out;
        QJBinaryLogReadRecords(bytes.data(), bytes.size(),
                               [&](std::unique_ptr<QJBinaryLogTypes::BinaryData> record, bool checksumOk) {
                                   if (checksumOk)
                                       out.push_back(std::move(record));
                               });
        return out;
    }
    // The records of one type, oldest first.
    template <class Record> std::vector<Record> recordsOf() const {
        std::vector<Record> out;
        for (const auto& record : records())
            if (record->typeCode() == Record::kCode)
                out.push_back(static_cast<const Record&>(*record));
        return out;
    }
    // The type names of every record, oldest first.
    std::vector<std::string> typeNames() const {
        std::vector<std::string> out;
        for (const auto& record : records())
            out.push_back(record->typeName());
        return out;
    }
    // Forgets what was written so far.
    void clear() const {
        QJBinaryLog::instance().flushAndClose();
        std::error_code error;
        std::filesystem::remove(livePath(), error);
    }

private:
    std::string fDirectory;
};

} // namespace qjtest
