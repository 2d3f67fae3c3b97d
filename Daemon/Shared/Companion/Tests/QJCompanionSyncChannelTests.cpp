// Companion sync sessions with metadata over the authenticated channel, against the phone of tests: a
// session the phone starts (answer, apply, end), one this end starts (enqueued once the answer came), a
// start while a session runs, an end with the peer's error; and the checks of received messages (a table
// and bounded random input).
#include "Daemon/Shared/Companion/QJCompanionSyncChannel.h"
#include "Daemon/Shared/Companion/QJPairedSyncTransport.h"
#include "Daemon/Shared/Companion/Tests/QJFakePairedPhone.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Runs a QJCompanionSyncChannel on its own silo against a fake phone that seals and opens messages
// with the same key through the simulated companion service. A test sends as the phone, drains the
// queues, and then looks at two sides: the kinds of message the channel sent back and what the
// recording delegate was told. The channel is used inside fSilo->sync, while its callbacks are
// posted to that silo, so results may be read only after a drain. The decode tests at the end need
// no channel and call the static decoder directly.
constexpr const char* kService = "com.veltrix.test.companionsync";

// Two calls with the same fill give equal keys, which is how the daemon's store and the fake phone
// come to share one.
PVDataRef keyOf(uint8_t fill) {
    return PVData::create(std::vector<uint8_t>(QJPairedSyncTransport::kKeyLength, fill));
}
// A null message or a lookup that finds no string gives "", so a missing entry shows up as a
// failed comparison and not as a crash.
std::string text(const PVDictionaryRef& d, const char* key) {
    auto s = d ? d->valueForKeyAs<PVString>(key) : nullptr;
    return s ? s->str() : "";
}
// Adds at most one entry to Kind and Session, and uses value only when key is given. A Done with
// an error needs two more entries and is therefore built by hand in the tests.
PVDictionaryRef msg(const char* kind, const std::string& session, const char* key = nullptr,
                    PVTypeRef value = nullptr) {
    PVDictionary::Map m{{"Kind", PVString::create(kind)}, {"Session", PVString::create(session)}};
    if (key)
        m[key] = value;
    return PVDictionary::create(std::move(m));
}

// Answers the channel from the fields a test sets beforehand (answer, toSend) and stores what it
// is told in the others. It has no lock: the callbacks run on the silo, so a test drains before it
// reads the vectors.
struct Recorder : PVCompanionSyncServiceDelegate {
    bool syncServiceShouldStartSession(const PVSyncSessionRef&) override { return true; }
    PVDictionaryRef syncServiceSessionMetadata(const PVSyncSessionRef&,
                                               const PVDictionaryRef& peer) override {
        peerMetadata.push_back(peer);
        return answer;
    }
    // The session's metadata is noted at this moment because it depends on who started: this end's
    // own answer in a session of the phone, the phone's answer in a session of this end. toSend is
    // emptied, so a later session has nothing to send. After the false returned here the channel
    // goes on to its Done, as the expected kinds show.
    bool syncSessionEnqueueChanges(const PVSyncSessionRef& session,
                                   const std::function<bool(const PVDataRef&)>& enqueue) override {
        enqueueMetadata.push_back(session->metadata);
        for (const auto& r : toSend)
            enqueue(r);
        toSend.clear();
        return false;
    }
    // Completes at once and with success, so the tests do not cover a slow or failing apply.
    // Records of several messages gather in order of arrival.
    void syncSessionApplyChanges(const PVSyncSessionRef&, const std::vector<PVDataRef>& records,
                                 const std::function<void(bool)>& completion) override {
        applied.insert(applied.end(), records.begin(), records.end());
        completion(true);
    }
    // An end without an error is stored as 0, so {0, 42} reads as one good end and then one with
    // the peer's code 42.
    void syncSessionDidEnd(const PVSyncSessionRef&, const std::optional<PVSyncError>& error) override {
        ends.push_back(error ? error->code : 0);
    }
    void syncServiceSessionDidEnd(const PVSyncSessionRef&, const std::optional<PVSyncError>&) override {}
    void syncServiceError(const PVSyncError&, const std::string&) override {}
    void syncServiceWillSwitchPairing() override {}
    void syncServiceDidSwitchPairing(const std::optional<std::string>&,
                                     const std::optional<std::string>&) override {}
    PVSyncSessionRef syncServiceWillPreferSession(const PVSyncSessionRef& p,
                                                  const PVSyncSessionRef&) override {
        return p;
    }
    void syncServiceNearbyChanged(bool) override {}

