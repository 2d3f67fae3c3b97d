/*
 * Exercises the cell script parser and then the simulated telephony that plays such scripts to
 * monitors, clients, network paths and the call center. A script line gives an offset in seconds,
 * a slot, and either cells or an @ report; parsing turns it into a step, and playing raises the
 * step once the virtual clock reaches its offset. Results are delivered on dispatch queues, so the
 * tests advance the clock, drain, and only then look at what was heard. The simulator keeps its
 * state between calls, which is why the fixture resets it around each test.
 */
#include "Platform/Notify/PVNotify.h"
#include "Platform/Telephony/PVTelephony.h"
#include "Platform/Telephony/PVTelephonyCallCenter.h"
#include "Platform/Telephony/PVTelephonyCellScript.h"
#include "Platform/Telephony/PVTelephonyClient.h"
#include "Platform/Telephony/PVTelephonyConstants.h"
#include "Platform/Telephony/PVTelephonySim.h"

#include "Platform/Core/PVCore.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/Net/PVUdpListener.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// The comment and the blank line yield no step, so six lines give four steps, and the line ended
// by "\r\n" parses like the others. The third number of a cell is filed by technology: the LTE
// cell has a TAC key, the CDMA1x cell a SID key.
TEST(PVTelephonyCellScriptTests, ReportsBecomeCellMonitorArrays) {
    std::vector<PVCellScriptStep> steps;
    std::string error;
    ASSERT_TRUE(PVTelephonyParseCellScript("# comment\n\n0 1 UMTS,S,310,410,7,1234 GSM,N,310,410,7,1235\r\n"
                                           "30.5 2 LTE,S,262,1,3,44\n60 1 CDMA1x,S,4,5,6,7\n90 1 -\n",
                                           steps, error))
        << error;
    // An ASSERT, because the lines below index the steps and would read past the end of a shorter
    // vector.
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].cells->count(), 2u);
    auto first = PVCast<PVDictionary>(steps[0].cells->valueAt(0));
    EXPECT_EQ(first->valueForKeyAs<PVString>(kYVCellMonitorCellRadioAccessTechnology)->str(),
              kYVCellMonitorRadioAccessTechnologyUMTS);
    EXPECT_EQ(first->valueForKeyAs<PVString>(kYVCellMonitorCellType)->str(), kYVCellMonitorCellTypeServing);
    EXPECT_TRUE(PVCast<PVDictionary>(steps[1].cells->valueAt(0))->containsKey(kYVCellMonitorTAC));
    EXPECT_TRUE(PVCast<PVDictionary>(steps[2].cells->valueAt(0))->containsKey(kYVCellMonitorSID));
    EXPECT_EQ(steps[1].slot, 2u);
    EXPECT_EQ(steps[1].offset, 30.5);
    // "-" means a report of no cells: an empty array, not a null one.
    EXPECT_EQ(steps[3].cells->count(), 0u);
}

// An @ word in place of the cells selects the step's kind; its arguments land in text and value.
// For example "@display kYVRegistrationStatusRegisteredHome 1" gives DisplayStatus, that name as
// text and 1 as value.
TEST(PVTelephonyCellScriptTests, ReportLinesRaiseTheFrameworkClientsReports) {
    using Kind = PVCellScriptStep::Kind;
    std::vector<PVCellScriptStep> steps;
    std::string error;
    ASSERT_TRUE(
        PVTelephonyParseCellScript("0 1 @display kYVRegistrationStatusRegisteredHome 1\n1 1 @inhome 0\n"
                                   "2 2 @subscription Travel\n3 2 @prefdata\n4 1 @dualsim 3\n",
                                   steps, error))
        << error;
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0].kind, Kind::DisplayStatus);
    EXPECT_EQ(steps[0].text, "kYVRegistrationStatusRegisteredHome");
    EXPECT_EQ(steps[0].value, 1);
    EXPECT_EQ(steps[1].kind, Kind::InHomeCountry);
    EXPECT_EQ(steps[2].kind, Kind::Subscription);
    EXPECT_EQ(steps[2].text, "Travel");
    EXPECT_EQ(steps[2].slot, 2u);
    EXPECT_EQ(steps[3].kind, Kind::PreferredDataSim);
    EXPECT_EQ(steps[4].kind, Kind::DualSimCapability);
    EXPECT_EQ(steps[4].value, 3);

    const char* bad[] = {
        "0 1 @display kYVRegistrationStatusRegisteredHome\n", // no flag
        "0 1 @inhome 2\n",                                    // a flag is 0 or 1
        "0 1 @subscription a/b\n",                            // not a word
        "0 1 @prefdata 1\n",                                  // no arguments
        "0 1 @dualsim x\n",
        "0 1 @reboot\n",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(PVTelephonyParseCellScript(text, steps, error)) << text;
        EXPECT_NE(error.find("cell script line 1"), std::string::npos) << text;
    }
}

