// The request signer over the simulated signing facility: requests queued during the set-up answered in
// order, a failed set-up disabling the signer for good, and the device key kept in the credential store.
#include "Daemon/Core/Utilities/QJQuinceSigner.h"

#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Security/PVSigning.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class QJQuinceSignerTest : public ::testing::Test {
protected:
    void SetUp() override {
        pvsim::KeyBag::reset();
        pvsim::SigningServer::reset();
    }
    void TearDown() override {
        pvtest::drain();
        pvsim::SigningServer::reset();
        pvsim::KeyBag::reset();
    }

    std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

    // Three requests in a row on the silo; the answers in the order they came.
    std::vector<std::optional<std::vector<uint8_t>>>
    signThree(const std::shared_ptr<QJQuinceSigner>& signer) {
        auto answers = std::make_shared<std::vector<std::optional<std::vector<uint8_t>>>>();
        auto order = std::make_shared<std::vector<int>>();
        fSilo->sync([&] {
            for (int i = 0; i < 3; ++i)
                signer->signData(bytes("archive " + std::to_string(i)), [answers, order, i](auto signature) {
                    order->push_back(i);
                    answers->push_back(std::move(signature));
                });
        });
        pvtest::drain();
        EXPECT_EQ(*order, (std::vector<int>{0, 1, 2}));
        return *answers;
    }

    bool verifies(const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature) {
        auto info = PVSigning::deriveHardwareInfo();
        auto session = PVSigning::createSession(*info);
        return session && PVSigning::verify(*session, data, signature);
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("QJQuinceSignerTestSilo");
};

TEST_F(QJQuinceSignerTest, RequestsDuringTheSetUpAreSignedInOrder) {
    auto signer = QJQuinceSigner::initInSilo(fSilo);
    ASSERT_TRUE(signer);
    auto answers = signThree(signer);
    ASSERT_EQ(answers.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(answers[i]) << i;
        EXPECT_TRUE(verifies(bytes("archive " + std::to_string(i)), *answers[i])) << i;
    }
    EXPECT_FALSE(verifies(bytes("archive 0"), *answers[1]));
    EXPECT_EQ(pvsim::SigningServer::exchanges(), 1);

    // Later requests are signed without a second exchange, with the same device key from the store.
    std::optional<std::vector<uint8_t>> later;
    fSilo->sync([&] { signer->signData(bytes("later"), [&](auto s) { later = std::move(s); }); });
    pvtest::drain();
    ASSERT_TRUE(later);
    EXPECT_TRUE(verifies(bytes("later"), *later));
    EXPECT_EQ(pvsim::SigningServer::exchanges(), 1);
    fSilo->sync([&] { signer.reset(); });
}

TEST_F(QJQuinceSignerTest, AFailedSetUpDisablesTheSigner) {
    pvsim::SigningServer::setRefusing(true);
    auto signer = QJQuinceSigner::initInSilo(fSilo);
    ASSERT_TRUE(signer);
    for (const auto& answer : signThree(signer))
        EXPECT_FALSE(answer);
    EXPECT_EQ(pvsim::SigningServer::exchanges(), 1);

    // The server would now accept, but this signer stays disabled and asks no one.
    pvsim::SigningServer::setRefusing(false);
    bool answered = false;
    fSilo->sync([&] {
        signer->signData(bytes("later"), [&](auto s) {
            answered = true;
            EXPECT_FALSE(s);
        });
    });
    pvtest::drain();
    EXPECT_TRUE(answered);
    EXPECT_EQ(pvsim::SigningServer::exchanges(), 1);

    // A new signer tries again.
    auto fresh = QJQuinceSigner::initInSilo(fSilo);
    auto answers = signThree(fresh);
    EXPECT_TRUE(answers[0]);
    EXPECT_EQ(pvsim::SigningServer::exchanges(), 2);
    fSilo->sync([&] { signer.reset(), fresh.reset(); });
}

TEST_F(QJQuinceSignerTest, ADeviceKeyThatCannotBeReadDisablesTheSigner) {
    // Before the first unlock the credential store cannot make or read the device key.
    pvsim::KeyBag::setBootState(1, false);
    auto signer = QJQuinceSigner::initInSilo(fSilo);
    ASSERT_TRUE(signer);
    for (const auto& answer : signThree(signer))
        EXPECT_FALSE(answer);
    EXPECT_EQ(pvsim::SigningServer::exchanges(), 0);
    fSilo->sync([&] { signer.reset(); });
}

TEST_F(QJQuinceSignerTest, NoSignerWithoutHardwareInformation) {
    pvsim::SigningServer::setHardwareInfoUnavailable(true);
    EXPECT_FALSE(QJQuinceSigner::initInSilo(fSilo));
}

} // namespace