    PVDictionaryRef answer;
    std::vector<PVDataRef> toSend;
    std::vector<PVDictionaryRef> peerMetadata, enqueueMetadata;
    std::vector<PVDataRef> applied;
    std::vector<long> ends;
};

class CompanionSyncChannel : public ::testing::Test {
protected:
    void SetUp() override {
        // The key store and the simulated service are shared by the whole process, so they are
        // cleared before and after each test.
        pvsim::KeyBag::reset();
        PVCompanionSim::reset();
        // This fill must match the one given to fPhone; otherwise neither end could open what the
        // other sealed.
        ASSERT_TRUE(QJPairedSyncTransport::storePairingKey(keyOf(7)));
        fSilo->sync([&] {
            // The poster holds its own reference to the silo and not to the fixture, so a block
            // posted late still has a silo to run on.
            auto poster = [silo = fSilo](std::function<void()> f) { silo->async(f); };
            fChannel = QJCompanionSyncChannel::open(false, kService, fRoot.path("state"), poster, {});
            fChannel->setDelegate(fDelegate, poster);
            ASSERT_TRUE(fChannel->resume(nullptr));
        });
        pvtest::drain();
    }
    void TearDown() override {
        // The channel is released on its silo, where it is also used. The drain lets blocks
        // already posted finish before the simulation is reset.
        fSilo->sync([&] { fChannel.reset(); });
        pvtest::drain();
        PVCompanionSim::reset();
        pvsim::KeyBag::reset();
    }
    // Returns after the drain, so the caller can look at the channel's reaction straight away.
    void send(const PVDictionaryRef& m) {
        fPhone.sendOn(kService, m);
        pvtest::drain();
    }
    // Reading consumes: each call gives only what was sent since the call before, so the expected
    // list covers just the latest step. The newest message stays in last, which keeps its former
    // value when nothing new came.
    std::vector<std::string> kindsSent() {
        std::vector<std::string> kinds;
        for (auto& [id, m] : fPhone.receivedOn(kService)) {
            kinds.push_back(text(m, "Kind"));
            last = m;
        }
        return kinds;
    }

    pvtest::LogCapture fLog{{}, kPVLogTypeDebug};
    pvtest::TemporaryRoot fRoot;
    QJSiloRef fSilo = QJDispatchSilo::create("CompanionSyncChannelTestSilo");
    std::shared_ptr<Recorder> fDelegate = std::make_shared<Recorder>();
    std::shared_ptr<QJCompanionSyncChannel> fChannel;
    qjtest::FakePairedPhone fPhone{keyOf(7)};
    PVDictionaryRef last;
};

} // namespace

