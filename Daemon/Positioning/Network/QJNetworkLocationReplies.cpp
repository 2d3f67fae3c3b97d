/*
 * Turns what comes back from the location server into calls on the requester that posted the
 * query. Each callback first looks up its query among the outstanding ones and stops with a fault
 * line if it is not there. Towers are moved out of the message and converted later, in one posted
 * series per technology, while access points are converted at once and handed over as a known and
 * an unknown list. The query's type and tag go with each call so that the listener can match
 * results to queries. A query leaves the outstanding set when it finishes or fails.
 */
#include "Daemon/Positioning/Network/QJNetworkLocationReplies.h"

#include "Daemon/Core/Diagnostics/QJDebugBytes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Network/QJNetworkLocationLog.h"
#include "Daemon/Positioning/Network/QJNetworkLocationRequester.h"
#include "External/PXR/PXRMessages.h"
#include "Platform/Time/PVTime.h"

// Defined in QJNetworkLocationRequester.cpp and declared here by hand, so the two signatures must
// stay the same. Both files add to one counter: requests and bytes sent there, responses and bytes
// received here.
QJDebugBytes& QJPxrTrafficCounter();

namespace {

using namespace QJTelephonyService_Type;

// The server's position as a location record: degrees from 10^8, accuracies of a million and more in
// millionths of a metre, altitude only with its accuracy.
void fill(QJDaemonLocation& out, const PXRLocation& in, double timeReceived, int32_t defaultConfidence) {
    out.coordinate.latitude = PXRDegreesFromCoordinate(in.latitude);
    out.coordinate.longitude = PXRDegreesFromCoordinate(in.longitude);
    // An accuracy of 65 stays 65 m, while 35000000 becomes 35 m. The limit itself already counts
    // as millionths, so 1000000 is 1 m and 999999 is still read as whole metres.
    out.horizontalAccuracy = in.accuracy < 1000000 ? double(in.accuracy) : double(in.accuracy) / 1000000.0;
    out.timestamp = timeReceived;
    out.referenceFrame = kQJLocationReferenceFrameWGS84;
    // The two values are taken together or not at all. With one missing, both fields keep what the
    // caller's record held before.
    if (in.altitude && in.verticalAccuracy) {
        out.altitude = *in.altitude;
        out.verticalAccuracy = *in.verticalAccuracy;
    }
    // The default only fills a gap: cells pass 70 and access points 50, and a confidence in the
    // reply wins over either, even when it is 0.
    out.confidence = in.confidence.value_or(defaultConfidence);
}

// Wraps the out-parameter form so that a log call can take the text inline.
std::string text(const QJDaemonLocation& location) {
    std::string out;
    QJDaemonLocationToString(out, location);
    return out;
}

// A tower without a position is a cell the server cannot place, like one with a negative accuracy.
bool placed(const std::optional<PXRLocation>& location) {
    // Presence is tested before the accuracy is read. An accuracy of 0 still counts as placed.
    return location && location->accuracy >= 0;
}

// The answer is outside input: a position off the globe would be stored and published as a fix, so it
// counts as no position, with a line.
bool onTheGlobe(const PXRLocation& location, const char* name, unsigned long index) {
    // Uses the same conversion as fill, so the degrees judged here are the ones that would be
    // stored.
    if (QJCommonIsValidLatLon(PXRDegreesFromCoordinate(location.latitude),
                              PXRDegreesFromCoordinate(location.longitude)))
        return true;
    PXR_LOG(kPVLogTypeError, "%{public}s, %{public}lu, refusing a position off the globe", name, index);
    return false;
}

// UARFCN and PSC keep the defaults of Cell when the tower does not carry them. scdmaCell builds on
// this conversion, so a change here reaches both technologies.
Cell gsmCell(const PXRCellTower& tower) {
    Cell cell;
    cell.MCC = tower.mcc, cell.MNC = tower.mnc, cell.LAC = tower.lacID, cell.CI = tower.cellID;
    if (tower.arfcn)
        cell.UARFCN = *tower.arfcn;
    if (tower.psc)
        cell.PSC = *tower.psc;
    return cell;
}

// Missing identifiers become 0, but a missing UARFCN or PID becomes -1, so a 0 in those two is a
// value that came in the reply.
LteCell lteCell(const PXRLteCellTower& tower) {
    LteCell cell;
    cell.MCC = tower.mcc.value_or(0), cell.MNC = tower.mnc.value_or(0);
    cell.TAC = tower.tacID.value_or(0), cell.CI = tower.cellID.value_or(0);
    cell.UARFCN = tower.uarfcn.value_or(-1);
    cell.PID = tower.pid.value_or(-1);
    return cell;
}

// Here a missing field becomes -1, identifiers included, unlike in the LTE record.
CdmaCell cdmaCell(const PXRCdmaCellTower& tower) {
    CdmaCell cell;
    cell.SID = tower.sid.value_or(-1), cell.NID = tower.nid.value_or(-1), cell.MCC = tower.mcc.value_or(-1);
    cell.BSID = tower.bsid.value_or(-1), cell.ZONEID = tower.zoneid.value_or(-1);
    cell.BANDCLASS = tower.bandclass.value_or(-1), cell.CHANNEL = tower.channel.value_or(-1);
    cell.PNOFFSET = tower.pnoffset.value_or(-1);
    // Only an MCC that came with the tower is listed as derived: 310 adds one entry, a missing one
    // adds none. This keeps the -1 placeholder out of the list.
    if (cell.MCC != -1)
        cell.derivedMcc.push_back(cell.MCC);
    return cell;
}

// Converts the towers of one technology inside a series block (on the listener's silo).
template <typename Tower, typename Record, typename Known, typename Unknown>
void convertTowers(QJNetworkLocationRequester& requester, const std::vector<Tower>& towers,
                   Record (*record)(const Tower&), Known known, Unknown unknown, const char* name,
                   double timeReceived, int32_t type, int32_t tag) {
    // Each tower leads to exactly one call on the requester, known or unknown, in the order of the
    // reply. The index serves only the log lines.
    for (size_t i = 0; i < towers.size(); ++i) {
        const Record cell = record(towers[i]);
        // The order of the tests matters: placed() makes sure that there is a position before it
        // is dereferenced for onTheGlobe(). A tower that fails either test is reported as unknown,
        // not left out.
        if (!placed(towers[i].location) || !onTheGlobe(*towers[i].location, name, (unsigned long)i)) {
            PXR_LOG(kPVLogTypeDefault, "%{public}s, %{public}lu, unknown, %{private}s", name,
                    (unsigned long)i, cell.getKey().c_str());
            (requester.*unknown)(cell, type, tag);
            continue;
        }
        // A fresh record per tower: fill leaves the altitude alone when the reply has none, so a
        // reused record would carry over the altitude of the tower before.
        QJDaemonLocation location;
        fill(location, *towers[i].location, timeReceived, 70);
        PXR_LOG(kPVLogTypeDefault, "%{public}s, %{public}lu, valid, %{private}s, location, %{private}s", name,
                (unsigned long)i, cell.getKey().c_str(), text(location).c_str());
        (requester.*known)(cell, location, type, tag);
    }
}

ScdmaCell scdmaCell(const PXRScdmaCellTower& tower) {
    ScdmaCell cell;
    // Assigns the Cell part only; whatever ScdmaCell adds to it keeps its defaults.
    static_cast<Cell&>(cell) = gsmCell(tower);
    return cell;
}

} // namespace

