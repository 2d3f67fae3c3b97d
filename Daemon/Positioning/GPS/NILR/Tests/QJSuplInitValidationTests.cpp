/*
 * Checks how a decoded SUPL INIT request is accepted or refused under a device's switches, and
 * what the refusal reports. The tests start from a request and a set of switches that pass as they
 * are, vary them, and send both through one helper that gathers the verdict, the accepted address
 * and the reported record. Part of what they pin down is order: a request that is not allowed is
 * refused before its quality figures are read, while a refused trigger still reports those
 * figures. Log texts are compared as well, so rewording a message in the validator can fail a test
 * here.
 */
#include "Daemon/Positioning/GPS/NILR/QJSuplInitValidation.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_supl_init_validation_tests {

namespace ge = gnss::Emergency;

namespace {

// The switches of a device in a cellular emergency with emergency SUPL on.
QJSuplInitSwitches emergencySwitches() {
    QJSuplInitSwitches s;
    s.fSuplEnable = true;
    s.fSupportsEmergencySupl = true;
    s.fInCellularEmergency = true;
    // The address cases compare the request's host with this one, so an exact match or mismatch is
    // decided by this text.
    s.fHslpAddress = "e-slp.carrier.example";
    return s;
}

// No trigger, quality figures, notification or address are set, so with emergencySwitches() this
// request is accepted. The set-based method is the one reported as code 2 in refusals.
ge::Supl::Init singleShot() {
    ge::Supl::Init init;
    init.posMethod = ge::PositionMethodValues::kAgps_SetBased;
    return init;
}

ge::Supl::SLPAddress eslp(const std::string& fqdn, ge::Supl::SLPAddressType type = ge::Supl::kSlpAddressFQDN,
                          bool valid = true) {
    ge::Supl::SLPAddress address;
    address.isValid = valid;
    address.type = type;
    address.fqdn = fqdn;
    return address;
}

// What one validation gave. The record is optional because an accepted request reports none, and
// the count shows that a refusal is reported once, not several times.
struct Outcome {
    bool valid = false;
    std::string accepted;
    std::optional<QJNilrTypes::SessionStatus> rejection;
    int rejections = 0;
};

Outcome validate(const ge::Supl::Init& init, const QJSuplInitSwitches& switches) {
    Outcome outcome;
    // A value no test expects is put in first, so an expected empty string proves that the
    // validator cleared the output itself.
    outcome.accepted = "stale";
    // The three bytes serve as the raw payload, which the log shows as "00ab10", and the 1 is the
    // session type that a refusal carries back.
    outcome.valid = QJSuplInitValidation::isSUPLInitValid(init, {0x00, 0xAB, 0x10}, switches, 1, outcome.accepted,
                                                          [&](const QJNilrTypes::SessionStatus& r) {
                                                              outcome.rejection = r;
                                                              ++outcome.rejections;
                                                          });
    return outcome;
}

} // namespace

TEST(QJSuplInitValidationTests, OutsideAnEmergencySuplIsNotAllowedAndTheRecordCarriesOnlyTheResult) {
    pvtest::LogCapture logs;
    auto s = emergencySwitches();
    s.fInCellularEmergency = false;
    auto init = singleShot();
    // The quality figures are valid on purpose: the zero timeout and accuracy expected below then
    // show that this refusal comes before they are taken into the record.
    init.qopValid = true;
    init.qopHorizontalAccuracy = 10;
    init.qopDelay = 4;
    const Outcome refused = validate(init, s);
    EXPECT_FALSE(refused.valid);
    ASSERT_EQ(refused.rejections, 1);
    EXPECT_EQ(refused.rejection->result, QJNilrTypes::SuplNotAllowed);
    EXPECT_EQ(refused.rejection->sessionType, 1);
    EXPECT_EQ(refused.rejection->timeout, 0);
    EXPECT_EQ(refused.rejection->reqAcc, 0);
    EXPECT_EQ(refused.accepted, ""); // emptied first
    EXPECT_TRUE(logs.contains("\"suplInit\":\"00ab10\""));
    EXPECT_TRUE(logs.contains("\"#nilr,#supl,validate,fail\", \"isSuplAllowed\":1, \"fInCellularEmergency\":0",
                              {.minimumType = kPVLogTypeError}));

    // Allowed outside an emergency, the further checks run (and pass here).
    s.fAllowNonEmergencySupl = true;
    EXPECT_TRUE(validate(init, s).valid);
    // SUPL off or not supported: refused whatever the emergency.
    for (auto off : {&QJSuplInitSwitches::fSuplEnable, &QJSuplInitSwitches::fSupportsEmergencySupl}) {
        auto t = emergencySwitches();
        t.*off = false;
        EXPECT_EQ(validate(init, t).rejection->result, QJNilrTypes::SuplNotAllowed);
    }
}