// One bad line refuses the whole script. In the case where the offset goes back, the line at 10 is
// good by itself, yet steps must still be empty once the line at 5 fails.
TEST(PVTelephonyCellScriptTests, MalformedScriptsAreRefusedWhole) {
    // "nan" needs a refusal of its own, since every ordered comparison with NaN is false and a
    // check such as offset < last would let it through. 99999999999 is above 4294967295, the
    // largest 32-bit value.
    const char* bad[] = {
        "0 1\n",                         // no cells
        "0 3 GSM,S,1,2,3,4\n",           // slot
        "10 1 GSM,S,1,2,3,4\n5 1 -\n",   // offset goes back
        "x 1 -\n",                       // offset
        "nan 1 -\n",                     // offset
        "0 1 WIMAX,S,1,2,3,4\n",         // technology
        "0 1 GSM,Q,1,2,3,4\n",           // type
        "0 1 GSM,S,1,2,3\n",             // fields
        "0 1 GSM,S,1,2,3,99999999999\n", // beyond 32 bits
        "0 1 GSM,S,1,2,3,4x\n",
    };
    for (const char* text : bad) {
        std::vector<PVCellScriptStep> steps;
        std::string error;
        EXPECT_FALSE(PVTelephonyParseCellScript(text, steps, error)) << text;
        EXPECT_NE(error.find("cell script line"), std::string::npos) << text;
        EXPECT_TRUE(steps.empty());
    }
    // Sixty-five well-formed cells, one more than a report may hold, so only their number can be
    // the reason for the refusal.
    std::string many = "0 1";
    for (int i = 0; i < 65; ++i)
        many += " GSM,S,1,2,3,4";
    std::vector<PVCellScriptStep> steps;
    std::string error;
    EXPECT_FALSE(PVTelephonyParseCellScript(many, steps, error));
    // 1048577 bytes, one over 1 MiB. The text is a single comment line, which would otherwise be
    // skipped, so it is the size that is refused.
    EXPECT_FALSE(PVTelephonyParseCellScript(std::string((1 << 20) + 1, '#'), steps, error));
}

