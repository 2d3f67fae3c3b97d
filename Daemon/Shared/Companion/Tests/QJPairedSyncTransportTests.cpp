// The authenticated sync channel with the paired phone: sealing and opening, the pairing key in the
// credential store, tampered, foreign and replayed messages, and the state kept across restarts.
#include "Daemon/Shared/Companion/QJPairedSyncTransport.h"
#include "Daemon/Shared/Companion/Tests/QJFakePairedPhone.h"

#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <sys/stat.h>

using qjtest::FakePairedPhone;

namespace {

// Drives QJPairedSyncTransport from both ends: the fixture opens the daemon's side on a silo, a
// fake phone with the same key plays the other, and the simulated companion service carries the
// envelopes. Messages that pass the checks arrive as their kinds in taken, while a dropped one is
// known by its absence there and by its log line, so tests drain before they compare. The resend
// test puts its own delay and result callbacks into the transport and steps through the retries by
// hand. The last test uses seal and unseal alone, without the fixture.
PVDataRef keyOf(uint8_t fill) {
    return PVData::create(std::vector<uint8_t>(QJPairedSyncTransport::kKeyLength, fill));
}
// Kind is the sole entry, so kindOf() is enough to tell the tests' messages apart.
PVDictionaryRef message(const char* text) {
    return PVDictionary::create({{"Kind", PVString::create(text)}});
}
// lstat does not follow a link, so the mode is that of the path itself. The mask drops the file
// type bits: 0100600 becomes 0600. A missing path gives 0, which matches neither of the modes
// expected below.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
std::string kindOf(const PVDictionaryRef& m) {
    auto kind = m ? m->valueForKeyAs<PVString>("Kind") : nullptr;
    return kind ? kind->str() : "";
}

// The state directory and taken outlive the transport, so calling open() again within a test acts
// as a restart of the daemon.
class PairedSyncTransport : public ::testing::Test {
protected:
    void SetUp() override {
        pvsim::KeyBag::reset();
        PVCompanionSim::reset();
        ASSERT_TRUE(QJPairedSyncTransport::storePairingKey(keyOf(7)));
        open();
    }
    void TearDown() override {
        // The transport is released on its silo and the queue drained while the fixture still
        // exists, because the receiver set in open() refers to it.
        fSilo->sync([&] { fTransport.reset(); });
        pvtest::drain();
        PVCompanionSim::reset();
        pvsim::KeyBag::reset();
    }
    void open() {
        fSilo->sync([&] {
            // The old transport goes first; a plain assignment would open the new one while the
            // old one was still alive on the same state directory.
            fTransport.reset();
            fTransport = QJPairedSyncTransport::open(
                false, stateDirectory(), [silo = fSilo](std::function<void()> f) { silo->async(f); });
            fTransport->setReceiver([this](const PVDictionaryRef& m) { taken.push_back(kindOf(m)); });
        });
    }
    std::string stateDirectory() const { return fRoot.path("var/mobile/Library/vantaged/sync"); }
    // sync waits for the block, so the local it fills by reference is set before the return.
    bool send(const char* text) {
        bool sent = false;
        fSilo->sync([&] { sent = fTransport->send(message(text), 0, nullptr, nullptr); });
        return sent;
    }

    pvtest::TemporaryRoot fRoot;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log;
    QJSiloRef fSilo = QJDispatchSilo::create("PairedSyncTransportTestSilo");
    std::shared_ptr<QJPairedSyncTransport> fTransport;
    FakePairedPhone phone{keyOf(7)};
    std::vector<std::string> taken;
};

} // namespace

