// The RTI injector: the file's size and header, the record walk and its size rules, the signature with
// a key table made at test time, and that only a verified file reaches the engine.
#include "Daemon/Positioning/GPS/AssistanceFiles/QJGnssAssistanceFileCheck.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/QJRtiInjector.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/QJRtiKeyTable.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/Tests/AssistanceFileRules.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>

using assistancerules::rtiFile;
using assistancerules::RtiRecord;
using assistancerules::signatureRecord;

namespace {

// Writes RTI files into a temporary root and runs them through a real injector whose sink records
// what it is given. The fixture first installs a key table holding the test signer's public key,
// which the injector needs before it can verify anything. Each injection uses a new injector, and
// the helper checks that the sink ran once on success and not at all on failure. The tests then
// compare masks and log lines, try the size limit and the state of the key table, and finish with
// random and mutated bytes.
class QJRtiInjectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(keys.signer.ok());
        const std::string path = root.writeFile("etc/vantaged/gnss-rti-keys", keys.text());
        ::chmod(path.c_str(), 0644);
    }

    // Injects the bytes as a file; the contents handed on, if any.
    std::optional<qmi::pds::RtiContents> inject(const std::vector<uint8_t>& bytes, bool* result = nullptr) {
        const std::string path = root.path("rti.bin");
        // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
        // before the injector opens the file. Each call overwrites the same path.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
        return injectPath(path, result);
    }
    std::optional<qmi::pds::RtiContents> injectPath(const std::string& path, bool* result = nullptr) {
        std::optional<qmi::pds::RtiContents> injected;
        int calls = 0;
        QJRtiInjector injector([&](const qmi::pds::RtiContents& c) {
            injected = c;
            ++calls;
        });
        const bool ok = injector.injectRtiDataFromFile(path, QJRtiInjector::kMaxFileSize);
        // Ties the return value to the sink: a refused file may not have handed on even part of
        // its contents.
        EXPECT_EQ(calls, ok ? 1 : 0);
        if (result)
            *result = ok;
        return injected;
    }

    pvtest::TemporaryRoot root;
    assistancerules::TestKeys keys;
};

std::vector<uint8_t> mask(std::initializer_list<uint8_t> bytes) {
    return std::vector<uint8_t>(bytes);
}

} // namespace

TEST_F(QJRtiInjectorTest, ASignedFileInjectsItsMasks) {
    // The last byte that counts holds index 0 in its lowest bit, so 00 00 00 01 is GPS index 0.
    // Records stand on both sides of the signature, because the signature covers the whole file
    // and those after it must count too.
    const auto file = rtiFile({{101, mask({0x00, 0x00, 0x00, 0x01})},
                               {102, mask({0x80, 0x00, 0x00})},
                               {200, mask({1, 2, 3})},
                               signatureRecord(),
                               {105, mask({0x10, 0xFF, 0xFF})},
                               {103, mask({0, 0, 0, 0, 3})},
                               {104, mask({0x08, 0, 0, 0, 0, 0xFF})}},
                              0, &keys.signer);
    pvtest::LogCapture capture({.category = "Gnss"}, kPVLogTypeInfo);
    const auto c = inject(file);
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->unusable(qmi::pds::kGps)[0]);
    // Exactly one bit, so a mask read in the wrong byte order or spilled from another record would
    // show.
    EXPECT_EQ(std::count(c->unusable(qmi::pds::kGps).begin(), c->unusable(qmi::pds::kGps).end(), true), 1);
    // 80 in the first of three bytes is bit 7 above two full bytes: 2 * 8 + 7 = 23.
    EXPECT_TRUE(c->unusable(qmi::pds::kGlonass)[23]);
    EXPECT_TRUE(c->unusable(qmi::pds::kQzss)[4]); // only the first byte of a size-3 QZSS record counts
    EXPECT_FALSE(c->unusable(qmi::pds::kQzss)[0]);
    EXPECT_TRUE(c->unusable(qmi::pds::kBeidou)[0] && c->unusable(qmi::pds::kBeidou)[1]);
    // Five bytes count for Galileo: 08 in the first is 4 * 8 + 3 = 35. The record's sixth byte
    // does not shift the index.
    EXPECT_TRUE(c->unusable(qmi::pds::kGalileo)[35]);
    // The header and a skipped record are said at the info level.
    const pvtest::LogFilter atInfo{.type = kPVLogTypeInfo};
    EXPECT_TRUE(capture.contains("#rti,unknownRecordType,200", atInfo));
    EXPECT_TRUE(capture.contains("#rti,fileHeader,seqnum,77,appwk,2300,appsec,3600,dur,0,content,0", atInfo));
    // Mask 80 00 00 00 is GPS index 31; big-endian files read the same.
    const auto top = inject(rtiFile({{101, mask({0x80, 0, 0, 0})}, signatureRecord()}, 1, &keys.signer));
    ASSERT_TRUE(top.has_value());
    EXPECT_TRUE(top->unusable(qmi::pds::kGps)[31]);
    EXPECT_FALSE(top->unusable(qmi::pds::kGps)[0]);
}

