/*
 * Gathers what is known about an emergency session into one metrics record and submits it, with
 * any position first reduced in precision by the client manager. Telephony and reachability
 * notifications only update cached state: one entry per SIM instance, the uplink frequency and
 * bandwidth, the twinned capability and the reachability. A session report then copies itself and
 * that cache into the shared record, so notifications have to arrive before the report to count.
 * The record leaves through a single submitting method, directly or from the client manager's
 * reply, and is cleared there for the next session.
 */
#include "Daemon/Positioning/Emergency/QJEmergencyMTX.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/CallbackDrop/QJCallbackDropManager.h"
#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"
#include "Daemon/Positioning/GPS/Utilities/QJGpsApnUtilities.h"
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackDropNullDelegate.h"
#include "Shared/Intersilo/Runtime/QJNotifierData.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cmath>

using Statistics = QJDaemonStats_Type::LocationEmergencySessionStatistics;
using Emergency::QJEmergencySessionReport;

namespace {

constexpr const char* kBundleId = "com.veltrix.vantaged";

// The metrics number the radio with unknown first: session 0..9 are 1..10, 10 (unknown) and beyond 0.
int32_t metricsRat(int32_t rat) {
    // A negative radio also ends up as 0, so a radio that was never learned cannot pass for a
    // known one.
    return rat >= 0 && rat < 10 ? rat + 1 : 0;
}

// Range check for enum values that go into the metric; limit itself is already out of range. With
// limit 11 and fallback 0, a value of 10 stays 10, while 11 and -1 both become 0.
template <class E> int32_t below(E value, int32_t limit, int32_t fallback) {
    const int32_t v = int32_t(value);
    return v >= 0 && v < limit ? v : fallback;
}

} // namespace

// The collector's connections to the rest of the daemon. The client manager, its delegate and the
// status client stay null when the universe is absent or isolated, so code that uses the client
// manager has to check it first.
struct QJEmergencyMTX::Links {
    std::shared_ptr<QJClientManagerProtocol> clientManager;
    // The client manager's calls need a delegate for their replies; the collector serves no callback.
    std::shared_ptr<QJCallbackDropNullDelegate> delegate;
    // Wraps the precision-reduction reply, which captures a raw pointer to the collector, so that
    // the destructor can cut it off.
    QJCallbackDropManager dropManager;
    std::unique_ptr<QJDaemonStatus_Type::Client> status;
    QJDistanceCalc distance;
};

// Telephony counts slots from 1: slot 1 gives kInstance0, and slot 2 gives kInstance1 only where
// paired cellular GNSS is supported. Everything else, slot 0 included, gives kInstanceUnknown,
// which has no entry in the map, so the caller's lookup fails and the notification is dropped.
QJEmergencyMTX::SimInstance QJEmergencyMTX::instanceForSlot(uint32_t slot) {
    if (slot == 1)
        return kInstance0;
    if (slot == 2 && QJPlatformInfo::supportsPairedCellularGnss())
        return kInstance1;
    return kInstanceUnknown;
}

// Puts one map entry on a single line for the log. The text contains network and subscriber codes,
// so callers print it as %{private}.
std::string QJEmergencyMTX::TelephonyInfo::toString() const {
    return "context,slt," + std::to_string(slot) + ",userDataPreferred," +
           std::to_string(int(userDataPreferred)) + ",userDefaultVoice," +
           std::to_string(int(userDefaultVoice)) + ",fMcc," + std::to_string(fMcc) + ",fMnc," +
           std::to_string(fMnc) + ",fSid," + std::to_string(fSid) + ",fNid," + std::to_string(fNid) +
           ",fRat," + std::to_string(fRat) + ",fSimMcc," + std::to_string(fSimMcc) + ",fSimMnc," +
           std::to_string(fSimMnc);
}