TEST_F(CompanionSyncChannel, ThePeersSessionIsAnsweredAppliedAndEnded) {
    fDelegate->answer = PVDictionary::create({{"wanted", PVNumber::createDouble(0)}});
    // This one Start sets off the whole outgoing half: the delegate is asked for metadata, the
    // Answer goes out, the delegate may enqueue, and as toSend is empty the Done follows with no
    // Change between them.
    send(msg("Start", "phone-1", "Metadata", PVDictionary::create({{"offer", PVNumber::createDouble(5)}})));
    ASSERT_EQ(fDelegate->peerMetadata.size(), 1u);
    EXPECT_TRUE(fDelegate->peerMetadata[0]->containsKey("offer"));
    EXPECT_EQ(kindsSent(), (std::vector<std::string>{"Answer", "Done"}));
    // This end's enqueueing sees its own answer.
    ASSERT_EQ(fDelegate->enqueueMetadata.size(), 1u);
    EXPECT_EQ(fDelegate->enqueueMetadata[0], fDelegate->answer);
    // This end has already sent its Done, but the session stays open until the phone sends one
    // too, so records are still taken.
    send(msg("Change", "phone-1", "Records",
             PVArray::create({PVData::create("a", 1), PVData::create("bc", 2)})));
    EXPECT_EQ(fDelegate->applied.size(), 2u);
    EXPECT_TRUE(fDelegate->ends.empty());
    // Records of another session are not applied.
    send(msg("Change", "phone-9", "Records", PVArray::create({PVData::create("x", 1)})));
    EXPECT_EQ(fDelegate->applied.size(), 2u);
    send(msg("Done", "phone-1"));
    EXPECT_EQ(fDelegate->ends, (std::vector<long>{0}));
}

TEST_F(CompanionSyncChannel, ThisEndsSessionEnqueuesOnceAnswered) {
    fDelegate->answer = PVDictionary::create({{"manifest", PVNumber::createDouble(1)}});
    fDelegate->toSend = {PVData::create("tile", 4)};
    // Only the Start may go out now. The record in toSend has to wait until the phone has
    // answered.
    fSilo->sync([&] { fChannel->setHasChangesAvailable(); });
    pvtest::drain();
    EXPECT_EQ(kindsSent(), (std::vector<std::string>{"Start"}));
    // The channel picks the identifier of a session it starts, so the test has to read it from the
    // Start. It is copied because the next kindsSent() replaces last with the refusal.
    const std::string session = text(last, "Session");
    EXPECT_TRUE(fDelegate->enqueueMetadata.empty());
    // A start of the phone meanwhile is refused with an error.
    send(msg("Start", "phone-2"));
    EXPECT_EQ(kindsSent(), (std::vector<std::string>{"Done"}));
    // Refusing phone-2 must leave the running session alone: the Answer below still sets off the
    // enqueueing, and the delegate hears of one end, not two.
    EXPECT_TRUE(last->containsKey("ErrorDomain"));
    const auto request = PVDictionary::create({{"wanted", PVNumber::createDouble(0)}});
    send(msg("Answer", session, "Metadata", request));
    ASSERT_EQ(fDelegate->enqueueMetadata.size(), 1u);
    // Here the metadata is the phone's "wanted" and not this end's own "manifest".
    EXPECT_TRUE(fDelegate->enqueueMetadata[0]->containsKey("wanted"));
    EXPECT_EQ(kindsSent(), (std::vector<std::string>{"Change", "Done"}));
    send(msg("Done", session));
    EXPECT_EQ(fDelegate->ends, (std::vector<long>{0}));
    // The next one ends with the peer's error.
    fSilo->sync([&] { fChannel->setHasChangesAvailable(); });
    pvtest::drain();
    // Called for its side effect: it puts the new Start into last, whose session the Done below
    // must name.
    kindsSent();
    send(PVDictionary::create({{"Kind", PVString::create("Done")},
                               {"Session", PVString::create(text(last, "Session"))},
                               {"ErrorDomain", PVString::create("d")},
                               {"ErrorCode", PVNumber::createLong(42)}}));
    EXPECT_EQ(fDelegate->ends, (std::vector<long>{0, 42}));
}