TEST_F(QJRtiInjectorTest, RefusedFilesInjectNothing) {
    // A GPS record that marks every satellite; the cases below vary what surrounds it.
    const auto masks = std::vector<RtiRecord>{{101, mask({0xFF, 0xFF, 0xFF, 0xFF})}};
    // Takes the records by value, so the shared list stays without a signature for the unsigned
    // case.
    auto withSignature = [&](std::vector<RtiRecord> records) {
        records.push_back(signatureRecord());
        return records;
    };
    auto signedFile = rtiFile(withSignature(masks), 0, &keys.signer);
    auto forged = signedFile;
    // The header ends at 40 and the record's id and size take three bytes, so the mask lies at 43
    // to 46 and this is its third byte.
    forged[45] ^= 1; // the GPS mask
    auto littleSizeField = rtiFile(withSignature(masks), 1, &keys.signer);
    // The file is 40 + 7 + 69 = 116 bytes, stored as 00 00 00 74; read the other way round that is
    // 0x74000000.
    littleSizeField[0] = 0; // the same bytes read little-endian: the size field no longer matches
    // Its files name key index 3 like the good ones, so the lookup succeeds and only the
    // verification can fail.
    const pvtest::EcdsaTestSigner stranger;
    // Each case names the log line of the rule that must stop it, since a refusal alone would not
    // show which one did. Key indexes 0 and 21 are refused as numbers, while 4 is a valid index
    // with no key behind it. The mask before the empty record decodes correctly and still must not
    // reach the sink.
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        const char* line;
    } cases[] = {
        {"39 bytes", std::vector<uint8_t>(39, 0), "#rti file is too small 39 / 40"},
        {"40 bytes and no records", rtiFile({}, 0, nullptr), "#rti,noSignaturePresent"},
        {"no signature", rtiFile(masks, 0, nullptr), "#rti,noSignaturePresent"},
        {"a forged mask", forged, "#rti,signatureVerificationFailed"},
        {"another key", rtiFile(withSignature(masks), 0, &stranger), "sigVerificationFailed"},
        {"key index 0", rtiFile(withSignature(masks), 0, &keys.signer, 0), "unexpectedKeyIndex"},
        {"key index 21", rtiFile(withSignature(masks), 0, &keys.signer, 21), "unexpectedKeyIndex"},
        {"a key index the table lacks", rtiFile(withSignature(masks), 0, &keys.signer, 4), "noKeyForIndex"},
        {"two signatures",
         rtiFile({signatureRecord(), {101, mask({1, 0, 0, 0})}, signatureRecord()}, 0, &keys.signer),
         "#rti,unexpectedMultipleSignatures"},
        {"masks before a failing record",
         rtiFile({{101, mask({0, 0, 0, 1})}, {105, {}}, signatureRecord()}, 0, &keys.signer),
         "#rti,zeroRecordSize"},
        {"a GPS record of 3 bytes", rtiFile({{101, mask({1, 2, 3})}, signatureRecord()}, 0, &keys.signer),
         "#rti,unexpectedGpsRecordSize,3"},
        {"a size field read in the wrong order", littleSizeField, "fileSizeFieldDoesNotMatch"},
        {"byte order 2",
         [&] {
             // Changed in a copy, because the original is injected again after the loop.
             auto f = signedFile;
             f[0] = 2;
             return f;
         }(),
         "unexpectedByteOrder"},
        {"a record cut before its size",
         [&] {
             // Leaves a record with its id and one of its two size bytes: the size would start at
             // 41 and end at 43, but the file ends at 42. The header's size field is rewritten to
             // 42 so that the walk is reached at all.
             auto f = rtiFile({}, 0, nullptr);
             f.push_back(101);
             f.push_back(4);
             assistancerules::put(f, 17, uint32_t(f.size()), 4, false);
             return f;
         }(),
         "#rti,unexpectedRecordIndex,40,kSizeRecordOffset,1,size,42"},
        {"a signature record the file is too short for",
         [&] {
             // A full signature record would end at 40 + 69 = 109, but this one ends at 45. The
             // writer signs only 66-byte bodies, so it leaves this one as given.
             auto f = rtiFile({{30, mask({0, 3})}}, 0, nullptr);
             return f;
         }(),
         "#rti,sizeTooSmallSignatureRecord,109,size,45"},
    };
    for (const auto& c : cases) {
        pvtest::LogCapture capture({.category = "Gnss"});
        // Starts true so that the false checked below must come from the injector.
        bool ok = true;
        EXPECT_FALSE(inject(c.file, &ok).has_value()) << c.what;
        EXPECT_FALSE(ok) << c.what;
        EXPECT_TRUE(capture.contains(c.line)) << c.what;
    }
    // The signed original still verifies (the cases changed copies).
    EXPECT_TRUE(inject(signedFile).has_value());
}