PXRDavezadaZelegate::PXRDavezadaZelegate(QJNetworkLocationRequester& requester) : fRequester(requester) {}

PXRDavezadaZelegate::~PXRDavezadaZelegate() {
    for (const auto& requester : fOutstanding)
        requester->cancel();
}

void PXRDavezadaZelegate::addRequesterWithOutstandingRequest(
    const std::shared_ptr<QJPXRRequester>& requester) {
    // The entry keeps the requester alive after post() has let go of its own pointer, and it is
    // what outstanding() searches when a callback arrives.
    fOutstanding.insert(requester);
}

int32_t PXRDavezadaZelegate::reachability() const {
    // The daemon status service is reached through the owning requester's universe.
    const auto* owner = dynamic_cast<const QJNetworkLocationRequesterPXR*>(&fRequester);
    // An owner of another class has no universe to ask and yields 0, the value the owner itself
    // returns when it has no status service to ask.
    return owner ? owner->reachability() : 0;
}

// Finds the query by object address. The callers keep the returned shared pointer, so the
// requester outlives its removal from the set until the callback ends.
std::shared_ptr<QJPXRRequester> PXRDavezadaZelegate::outstanding(PVPBRequester& requester) const {
    for (const auto& r : fOutstanding)
        if (r.get() == &requester)
            return r;
    PXR_FAULT("Unknown pbrequester object received in delegate callback");
    return nullptr;
}