// Bounded random input: mutated scripts never crash the parser, and what it accepts keeps its rules.
TEST(PVTelephonyCellScriptTests, RandomScriptsParser) {
    // A valid script with cells and reports, so that a few edits often leave something the parser
    // still accepts and both branches below get used.
    const std::string seed =
        "0 1 UMTS,S,310,410,7,1234 GSM,N,310,410,7,1235\n30 2 LTE,S,262,1,3,44\n60 1 -\n"
        "61 1 @display kYVRegistrationStatusSearching 0\n62 2 @inhome 1\n63 1 @dualsim 2\n";
    // Mostly characters the format itself uses, which keeps inserted text close to valid; the
    // sizeof - 1 below leaves out the closing NUL.
    const char alphabet[] = "0123456789 ,\n-#.SNDMGSMLTEUMTSCDMA1x\r\t@";
    std::mt19937 random(35);
    for (int i = 0; i < 5000; ++i) {
        std::string text = seed;
        int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the length. That is a valid place to insert, but there is
            // nothing there to erase or overwrite, so the other two cases check for it and leave
            // the text as it is.
            size_t at = random() % (text.size() + 1);
            switch (random() % 3) {
            case 0:
                text.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]);
                break;
            case 1:
                if (at < text.size())
                    text.erase(at, 1);
                break;
            // Overwrites with any byte value, NUL and bytes above 0x7F included.
            default:
                if (at < text.size())
                    text[at] = static_cast<char>(random());
                break;
            }
        }
        std::vector<PVCellScriptStep> steps;
        std::string error;
        if (PVTelephonyParseCellScript(text, steps, error)) {
            // Starting from 0 also holds the first step to an offset that is not negative.
            double last = 0;
            for (const auto& step : steps) {
                EXPECT_TRUE(step.slot == 1 || step.slot == 2);
                EXPECT_GE(step.offset, last);
                // Only these two kinds carry a flag in value; a @dualsim step, for one, may hold
                // 2.
                if (step.kind == PVCellScriptStep::Kind::DisplayStatus ||
                    step.kind == PVCellScriptStep::Kind::InHomeCountry) {
                    EXPECT_TRUE(step.value == 0 || step.value == 1);
                }
                EXPECT_LE(step.text.size(), 64u);
                last = step.offset;
            }
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

class PVTelephonySimTests : public pvtest::VirtualClockTest {
protected:
    // Simulator state outlives a test, so one that ran earlier could otherwise leave cells or
    // statuses behind.
    void SetUp() override { pvsim::Telephony::reset(); }
    // The drain after the reset lets work still queued finish while the fixture's temporary root
    // and clock exist.
    void TearDown() override {
        pvsim::Telephony::reset();
        pvtest::drain();
    }
    pvtest::TemporaryRoot root;
};

TEST_F(PVTelephonySimTests, ScriptIsPlayedOnTheClockToEveryMonitor) {
    // The two reports differ only in their last field, the cell id, which later shows which of
    // them is current.
    std::string path = root.writeFile("cells.txt", "0 1 UMTS,S,310,410,7,1\n30 1 UMTS,S,310,410,7,2\n");
    auto queue = PVDispatchQueue::createSerial("test.cells");
    std::vector<std::pair<uint32_t, size_t>> heard;
    auto monitor = PVTelephonyCellMonitor::create(queue, [&](uint32_t slot, PVArrayRef cells) {
        heard.push_back({slot, cells->count()});
    });
    ASSERT_TRUE(pvsim::Telephony::playCellScript(path, false));
    pvtest::drain();
    ASSERT_EQ(heard.size(), 1u);
    // 29 seconds is just short of the second step at 30, so nothing new may be heard; the next 2
    // seconds bring the clock to 31 and past it.
    clock.advance(29);
    pvtest::drain();
    EXPECT_EQ(heard.size(), 1u);
    clock.advance(2);
    pvtest::drain();
    ASSERT_EQ(heard.size(), 2u);
    // The copy is asked for directly, without the monitor, and must give the latest report: cell
    // id 2, not 1.
    auto cells = PVTelephonyCellMonitor::copyCellInfo(1);
    EXPECT_EQ(PVCast<PVDictionary>(cells->valueAt(0))
                  ->valueForKeyAs<PVNumber>(kYVCellMonitorCellId)
                  ->equals(*PVNumber::createSInt32(2)),
              true);
    monitor->invalidate();
    // Changes the slot's cells once more, which a live monitor would hear; the count must stay at
    // 2.
    pvsim::Telephony::setCells(1, PVArray::create({}));
    pvtest::drain();
    EXPECT_EQ(heard.size(), 2u); // nothing after invalidation
    // Slot 9 does not parse, and playCellScript passes the refusal on as false.
    EXPECT_FALSE(pvsim::Telephony::playCellScript(root.writeFile("bad.txt", "0 9 -\n"), false));
}

TEST_F(PVTelephonySimTests, ScriptedReportsReachTheFrameworkClient) {
    // The steps build on each other: the label set at 0 comes back in the preferred data report at
    // 3, and the display status set at 1 is what the home-country step at 2 reports again.
    std::string path = root.writeFile("reports.txt", "0 1 @subscription Primary\n"
                                                     "1 1 @display kYVRegistrationStatusRegisteredHome 1\n"
                                                     "2 1 @inhome 1\n3 1 @prefdata\n4 1 @dualsim 2\n");
    auto queue = PVDispatchQueue::createSerial("com.veltrix.test.telephony.scripted");
    auto client = PVTelephonyClient::create(queue);
    std::vector<std::string> heard;
    PVTelephonyClient::Delegate delegate;
    delegate.subscriptionInfoDidChange = [&] { heard.push_back("subscriptions"); };
    delegate.displayStatusChanged = [&](uint32_t slot, PVTelephonyRegistrationDisplayStatus status) {
        heard.push_back("display " + std::to_string(slot) + " " + status.registrationDisplayStatus +
                        (status.isInHomeCountry ? " home" : ""));
    };
    delegate.preferredDataSimChanged = [&](PVTelephonySubscriptionContext c) {
        heard.push_back("prefdata " + c.label);
    };
    delegate.dualSimCapabilityDidChange = [&] { heard.push_back("dualsim"); };
    client->setDelegate(delegate);
    ASSERT_TRUE(pvsim::Telephony::playCellScript(path, false));
    // Steps lie at 0 to 4 seconds. Each pass drains what is due and then moves one second on, so
    // reports are heard one step at a time; the drain after the loop picks up what the last
    // advance raised.
    for (int second = 0; second < 5; ++second) {
        pvtest::drain();
        clock.advance(1);
    }
    pvtest::drain();
    // The display line appears twice because @inhome is also reported as a display status, with
    // the name already shown and the new flag.
    EXPECT_EQ(heard,
              (std::vector<std::string>{"subscriptions", "display 1 kYVRegistrationStatusRegisteredHome home",
                                        "display 1 kYVRegistrationStatusRegisteredHome home", "prefdata Primary",
                                        "dualsim"}));
    std::optional<bool> inHome;
    // This answer comes on the queue, so inHome is read only after the drain below, while
    // getDualSimCapability returns its value at once.
    client->copyIsInHomeCountry(1, [&](std::optional<bool> value, PVTelephonyError) { inHome = value; });
    PVTelephonyError error;
    EXPECT_EQ(client->getDualSimCapability(error), 2);
    EXPECT_FALSE(error);
    pvtest::drain();
    EXPECT_EQ(inHome, std::optional<bool>(true));
}

// A client that asked before the home-country state was known (the daemon's first query can run before
// the script's step) still learns it: the change is reported as the registration display status, which
// keeps a status already shown.
TEST_F(PVTelephonySimTests, InHomeCountryChangeReachesAClientThatAskedBeforeItWasKnown) {
    auto queue = PVDispatchQueue::createSerial("com.veltrix.test.telephony.inhome");
    auto client = PVTelephonyClient::create(queue);
    std::vector<std::string> heard;
    PVTelephonyClient::Delegate delegate;
    delegate.displayStatusChanged = [&](uint32_t slot, PVTelephonyRegistrationDisplayStatus status) {
        heard.push_back(std::to_string(slot) + " " + status.registrationDisplayStatus +
                        (status.isInHomeCountry ? " home" : " abroad"));
    };
    client->setDelegate(delegate);
    // Starts as false rather than empty, so finding nullopt afterwards proves that the callback
    // ran and brought no value.
    std::optional<bool> early = false;
    PVTelephonyError earlyError;
    client->copyIsInHomeCountry(1, [&](std::optional<bool> value, PVTelephonyError error) {
        early = value;
        earlyError = error;
    });
    pvtest::drain();
    EXPECT_EQ(early, std::nullopt);
    EXPECT_TRUE(earlyError);

    pvsim::Telephony::setInHomeCountry(1, true);
    // Slot 2 gets a status before its home-country state and slot 1 does not, which covers both
    // ways the change can be reported.
    pvsim::Telephony::setRegistrationDisplayStatus(2, {"kYVRegistrationStatusRegisteredRoaming", true, false, false});
    pvsim::Telephony::setInHomeCountry(2, false);
    pvtest::drain();
    // Slot 1 had no status, so its change is shown as registered at home. Slot 2 keeps its roaming
    // status and only the flag turns from home to abroad.
    EXPECT_EQ(heard, (std::vector<std::string>{"1 kYVRegistrationStatusRegisteredHome home",
                                               "2 kYVRegistrationStatusRegisteredRoaming home",
                                               "2 kYVRegistrationStatusRegisteredRoaming abroad"}));
    // The stored status must have changed too, not just the one passed to the delegate.
    std::optional<PVTelephonyRegistrationDisplayStatus> shown;
    client->copyRegistrationDisplayStatus(
        2, [&](std::optional<PVTelephonyRegistrationDisplayStatus> value, PVTelephonyError) { shown = value; });
    std::optional<bool> later;
    client->copyIsInHomeCountry(1, [&](std::optional<bool> value, PVTelephonyError) { later = value; });
    pvtest::drain();
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->isInHomeCountry);
    EXPECT_EQ(later, std::optional<bool>(true));
}