TEST(CompanionSyncChannelDecode, MessagesOfTheWrongKindAreRefused) {
    const auto data = PVData::create("a", 1);
    struct Case {
        const char* why;
        PVDictionaryRef message;
        bool ok;
    };
    // One record over the limit, each of them valid, so the count is the sole reason to refuse.
    std::vector<PVTypeRef> many(QJCompanionSyncChannel::kMaxRecordsPerMessage + 1, data);
    // The refused rows each spoil one thing in an otherwise valid message: Records, for instance,
    // is missing, empty, too long or holds text. An error needs its domain and its code together,
    // so a domain alone is refused, while a Done with both or neither passes.
    const Case cases[] = {
        {"start", msg("Start", "s"), true},
        {"start with metadata", msg("Start", "s", "Metadata", PVDictionary::create({})), true},
        {"answer", msg("Answer", "s"), true},
        {"change", msg("Change", "s", "Records", PVArray::create({data})), true},
        {"done", msg("Done", "s"), true},
        {"done with error",
         PVDictionary::create({{"Kind", PVString::create("Done")},
                               {"Session", PVString::create("s")},
                               {"ErrorDomain", PVString::create("d")},
                               {"ErrorCode", PVNumber::createLong(1)}}),
         true},
        {"no kind", PVDictionary::create({{"Session", PVString::create("s")}}), false},
        {"unknown kind", msg("Reset", "s"), false},
        {"no session", PVDictionary::create({{"Kind", PVString::create("Start")}}), false},
        {"long session", msg("Start", std::string(257, 's')), false},
        {"metadata text", msg("Start", "s", "Metadata", PVString::create("x")), false},
        {"no records", msg("Change", "s"), false},
        {"empty records", msg("Change", "s", "Records", PVArray::create({})), false},
        {"too many records", msg("Change", "s", "Records", PVArray::create(many)), false},
        {"a record of text", msg("Change", "s", "Records", PVArray::create({PVString::create("x")})), false},
        {"error without code", msg("Done", "s", "ErrorDomain", PVString::create("d")), false},
    };
    for (const Case& c : cases) {
        QJCompanionSyncChannel::Message out;
        EXPECT_EQ(QJCompanionSyncChannel::decode(c.message, out, nullptr), c.ok) << c.why;
    }
}

TEST(CompanionSyncChannelDecode, RandomMessagesStayWithinTheirBounds) {
    std::mt19937 random(61);
    const char* kinds[] = {"Start", "Answer", "Change", "Done", "Other"};
    const char* keys[] = {"Kind", "Session", "Metadata", "Records", "ErrorDomain", "ErrorCode"};
    // Picks the type without regard to the key, so Session may get a dictionary and Records a
    // number. Every type a valid message needs is among the choices, so some rounds are accepted
    // as well.
    auto value = [&]() -> PVTypeRef {
        switch (random() % 6) {
        case 0:
            return PVString::create(kinds[random() % 5]);
        case 1:
            // Lengths run from 0 to 299 and so include 257, which the table above refuses for a
            // session.
            return PVString::create(std::string(random() % 300, 'x'));
        case 2:
            return PVNumber::createLong(long(random()));
        case 3:
            return PVDictionary::create({});
        case 4:
            return PVData::create("d", 1);
        default: {
            // Up to 19 data records; in about a third of the non-empty arrays the first one is
            // replaced by text, which reaches the check of each record's type.
            std::vector<PVTypeRef> items(random() % 20, PVData::create("r", 1));
            if (random() % 3 == 0 && !items.empty())
                items[0] = PVString::create("x");
            return PVArray::create(std::move(items));
        }
        }
    };
    for (int round = 0; round < 5000; ++round) {
        PVDictionary::Map m;
        // Each key is left out about one time in three, so messages without Kind or Session turn
        // up beside complete ones.
        for (const char* key : keys)
            if (random() % 3)
                m[key] = value();
        QJCompanionSyncChannel::Message out;
        if (QJCompanionSyncChannel::decode(PVDictionary::create(std::move(m)), out, nullptr)) {
            EXPECT_LE(out.session.size(), QJCompanionSyncChannel::kMaxSessionIdLength);
            EXPECT_LE(out.records.size(), QJCompanionSyncChannel::kMaxRecordsPerMessage);
            // If a message of another kind is accepted although it carries Records, those records
            // must not reach the output.
            EXPECT_TRUE(out.kind == "Change" || out.records.empty());
        }
    }
}