// Without a connected universe the collector still works: it takes reports and notifications, but
// hears nothing of reachability and submits records without a position.
QJEmergencyMTX::QJEmergencyMTX(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)), fLinks(std::make_unique<Links>()),
      fRecord(std::make_unique<Statistics>()) {
    EMERG_LOG("{\"msg%{public}.0s\":\"#mtx Initializing QJEmergencyMTX\\n\"}", "");
    const bool connected = fUniverse && !fUniverse->isIsolated();
    if (connected && fUniverse->vendor()->isServiceEnabled("QJClientManager")) {
        fLinks->clientManager =
            fUniverse->vendor()->proxyForService<QJClientManagerProtocol>("QJClientManager");
        if (fLinks->clientManager) {
            fLinks->delegate = std::make_shared<QJCallbackDropNullDelegate>();
            // The delegate is made valid before it is registered; the destructor makes it invalid
            // again before letting go of the client manager.
            fLinks->delegate->setValid(true);
            fLinks->clientManager->registerDelegate(fLinks->delegate, fUniverse->silo());
            fLinks->clientManager->setDelegateEntityName("QJEmergencyMTX");
        }
    }
    if (connected) {
        // The callback captures nothing and finds the collector through the raw context pointer,
        // so the status client must not outlive this object.
        fLinks->status = QJDaemonStatus_Type::Client::create(
            [](int, const QJDaemonStatus_Type::Notification& n,
               const QJDaemonStatus_Type::NotificationData& data, void* context) {
                if (n == QJDaemonStatus_Type::kNotificationReachability)
                    static_cast<QJEmergencyMTX*>(context)->onReachability(data.reachability.to);
            },
            this, fUniverse);
        fLinks->status->registerForNotification(QJDaemonStatus_Type::kNotificationReachability);
    }
    // The map's keys are settled here. Later code looks entries up with find and never inserts, so
    // an instance the device does not support is reported as missing instead of quietly gaining an
    // empty entry.
    TelephonyInfo first;
    first.instance = kInstance0;
    fTelephonyInfoMap[kInstance0] = first;
    if (QJPlatformInfo::supportsPairedCellularGnss()) {
        TelephonyInfo second;
        second.instance = kInstance1;
        fTelephonyInfoMap[kInstance1] = second;
    }
}

// The order matters: the status client goes first because its callback holds a raw pointer to this
// object, then pending replies are dropped, and only then are the delegate and the client manager
// released.
QJEmergencyMTX::~QJEmergencyMTX() {
    fLinks->status.reset();
    // No precision-reduction reply reaches a collector that is gone.
    fLinks->dropManager.dropCallbacks();
    if (fLinks->delegate)
        fLinks->delegate->setValid(false);
    fLinks->clientManager.reset();
    fTelephonyInfoMap.clear();
}

// Gives access to the working record itself, not a snapshot: its contents change with the next
// report and go back to defaults once a record is submitted.
const Statistics& QJEmergencyMTX::record() const {
    return *fRecord;
}

// Assigns defaults in place, so references to the record stay valid but read default values from
// then on.
void QJEmergencyMTX::clearRecord() {
    *fRecord = Statistics{};
}

// Only remembers the latest value; it is interpreted when a session report arrives.
void QJEmergencyMTX::onReachability(int32_t reachability) {
    fReachability = reachability;
    EMERG_LOG("{\"msg%{public}.0s\":\"#mtx,HandleStatusNotification\", \"reachability\":%{public}d}", "",
              reachability);
}