TEST_F(PairedSyncTransport, BothWaysUnderThePairingKeyWithRisingSequences) {
    ASSERT_TRUE(send("first"));
    ASSERT_TRUE(send("second"));
    // received() returns only messages that open under the phone's key and name "watch" as sender,
    // so the count of two also proves the sealing.
    auto fromWatch = phone.received();
    ASSERT_EQ(fromWatch.size(), 2u);
    EXPECT_EQ(kindOf(fromWatch[0]), "first");
    EXPECT_EQ(kindOf(fromWatch[1]), "second");
    const auto sent = PVCompanionSim::sent();
    uint64_t a = 0, b = 0;
    // The sequence can be read from the envelope without the key, yet the tag covers it: the case
    // "sequence raised" in the next test is refused for its tag.
    sent[0].message->valueForKeyAs<PVNumber>("Sequence")->getUInt64(a);
    sent[1].message->valueForKeyAs<PVNumber>("Sequence")->getUInt64(b);
    EXPECT_LT(a, b);

    phone.send(message("answer"));
    pvtest::drain();
    EXPECT_EQ(taken, std::vector<std::string>{"answer"});

    // The phone, reading with another key, opens nothing.
    FakePairedPhone stranger(keyOf(8));
    // A new phone has seen nothing yet, so it goes through both messages sent above and counts
    // each as refused.
    EXPECT_TRUE(stranger.received().empty());
    EXPECT_EQ(stranger.refused, 2);
}

TEST_F(PairedSyncTransport, ATamperedOrForeignMessageIsDroppedWithALogLine) {
    struct Case {
        const char* name;
        // The envelope is made in the loop and not with the table, so the phone gives it a fresh
        // sequence just before delivery.
        std::function<PVDictionaryRef()> make;
        const char* why;
    };
    // Replaces one entry of a sealed message and keeps the old tag, so a change to anything the
    // tag covers has to be noticed.
    auto altered = [this](const char* key, PVTypeRef value) {
        PVDictionary::Map map;
        PVDictionaryRef sealed = phone.seal(message("x"));
        for (const auto& k : sealed->keys())
            map[k] = sealed->valueForKey(k);
        map[key] = std::move(value);
        return PVDictionary::create(std::move(map));
    };
    // With its full length this tag passes the check of form and fails in the comparison. Its
    // first 4 bytes serve as the short tag, which is refused earlier, as "no tag".
    std::vector<uint8_t> wrongTag(QJPairedSyncTransport::kTagLength, 0);
    // The message from "watch" is sealed under the right key, so its tag fits; it is refused for
    // its sender alone, which keeps the daemon from taking its own messages as the phone's.
    const std::vector<Case> cases = {
        {"wrong tag", [&] { return altered("Tag", PVData::create(wrongTag)); }, "wrong authentication tag"},
        {"other key", [] { return QJPairedSyncTransport::seal(message("x"), "phone", 5000, keyOf(9)); },
         "wrong authentication tag"},
        {"payload swapped",
         [&] {
             return altered("Payload",
                            PVPropertyListCreateData(message("y"), kPVPropertyListBinaryFormat_v1_0));
         },
         "wrong authentication tag"},
        {"sequence raised", [&] { return altered("Sequence", PVNumber::createUInt64(999999)); },
         "wrong authentication tag"},
        {"short tag", [&] { return altered("Tag", PVData::create(wrongTag.data(), 4)); }, "no tag"},
        {"no sender", [&] { return altered("Sender", PVString::create("tablet")); }, "no sender"},
        {"our own end", [] { return QJPairedSyncTransport::seal(message("x"), "watch", 6000, keyOf(7)); },
         "our own end sent back"},
    };
    for (const Case& c : cases) {
        // Several cases share one reason, so a line left by the case before would satisfy the
        // check if the log were not cleared.
        log.clear();
        FakePairedPhone::deliver(c.make());
        pvtest::drain();
        EXPECT_TRUE(log.contains(c.why)) << c.name;
    }
    EXPECT_TRUE(taken.empty());
}