// The framework client: reports and answers arrive on the client's queue, values set are answered,
// unknown ones are errors, and an invalidated client hears nothing more.
TEST_F(PVTelephonySimTests, FrameworkClientReportsAndAnswersOnItsQueue) {
    // One serial queue carries both the delegate's reports and the answers, so heard can be
    // compared as an exact sequence in the order the calls were made.
    auto queue = PVDispatchQueue::createSerial("com.veltrix.test.telephony.client");
    auto client = PVTelephonyClient::create(queue);
    ASSERT_TRUE(client);
    std::vector<std::string> heard;
    PVTelephonyClient::Delegate delegate;
    delegate.dataStatus = [&](uint32_t slot, PVTelephonyDataStatus s) {
        heard.push_back("data " + std::to_string(slot) + " " + std::to_string(s.indicator));
    };
    delegate.smsSent = [&](uint32_t slot, bool ok, uint32_t id, int32_t, int32_t) {
        heard.push_back("sms " + std::to_string(slot) + " " + std::to_string(ok) + " " + std::to_string(id));
    };
    client->setDelegate(delegate);
    PVTelephonyDataStatus status;
    status.indicator = 4;
    pvsim::Telephony::setDataStatus(1, status);
    pvsim::Telephony::postSmsSent(2, true, 9, 0, 0);
    client->getDataStatus(1, [&](std::optional<PVTelephonyDataStatus> s, PVTelephonyError e) {
        heard.push_back(s && !e ? "answer " + std::to_string(s->indicator) : "error");
    });
    // No status was set for slot 2, so the answer must be an error without a value; the lambda
    // records "error" only for that combination.
    client->getDataStatus(2, [&](std::optional<PVTelephonyDataStatus> s, PVTelephonyError e) {
        heard.push_back(!s && e ? "error" : "answer");
    });
    client->copyMobileSubscriberCountryCode(1, [&](std::optional<std::string> mcc, PVTelephonyError) {
        heard.push_back("mcc " + mcc.value_or("none"));
    });
    // A key the carrier bundle lacks is not a failure: the value is null and the error is unset as
    // well.
    client->copyCarrierBundleValue(1, "SUPL", 1, [&](PVDictionaryRef value, PVTelephonyError e) {
        heard.push_back(!value && !e ? "no bundle value" : "bundle?");
    });
    pvtest::drain();
    EXPECT_EQ(heard, (std::vector<std::string>{"data 1 4", "sms 2 1 9", "answer 4", "error", "mcc 310",
                                               "no bundle value"}));
    client->invalidate();
    pvsim::Telephony::setDataStatus(1, status);
    pvtest::drain();
    // Still the six entries from before; the status set after invalidate() adds none.
    EXPECT_EQ(heard.size(), 6u);
}

} // namespace