// Appends to the two lists without clearing them. An access point lands in one of them, or in
// neither when its address is malformed, so their sizes together can be less than that of the
// reply's list.
void PXRDavezadaZelegate::convertWireless(const std::vector<PXRWirelessAP>& aps, double timeReceived,
                                          int32_t requestType, std::vector<QJPxrWifiAccessPoint>& known,
                                          std::vector<QJPxrWifiAccessPoint>& unknown) {
    for (size_t i = 0; i < aps.size(); ++i) {
        const PXRWirelessAP& ap = aps[i];
        QJPxrWifiAccessPoint record;
        // -1000 is the altitude of a record without one. Set before the position is looked at, it
        // holds for the unknown records too.
        record.location.altitude = -1000;
        try {
            record.address = QJMacAddress::parse(ap.macID.value_or(""));
        } catch (const QJMacAddressParseError&) {
            // An address that is not one cannot be stored or matched: skip that access point only.
            PXR_LOG(kPVLogTypeError, "PxrWifi, skipping, %{public}lu, malformed address", (unsigned long)i);
            continue;
        }
        if (placed(ap.location) && onTheGlobe(*ap.location, "PxrWifi", (unsigned long)i)) {
            const PXRLocation& where = *ap.location;
            fill(record.location, where, timeReceived, 50);
            // An altitude that lacks its accuracy counts as none: 35 without a vertical accuracy
            // is stored as -1000.
            if (!(where.altitude && where.verticalAccuracy))
                record.location.altitude = -1000;
            // Fields the reply leaves out keep the record's defaults: -1 for channel, score and
            // reach, 0 for the mask.
            if (ap.channel)
                record.channel = int32_t(*ap.channel);
            if (where.score)
                record.score = int32_t(*where.score);
            if (where.reach)
                record.reach = *where.reach;
            if (where.infoMask)
                record.infoMask = int32_t(*where.infoMask);
            PXR_LOG(kPVLogTypeDebug,
                    "PxrWifi, valid, location, %{private}s, %{public}lu, %{private}s, score, %{public}d, "
                    "channel, "
                    "%{public}d, alt, %{public}.2lf, reach, %{public}d, hasInfoMask, %{public}d, infoMask, "
                    "0x%{public}x, type, %{public}d",
                    record.address.toString().c_str(), (unsigned long)i, text(record.location).c_str(),
                    record.score, record.channel, record.location.altitude, record.reach,
                    int(where.infoMask.has_value()), unsigned(record.infoMask), requestType);
            known.push_back(record);
        } else {
            // An unknown record gets the time of its conversion as timestamp, while a known one
            // gets the time the reply came in.
            record.location.timestamp = PVAbsoluteTimeGetCurrent();
            const bool hasMask = ap.location && ap.location->infoMask;
            // An access point can be unknown and still have a location entry, for instance one
            // with a negative accuracy; the mask of that entry is then kept. Without a mask the
            // value is 1, not the 0 that a known record would have.
            record.infoMask = hasMask ? int32_t(*ap.location->infoMask) : 1;
            PXR_LOG(kPVLogTypeDebug,
                    "PxrWifi, unknown, %{private}s, %{public}lu, hasInfoMask, %{public}d, infoMask, "
                    "0x%{public}x",
                    record.address.toString().c_str(), (unsigned long)i, int(hasMask),
                    unsigned(record.infoMask));
            unknown.push_back(record);
        }
    }
}