// Fills the record first and then picks one of four endings: a valid fix is coarsened and
// submitted; without a fix, the first valid fallback location takes its place; with Vesper data
// but no valid fallback, nothing is submitted; without Vesper data, the record goes out with no
// coordinates.
void QJEmergencyMTX::handleEmergencySessionReport(const QJEmergencySessionReport& report) {
    EMERG_LOG("{\"msg%{public}.0s\":\"#mtx,handleEmergencySessionReport\"}", "");
    const QJEmergencySessionReport::VesperData& vesper = report.vesperData;
    if (vesper.isInfoValid)
        report.logVesperData();
    // Fields written only under a condition below keep whatever the record already holds, which is
    // why it is cleared after a submission and also on the path that submits nothing.
    Statistics& r = *fRecord;
    r.lat = report.latitude;
    r.lon = report.longitude;
    r.alt = report.altitude;
    r.accuracy = report.accuracy;
    r.verticalAccuracy = report.verticalAccuracy;
    r.ttff = report.ttff;
    r.source = report.source;
    r.satelliteReportCount = report.satelliteReportCount;
    // The limits here and below are exclusive: a method type of 10 is kept, 11 is recorded as 0.
    r.methodType = below(report.methodType, 11, 0);
    r.sessionType = below(report.sessionType, 6, 0);
    r.protocol = below(report.protocol, 9, 0);
    // Frequency and bandwidth, in MHz, come from the last valid uplink notification and not from
    // the report.
    r.transFreq = fTransFreq;
    r.transBW = fTransBW;
    r.requestedTimeout = report.requestedTimeout;
    r.requestedAccuracy = report.requestedAccuracy;
    r.requestReportType = below(report.requestReportType, 4, 0);
    r.wasNILRSent = report.wasNILRSent;
    r.isNWRefLocAvailable = report.isNWRefLocAvailable;
    if (report.isNWRefLocAvailable) {
        r.nwRefLocUncertainity = report.nwRefLocUncertainity;
        r.nwRefLocConfidence = report.nwRefLocConfidence;
        // All three deviations, the one from the final fix included, are worked out only when the
        // Vesper data is valid too.
        if (vesper.isInfoValid) {
            // True when the network reference has a usable, that is non-negative, uncertainty.
            // Without one no deviation is recorded.
            const bool uncertain = report.nwRefLocUncertainity >= 0;
            // Distance from the network reference location to the given point.
            auto deviation = [&](double latitude, double longitude) {
                return fLinks->distance.calculateDistanceBetweenCoordinates(
                    report.nwRefLocLat, report.nwRefLocLon, latitude, longitude, 0);
            };
            const QJDaemonLocation& cell = vesper.lastReceivedCellLocation;
            // A location can be valid and still have a negative horizontal accuracy; such a one is
            // not compared.
            if (cell.isValid() && uncertain && cell.horizontalAccuracy >= 0)
                r.nwRefLocDeviationFromCellLocation =
                    deviation(cell.coordinate.latitude, cell.coordinate.longitude);
            const QJDaemonLocation& coarse = vesper.lastReceivedVesperLocation;
            if (coarse.isValid() && uncertain && coarse.horizontalAccuracy >= 0)
                r.nwRefLocDeviationFromVesper =
                    deviation(coarse.coordinate.latitude, coarse.coordinate.longitude);
            if (report.positionValid && uncertain && report.accuracy >= 0)
                r.nwRefLocDeviationFromFinalFix = deviation(report.latitude, report.longitude);
        }
    }
    // Falls back to kUnknownError instead of 0, so a code of 32 or more, or a negative one, is not
    // mistaken for code 0.
    r.errorCode = below(report.errorCode, 32, Emergency::kUnknownError);
    r.VesperEnabled = report.vesperEnabled;
    r.VesperInjected = report.vesperInjected;
    r.VesperUsed = below(report.vesperUsed, 3, 0);
    if (vesper.isInfoValid) {
        r.VesperRejected = vesper.wasLastVesperRejected;
        // The reason is copied only together with a rejection, so it is not reported for an
        // accepted location.
        if (r.VesperRejected)
            r.vesperRejectReason = vesper.vesperRejectReason;
    }
    r.sendError = report.sendError;
    r.modemError = report.modemError;
    r.numValidFixesSent = report.numValidFixesSent;
    r.numNoFixMessagesSent = report.numNoFixMessagesSent;
    r.numSendSuccessForValidFix = report.numSendSuccessForValidFix;
    r.numSendFailForValidFixes = report.numSendFailForValidFixes;
    r.lastHttpPostFailureCode = report.lastHttpPostFailureCode;
    // Accepts 0 to 4. For anything else, such as -1 or 5, the field is left as it was and no
    // substitute is written.
    if (report.phoneNumbersAvailable >= 0 && report.phoneNumbersAvailable < 5)
        r.phoneNumbersAvailable = report.phoneNumbersAvailable;
    r.orbitFileAge = report.orbitFileAge;
    r.isOrbitFileAvailable = report.isOrbitFileAvailable;
    // Judged by the reachability at the time of the report: 0 sets both flags to false, 1 means
    // reachable without Wi-Fi, and 2 sets both to true.
    r.wasNetworkReachable = fReachability != 0;
    r.wifiAssociated = fReachability == 2;
    // Has to come before the endings below, because they copy the record for submission and later
    // changes would not be in that copy.
    setTelephonyInfo(report.nInstance);

    if (report.positionValid) {
        coarsenAndSubmit();
        return;
    }
    if (vesper.isInfoValid) {
        // The order is the priority, and the first valid location wins: if the Vesper location is
        // invalid and the Wi-Fi one valid, the Wi-Fi one is used and the cell and LAC locations
        // are not looked at. Its values replace the report's coordinates copied above.
        for (const QJDaemonLocation* fallback :
             {&vesper.lastReceivedVesperLocation, &vesper.lastReceivedWifiLocation,
              &vesper.lastReceivedCellLocation, &vesper.lastReceivedLACLocation}) {
            if (!fallback->isValid())
                continue;
            r.lat = fallback->coordinate.latitude;
            r.lon = fallback->coordinate.longitude;
            r.alt = fallback->altitude;
            r.accuracy = fallback->horizontalAccuracy;
            coarsenAndSubmit();
            return;
        }
        EMERG_LOG(
            "{\"msg%{public}.0s\":\"#mtx no valid fix and no valid Vesper location, nothing submitted\"}",
            "");
        // Nothing of this session may reach the next one's metric (its Vesper rejection above all).
        clearRecord();
        return;
    }
    // No fix: whatever coordinates the report still holds (a fix it had before it lost it) stay here,
    // only coarsened positions leave.
    r.lat = r.lon = r.alt = QJEmergencySessionReport::kNoCoordinate;
    submit(r);
}