// The argument is one word of hex digit pairs. The refused lines have no word, an odd number of
// digits, a letter that is not hex, and two words.
TEST_F(PVTelephonySimTests, ScriptedSuplPushesReachTheClientAsTheirBytes) {
    std::vector<PVCellScriptStep> steps;
    std::string error;
    for (const char* bad : {"0 1 @suplinit\n", "0 1 @suplinit abc\n", "0 1 @suplinit 0g\n",
                            "0 1 @suplinit 00 01\n"})
        EXPECT_FALSE(PVTelephonyParseCellScript(bad, steps, error)) << bad;
    // 2050 digits are valid hex and even in number, so the length alone is refused.
    EXPECT_FALSE(PVTelephonyParseCellScript("0 1 @suplinit " + std::string(2050, 'a') + "\n", steps, error));
    // Upper and lower case digits mix, and the first byte is zero, so a body treated as a C string
    // would come out empty.
    const std::string path = root.writeFile("supl.txt", "1 2 @suplinit 0042Ff\n");
    auto queue = PVDispatchQueue::createSerial("com.veltrix.test.telephony.supl");
    auto client = PVTelephonyClient::create(queue);
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> heard;
    PVTelephonyClient::Delegate delegate;
    delegate.suplInit = [&](uint32_t slot, PVDataRef body) {
        // Copies the bytes while the callback holds the body, so the comparison later does not
        // depend on how long that object lives.
        heard.emplace_back(slot, std::vector<uint8_t>(body->bytes(), body->bytes() + body->length()));
    };
    client->setDelegate(delegate);
    ASSERT_TRUE(pvsim::Telephony::playCellScript(path, false));
    pvtest::drain();
    clock.advance(1.5);
    pvtest::drain();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].first, 2u);
    EXPECT_EQ(heard[0].second, (std::vector<uint8_t>{0x00, 0x42, 0xFF}));
    // The drain after invalidate() lets queued work finish while heard, which the delegate refers
    // to, still exists.
    client->invalidate();
    pvtest::drain();
}