TEST_F(QJRtiInjectorTest, TheFileItself) {
    pvtest::LogCapture capture({.category = "Gnss"});
    EXPECT_FALSE(injectPath(root.path("no-such-rti")).has_value());
    EXPECT_TRUE(capture.contains("incorrectFileSize"));
    EXPECT_FALSE(injectPath("").has_value());
    EXPECT_TRUE(capture.contains("emptyFilename"));
    // A file as large as the maximum is not known to end there.
    QJRtiInjector injector([](const qmi::pds::RtiContents&) { ADD_FAILURE() << "injected"; });
    // 40 + 103 + 69 = 212 bytes, correctly signed, so only the size limit can refuse it.
    const auto file = rtiFile({{200, std::vector<uint8_t>(100, 0)}, signatureRecord()}, 0, &keys.signer);
    const std::string path = root.path("rti-max.bin");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), long(file.size()));
    EXPECT_FALSE(injector.injectRtiDataFromFile(path, file.size()));
    EXPECT_TRUE(capture.contains("but not EOF!"));
    // A limit below the file's size refuses it too; the file must be strictly smaller than the
    // limit.
    EXPECT_FALSE(injector.injectRtiDataFromFile(path, file.size() - 1));
}

// The stored-file check that keeps or refetches the downloaded copy takes a file exactly when the
// controllers' injection does, also at the largest size they read with: a copy the check kept and
// the injector refused would hold the engine's blacklist back until the next download.
TEST_F(QJRtiInjectorTest, TheStoredFileCheckTakesWhatTheInjectorTakesAtTheLargestSize) {
    for (const size_t size : {QJRtiInjector::kMaxFileSize - 1, QJRtiInjector::kMaxFileSize}) {
        SCOPED_TRACE(size);
        // What remains after the header, the 69-byte signature record and the filler record's own
        // 3 bytes. The writer stores a body size in two bytes, so this must stay within 65535.
        const size_t padding = size - QJRtiInjector::kHeaderSize - 69 - 3;
        const auto file = rtiFile({{200, std::vector<uint8_t>(padding, 0)}, signatureRecord()}, 0, &keys.signer);
        ASSERT_EQ(file.size(), size);
        bool injected = false;
        inject(file, &injected);
        EXPECT_EQ(injected, size < QJRtiInjector::kMaxFileSize);
        // Reads the rti.bin that inject has just written, so both sides judge the same bytes.
        EXPECT_EQ(QJGnssAssistanceFileIsUsable(QJGnssAssistanceFileKind::kIntegrity, root.path("rti.bin")),
                  injected);
    }
}

TEST_F(QJRtiInjectorTest, WithoutASafeKeyTableNothingVerifies) {
    const auto file = rtiFile({{101, mask({0, 0, 0, 1})}, signatureRecord()}, 0, &keys.signer);
    // Shows the file verifies with the table in order, so the refusals below come from the table
    // alone.
    ASSERT_TRUE(inject(file).has_value());
    const std::string table = root.path("etc/vantaged/gnss-rti-keys");
    ::chmod(table.c_str(), 0666); // writable by anyone: not trusted
    EXPECT_FALSE(inject(file).has_value());
    ::chmod(table.c_str(), 0644);
    // The good key is still in the text; one bad line makes the whole table unusable rather than
    // being skipped.
    root.writeFile("etc/vantaged/gnss-rti-keys", keys.text() + "99 zz\n"); // one malformed line
    EXPECT_FALSE(inject(file).has_value());
    ::unlink(table.c_str());
    EXPECT_FALSE(inject(file).has_value());
    QJRtiKeyTable parsed;
    // A table with no keys is valid text, unlike a key of the wrong length or a repeated index.
    EXPECT_TRUE(parsed.parse("\n# nothing\n"));
    EXPECT_FALSE(parsed.parse("1 00\n"));
    EXPECT_FALSE(parsed.parse(keys.text() + keys.text())); // an index twice
}

TEST(QJRtiInjectorRandom, RandomAndMutatedFilesKeepTheRules) {
    const assistancerules::TestKeys keys;
    // A fixed seed, so the choice of bytes to change follows the same sequence in each run.
    std::mt19937 random(1241);
    // 40 + 7 + 4 + 69 + 8 = 128 bytes, above the 109 that checkRti needs before it goes on to sign
    // and forge a copy.
    const auto seed = rtiFile({{101, mask({0, 0, 0, 1})},
                               {105, mask({3})},
                               {30, std::vector<uint8_t>(66, 0)},
                               {104, mask({0, 0, 0, 0, 1})}},
                              0, &keys.signer);
    // Even rounds overwrite three bytes of the seed and cut about a third of the results to 0 to
    // 127 bytes; odd rounds make up to 299 bytes from nothing.
    for (int round = 0; round < 600; ++round) {
        std::vector<uint8_t> input;
        if (round % 2 == 0) {
            input = seed;
            for (int i = 0; i < 3; ++i)
                input[random() % input.size()] = uint8_t(random());
            if (random() % 3 == 0)
                input.resize(random() % input.size());
        } else {
            // May be zero, so the empty file is covered as well. About half the bytes are kept
            // below 4, which makes small values in the order and size fields far more likely than
            // even random bytes would.
            input.resize(random() % 300);
            for (auto& b : input)
                b = uint8_t(random() % 2 ? random() % 4 : random());
        }
        const char* broken = assistancerules::checkRti(input.data(), input.size(), keys);
        ASSERT_EQ(broken, nullptr) << broken << " at round " << round;
    }
}