// Expects the exact position in the record and sends it to the client manager to be reduced. The
// submission happens in the reply, so it may not have taken place yet when this method returns.
void QJEmergencyMTX::coarsenAndSubmit() {
    Statistics& r = *fRecord;
    EMERG_LOG(
        "{\"msg%{public}.0s\":\"#mtx Before deres\", \"lat\":\"%{private}.08f\", \"lon\":\"%{private}.08f\", "
        "\"alt\":\"%{private}f\", \"accuracy\":\"%{private}f\"}",
        "", r.lat, r.lon, r.alt, r.accuracy);
    if (!fLinks->clientManager) {
        // Nobody to coarsen it: the record leaves without its position.
        EMERG_LOG_ERROR(
            "#mtx #Warning no client manager to reduce the precision, submitted without the position");
        r.lat = r.lon = r.alt = QJEmergencySessionReport::kNoCoordinate;
        submit(r);
        return;
    }
    QJClientLocation location;
    location.coordinate.latitude = r.lat;
    location.coordinate.longitude = r.lon;
    location.altitude = r.alt;
    location.horizontalAccuracy = r.accuracy;
    // The location carries the time of this request, not the time at which the position was
    // obtained.
    location.timestamp = PVAbsoluteTimeGetCurrent();
    fLinks->clientManager->reduceAccuracyWithReply(
        QJNotifierData::copyOf(location),
        fLinks->dropManager.droppable([this, copy = r](QJNotifierDataRef reply) mutable {
            // A null reply and a reply without location data are treated alike: both leave reduced
            // null.
            const QJClientLocation* reduced = reply ? reply->dataAs<QJClientLocation>() : nullptr;
            if (!reduced) {
                EMERG_LOG_ERROR(
                    "#mtx #Warning precision reduction gave no location, submitted without the position");
                // The copy still holds the exact coordinates at this point, so they must be
                // overwritten before it is submitted.
                copy.lat = copy.lon = copy.alt = QJEmergencySessionReport::kNoCoordinate;
            } else {
                EMERG_LOG(
                    "{\"msg%{public}.0s\":\"#mtx After deres\", \"lat\":\"%{private}.08f\", "
                    "\"lon\":\"%{private}.08f\", \"alt\":\"%{private}f\", \"accuracy\":\"%{private}f\"}",
                    "", reduced->coordinate.latitude, reduced->coordinate.longitude, reduced->altitude,
                    reduced->horizontalAccuracy);
                // Latitude, longitude and altitude are replaced by the reduced ones; the other
                // fields stay as they were when the request was made.
                copy.lat = reduced->coordinate.latitude;
                copy.lon = reduced->coordinate.longitude;
                copy.alt = reduced->altitude;
            }
            submit(std::move(copy));
        }));
}