void PXRDavezadaZelegate::requesterDidReceiveResponse(PVPBRequester& pbRequester, PB::Base& message) {
    // A reply for no query of ours is not converted: nothing of it reaches the caches.
    auto requester = outstanding(pbRequester);
    if (!requester)
        return;
    const double timeReceived = PVAbsoluteTimeGetCurrent();
    // post() stamps the requester before starting it, so this spans the whole exchange up to the
    // decoded reply.
    const double rtt = timeReceived - requester->timestamp.load();
    // Plain copies of the atomics, because the blocks below may run after the requester has left
    // the outstanding set.
    const int32_t tag = requester->tag, type = requester->type;

    // The tower lists are shared with the posted blocks, which run after this method has returned.
    // Copying a block then copies a pointer and not the towers.
    auto gsm = std::make_shared<std::vector<PXRCellTower>>();
    auto scdma = std::make_shared<std::vector<PXRScdmaCellTower>>();
    auto cdma = std::make_shared<std::vector<PXRCdmaCellTower>>();
    auto lte = std::make_shared<std::vector<PXRLteCellTower>>();
    std::vector<PXRWirelessAP> wifis;
    // Both reply types carry the same five lists, which are moved out, so the message no longer
    // holds them afterwards. For a message of another type the lists stay empty: it is counted as
    // a response, but nothing is delivered.
    if (auto* location = dynamic_cast<PXRLocationResponse*>(&message)) {
        *gsm = std::move(location->cellTowers), *scdma = std::move(location->scdmaCellTowers);
        *cdma = std::move(location->cdmaCellTowers), *lte = std::move(location->lteCellTowers);
        wifis = std::move(location->wirelessVUv);
    } else if (auto* nearby = dynamic_cast<PXRNearbyResponse*>(&message)) {
        *gsm = std::move(nearby->cellTowers), *scdma = std::move(nearby->scdmaCellTowers);
        *cdma = std::move(nearby->cdmaCellTowers), *lte = std::move(nearby->lteCellTowers);
        wifis = std::move(nearby->wirelessVUv);
    }
    PXR_NET_LOG(kPVLogTypeDefault,
                "PxrRequester, didReceiveResponse, tag, %d, RTT, %.3fs, gsmCells, %lu, cdmaCells, %lu, "
                "lteCells, %lu, "
                "scdmaCells, %lu, wifis, %lu",
                tag, rtt, (unsigned long)gsm->size(), (unsigned long)cdma->size(), (unsigned long)lte->size(),
                (unsigned long)scdma->size(), (unsigned long)wifis.size());
    if (!wifis.empty())
        PXR_LOG(kPVLogTypeDefault,
                "@PxrFlow, reply, tag, %{public}d, wifi, RTT, %{public}.1fs, vuv, %{public}lu", tag, rtt,
                (unsigned long)wifis.size());
    if (!gsm->empty() || !scdma->empty() || !cdma->empty() || !lte->empty())
        PXR_LOG(kPVLogTypeDefault,
                "@PxrFlow, reply, tag, %{public}d, cell, RTT, %{public}.1fs, watch, %{public}d, gsm, "
                "%{public}lu, lte, "
                "%{public}lu, cdma, %{public}lu, scdma, %{public}lu",
                tag, rtt, int(QJPlatformInfo::isWatch()), (unsigned long)gsm->size(),
                (unsigned long)lte->size(), (unsigned long)cdma->size(), (unsigned long)scdma->size());
    QJPxrTrafficCounter().addResponses(1);
    QJPxrTrafficCounter().log("didReceiveResponse", reachability());

    // The blocks capture the owner and not this delegate, so they do not depend on the delegate
    // still existing. The reference to the owner holds because the owner's post() drops a block
    // once the owner is gone; run these blocks only through onCellLocationSeries.
    QJNetworkLocationRequester& owner = fRequester;
    // An empty list posts nothing, so the listener sees no begin and end calls for a technology
    // that the reply does not contain.
    if (!cdma->empty())
        owner.onCellLocationSeries(type, tag, [&owner, cdma, timeReceived, type, tag] {
            PXR_LOG(kPVLogTypeDefault, "PxrCdma, rx, %{public}lu", (unsigned long)cdma->size());
            convertTowers(owner, *cdma, &cdmaCell, &QJNetworkLocationRequester::onCdmaCellLocation,
                          &QJNetworkLocationRequester::onCdmaCellLocationUnknown, "PxrCdma", timeReceived,
                          type, tag);
        });
    if (!lte->empty())
        owner.onCellLocationSeries(type, tag, [&owner, lte, timeReceived, type, tag] {
            PXR_LOG(kPVLogTypeDefault, "PxrLte, rx, %{public}lu", (unsigned long)lte->size());
            convertTowers(owner, *lte, &lteCell, &QJNetworkLocationRequester::onLteCellLocation,
                          &QJNetworkLocationRequester::onLteCellLocationUnknown, "PxrLte", timeReceived, type,
                          tag);
        });
    if (!scdma->empty())
        owner.onCellLocationSeries(type, tag, [&owner, scdma, timeReceived, type, tag] {
            PXR_LOG(kPVLogTypeDefault, "PxrScdma, rx, %{public}lu", (unsigned long)scdma->size());
            convertTowers(owner, *scdma, &scdmaCell, &QJNetworkLocationRequester::onScdmaCellLocation,
                          &QJNetworkLocationRequester::onScdmaCellLocationUnknown, "PxrScdma", timeReceived,
                          type, tag);
        });
    if (!gsm->empty()) {
        PXR_LOG(kPVLogTypeDefault, "PxrGsm, unbatched, %{public}lu", (unsigned long)gsm->size());
        owner.onCellLocationSeries(type, tag, [&owner, gsm, timeReceived, type, tag] {
            PXR_LOG(kPVLogTypeDefault, "PxrGsm, rx, %{public}lu", (unsigned long)gsm->size());
            convertTowers(owner, *gsm, &gsmCell, &QJNetworkLocationRequester::onCellLocation,
                          &QJNetworkLocationRequester::onCellLocationUnknown, "PxrGsm", timeReceived, type,
                          tag);
        });
    }
    if (!wifis.empty()) {
        PXR_LOG(kPVLogTypeDefault, "PxrWifi, unbatched, %{public}lu", (unsigned long)wifis.size());
        PXR_LOG(kPVLogTypeDefault, "PxrWifi, rx, %{public}lu", (unsigned long)wifis.size());
        std::vector<QJPxrWifiAccessPoint> known, unknown;
        // Conversion happens here and not on the silo's next turn, as it needs nothing from the
        // listener.
        convertWireless(wifis, timeReceived, type, known, unknown);
        // Called even if each address was malformed, in which case the listener gets two empty
        // lists.
        owner.onWifiLocationSeriesComplete(known, unknown, type, tag);
    }
}

