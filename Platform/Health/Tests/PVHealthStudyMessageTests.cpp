// The study-message wrapping: a file that a test key decrypts to the configuration and the payload, the
// file's mode, and failures that leave no file (a bad certificate, a name that is not a file name, a file
// or link already there).
#include "Platform/Health/PVHealthStudyMessage.h"

#include "Platform/Core/PVBase64.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include "Platform/Testing/PVStudyTestKey.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using TestKey = pvtest::StudyTestKey;

// Both tests start from this configuration, so each changes only what it is about. The certificate
// is a parameter because it decides whether start() succeeds.
PVHealthStudy::Configuration configuration(const std::string& certificate) {
    PVHealthStudy::Configuration c;
    c.subject = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    c.study = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
    c.channel = "1.0";
    c.payloadType = "orrerygm";
    c.certificate = certificate;
    c.startDate = 100;
    c.endDate = 200;
    c.keyValuePairs = PVDictionary::create({{"idx-HR", PVNumber::createSInt32(0)}});
    // Built from the endDate, startDate and payloadType set above. The tests look for the output
    // under this literal name, so it has to change together with them.
    c.payloadIdentifier = "200_100_orrerygm.dat";
    return c;
}

TEST(PVHealthStudyMessage, TheFileDecryptsToTheConfigurationAndThePayload) {
    pvtest::TemporaryRoot root;
    TestKey key;
    PVHealthStudy::Message m(configuration(key.base64()));
    ASSERT_TRUE(m.start());
    // Two appends of different lengths show that the chunks are joined in call order into one
    // payload: {1, 2} then {3} must come back as {1, 2, 3}.
    const uint8_t a[] = {1, 2}, b[] = {3};
    ASSERT_TRUE(m.append(a, 2));
    ASSERT_TRUE(m.append(b, 1));
    const std::string dir = root.makeDirectory("out");
    const std::string path = m.finalize(dir);
    ASSERT_EQ(path, dir + "/200_100_orrerygm.dat");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions: read and
    // write for the owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto plain = key.decrypt(path);
    ASSERT_FALSE(plain.empty());
    auto content = PVCast<PVDictionary>(PVPropertyListCreateWithData(plain.data(), plain.size()));
    ASSERT_TRUE(content);
    EXPECT_EQ(PVCast<PVString>(content->valueForKey("payloadType"))->str(), "orrerygm");
    auto payload = PVCast<PVData>(content->valueForKey("payload"));
    ASSERT_TRUE(payload);
    EXPECT_EQ(std::vector<uint8_t>(payload->bytes(), payload->bytes() + payload->length()),
              (std::vector<uint8_t>{1, 2, 3}));
}

// Three messages share one output directory, and each fails for its own reason. An empty path from
// finalize() is the sign of failure.
TEST(PVHealthStudyMessage, FailuresLeaveNoFile) {
    pvtest::TemporaryRoot root;
    TestKey key;
    const std::string dir = root.makeDirectory("out");
    PVHealthStudy::Message bad(configuration("bm90IGEgY2VydGlmaWNhdGU="));
    EXPECT_FALSE(bad.start());
    // finalize() may be called after a failed start(), and then returns an empty path too.
    EXPECT_EQ(bad.finalize(dir), "");
    auto named = configuration(key.base64());
    named.payloadIdentifier = "../escape.dat";
    PVHealthStudy::Message escape(named);
    // The name is not checked here: start() succeeds, and finalize() is what refuses it and gives
    // the reason.
    ASSERT_TRUE(escape.start());
    std::string why;
    EXPECT_EQ(escape.finalize(dir, &why), "");
    EXPECT_FALSE(why.empty());
    // A link already at the name is refused, and the file it points to untouched.
    const std::string outside = root.writeFile("outside", "keep");
    // The link takes the very name the default configuration writes to, so finalize() meets it.
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/200_100_orrerygm.dat").c_str()), 0);
    PVHealthStudy::Message linked(configuration(key.base64()));
    ASSERT_TRUE(linked.start());
    EXPECT_EQ(linked.finalize(dir), "");
    std::ifstream in(outside);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
    struct stat st {};
    // From "out", the refused name would have landed one level up, beside the directory, so that
    // is where its absence is checked.
    EXPECT_NE(::stat((dir + "/../escape.dat").c_str(), &st), 0);
}

} // namespace