// The one way out for a record. It takes the record by value, so the stamps below go into the
// outgoing copy and not into the shared record, which callers may pass in directly.
void QJEmergencyMTX::submit(Statistics record) {
    record.valid = 1;
    // The time of submission; for a coarsened record that is when the reply came in, not when the
    // session was reported.
    record.timestamp = PVAbsoluteTimeGetCurrent();
    record.bundleId = kBundleId;
    QJDaemonStats::instance().submitMetric(record);
    EMERG_LOG("{\"msg%{public}.0s\":\"#mtx Clearing Emergency MTX stats\"}", "");
    clearRecord();
}

// Copies the cached telephony state of one instance into the record. For an instance without an
// entry it logs and returns, leaving the telephony fields alone; the caller carries on and the
// session is still reported.
void QJEmergencyMTX::setTelephonyInfo(uint32_t instance) {
    for (const auto& [inst, info] : fTelephonyInfoMap)
        EMERG_LOG("#mtx,setTelephonyInfo,TelephonyMapPrint,inst,%d,TelephonyInfo,%{private}s", int(inst),
                  info.toString().c_str());
    auto it = fTelephonyInfoMap.find(instance);
    if (it == fTelephonyInfoMap.end()) {
        EMERG_LOG_ERROR("#mtx,#Warning,setTelephonyInfo,fTelephonyInfoMap,null,inst,%d", int(instance));
        return;
    }
    const TelephonyInfo& info = it->second;
    EMERG_LOG("#mtx,setTelephonyInfo,inst,%d,Current TelephonyInfo,%{private}s", int(instance),
              info.toString().c_str());
    Statistics& r = *fRecord;
    // Shifted to the metric's numbering: a cached radio of 3 is recorded as 4.
    r.rat = metricsRat(info.fRat);
    r.mcc = info.fMcc;
    r.mnc = info.fMnc;
    r.sid = info.fSid;
    r.nid = info.fNid;
    r.nInstance = instance;
    // These are the SIM's own codes, next to the serving network's codes above; the two can
    // differ, for example when roaming.
    r.subscriberMCC = info.fSimMcc;
    r.subscribeMNC = info.fSimMnc;
    // The notification handler stores only 0 to 4, so whatever it has stored passes this check.
    if (fTwinnedCapability <= 4)
        r.twinnedCapability = fTwinnedCapability;
    r.isTwinnedVD = info.userDefaultVoice;
    r.isTwinnedDP = info.userDataPreferred;
}

// Caches the identity of the serving cell for the next session report. An empty cell changes
// nothing, so the last known identity is kept.
void QJEmergencyMTX::handleCellInfoNotification(SimInstance instance, const std::optional<QJCell>& cell) {
    if (!cell)
        return;
    auto it = fTelephonyInfoMap.find(instance);
    if (it == fTelephonyInfoMap.end()) {
        EMERG_LOG("#mtx,#Warning,handleCellInfoNotification,fTelephonyInfoMap,null");
        return;
    }
    TelephonyInfo& info = it->second;
    const int32_t rat = cell->getRat();
    // A cell is identified either by MCC and MNC or, for CDMA, by SID and NID. Each branch sets
    // the pair it does not use to -1, so that after a move from CDMA to LTE, say, the old SID and
    // NID are not reported with the new network.
    if (QJCell::isGsm(rat)) {
        info.fMcc = cell->gsmCell().MCC;
        info.fMnc = cell->gsmCell().MNC;
        info.fSid = info.fNid = -1;
    } else if (QJCell::isCdma(rat)) {
        info.fSid = cell->cdmaCell().SID;
        info.fNid = cell->cdmaCell().NID;
        info.fMcc = info.fMnc = -1;
    } else if (QJCell::isLte(rat)) {
        info.fMcc = cell->lteCell().MCC;
        info.fMnc = cell->lteCell().MNC;
        info.fSid = info.fNid = -1;
    } else if (QJCell::isScdma(rat)) {
        info.fMcc = cell->scdmaCell().MCC;
        info.fMnc = cell->scdmaCell().MNC;
        info.fSid = info.fNid = -1;
    }
    info.fRat = rat;
    EMERG_LOG("{\"msg%{public}.0s\":\"#mtx,handleCellInfoNotification\", \"inst\":%{public}d, "
              "\"RAT\":%{public, location:escape_only}s, \"MCC\":%{private}d, \"MNC\":%{private}d, "
              "\"SID\":%{private}d, \"NID\":%{private}d}",
              "", int(instance), Emergency::QJEmergencyRatName(rat).c_str(), info.fMcc, info.fMnc, info.fSid,
              info.fNid);
}