// The slot's cellular emergency agent path goes up on loopback and down with the script, for the
// slot's subscription only.
TEST_F(PVTelephonySimTests, ScriptedEmergencyPathsGoUpAndDown) {
    std::vector<PVCellScriptStep> steps;
    std::string error;
    for (const char* bad : {"0 1 @emergencypath\n", "0 1 @emergencypath on\n", "0 1 @emergencypath up 1\n"})
        EXPECT_FALSE(PVTelephonyParseCellScript(bad, steps, error)) << bad;
    // The fixture resets telephony only, so network path state is cleared here and again at the
    // end to keep it from other tests.
    pvsim::NetworkPath::reset();
    // The account ties an evaluator to one slot: slot 1 gives
    // 00000000-0000-4000-8000-000000000001. That is 36 characters and a NUL, which fits the buffer
    // of 40.
    auto evaluator = [](uint32_t slot) {
        PVNetworkParameters parameters;
        parameters.requiredAgentDomain = "Cellular";
        parameters.requiredAgentType = "Em";
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012u", slot);
        parameters.account = uuid;
        return PVNetworkPathEvaluator::create(parameters);
    };
    auto slot1 = evaluator(1), slot2 = evaluator(2);
    const std::string path = root.writeFile("path.txt", "1 1 @emergencypath up\n3 1 @emergencypath down\n");
    ASSERT_TRUE(pvsim::Telephony::playCellScript(path, false));
    pvtest::drain();
    // 1.5 seconds lies between the step up at 1 and the step down at 3; the later advance of 2
    // reaches 3.5 and passes the second.
    clock.advance(1.5);
    pvtest::drain();
    EXPECT_EQ(slot1->path().status, PVNetworkPathStatus::Satisfied);
    EXPECT_EQ(slot1->path().interfaceName, "lo");
    // Slot 2 asks for the same agent domain and type, so only its account keeps it from being
    // satisfied.
    EXPECT_NE(slot2->path().status, PVNetworkPathStatus::Satisfied);
    clock.advance(2);
    pvtest::drain();
    EXPECT_NE(slot1->path().status, PVNetworkPathStatus::Satisfied);
    pvsim::NetworkPath::reset();
}