TEST_F(PairedSyncTransport, AReplayIsRefusedAlsoAfterARestart) {
    PVDictionaryRef first = phone.send(message("one"));
    PVDictionaryRef second = phone.send(message("two"));
    pvtest::drain();
    // Both envelopes have a fitting tag and sender and fail on their sequence alone. The phone
    // counts up from 1000, so they carry 1001 and 1002; once 1002 is taken, neither is accepted
    // again.
    FakePairedPhone::deliver(second);
    FakePairedPhone::deliver(first);
    pvtest::drain();
    EXPECT_EQ(taken, (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(log.contains("#pairsync dropping a replayed message"));

    // The new transport knows only what was saved. Without the last sequence on disk it would take
    // 1002 as new; "three" then passes with 1003.
    open();
    log.clear();
    FakePairedPhone::deliver(second);
    pvtest::drain();
    EXPECT_TRUE(log.contains("#pairsync dropping a replayed message"));
    phone.send(message("three"));
    pvtest::drain();
    EXPECT_EQ(taken.back(), "three");

    // The daemon's own sequence does not go back after a restart either, even with its state lost.
    ASSERT_TRUE(send("before"));
    uint64_t before = 0, after = 0;
    PVCompanionSim::sent().back().message->valueForKeyAs<PVNumber>("Sequence")->getUInt64(before);
    unlink((stateDirectory() + "/" + QJPairedSyncTransport::kStateFileName).c_str());
    open();
    // The state file is gone, so the next sequence cannot be continued from it. The clock moves on
    // by one millisecond, and the new sequence must still lie above the last one sent.
    clock.advance(0.001);
    ASSERT_TRUE(send("after"));
    PVCompanionSim::sent().back().message->valueForKeyAs<PVNumber>("Sequence")->getUInt64(after);
    EXPECT_GT(after, before);
}

TEST_F(PairedSyncTransport, WithoutAPairingKeyNothingGoesOrIsTaken) {
    // The key is removed while the transport is open, so the refusals below show that a key
    // present at opening is not enough to go on sending or receiving.
    QJPairedSyncTransport::removePairingKey();
    EXPECT_FALSE(send("x"));
    EXPECT_TRUE(log.contains("#pairsync no pairing key, not sending"));
    phone.send(message("y"));
    pvtest::drain();
    EXPECT_TRUE(taken.empty());
    EXPECT_TRUE(log.contains("#pairsync no pairing key, dropping"));
    // Five bytes are not kKeyLength, so the key is refused when it is stored and not first when it
    // is used.
    EXPECT_FALSE(QJPairedSyncTransport::storePairingKey(PVData::create("short", 5)));
}

TEST_F(PairedSyncTransport, TheStateIsPrivate) {
    // A message is taken first, so there is state on disk whose mode can be read.
    phone.send(message("one"));
    pvtest::drain();
    EXPECT_EQ(modeOf(stateDirectory()), mode_t(0700));
    EXPECT_EQ(modeOf(fTransport->statePath()), mode_t(0600));
}

// The phone's service not open yet: the refused message is resent, later ones wait behind it, and the
// caller hears one result per message under the identifier it was given.
TEST_F(PairedSyncTransport, AMessageThePeerCannotTakeYetIsResentInOrder) {
    // Holds the blocks the transport wants to run later, so the test decides when the interval is
    // over and never waits.
    std::vector<std::function<void()>> delayed;
    std::vector<std::tuple<std::string, bool, long>> results;
    fSilo->sync([&] {
        fTransport->setDelayer([&](double interval, std::function<void()> block) {
            EXPECT_EQ(interval, QJPairedSyncTransport::kRedeliveryInterval);
            delayed.push_back(std::move(block));
        });
        fTransport->setSendResult([&](const std::string& id, bool ok, long code) {
            results.emplace_back(id, ok, code);
        });
    });
    // Gives back the identifier under which the result will be reported. send() answers true even
    // for a message that has to wait behind another.
    auto sendNamed = [&](const char* text) {
        std::string id;
        fSilo->sync([&] { EXPECT_TRUE(fTransport->send(message(text), 0, nullptr, &id, nullptr)); });
        return id;
    };
    // Exactly one block must be waiting, however many messages are queued behind the refused one.
    // The list is emptied before the block runs, since the block may lead to a new delay.
    auto runDelayed = [&] {
        ASSERT_EQ(delayed.size(), 1u);
        auto block = std::move(delayed.front());
        delayed.clear();
        fSilo->sync(block);
    };
    const std::string first = sendNamed("first");
    // The service reports that nobody is listening. The message is not lost yet, so the caller
    // must hear nothing at this point.
    ASSERT_TRUE(PVCompanionSim::fail(PVCompanionSim::pending().back().identifier, kPVCompanionErrorNoReceiver));
    pvtest::drain();
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(log.contains("#pairsync the paired device is not listening yet"));
    const std::string second = sendNamed("second");
    EXPECT_NE(first, second);
    EXPECT_TRUE(PVCompanionSim::pending().empty()); // the second waits behind the first

    // A single run sends "first" again and "second" after it, which makes three sent messages for
    // two calls.
    runDelayed();
    // Every copy opens (the resent one was sealed anew, under a higher sequence), the first one first.
    std::vector<std::string> kinds;
    for (const auto& m : phone.received())
        kinds.push_back(kindOf(m));
    EXPECT_EQ(kinds, (std::vector<std::string>{"first", "first", "second"}));
    const auto sent = PVCompanionSim::sent();
    // The receiving end drops a sequence that does not rise, so a copy resent under its old number
    // could be taken for a replay.
    uint64_t refusedSequence = 0, resentSequence = 0;
    sent[0].message->valueForKeyAs<PVNumber>("Sequence")->getUInt64(refusedSequence);
    sent[1].message->valueForKeyAs<PVNumber>("Sequence")->getUInt64(resentSequence);
    EXPECT_GT(resentSequence, refusedSequence);
    // The copy of "first" acknowledged here is the resent one, yet its result must carry the
    // identifier its caller got at the start.
    for (const auto& pending : PVCompanionSim::pending())
        PVCompanionSim::acknowledge(pending.identifier);
    pvtest::drain();
    EXPECT_EQ(results, (std::vector<std::tuple<std::string, bool, long>>{{first, true, 0}, {second, true, 0}}));

    // A peer that never listens: the failure is reported after the last resend; other failures at once.
    results.clear();
    const std::string lost = sendNamed("lost");
    // Fails the original and each resend, kMaxRedeliveries + 1 failures in all. Were the limit 3,
    // attempts 0, 1 and 2 would each be followed by a resend, and attempt 3 would end in the
    // reported failure with no further block delayed.
    for (int attempt = 0; attempt <= QJPairedSyncTransport::kMaxRedeliveries; ++attempt) {
        ASSERT_TRUE(PVCompanionSim::fail(PVCompanionSim::pending().back().identifier, kPVCompanionErrorNoReceiver));
        pvtest::drain();
        if (attempt < QJPairedSyncTransport::kMaxRedeliveries)
            runDelayed();
    }
    EXPECT_TRUE(delayed.empty());
    // This message goes out at once, so the one given up before it no longer holds up the queue. A
    // lost link is reported after its first failure.
    const std::string dropped = sendNamed("dropped");
    ASSERT_TRUE(PVCompanionSim::fail(PVCompanionSim::pending().back().identifier, kPVCompanionErrorLinkLost));
    pvtest::drain();
    EXPECT_EQ(results, (std::vector<std::tuple<std::string, bool, long>>{
                           {lost, false, kPVCompanionErrorNoReceiver}, {dropped, false, kPVCompanionErrorLinkLost}}));
}

// Random envelopes and random changes of a sealed one never open and never crash.
TEST(PairedSyncEnvelopeInput, RandomInputNeverOpens) {
    std::mt19937 random(28);
    const PVDataRef key = keyOf(3);
    const PVDictionaryRef good = QJPairedSyncTransport::seal(message("m"), "phone", 77, key);
    PVDataRef goodBytes = PVPropertyListCreateData(good, kPVPropertyListBinaryFormat_v1_0);
    for (int round = 0; round < 2000; ++round) {
        // Each round starts from a new copy of the good envelope, so changes do not pile up.
        std::vector<uint8_t> bytes(goodBytes->bytes(), goodBytes->bytes() + goodBytes->length());
        // Odd rounds use 0 to 199 random bytes, which test the parsing; even rounds change a
        // single byte, which tests the checks behind it.
        if (round % 2) {
            bytes.resize(random() % 200);
            for (auto& b : bytes)
                b = uint8_t(random());
        } else {
            // The mask is 1 to 255 and never 0, so the byte is certain to change: 0x41 with mask
            // 0x01 becomes 0x40.
            bytes[random() % bytes.size()] ^= uint8_t(1 + random() % 255);
        }
        // Bytes that are no property list, or one that holds something other than a dictionary,
        // can leave this null, and unseal has to refuse that as well.
        auto envelope = PVCast<PVDictionary>(PVPropertyListCreateWithData(bytes.data(), bytes.size()));
        QJPairedSyncTransport::Opened opened;
        std::string why;
        if (QJPairedSyncTransport::unseal(envelope, key, opened, &why)) {
            // A change that left every covered byte alone (a changed header byte of the list) opens as the
            // original did.
            EXPECT_EQ(opened.sequence, 77u);
            EXPECT_EQ(kindOf(opened.message), "m");
        }
    }
}