TEST(QJSuplInitValidationTests, TriggeredRequestsAreRefusedWithTheirTriggerCode) {
    struct Case {
        ge::Supl::TriggerType trigger;
        int32_t code;
    };
    // The codes are the record's own numbering: periodic is 2 and area event is 3. A request with
    // no trigger is reported as 1, which the address cases below check.
    for (const Case& c : {Case{ge::Supl::kTriggerPeriodic, 2}, Case{ge::Supl::kTriggerAreaEvent, 3}}) {
        auto init = singleShot();
        init.v2TriggerType = c.trigger;
        const Outcome refused = validate(init, emergencySwitches());
        EXPECT_FALSE(refused.valid);
        // An assertion, not an expectation: the lines after it read the optional record, so the
        // test has to stop here if there is none.
        ASSERT_TRUE(refused.rejection);
        EXPECT_EQ(refused.rejection->result, QJNilrTypes::MethodNotSupported);
        EXPECT_EQ(refused.rejection->triggerType, c.code);
        EXPECT_EQ(refused.rejection->reportMethod, 2); // set-based A-GPS
    }
}

TEST(QJSuplInitValidationTests, TheQopGivesTheRefusalsTimeoutAndAccuracy) {
    auto init = singleShot();
    init.v2TriggerType = ge::Supl::kTriggerPeriodic; // refused after the figures are taken
    init.qopValid = true;
    init.qopHorizontalAccuracy = 10;
    init.qopDelay = 4;
    Outcome refused = validate(init, emergencySwitches());
    // The accuracy code goes through the horizontal uncertainty curve, 10 * (1.1^10 - 1) = 15.937
    // m. The delay is an exponent of two in seconds, so 4 gives 16.
    EXPECT_NEAR(refused.rejection->reqAcc, 15.937, 0.001);
    EXPECT_EQ(refused.rejection->timeout, 16);
    // Seven is the largest exponent taken, 2^7 = 128 s. Eight is out of range and gives a timeout
    // of 0 rather than 256.
    init.qopDelay = 7;
    EXPECT_EQ(validate(init, emergencySwitches()).rejection->timeout, 128);
    init.qopDelay = 8;
    EXPECT_EQ(validate(init, emergencySwitches()).rejection->timeout, 0);
    init.qopValid = false;
    refused = validate(init, emergencySwitches());
    EXPECT_EQ(refused.rejection->reqAcc, 0);
    EXPECT_EQ(refused.rejection->timeout, 0);
}

TEST(QJSuplInitValidationTests, PositionMethodsMapToTheirStatisticsCodes) {
    // The index is the request's method and the entry its statistics code. Several methods share a
    // code: 1 and 5 both give 1, and 9 and 10 both give 3.
    const int32_t expected[] = {10, 1, 2, 4, 5, 1, 2, 4, 5, 3, 3, 8, 7, 9, 6};
    for (int method = 0; method < 15; ++method)
        EXPECT_EQ(QJSuplInitValidation::statsPositionMethod(ge::PositionMethod(method)), expected[method]) << method;

    // 15 is only a fault line, code 0: the request is not refused for it.
    pvtest::LogCapture logs;
    auto init = singleShot();
    init.posMethod = ge::PositionMethodValues::kHistoricalDataRetrieval;
    // The trigger is there only to force a refusal, because the record with its method code is
    // handed out on refusal alone. The last check removes it and the same method is accepted.
    init.v2TriggerType = ge::Supl::kTriggerPeriodic;
    const Outcome refused = validate(init, emergencySwitches());
    EXPECT_EQ(refused.rejection->reportMethod, 0);
    EXPECT_EQ(refused.rejection->result, QJNilrTypes::MethodNotSupported); // for the trigger
    EXPECT_TRUE(logs.contains("\"#mtx,#nilr,#supl,\", \"unsupported positioning method\":15",
                              {.type = kPVLogTypeFault}));
    init.v2TriggerType = ge::Supl::kTriggerNone;
    EXPECT_TRUE(validate(init, emergencySwitches()).valid);
}

