#pragma once
// QJRtiInjector: reads a downloaded real-time integrity (RTI) file, checks its layout, verifies its
// signature (ECDSA P-256 over the SHA-256 of the whole file with the signature's 64 bytes zeroed, against
// the deployment key table, QJRtiKeyTable) and hands the unusable-satellite masks to the injection
// callable.
//
// Only a file whose signature verified reaches the engine: a refused file (missing, damaged, unsigned,
// forged) injects nothing, so the engine keeps the blacklist it has rather than having every listed
// satellite lifted. Masks decoded before a failing record are dropped with the file. Runs on the
// caller's silo; the callable is called synchronously, at most once per call.
#include "Daemon/Positioning/GPS/Device/QJGnssAssistanceFile.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsRti.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class QJRtiKeyTable;

class QJRtiInjector {
public:
    using Injector = std::function<void(const qmi::pds::RtiContents&)>;
    static constexpr size_t kHeaderSize = 40;
    static constexpr size_t kMaxFileSize = 65534; // what the controllers pass

    explicit QJRtiInjector(Injector injector);

    // True when a signed file was decoded and its masks injected.
    bool injectRtiDataFromFile(const std::string& path, size_t maxSize);

    // The checks on a file already read (the buffer's signature bytes end zeroed); fills contents on
    // success. The key table is given so that tests and fuzzing can use their own.
    static bool decode(std::vector<uint8_t>& buffer, const QJRtiKeyTable& keys,
                       qmi::pds::RtiContents& contents);

private:
    Injector fInjector;
};

// QJXtra: names a predicted-orbit file (where it comes from, where it is kept).
class QJXtra final : public QJGnssAssistanceFile {
public:
    QJXtra(std::string source, std::string destination) : QJGnssAssistanceFile(source, destination) {}
};