TEST_F(PVTelephonySimTests, ScriptedEmergencyModesAndCallsReachTheClientAndTheCallCentre) {
    std::vector<PVCellScriptStep> steps;
    std::string error;
    // Refused here are a mode type of 5, a flag that is neither 0 nor 1, a missing flag, an
    // unknown call word and a missing one.
    for (const char* bad : {"0 1 @emergencymode 5 1\n", "0 1 @emergencymode 1 2\n", "0 1 @emergencymode 1\n",
                            "0 1 @emergencycall dial\n", "0 1 @emergencycall\n"})
        EXPECT_FALSE(PVTelephonyParseCellScript(bad, steps, error)) << bad;

    std::string path =
        root.writeFile("emergency.txt", "0 1 @emergencymode 3 1\n1 1 @emergencycall start\n"
                                        "5 1 @emergencycall connected\n9 1 @emergencycall end\n"
                                        "10 1 @emergencymode 3 0\n");
    auto queue = PVDispatchQueue::createSerial("com.veltrix.test.telephony.emergency");
    auto client = PVTelephonyClient::create(queue);
    std::vector<std::string> heard;
    PVTelephonyClient::Delegate delegate;
    delegate.emergencyModeChanged = [&](uint32_t slot, PVTelephonyEmergencyMode mode) {
        heard.push_back("mode " + std::to_string(slot) + " " + std::to_string(mode.type) +
                        (mode.enabled ? " on" : " off"));
    };
    client->setDelegate(delegate);
    auto calls = YUCallCenter::create(queue);
    // The notification does not say what changed, so the callback reads the current calls when it
    // runs. The empty list is tested first because current[0] needs an element, and connected
    // before emergency because this call is both once it connects.
    const PVNotifyToken token =
        PVNotify::observe(kYUCallCenterCallStatusChangedNotification, queue, [&](PVNotifyToken) {
            const auto current = calls->currentCalls();
            heard.push_back(current.empty()          ? "no call"
                            : current[0].isConnected ? "connected"
                            : current[0].isEmergency ? "emergency call"
                                                     : "call");
        });
    ASSERT_TRUE(pvsim::Telephony::playCellScript(path, false));
    pvtest::drain();
    // One second and one drain at a time, so that each callback sees the calls as its own step
    // left them. Twelve passes go beyond the last step at 10.
    for (int i = 0; i < 12; ++i) {
        clock.advance(1);
        pvtest::drain();
        // The third pass stands at 3 seconds, after the call starts at 1 and before it connects at
        // 5: registration shows the emergency call while it is still being set up.
        if (i == 2) {
            EXPECT_TRUE(pvsim::Telephony::registration().emergencyCall);
        }
    }
    // Cancelled before calls and heard, which the callback refers to, go out of scope.
    PVNotify::cancel(token);
    EXPECT_EQ(heard, (std::vector<std::string>{"mode 1 3 on", "emergency call", "connected", "no call",
                                               "mode 1 3 off"}));
    EXPECT_FALSE(pvsim::Telephony::registration().emergencyCall);
}

// A carrier bundle file's operator part: slot 1's operator-bundle values, beside the carrier's own.
TEST_F(PVTelephonySimTests, ACarrierBundleFilesOperatorPartBecomesTheOperatorBundle) {
    // Location appears twice, at the top level and inside OperatorBundle, with a different key in
    // each, so the answer reveals which part it was read from.
    const std::string path = root.writeFile("carrier.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Location</key><dict><key>Carrier</key><true/></dict>
<key>OperatorBundle</key><dict><key>Location</key><dict><key>Operator</key><true/></dict></dict>
</dict></plist>)");
    ASSERT_TRUE(pvsim::Telephony::installCarrierBundle(path));
    auto queue = PVDispatchQueue::createSerial("test.telephony.bundles");
    auto client = PVTelephonyClient::create(queue);
    std::vector<std::string> keys;
    // The same slot and key are asked for with both types: 1 must find the top-level value and 2
    // the one inside OperatorBundle.
    for (int32_t type : {1, 2})
        client->copyCarrierBundleValue(1, "Location", type, [&](PVDictionaryRef value, PVTelephonyError) {
            // An absent or empty dictionary is recorded as "none", since front() on an empty list
            // of keys would be undefined.
            keys.push_back(value && !value->keys().empty() ? value->keys().front() : "none");
        });
    pvtest::drain();
    EXPECT_EQ(keys, (std::vector<std::string>{"Carrier", "Operator"}));
    client->invalidate();
}