// The address checks, with and without the emergency-call notification.
TEST(QJSuplInitValidationTests, AddressChecksFollowTheNotificationAndTheCarrierSwitches) {
    // One row of the address table: whether the emergency-call notification is present, the
    // address in the request, the three carrier switches, the configured host, then the expected
    // verdict and accepted address.
    struct Case {
        const char* name;
        bool notification;
        ge::Supl::SLPAddress address;
        bool withoutNotification, mismatch, wildcard;
        std::string hslp;
        bool valid;
        std::string accepted;
    };
    const std::string hslp = "e-slp.carrier.example";
    // With the notification the address is checked even though all three switches are off; without
    // it, the check runs only when fAllowSuplWithoutEmergencyNotification is set. The slash rows
    // show that a lone "/" is refused even where the configured text would match it, be it the
    // pattern ".*" or "/" itself.
    const Case cases[] = {
        {"notification, IPv4 E-SLP", true, eslp("", ge::Supl::kSlpAddressIpV4), false, false, false, hslp, false, ""},
        {"notification, no E-SLP", true, eslp("", ge::Supl::kSlpAddressUnknown, false), false, false, false, hslp,
         true, ""},
        {"notification, programmed E-SLP", true, eslp(hslp), false, false, false, hslp, true, hslp},
        {"notification, other E-SLP", true, eslp("other.example"), false, false, false, hslp, false, ""},
        {"no notification, switch off: no check", false, eslp("other.example", ge::Supl::kSlpAddressIpV6), false,
         false, false, hslp, true, ""},
        {"no notification, IPv6", false, eslp("x", ge::Supl::kSlpAddressIpV6), true, false, false, hslp, false, ""},
        {"no notification, mismatch", false, eslp("other.example"), true, false, false, hslp, false, ""},
        {"no notification, mismatch allowed", false, eslp("other.example"), true, true, false, hslp, true,
         "other.example"},
        // A configured host with wildcards is a host pattern: "." any character, "*" repeats what precedes.
        {"wildcard pattern matches", false, eslp("e-slp.west.carrier.example"), true, false, true,
         "e-slp.*.carrier.example", true, "e-slp.west.carrier.example"},
        {"wildcard pattern does not match", false, eslp("e-slp.other.example"), true, false, true,
         "e-slp.*.carrier.example", false, ""},
        {"a regular expression beyond the host pattern matches nothing", false,
         eslp("e-slp.west.carrier.example"), true, false, true, "e-slp\\.[a-z]+\\.carrier\\.example", false,
         ""},
        {"one slash", false, eslp("/"), true, false, true, ".*", false, ""},
        {"one slash with the notification", true, eslp("/"), false, false, false, "/", false, ""},
        {"dotted host name passes the pattern", false, eslp("supl.a1.example"), true, false, false,
         "supl.a1.example", true, "supl.a1.example"},
    };
    for (const Case& c : cases) {
        auto init = singleShot();
        // Both flags move together here, since the location flag has effect only in a valid
        // notification; the next test clears just the first of them.
        init.notificationValid = c.notification;
        init.emergencyCallLocationPresent = c.notification;
        init.v2SlpAddress = c.address;
        auto s = emergencySwitches();
        s.fAllowSuplWithoutEmergencyNotification = c.withoutNotification;
        s.fAllowHslpMismatch = c.mismatch;
        s.fAllowHslpWildcard = c.wildcard;
        s.fHslpAddress = c.hslp;
        const Outcome outcome = validate(init, s);
        EXPECT_EQ(outcome.valid, c.valid) << c.name;
        EXPECT_EQ(outcome.accepted, c.accepted) << c.name;
        if (c.valid) {
            EXPECT_EQ(outcome.rejections, 0) << c.name;
        } else {
            // Stops the test before the record is read if nothing was reported. The row's name
            // goes with each message, because all the rows share these lines.
            ASSERT_EQ(outcome.rejections, 1) << c.name;
            EXPECT_EQ(outcome.rejection->result, QJNilrTypes::HslpAddressMismatch) << c.name;
            EXPECT_EQ(outcome.rejection->triggerType, 1) << c.name;
        }
    }
}

TEST(QJSuplInitValidationTests, TheChecksAreNamedAsTheBranchNamesThem) {
    pvtest::LogCapture logs;
    auto init = singleShot();
    init.notificationValid = true;
    init.emergencyCallLocationPresent = true;
    init.v2SlpAddress = eslp("", ge::Supl::kSlpAddressIpV4);
    validate(init, emergencySwitches());
    EXPECT_TRUE(logs.contains("#ins1,#nilr,#supl,emergencyCallLocationPresent,eSLPAddressValidCheck,fail",
                              {.minimumType = kPVLogTypeError}));

    // Only the notification's validity is cleared. The location flag is still set, and the log
    // must nevertheless name the "not present" branch.
    init.notificationValid = false;
    auto s = emergencySwitches();
    s.fAllowSuplWithoutEmergencyNotification = true;
    validate(init, s);
    EXPECT_TRUE(logs.contains("#ins1,#nilr,#supl,emergencyCallLocationNotPresent,eSLPIsFQDNCheck,fail",
                              {.minimumType = kPVLogTypeError}));

    // A host name in place of the IPv6 or IPv4 address gets past the FQDN check, so the run
    // reaches the comparison with the configured host, which the mismatch switch then skips.
    init.v2SlpAddress = eslp("other.example");
    s.fAllowHslpMismatch = true;
    validate(init, s);
    EXPECT_TRUE(logs.contains("#ins1,#nilr,#supl,allowMismatch is set. Not checking against programmed HSLP"));
    EXPECT_TRUE(logs.contains("#ins1,#nilr,#supl,emergencyCallLocationNotPresent,eSLPAddressValidCheck,pass"));
}

}  // namespace qj_supl_init_validation_tests
