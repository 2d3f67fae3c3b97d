#pragma once
// Predicted-orbit and integrity files for the injectors' tests and fuzz programs: writers of valid files
// (checksummed XTRA files, signed RTI files) and the rules any check of any bytes keeps.
// The PDS messages come before the RTI contents: their generated traits, inside namespace qmi, name the
// records "pds::tlv::", which must not find the qmi::pds the RTI header opens (the GNSS device's tests
// include both).
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsMessages.h"

#include "Daemon/Positioning/GPS/AssistanceFiles/QJRtiInjector.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/QJRtiKeyTable.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/QJXtraInjector.h"
#include "Platform/Security/Tests/PVEcdsaTestSigner.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace assistancerules {

inline void put(std::vector<uint8_t>& bytes, size_t at, uint32_t value, int size, bool big) {
    for (int i = 0; i < size; ++i)
        bytes[at + size_t(i)] = uint8_t(value >> (8 * (big ? size - 1 - i : i)));
}

// A version 1 or 2 file of size bytes with a correct checksum.
inline std::vector<uint8_t> xtraFile(size_t size, uint8_t version, uint8_t order, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes)
        b = uint8_t(random());
    bytes[0] = order;
    bytes[6] = version;
    std::fill(bytes.begin() + 7, bytes.begin() + 11, 0);
    put(bytes, 7, QJXtraInjector::xtraCrc(bytes.data(), uint32_t(size), order), 4, order != 0);
    return bytes;
}

// Writes a version-3 sub-file of n bytes at at, with its signature record at s (signature at s + 5).
inline void writeSection(std::vector<uint8_t>& file, size_t at, uint32_t n, uint32_t s, uint8_t order = 0) {
    const bool big = order != 0;
    file[at] = order;
    file[at + 6] = 3;
    put(file, at + 21, n, 4, big);
    put(file, at + 25, s, 4, big);
    std::vector<uint8_t> copy(file.begin() + long(at), file.begin() + long(at + n));
    std::fill(copy.begin() + 7, copy.begin() + 11, 0);
    // A signature reaching past the section is zeroed only as far as the section's checksum reads.
    std::fill(copy.begin() + long(s) + 5, copy.begin() + long(std::min<size_t>(s + 69, n)), 0);
    put(file, at + 7, QJXtraInjector::xtraCrc(copy.data(), n, order), 4, big);
}

// A test key table: key index 3 is the signer's, the other 19 are absent.
struct TestKeys {
    pvtest::EcdsaTestSigner signer;
    QJRtiKeyTable table;
    static constexpr int kIndex = 3;

    TestKeys() { table.parse(text()); }
    std::string text() const {
        static const char* digits = "0123456789abcdef";
        std::string hex;
        for (uint8_t b : signer.publicPoint()) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        return "# test key\n" + std::to_string(kIndex) + " " + hex + "\n";
    }
};

struct RtiRecord {
    uint8_t id;
    std::vector<uint8_t> body;
};

// An RTI file of a 40-byte header and the records; a signature record (id 30) is signed over the whole
// file with keyIndex when a signer is given.
inline std::vector<uint8_t> rtiFile(const std::vector<RtiRecord>& records, uint8_t order,
                                    const pvtest::EcdsaTestSigner* signer, int keyIndex = TestKeys::kIndex) {
    const bool big = order != 0;
    std::vector<uint8_t> bytes(QJRtiInjector::kHeaderSize, 0);
    bytes[0] = order;
    put(bytes, 13, 77, 4, big);
    put(bytes, 31, 2300, 2, big);
    put(bytes, 33, 3600, 2, big);
    std::vector<size_t> signatures;
    for (const auto& r : records) {
        const size_t at = bytes.size();
        bytes.resize(at + 3 + r.body.size());
        bytes[at] = r.id;
        put(bytes, at + 1, uint32_t(r.body.size()), 2, big);
        std::copy(r.body.begin(), r.body.end(), bytes.begin() + long(at + 3));
        if (r.id == 30 && r.body.size() == 66) {
            put(bytes, at + 3, uint32_t(keyIndex), 2, big);
            std::fill(bytes.begin() + long(at + 5), bytes.begin() + long(at + 69), 0);
            signatures.push_back(at + 5);
        }
    }
    put(bytes, 17, uint32_t(bytes.size()), 4, big);
    // Signed last to first: a signature covers the file with itself and those before it zeroed, as
    // the walk sees it, so that every one of several signatures would verify.
    if (signer)
        for (auto at = signatures.rbegin(); at != signatures.rend(); ++at) {
            const auto signature = signer->sign(bytes.data(), bytes.size());
            std::copy(signature.begin(), signature.end(), bytes.begin() + long(*at));
        }
    return bytes;
}

inline RtiRecord signatureRecord() {
    return {30, std::vector<uint8_t>(66, 0)};
}

inline bool allClear(const qmi::pds::RtiContents& c) {
    for (int k = 0; k < qmi::pds::kConstellationCount; ++k)
        for (bool bit : c.unusable(k))
            if (bit)
                return false;
    return true;
}

// Any bytes through the XTRA checks: a result from the table, the buffer unchanged.
inline const char* checkXtra(const uint8_t* data, size_t size) {
    std::vector<uint8_t> buffer(data, data + size);
    const int result = QJXtraInjector::checkXtraData(buffer);
    if (result != 0 && result != 3 && (result < 5 || result > 12))
        return "a result outside the table";
    if (!std::equal(buffer.begin(), buffer.end(), data))
        return "the checks left the file changed";
    if (size >= 4)
        QJXtraInjector::xtraCrc(data, uint32_t(size), data[0]);
    return nullptr;
}

// Any bytes through the RTI decoder: as they come (never accepted unless signed by the test key), and
// made well-formed and signed, when a change to one signed byte must make it fail.
inline const char* checkRti(const uint8_t* data, size_t size, const TestKeys& keys) {
    std::vector<uint8_t> raw(data, data + size);
    qmi::pds::RtiContents contents;
    if (QJRtiInjector::decode(raw, keys.table, contents))
        return "an unsigned file was accepted";
    if (!allClear(contents))
        return "a refused file filled the masks";
    if (size < QJRtiInjector::kHeaderSize + 69)
        return nullptr;
    // Keep the header, put a signature record first and the rest as records after it.
    std::vector<uint8_t> signedFile(data, data + size);
    signedFile[0] &= 1;
    const bool big = signedFile[0] == 1;
    signedFile[40] = 30;
    put(signedFile, 41, 66, 2, big);
    put(signedFile, 43, uint32_t(TestKeys::kIndex), 2, big);
    put(signedFile, 17, uint32_t(size), 4, big);
    std::fill(signedFile.begin() + 45, signedFile.begin() + 109, 0);
    const auto signature = keys.signer.sign(signedFile.data(), signedFile.size());
    std::copy(signature.begin(), signature.end(), signedFile.begin() + 45);
    auto forged = signedFile;
    forged[size - 1] ^= 0x01;
    if (size - 1 >= 45 && size - 1 < 109)
        forged[20] ^= 0x01; // the size field instead: the last byte lies in the signature
    qmi::pds::RtiContents forgedContents;
    if (QJRtiInjector::decode(forged, keys.table, forgedContents))
        return "a changed file still verified";
    qmi::pds::RtiContents signedContents;
    QJRtiInjector::decode(signedFile, keys.table, signedContents);
    return nullptr;
}

} // namespace assistancerules