void PXRDavezadaZelegate::requesterDidFinish(PVPBRequester& pbRequester) {
    auto requester = outstanding(pbRequester);
    if (!requester)
        return;
    QJPxrTrafficCounter().log("requesterDidFinish", reachability());
    QJPxrTrafficCounter().addBytesReceived(int32_t(requester->downloadPayloadSize()));
    // finished() tests this flag, so it has to be set first; otherwise the end of the query would
    // not be reported.
    requester->finished = true;
    finished(*requester);
    // The local pointer still holds the requester here, which the log line below needs in order to
    // read the payload size.
    fOutstanding.erase(requester);
    PXR_NET_LOG(kPVLogTypeDefault, "PxrRequester, didFinish, payload, %lu, outstanding, %ld",
                (unsigned long)requester->downloadPayloadSize(), long(fOutstanding.size()));
}

void PXRDavezadaZelegate::finished(QJPXRRequester& requester) {
    PXR_NET_LOG(kPVLogTypeDefault, "PxrRequester, finished, outstanding, %ld", long(fOutstanding.size()));
    // onFinished only posts, so the listener is not called from within this callback and cannot
    // disturb the set before the erase that follows.
    if (requester.finished && !requester.processingCellTowers && !requester.processingWirelessVUv)
        fRequester.onFinished(requester.type, requester.tag);
}

// A failed query ends with an error call alone: the finished flag stays unset and onFinished is
// not posted from here.
void PXRDavezadaZelegate::requesterDidFailWithError(PVPBRequester& pbRequester, const PVError& error) {
    auto requester = outstanding(pbRequester);
    if (!requester)
        return;
    const int32_t type = requester->type, tag = requester->tag;
    PXR_LOG(
        kPVLogTypeDefault,
        "@PxrFlow, reply, tag, %{public}d, error, RTT, %{public}.1lfs, watch, %{public}d, desc, %{public}s, "
        "%{public}ld, type, %{public}s",
        tag, PVAbsoluteTimeGetCurrent() - requester->timestamp.load(), int(QJPlatformInfo::isWatch()),
        error.domain.c_str(), error.code, QJNetworkLocationRequester::requestTypeName(type));
    // Location and nearby queries have separate error callbacks. Another type reaches no callback
    // and leaves a fault line, but the query is still removed below.
    if (type == QJNetworkLocationRequester::kRequestTypeNearby)
        fRequester.onNearbyError(type, tag);
    else if (type == QJNetworkLocationRequester::kRequestTypeLocation)
        fRequester.onLocationError(type, tag);
    else
        QJ_LEGACY_FAULT("query: received error for unknown requester type (tag %{public}d)", tag);
    QJPxrTrafficCounter().log("didFailWithError", reachability());
    fOutstanding.erase(requester);
    PXR_NET_LOG(kPVLogTypeDefault, "PxrRequester, didFailWithError, code, %s, outstanding, %ld",
                error.domain.c_str(), long(fOutstanding.size()));
}
