// The controller's indications on the simulated modem: registration and delivery, the TLV readers' length
// rules, the engine's service state, spoofing, engine monitor, time transfer and its pulses.
#include "Daemon/Positioning/GPS/Zephyr/Tests/QJZephyrControllerFixture.h"
#include "Daemon/Positioning/GPS/Zephyr/Tests/QJZephyrControllerTlvBuilders.h"

#include <algorithm>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_zephyr_controller_indications_tests {

namespace {

using namespace zephyrtest;

class ZephyrIndicationsTest : public ZephyrControllerTest {
protected:
    void SetUp() override {
        ZephyrControllerTest::SetUp();
        makeConnected();
        // Sets only the flag. No session is started, so the journal stays empty and no tracking
        // request mixes with what a test looks for.
        onQueue([](QJZephyrController& c) { Access::fIsStarted(c) = true; });
    }
    // A pulse that passes every check once the marks are set: a week after the build's, source 1.
    static PulseTime goodPulse() {
        PulseTime t;
        // Taken relative to the build's week, so the pulse stays later than the build however new
        // that is.
        t.week = uint16_t(QJCommonGetBuildGpsWeek() + 1);
        t.ms = 1000;
        t.uncertaintyMs = 0.001f;
        t.source = 1;
        t.leap = 18;
        return t;
    }
    void setMarks(uint64_t before, uint64_t after) {
        // Written on the queue, where the pulse handler reads and clears them.
        onQueue([&](QJZephyrController& c) {
            Access::fTimeMarkBefore(c) = before;
            Access::fTimeMarkAfter(c) = after;
        });
    }
    std::pair<uint64_t, uint64_t> marks() {
        std::pair<uint64_t, uint64_t> out;
        // Both marks are read in one block, so they belong to the same moment.
        onQueue([&](QJZephyrController& c) {
            out = {Access::fTimeMarkBefore(c), Access::fTimeMarkAfter(c)};
        });
        return out;
    }
};

TEST_F(ZephyrIndicationsTest, RegistersEveryIndicationAndMarksTheEventReportWakingWithSupl) {
    EXPECT_TRUE(log.contains("#bb.e,Register PDS"));
    // Whether the event report may wake the device has to follow the platform's SUPL support, so
    // the expected value is computed and not fixed. The service state's indication is not waking
    // in either case.
    EXPECT_EQ(pvsim::modem().indicationWakes(kPds, 0x0001), QJPlatformInfo::supportsSupl());
    EXPECT_FALSE(pvsim::modem().indicationWakes(kPds, 0x0020));
    // Every handler is reached through the client: each indication leaves its own trace.
    const std::pair<uint16_t, const char*> traces[] = {
        {0x0020, "PdsServiceState"},
        {0x0046, "Need to implement handling of the streaming status"},
        {0x5558, "Need to implement handling of the dpo state"},
        {0x0085, "mandatory ready tlv not received"},
        {0x0086, "#tt pulse indication is not valid"},
        {0x009F, "SpoofingDetected"},
        {0x00A1, "GNSS Engine Monitor Status,0"},
    };
    // An indication without TLVs is enough, because each of these handlers logs something even
    // then. The log is cleared every time, so a line left by an earlier id cannot satisfy the
    // check.
    for (auto [id, trace] : traces) {
        SCOPED_TRACE(id);
        log.clear();
        indicate(id, {});
        EXPECT_TRUE(log.contains(trace));
    }
    // Registration clears a pending error handling, as each new client starts afresh.
    onQueue([](QJZephyrController& c) {
        // Raised by hand, then the current client is registered a second time: the flag must fall
        // through registration alone, without a new connection.
        Access::fErrorHandlingInProgress(c) = true;
        Access::registerPds(c, Access::fQmiPdsController(c).client());
        EXPECT_FALSE(Access::fErrorHandlingInProgress(c));
    });
}

TEST_F(ZephyrIndicationsTest, ARestartedConnectionRegistersItsNewClientAndIsConfiguredAgain) {
    // SetUp has already logged one registration, so the count of exactly one below depends on
    // starting from an empty log.
    log.clear();
    pvsim::modem().clearJournal();
    onQueue([](QJZephyrController& c) { Access::fQmiPdsController(c).restart(); });
    // The same wait as in makeConnected(), since the new client goes through connecting and
    // configuration again.
    advance(6);
    EXPECT_EQ(log.count("#bb.e,Register PDS"), 1u);
    // The configuration goes out again once the new connection is up.
    const auto ids = sent();
    // Only the presence of the two requests is checked, not their order or what else is sent.
    EXPECT_NE(std::find(ids.begin(), ids.end(), uint16_t(0x0027)), ids.end()) << "set-NMEA-config";
    EXPECT_NE(std::find(ids.begin(), ids.end(), uint16_t(0x0057)), ids.end()) << "set-navigation-config";
    // The new client delivers the engine's indications to their handlers.
    indicate(0x009F, {tlvOf<uint64_t>(0x10, 4)});
    // Raising and then clearing the flag shows that the new client delivers repeatedly, and that
    // the flag was not left over from the old one.
    onQueue([](QJZephyrController& c) { EXPECT_TRUE(Access::fSpoofingDetected(c)); });
    indicate(0x009F, {});
    onQueue([](QJZephyrController& c) { EXPECT_FALSE(Access::fSpoofingDetected(c)); });
}

TEST_F(ZephyrIndicationsTest, AMessageOfAnotherIdOrAnUnknownIdIsNotHandled) {
    // Built by hand and passed straight to the controller, because the id given to
    // deliverIndication() has to differ from the message's own.
    auto message = QMIServiceMsg::create(0x009F);
    message->addTlv(tlvOf<uint64_t>(0x10, 4));
    message->setFrameFields(kPds, qmi::FrameKind::kIndication, 0);
    onQueue([&](QJZephyrController& c) {
        c.deliverIndication(0x0020, message); // registered for another id
        c.deliverIndication(0x1234, message); // not registered at all
        EXPECT_FALSE(Access::fSpoofingDetected(c));
        // The same message is accepted under its own id, which proves that the two calls before it
        // were turned away for their ids and not for the content.
        c.deliverIndication(0x009F, message);
        EXPECT_TRUE(Access::fSpoofingDetected(c));
    });
}

TEST_F(ZephyrIndicationsTest, ReadersKeepTheirLengthRules) {
    struct Case {
        const char* name;
        TlvRef tlv;
        const char* hook; // the parsing-error line, or null when the TLV is read
        const char* readTrace;
    };
    // Two spoilt copies of one good value: the first is padded with 0xEE to 14 bytes, the second
    // cut to 11. Had the padding been read as part of a field, it would show in the decoded time
    // checked at the end.
    std::vector<uint8_t> source14 = timeSourceBytes(3, 2300, 5000);
    source14.resize(14, 0xEE);
    std::vector<uint8_t> source11 = timeSourceBytes(3, 2300, 5000);
    source11.resize(11);
    // Readers differ in what they accept. The time source, the XTRA request and the sensor usage
    // tolerate extra bytes and refuse too few, while reliability and commEvent refuse a longer
    // value as well. The XTRA request's first two bytes 10 02 are little-endian 0x0210 = 528, and
    // the 0x99 after them is ignored. Extended NMEA states its own text length, which must match
    // exactly: 5 stated with 2 present fails, and so does 1 stated with 2 present. The log prints
    // types in decimal, so 0x22 appears as 34.
    const Case cases[] = {
        {"time source of 14 bytes", tlv(0x22, source14), nullptr, "Recvd pds::tlv::timeSource,source,3"},
        {"time source of 11 bytes", tlv(0x22, source11), "#Warning TLV parse:,msg,1,tlv,34,size,11", nullptr},
        {"reliability of 1 byte", tlv(0x20, {3}), "#Warning TLV parse:,msg,1,tlv,32,size,1", nullptr},
        {"reliability of 3 bytes", tlv(0x20, {3, 0, 0}), "#Warning TLV parse:,msg,1,tlv,32,size,3", nullptr},
        {"XTRA request of 3 bytes", tlv(0x14, {0x10, 0x02, 0x99}), nullptr, "\"maxSize\":528"},
        {"XTRA request of 1 byte", tlv(0x14, {0x10}), "#Warning TLV parse:,msg,1,tlv,20,size,1", nullptr},
        {"commEvent of 3 bytes", tlv(0x1B, {3, 2, 0}), "#Warning TLV parse:,msg,1,tlv,27,size,3", nullptr},
        {"sensor usage of 4 bytes", tlv(0x21, {1, 0, 2, 0}), nullptr, "Recvd pds::tlv::sensorUsage"},
        {"extended NMEA cut short", tlv(0x11, {1, 5, '$', 'G'}), "#Warning TLV parse:,msg,1,tlv,17,size,4",
         nullptr},
        {"extended NMEA with a byte more", tlv(0x11, {1, 1, '$', '$'}),
         "#Warning TLV parse:,msg,1,tlv,17,size,4", nullptr},
        {"satellites with a short entry", tlv(0x17, {0, 0, 0, 0, 0, 1, 1, 2, 3}),
         "#Warning TLV parse:,msg,1,tlv,23,size,9", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        locations.clear();
        // A malformed TLV costs only itself: the position beside it is still published.
        indicate(0x0001, {Position{}.tlv(), c.tlv});
        // Stops the test here if nothing was published, since a lost position would make the
        // remaining checks of the case meaningless.
        ASSERT_EQ(locations.size(), 1u);
        if (c.hook) {
            EXPECT_TRUE(log.contains(c.hook));
        } else {
            // Looks for the common prefix, so a parsing error of any TLV in the message fails the
            // case, not just one of the TLV under test.
            EXPECT_FALSE(log.contains("#Warning TLV parse:"));
        }
        if (c.readTrace) {
            EXPECT_TRUE(log.contains(c.readTrace));
        }
    }
    // The time-source TLV of 14 bytes replaced the fix's GPS time; the reliability TLVs were never read.
    log.clear();
    locations.clear();
    indicate(0x0001, {Position{}.tlv(), tlv(0x22, source14)});
    ASSERT_EQ(locations.size(), 1u);
    // Safe to index only after the size check above; the single call holds the epoch built from
    // the position.
    const uint64_t gpsNs = locations[0][0].time.gpsNs;
    // 2300 weeks of 604800 s are 1391040000 s, and 5000 ms add 5 s, which gives
    // 1391040005000000000 ns.
    EXPECT_EQ(gpsNs, 2300ull * 604800000000000ull + 5000ull * 1000000ull);
}

TEST_F(ZephyrIndicationsTest, ServiceStateHintsAMismatchOnlyWhileStarted) {
    struct Case {
        bool started;
        uint8_t unlocked;
        uint8_t trackingState;
        bool hint;
    };
    // While started, only the pair of unlocked 1 and tracking state 2 agrees with the controller;
    // changing either value brings the hint. The last row differs from it in both values and still
    // gives none, because the controller is not started.
    const Case cases[] = {{true, 1, 2, false}, {true, 1, 1, true}, {true, 0, 2, true}, {false, 0, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.started << " " << int(c.unlocked) << " " << int(c.trackingState));
        onQueue([&](QJZephyrController& z) { Access::fIsStarted(z) = c.started; });
        log.clear();
        // The value has bit 32 set besides its two lowest bits, yet the log is expected to show 3:
        // only the low 32 bits are printed.
        indicate(0x0020, {tlv(0x01, {c.unlocked, c.trackingState}), tlvOf<uint64_t>(0x10, 0x100000003ull)});
        EXPECT_EQ(log.contains("service state indication hints tracking state mismatch"), c.hint);
        EXPECT_TRUE(log.contains("\"allowedServices\":3}"));
        // Only the monitor's answers count mismatches.
        onQueue([](QJZephyrController& z) { EXPECT_EQ(Access::fErrorCountTrackingStateMismatch(z), 0); });
    }
}

TEST_F(ZephyrIndicationsTest, SpoofingFlagFollowsTheReportAndClearsWithoutTheTlv) {
    auto spoofed = [&] {
        bool flag = false;
        // Read through onQueue(), so the value is taken after the indication has been handled.
        onQueue([&](QJZephyrController& c) { flag = Access::fSpoofingDetected(c); });
        return flag;
    };
    indicate(0x009F, {tlvOf<uint64_t>(0x10, 0x4)});
    EXPECT_TRUE(spoofed());
    EXPECT_TRUE(log.contains("\"detectedInconsistency\":4"));
    indicate(0x009F, {});
    EXPECT_FALSE(spoofed());
    // Raised again first, so that the following TLV of 4 bytes, where 8 are needed, is seen to
    // clear the flag and not merely to find it clear.
    indicate(0x009F, {tlvOf<uint64_t>(0x10, 0x4)});
    indicate(0x009F, {tlvOf<uint32_t>(0x10, 0x4)}); // malformed: read as nothing
    EXPECT_FALSE(spoofed());
}

TEST_F(ZephyrIndicationsTest, EngineMonitorStatusLogsItsTwoWarnings) {
    struct Case {
        uint64_t flags;
        bool measurement, position;
    };
    // Bit 0 brings the measurement warning and bit 1 the position warning: 3 gives both, 1 only
    // the first, and 0x10 neither although it is not zero.
    for (const Case& c : {Case{3, true, true}, Case{1, true, false}, Case{0x10, false, false}}) {
        SCOPED_TRACE(c.flags);
        log.clear();
        indicate(0x00A1, {tlvOf<uint64_t>(0x10, c.flags)});
        // The flags are logged in hexadecimal, so 0x10 must appear as 10 and not as 16.
        EXPECT_TRUE(log.contains("GNSS Engine Monitor Status," + std::string(c.flags == 3   ? "3"
                                                                             : c.flags == 1 ? "1"
                                                                                            : "10")));
        EXPECT_EQ(log.contains("measurement report unavailable"), c.measurement);
        EXPECT_EQ(log.contains("position report unavailable"), c.position);
    }
}

TEST_F(ZephyrIndicationsTest, TimeTransferStatusWithoutReadyIsLoggedAndItsTimeInfoRead) {
    // The time TLV is well formed, so its absence from the log shows that a missing ready TLV ends
    // the handling before anything else is read.
    indicate(0x0085, {tlv(0x10, goodPulse().bytes())});
    EXPECT_TRUE(
        log.contains("#error, #tt, mandatory ready tlv not received in time transfer status indication"));
    EXPECT_FALSE(log.contains("#tt, time info"));
    log.clear();
    indicate(0x0085, {tlv(0x01, {1}), tlv(0x10, goodPulse().bytes()), tlv(0x11, clockBytes(77, 3))});
    EXPECT_FALSE(log.contains("mandatory ready tlv"));
    EXPECT_TRUE(log.contains("#tt, time info"));
    EXPECT_TRUE(log.contains("\"tick\":77, \"uncertainty\":3"));
}

TEST_F(ZephyrIndicationsTest, PulseTimeIsAcceptedOnlyWithinItsRanges) {
    struct Case {
        const char* name;
        // A plain function pointer suffices, since none of the lambdas below captures anything.
        void (*change)(PulseTime&);
        // The two outcomes are separate. A leap-second uncertainty of 1 or an unknown source also
        // keeps the pulse from the client, but without the invalid-data line, so both flags are
        // false in those rows.
        bool invalidData; // "#tt invalid data" logged
        bool client;      // the pulse reaches the client
    };
    // A week has 604800000 ms, so that value already belongs to the next week and 604799999 is the
    // last one accepted. The bias limit of 0.5 ms is inclusive on both sides.
    const Case cases[] = {
        {"all in range", [](PulseTime&) {}, false, true},
        {"a whole week", [](PulseTime& t) { t.ms = 604800000; }, true, false},
        {"a millisecond less", [](PulseTime& t) { t.ms = 604799999; }, false, true},
        {"bias 0.5 ms", [](PulseTime& t) { t.biasMs = 0.5f; }, false, true},
        {"bias -0.5 ms", [](PulseTime& t) { t.biasMs = -0.5f; }, false, true},
        {"bias 0.5001 ms", [](PulseTime& t) { t.biasMs = 0.5001f; }, true, false},
        {"leap seconds 0", [](PulseTime& t) { t.leap = 0; }, true, false},
        {"leap-second uncertainty 1", [](PulseTime& t) { t.leapUncertainty = 1; }, false, false},
        {"an unknown time source", [](PulseTime& t) { t.source = 3; }, false, false},
        // Its nanoseconds do not fit 64 bits: wrapped, they made a time in another century that passed.
        {"week 65535", [](PulseTime& t) { t.week = 65535; }, true, false},
        {"week 30500 near its end",
         [](PulseTime& t) {
             // Here the start of the week still fits and only the added milliseconds overflow.
             // 30500 weeks are 18446400000 s, and 64 bits of nanoseconds end near 18446744073 s.
             // Adding 604799.999 s gives about 18447004800 s, past that end, so checking the week
             // alone would not be enough.
             t.week = 30500;
             t.ms = 604799999;
         },
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a good pulse and changes one aspect of it, so a refusal can only
        // come from that change.
        PulseTime t = goodPulse();
        c.change(t);
        // Set again for every case, because the pulse before has used the marks up.
        setMarks(1000, 1003);
        log.clear();
        indicate(0x0086, {tlv(0x01, {1}), tlv(0x02, t.bytes()), tlv(0x10, clockBytes(5000, 10))});
        EXPECT_EQ(log.contains("#tt invalid data"), c.invalidData);
        // Without a client's pulse callback the facade says so: the pulse got that far.
        EXPECT_EQ(log.contains("#tt, Time transfer callback is not set."), c.client);
        // The marks are spent whether or not the client heard of the pulse.
        EXPECT_EQ(marks(), (std::pair<uint64_t, uint64_t>{0, 0}));
    }
}

TEST_F(ZephyrIndicationsTest, PulseNotValidOrIncompleteLeavesTheMarks) {
    struct Case {
        const char* name;
        std::vector<TlvRef> tlvs;
        const char* line;
    };
    const std::vector<uint8_t> time = goodPulse().bytes();
    // In each row the pulse fails before its time is considered, either because the validity byte
    // is not 1 or because a required TLV is absent. The marks then have to remain for a pulse that
    // does arrive complete.
    const Case cases[] = {
        {"validity 2", {tlv(0x01, {2}), tlv(0x02, time)}, "#tt, pulse not valid"},
        {"no validity", {tlv(0x02, time)}, "\"validity tlv\":0, \"time tlv\":1"},
        {"no time", {tlv(0x01, {1})}, "\"validity tlv\":1, \"time tlv\":0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setMarks(1000, 1003);
        log.clear();
        indicate(0x0086, c.tlvs);
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(marks(), (std::pair<uint64_t, uint64_t>{1000, 1003}));
    }
    // Without a clock TLV the pulse has no receiver clock: the marks go, the client hears nothing.
    setMarks(1000, 1003);
    log.clear();
    indicate(0x0086, {tlv(0x01, {1}), tlv(0x02, time)});
    EXPECT_FALSE(log.contains("#tt, Time transfer callback is not set."));
    EXPECT_EQ(marks(), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST_F(ZephyrIndicationsTest, TheReadyByteAndAGoodPulseReachTheClientsTimeTransferCallbacks) {
    std::vector<bool> states;
    std::vector<GNSS::TimeTransferPulseTime> pulses;
    // With callbacks registered, the ready state and the pulse can be checked by value; the tests
    // above could only look for the line about the missing callback.
    onQueue([&](QJZephyrController& c) {
        c.startTimeTransfer([&](bool active) { states.push_back(active); },
                            [&](GNSS::TimeTransferPulseTime p) { pulses.push_back(p); });
        // A recognisable value that has to come back unchanged in the pulse as its
        // extended-ephemeris time.
        Access::fXtraHeaderGpsNs(c) = 42;
    });
    states.clear(); // without a baseband the start itself says off

    // Only a ready byte of 1 is on; a missing ready TLV is off too.
    indicate(0x0085, {tlv(0x01, {1})});
    indicate(0x0085, {tlv(0x01, {0})});
    indicate(0x0085, {tlv(0x01, {2})});
    indicate(0x0085, {tlv(0x10, goodPulse().bytes())});
    // One entry for each indication, in order: the ready bytes 1, 0 and 2, then the missing TLV.
    // An off state is reported again even when it was off before.
    EXPECT_EQ(states, (std::vector<bool>{true, false, false, false}));

    PulseTime t = goodPulse();
    // These differ from goodPulse()'s own numbers, so each field of the result can be traced back
    // to its input.
    t.ms = 123456;
    t.biasMs = -0.25f;
    t.uncertaintyMs = 0.002f;
    setMarks(1000, 1003);
    indicate(0x0086, {tlv(0x01, {1}), tlv(0x02, t.bytes()), tlv(0x10, clockBytes(5000, 10))});
    ASSERT_EQ(pulses.size(), 1u);
    const GNSS::TimeTransferPulseTime& p = pulses[0];
    // The bias is not folded into the GPS time: the time is the start of the week plus 123.456 s,
    // and the bias is handed over in a field of its own.
    EXPECT_EQ(p.gpsTimeNs, uint64_t(t.week) * 604800000000000ull + 123456ull * 1000000ull);
    // 0.002 ms become about 2000 ns. The comparison allows for float rounding, while the bias can
    // be compared exactly, because 0.25 has an exact binary form and gives -250000 ns.
    EXPECT_FLOAT_EQ(p.uncertaintyNs, 0.002f * 1e6f);
    EXPECT_EQ(p.biasNs, -250000);
    EXPECT_TRUE(p.leapSecondsValid);
    EXPECT_EQ(p.leapSeconds, 18);
    EXPECT_EQ(p.receiverClock, 4990u); // the tick less its uncertainty
    EXPECT_EQ(p.ticksBefore, 1000u);
    EXPECT_EQ(p.ticksAfter, 1003u);
    EXPECT_EQ(p.extendedEphemerisGpsTimeNs, 42u);
    EXPECT_EQ(p.timeSource, GNSS::TimeSourceBBTimeTransfer);
    EXPECT_EQ(marks(), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST_F(ZephyrIndicationsTest, TimeTransferSourceByEngineCode) {
    const uint64_t epochNs = uint64_t(QJCommonGetBuildGpsWeek() + 1) * 604800000000000ull;
    GNSS::TimeTransferPulseTime pulse;
    // One second after the last epoch set below, and with an uncertainty of 1000 ns, so the pulse
    // and the epoch lie close together.
    pulse.gpsTimeNs = epochNs + 1000000000ull;
    pulse.uncertaintyNs = 1000;
    struct Case {
        uint8_t engine;
        GNSS::TimeTransferSource expected;
    };
    // Several engine codes share one source, such as 1 and 13 or 2 and 16. Codes with no source of
    // their own, such as 3 and 17, become TimeSourceUnknown and are not passed through.
    const Case cases[] = {{1, GNSS::TimeSourceBBTimeTransfer}, {13, GNSS::TimeSourceBBTimeTransfer},
                          {2, GNSS::TimeSourceBBTimeTagging},  {16, GNSS::TimeSourceBBTimeTagging},
                          {5, GNSS::TimeSourceGnssValidPos},   {10, GNSS::TimeSourceGnss},
                          {3, GNSS::TimeSourceUnknown},        {17, GNSS::TimeSourceUnknown}};
    // The function is called directly, so the mapping is checked without TLVs, marks or a client's
    // callback. The last epoch is filled in first, with a valid position and a time just before
    // the pulse.
    onQueue([&](QJZephyrController& c) {
        GNSS::PerEpochData& last = Access::fLastEpoch(c);
        last.posValid = true;
        last.source = 3;
        last.time.gpsNs = epochNs;
        for (const Case& k : cases)
            EXPECT_EQ(c.timeTransferSource(k.engine, pulse), k.expected) << int(k.engine);
    });
    EXPECT_TRUE(log.contains("\"msg\":\"#warning, #tt, unexpected time source\", \"source\":3"));
}

TEST_F(ZephyrIndicationsTest, WatchdogBracketsTheHandlers) {
    // SetUp has already built a controller without the setting, so it is replaced by one created
    // after the setting is in place.
    destroy();
    setting("GpsZephyrQmiDiag", true);
    makeConnected();
    indicate(0x009F, {tlvOf<uint64_t>(0x10, 1)});
    // The diagnostic object has to exist before the flag says anything: only then does the raised
    // flag show that an indication still reaches its handler with the diagnostics on.
    onQueue([](QJZephyrController& c) {
        ASSERT_TRUE(Access::fQmiDiag(c));
        EXPECT_TRUE(Access::fSpoofingDetected(c));
    });
}

} // namespace

}  // namespace qj_zephyr_controller_indications_tests