// Keeps the SIM's codes apart from those of the serving cell, so a cell change does not overwrite
// them.
void QJEmergencyMTX::handleSubscriberMccAndMncNotification(SimInstance instance, int32_t mcc, int32_t mnc) {
    auto it = fTelephonyInfoMap.find(instance);
    if (it == fTelephonyInfoMap.end()) {
        EMERG_LOG_ERROR("#mtx,#Warning,handleSubscriberMccAndMncNotification,fTelephonyInfoMap,null");
        return;
    }
    it->second.fSimMcc = mcc;
    it->second.fSimMnc = mnc;
    EMERG_LOG("{\"msg%{public}.0s\":\"#mtx,handleSubscriberMccAndMncNotification\", \"inst\":%{public}d, "
              "\"MCC\":%{private}d, \"MNC\":%{private}d}",
              "", int(instance), mcc, mnc);
}

// Picks the handling by the notification's name; a name that matches no branch is logged and
// otherwise ignored. The branches touch only cached state, never the record, so what they store
// shows up with the next session report. A payload that is missing or cannot be read leaves the
// cache as it was.
void QJEmergencyMTX::onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                             const QJTelephonyService_Type::NotificationData& data) {
    const std::string name = notification.name();
    EMERG_LOG("#mtx,onTelephonyNotification,%{public}s", name.c_str());
    const PVDictionaryRef& info = data.fInfo;
    if (name == "kUplinkFreqBwNotification") {
        if (!info) {
            EMERG_LOG_ERROR("#mtx,kUplinkFreqBwNotification,error fetching info");
            return;
        }
        const QJNameValuePair values(info);
        bool valid = false;
        double frequency = 0, bandwidth = 0;
        // Both members change together or not at all: all three keys must be present, the valid
        // flag set and both numbers finite. Otherwise the previous pair stays in use.
        if (values.get("kUplinkFreqBwValid", valid) && values.get("kUplinkFreqKey", frequency) &&
            values.get("kUplinkBwKey", bandwidth) && valid && std::isfinite(frequency) &&
            std::isfinite(bandwidth)) {
            // Converts Hz to MHz: 1747500000 becomes 1747.5, and a bandwidth of 10000000 becomes
            // 10.
            fTransFreq = float(frequency * 0.000001);
            fTransBW = float(bandwidth * 0.000001);
            QJ_COMMON_LOG(
                emergency::gnssLog(), kPVLogTypeDefault, 2,
                "{\"msg%{public}.0s\":\"#mtx,kUplinkFreqBwNotification\", \"freq(MHz)\":\"%{public}f\", "
                "\"bw(MHz)\":\"%{public}f\"}",
                "", double(fTransFreq), double(fTransBW));
        }
    } else if (name == "kSubscriptionChangeNotification") {
        if (!info) {
            EMERG_LOG_ERROR("#mtx,kSubscriptionChangeNotification,error fetching info");
            return;
        }
        QJTelvoxUtils::SubscriptionContext context;
        if (!QJTelvoxUtils::copyValuesFromSubscriptionContextDictionary(info, context)) {
            EMERG_LOG_ERROR("#mtx,kSubscriptionChangeNotification,error fetching context");
            return;
        }
        EMERG_LOG("#mtx,kSubscriptionChangeNotification,context,%{private}s", context.label.c_str());
        auto it = fTelephonyInfoMap.find(instanceForSlot(context.slot));
        if (it == fTelephonyInfoMap.end()) {
            EMERG_LOG_ERROR("#mtx,#Warning,kSubscriptionChangeNotification,TelephonyInfo,null");
            return;
        }
        // Only the slot and the user's data and voice choices are updated; the network and SIM
        // codes cached for this instance stay.
        it->second.slot = context.slot;
        it->second.userDataPreferred = context.userDataPreferred;
        it->second.userDefaultVoice = context.userDefaultVoice;
    } else if (name == "kPrefDataSimChangedNotification") {
        if (!info)
            return;
        QJTelvoxUtils::SubscriptionContext context;
        // The context is read just for the log. The stored data preference changes only with
        // kSubscriptionChangeNotification.
        if (QJTelvoxUtils::copyValuesFromSubscriptionContextDictionary(info, context))
            EMERG_LOG("#mtx,kPrefDSChangedNotification,context,%{private}s", context.label.c_str());
        else
            EMERG_LOG_ERROR("#mtx,kPrefDSChangedNotification,error fetching info");
    } else if (name == "kCellInfoNotification") {
        if (!info)
            return;
        uint32_t slot = 0;
        QJCellVector cells;
        bool empty = false;
        if (!QJTelvoxUtils::copyValuesFromCellInfoDictionary(info, slot, cells, empty)) {
            EMERG_LOG_ERROR("#mtx,kCellInfoNotification,error fetching cell info");
            return;
        }
        // The dictionary was readable but held no cell information; the identity cached earlier is
        // kept.
        if (empty) {
            EMERG_LOG("#mtx,kCellInfoNotification,received nil CellInfo from YV for inst %d", int(slot));
            return;
        }
        // Of the cells received, only the serving one is used. If there is none among them, the
        // cached identity stays.
        if (auto serving = QJGpsUtilities::findServingCell(cells))
            handleCellInfoNotification(instanceForSlot(slot), serving);
        else
            EMERG_LOG("#mtx,kCellInfoNotification,serving cell missing");
    } else if (name == "kSubscriberMccAndMncNotification") {
        if (!info)
            return;
        uint32_t slot = 0;
        int32_t mcc = -1, mnc = -1;
        if (QJTelvoxUtils::copyValuesFromSubscriberMccAndMncDictionary(info, slot, mcc, mnc)) {
            EMERG_LOG("{\"msg%{public}.0s\":\"#mtx,kSubscriberMccAndMncNotification\", \"inst\":%{public}d, "
                      "\"mcc\":%{public}d, \"mnc\":%{public}d}",
                      "", int(slot), mcc, mnc);
            // The slot is turned into an instance here; one that maps to kInstanceUnknown is
            // logged and dropped by the handler.
            handleSubscriberMccAndMncNotification(instanceForSlot(slot), mcc, mnc);
        } else {
            EMERG_LOG_ERROR("#mtx,kSubscriberMccAndMncNotification,error fetching MCC/MNC");
        }
    } else if (name == "kDataStatusNotification") {
        if (!info) {
            EMERG_LOG_ERROR("#mtx,kDataStatusNotification,error fetching info");
            return;
        }
        QJTelvoxUtils::DataStatus status;
        // Logged only; the radio recorded in the metric comes from the serving cell.
        if (QJTelvoxUtils::copyValuesFromDataStatusDictionary(info, status))
            EMERG_LOG("#mtx,kDataStatusNotification,ins,%ld,rat,%{public}ld", long(status.slot),
                      long(status.radioTechnology));
        else
            EMERG_LOG_ERROR("#mtx,copyValuesFromDataStatusDictionary,failed");
    } else if (name == "kTwinnedCapabilityNotification") {
        if (!info)
            return;
        int32_t capability = 0;
        if (QJTelvoxUtils::copyValuesFromTwinnedCapabilityDictionary(info, capability)) {
            EMERG_LOG("#mtx,kTwinnedCapabilityNotification,twinnedCapability,%ld", long(capability));
            // Keeps 1 to 4 and turns everything else into 0: 4 stays 4, while 5 and -1 become 0.
            fTwinnedCapability = capability >= 1 && capability <= 4 ? capability : 0;
        } else {
            EMERG_LOG_ERROR("#mtx,kTwinnedCapabilityNotification,error fetching context");
        }
    }
}
