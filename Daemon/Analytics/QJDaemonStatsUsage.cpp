// The hub's records of the location-services switch and authorizations, the queried usage
// figures (server queries and tiles, Wi-Fi scans, Wi-Fi tile sync, map matching, cell-tower sources) and
// the harvesters.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Analytics/QJDaemonStatsSubmit.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/Harvester/Common/QJSubHarvesterIdentifier.h"
#include "Platform/Log/PVLog.h"

namespace {
// Turns usage records into log lines and protobuf messages and hands the messages to the metrics
// connection. Each submitMetric overload logs the record first, then copies its fields into a
// message, passes the time through msTime and sends the result under its own metric identifier.
// All of them share fConnection and differ mainly in what follows: some ignore the result of the
// submission, two log a reason code, and the two harvester overloads build the container
// themselves and report each way of failing. The valid flag reaches the log only; no overload
// tests it or puts it in a message.
PVLogRef wifiPositionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "WifiPosition");
    return log;
}
// The static handle is created by the first call and reused by later ones; C++ runs that
// initialisation once even when two threads arrive together.
PVLogRef generalLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "GeneralQJX");
    return log;
}

// The reason a record was not sent: no connection (1), no container (2), refused (3).
int submitOrReason(mtx::MTXServerConnection* connection, mtx::MetricId identifier,
                   google::protobuf::Message& message, PVLogRef handle) {
    // A null connection is answered before submit is called, so it keeps a code of its own.
    // Callers print the code as a bare number, so a failedsubmission line with 1 means there was
    // no connection to send through.
    if (!connection)
        return QJDaemonStatsSubmit::kNoConnection;
    // The handle is passed on unchanged. Both callers give nullptr and write their own line from
    // the returned code.
    return QJDaemonStatsSubmit::submit(connection, identifier, message, handle);
}
} // namespace

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationServicesState& r) {
    QJ_LEGACY_DEBUG("metric.valid,%{public}d,metric.timestamp,%{public}.3f,metric.bundleId,%{public}s,"
                    "enabled,%{public}d,event,%{public}d",
                    int(r.valid), r.timestamp, r.bundleId.c_str(), int(r.enabled), r.event);
    mtx::metrics::LocationServicesState message;
    // The time is floating point in the record and is logged with three decimals. Every overload
    // converts it through msTime, so a change of unit belongs in that helper; changing it here
    // alone would make this record's times incomparable with the others'.
    message.set_timestamp(QJDaemonStatsSubmit::msTime(r.timestamp));
    message.set_bundleid(r.bundleId);
    message.set_enabled(r.enabled);
    message.set_event(r.event);
    // The identifier and the message type form a pair: 0xa0001 goes with LocationServicesState,
    // 0xa0002 with LocationServicesApproval. submit accepts the protobuf base class, as
    // submitOrReason shows, so the compiler does not catch a mismatch when this code is copied for
    // a new record. The result is not read here.
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa0001, message);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationServicesApproval& r) {
    QJ_LEGACY_DEBUG("metric.valid,%{public}d,metric.timestamp,%{public}.3f,metric.bundleId,%{public}s,"
                    "bundleIdApproved,%{public}s,approved,%{public}d,authorization,%{public}d,",
                    int(r.valid), r.timestamp, r.bundleId.c_str(), r.bundleIdApproved.c_str(),
                    int(r.approved), r.authorization);
    mtx::metrics::LocationServicesApproval message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(r.timestamp));
    // The record carries two bundle identifiers, bundleId and bundleIdApproved. Both are strings,
    // so exchanging them would still compile; keep each setter with its own field.
    message.set_bundleid(r.bundleId);
    message.set_bundleidapproved(r.bundleIdApproved);
    message.set_approved(r.approved);
    message.set_authorization(r.authorization);
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa0002, message);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationNetworkQueries& r) {
    // Values meet their labels by position alone, across all the split literals: 15 conversions
    // for 15 arguments. A new count has to go in at the same place in both lists, because two
    // exchanged integers would still print plausible numbers under the wrong labels.
    QJ_LEGACY_DEBUG(
        "metric.valid,%{public}d,metric.timestamp,%{public}.3f,metric.bundleId,%{public}s,cellsQueried,%{"
        "public}d,"
        "wifisQueried,%{public}d,locationsQueried,%{public}d,totalRequests,%{public}d,"
        "totalRequestsSuccessful,"
        "%{public}d,wifiTilesDownloaded,%{public}d,wifiTilesDownloaded3G,%{public}d,wifiTilesCached,%{public}"
        "d,"
        "cellTilesDownloaded,%{public}d,cellTilesDownloaded3G,%{public}d,cellTilesCached,%{public}d,"
        "demTilesDownloaded,%{public}d,",
        int(r.valid), r.timestamp, r.bundleId.c_str(), r.cellsQueried, r.wifisQueried, r.locationsQueried,
        r.totalRequests, r.totalRequestsSuccessful, r.wifiTilesDownloaded, r.wifiTilesDownloaded3G,
        r.wifiTilesCached, r.cellTilesDownloaded, r.cellTilesDownloaded3G, r.cellTilesCached,
        r.demTilesDownloaded);
    mtx::metrics::LocationNetworkQueries message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(r.timestamp));
    message.set_bundleid(r.bundleId);
    message.set_cellsqueried(r.cellsQueried);
    message.set_wifisqueried(r.wifisQueried);
    message.set_locationsqueried(r.locationsQueried);
    // Both request counts are sent as they stand and no failure count is derived: 10 requests with
    // 7 successful leaves the reader to work out the other 3. Nothing here checks that the second
    // count is no larger than the first.
    message.set_totalrequests(r.totalRequests);
    message.set_totalrequestssuccessful(r.totalRequestsSuccessful);
    message.set_wifitilesdownloaded(r.wifiTilesDownloaded);
    // The 3G counts travel beside the other tile counts without being added or subtracted. Whether
    // the plain downloaded count already includes them is settled where the counts are gathered,
    // not here.
    message.set_wifitilesdownloaded3g(r.wifiTilesDownloaded3G);
    message.set_wifitilescached(r.wifiTilesCached);
    message.set_celltilesdownloaded(r.cellTilesDownloaded);
    message.set_celltilesdownloaded3g(r.cellTilesDownloaded3G);
    message.set_celltilescached(r.cellTilesCached);
    message.set_demtilesdownloaded(r.demTilesDownloaded);
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa0009, message);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationWifiUsage& r) {
    QJ_LEGACY_DEBUG("metric.valid,%{public}d,metric.timestamp,%{public}.3f,metric.bundleId,%{public}s,"
                    "totalScans,%{public}d,triggeredScans,%{public}d,totalScansS2,%{public}d,scanFailures,"
                    "%{public}d,scanBusies,%{public}d",
                    int(r.valid), r.timestamp, r.bundleId.c_str(), r.totalScans, r.triggeredScans,
                    r.totalScansS2, r.scanFailures, r.scanBusies);
    mtx::metrics::LocationWifiUsage message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(r.timestamp));
    message.set_bundleid(r.bundleId);
    message.set_totalscans(r.totalScans);
    message.set_triggeredscans(r.triggeredScans);
    message.set_totalscanss2(r.totalScansS2);
    // Failures and busies stay separate counts in both the log and the message, so neither may be
    // folded into the other without changing what a reader of this metric sees.
    message.set_scanfailures(r.scanFailures);
    message.set_scanbusies(r.scanBusies);
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa000a, message);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationWifiTileSync& r) {
    // Logged through the named position log at default level instead of QJ_LEGACY_DEBUG, the same
    // handle and level as the failure line below, so the two can be read together.
    QJ_COMMON_LOG(
        wifiPositionLog(), kPVLogTypeDefault, 2,
        "@GtsMtx, submit, metric.valid, %{public}d, metric.timestamp, %{public}.3f, metric.bundleId, "
        "%{private}s, sessions, %{public}d, empty, %{public}d, completed, %{public}d, errored, "
        "%{public}d, syncedN, %{public}d, syncedKb, %{public}d",
        int(r.valid), r.timestamp, r.bundleIdentifier.c_str(), r.sessions, r.empty, r.completed, r.errored,
        r.syncedN, r.syncedKb);
    // The bundle identifier is logged, marked private, but is not copied into this message. What
    // is sent is the timestamp and six counts.
    mtx::metrics::LocationWifiTileSync message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(r.timestamp));
    message.set_sessions(r.sessions);
    message.set_empty(r.empty);
    message.set_completed(r.completed);
    message.set_errored(r.errored);
    message.set_syncedn(r.syncedN);
    message.set_syncedkb(r.syncedKb);
    // The reason is used for the log line alone: the record is neither kept nor tried again here,
    // so its counts are not sent later by this method. Success writes nothing further.
    const int reason = submitOrReason(fConnection.get(), 0xa001e, message, nullptr);
    if (reason != QJDaemonStatsSubmit::kSubmitted)
        QJ_COMMON_LOG(wifiPositionLog(), kPVLogTypeDefault, 2,
                      "@GtsMtx, failedsubmission, %{public}d, #CloneMe", reason);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationMapMatching& r) {
    QJ_LEGACY_DEBUG("metric.valid,%{public}d,metric.timestamp,%{public}.3f,metric.bundleId,%{public}s,"
                    "attempts,%{public}d,noMatch,%{public}d,noData,%{public}d,",
                    int(r.valid), r.timestamp, r.bundleId.c_str(), r.attempts, r.noMatch, r.noData);
    mtx::metrics::LocationMapMatching message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(r.timestamp));
    message.set_bundleid(r.bundleId);
    // The three counts go out unreduced: 10 attempts with 3 noMatch and 2 noData are sent as 10, 3
    // and 2, with no separate figure for the remaining 5.
    message.set_attempts(r.attempts);
    message.set_nomatch(r.noMatch);
    message.set_nodata(r.noData);
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa000c, message);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationCellTowerSources& r) {
    QJ_COMMON_LOG(
        generalLog(), kPVLogTypeInfo, 2,
        "@CellMtx, submit, metric.valid, %{public}d, metric.timestamp, %{public}.3f, metric.bundleId, "
        "%{private}s, attempts, %{public}d, network, %{public}d, tiles, %{public}d, uknown, %{public}d, "
        "nPxr, %{public}d, cellsPxr, %{public}d, nCurrent, %{public}d, kbCurrent, %{public}d, "
        "nNeighbor, %{public}d, kbNeighbor, %{public}d",
        int(r.valid), r.timestamp, r.bundleIdentifier.c_str(), r.attempts, r.network, r.tiles, r.unknown,
        r.nPxr, r.cellsPxr, r.nCurrent, r.kbCurrent, r.nNeighbor, r.kbNeighbor);
    // The record type is LocationCellTowerSources but the message is LocationCellTileUsage, so a
    // new field has to be added to a message of a different name. As with the tile sync, the
    // bundle identifier stays in the log.
    mtx::metrics::LocationCellTileUsage message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(r.timestamp));
    message.set_attempts(r.attempts);
    message.set_network(r.network);
    message.set_tiles(r.tiles);
    message.set_unknown(r.unknown);
    message.set_npxr(r.nPxr);
    message.set_cellspxr(r.cellsPxr);
    message.set_ncurrent(r.nCurrent);
    message.set_kbcurrent(r.kbCurrent);
    message.set_nneighbor(r.nNeighbor);
    message.set_kbneighbor(r.kbNeighbor);
    // A failure is logged at info level, like the submit line above and unlike the tile sync's
    // default level. A log setup that leaves out info messages therefore shows neither line for
    // this metric.
    const int reason = submitOrReason(fConnection.get(), 0xa002a, message, nullptr);
    if (reason != QJDaemonStatsSubmit::kSubmitted)
        QJ_COMMON_LOG(generalLog(), kPVLogTypeInfo, 2, "@CellMtx, failedsubmission, %{public}d", reason);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationRealtimeHarvest& r) {
    // The cast makes the budget match %lld whatever integer width the field has. This record's
    // line and message carry no bundle identifier.
    QJ_LEGACY_DEBUG("metric.valid,%{public}d,metric.timestamp,%{public}.3f,remaining budget,%{public}lld,"
                    "remaining interval,%{public}.3f,pointsLostByBudget,%{public}d,pointsLostByBatchRestart,"
                    "%{public}d",
                    int(r.valid), r.timestamp, (long long)r.remainingBudget, r.remainingInterval,
                    int(r.pointsLostByBudget), int(r.pointsLostByBatchRestart));
    mtx::metrics::LocationRealTimeHarvest message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(r.timestamp));
    message.set_remainingbudget(r.remainingBudget);
    // The interval goes through truncated64 and the timestamp through msTime. The helpers are not
    // interchangeable, even though both values are logged in the same three-decimal form.
    message.set_remaininginterval(QJDaemonStatsSubmit::truncated64(r.remainingInterval));
    message.set_pointslostbybudget(r.pointsLostByBudget);
    message.set_pointslostbybatchrestart(r.pointsLostByBatchRestart);
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa0011, message);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MainHarvesterMetrics& r) {
    QJ_LEGACY_DEBUG(
        "metric.valid,%{public}d,metric.timestamp,%{public}.3f,metric.metricsIdentifier,%{private}s,"
        "metric.reachabilityNotifications,%{public}u,metric.batteryNotifications,%{public}u,"
        "metric.thermalNotifications,%{public}u,metric.locationNotifications,%{public}u,"
        "metric.rawGpsNotifications,%{public}u,metric.validatedGpsNotifications,%{public}u,"
        "metric.managerNotifications,%{public}u,metric.durationMinimumUploadRequirementsMet,%{public}.3f,"
        "metric.durationMinimumUploadRequirementsNotMet,%{public}.3f",
        int(r.valid), r.timestamp, r.metricsIdentifier.c_str(), r.reachabilityNotifications,
        r.batteryNotifications, r.thermalNotifications, r.locationNotifications, r.rawGpsNotifications,
        r.validatedGpsNotifications, r.managerNotifications, r.durationMinimumUploadRequirementsMet,
        r.durationMinimumUploadRequirementsNotMet);
    // This overload calls SubmitMetric on fConnection itself, so a null pointer has to stop here
    // or it would be dereferenced below. The test comes after the log line, so the figures are
    // still logged when there is no connection.
    if (!fConnection)
        return;
    mtx::metrics::LocationMainHarvesterMetrics message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(r.timestamp));
    message.set_metricsidentifier(r.metricsIdentifier);
    message.set_reachabilitynotifications(r.reachabilityNotifications);
    message.set_batterynotifications(r.batteryNotifications);
    message.set_thermalnotifications(r.thermalNotifications);
    message.set_locationnotifications(r.locationNotifications);
    message.set_rawgpsnotifications(r.rawGpsNotifications);
    message.set_validatedgpsnotifications(r.validatedGpsNotifications);
    message.set_managernotifications(r.managerNotifications);
    // Both durations are logged with three decimals but sent through wholeSeconds. Keep the same
    // helper for the two of them, so that the time with requirements met and the time without can
    // be compared or added.
    message.set_durationminimumuploadrequirementsmet(
        QJDaemonStatsSubmit::wholeSeconds(r.durationMinimumUploadRequirementsMet));
    message.set_durationminimumuploadrequirementsnotmet(
        QJDaemonStatsSubmit::wholeSeconds(r.durationMinimumUploadRequirementsNotMet));
    // Preparing and submitting are separate steps here so that each failure gets its own line: no
    // container is a default-level warning, a refused container is a fault.
    mtx::MetricContainer* container = QJDaemonStatsSubmit::prepare(0xa001b, message);
    if (!container) {
        QJ_LEGACY_DEFAULT("#Warning Could not create MainHarvesterMetrics container");
        return;
    }
    // A refusal is only logged; the method does not try again, and its caller gets no result
    // because it returns void.
    if (!fConnection->SubmitMetric(container))
        QJ_LEGACY_FAULT("could not submit MainHarvesterMetrics container");
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::SubHarvesterMetrics& r) {
    using Message = mtx::metrics::LocationSubHarvesterMetrics;
    // The name is looked up before anything else because the main line, the line for each attempt
    // and both failure lines all print it.
    const char* name = QJSubHarvesterIdentifierName(r.subHarvesterIdentifier);
    QJ_LEGACY_DEBUG(
        "metric.valid,%{public}d,metric.timestamp,%{public}.3f,metric.metricsIdentifier,%{private}s,"
        "metric.subHarvesterIdentifier,%{public}s,metric.pointsReceived,%{public}u,"
        "metric.pointsSaved,%{public}u,metric.pointsPruned,%{public}u,metric.pointsCleared,%{public}u,"
        "metric.durationUploadCapable,%{public}.3f,metric.durationUploadIncapable,%{public}.3f",
        int(r.valid), r.timestamp, r.metricsIdentifier.c_str(), name, r.pointsReceived, r.pointsSaved,
        r.pointsPruned, r.pointsCleared, r.durationUploadCapable, r.durationUploadIncapable);
    // The number of attempts varies while a format string has a fixed number of conversions, so
    // each attempt gets its own line. The name is repeated to tie the line to its sub-harvester;
    // an empty list prints none.
    for (const auto& attempt : r.uploadAttempts)
        QJ_LEGACY_DEBUG("metric.subHarvesterIdentifier,%{public}s,uploadAttempt.uploadSucceeded,%{public}d,"
                        "uploadAttempt.errorCode,%{public}d,uploadAttempt.pointsAttached,%{public}d",
                        name, int(attempt.uploadSucceeded), attempt.errorCode, attempt.pointsAttached);
    if (!fConnection)
        return;
    Message message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(r.timestamp));
    message.set_metricsidentifier(r.metricsIdentifier);
    // The setter is not called directly: the helper receives it with the generated validity test,
    // which tells whether a number is a declared value of the enum. The field name and the log
    // handle go along with them.
    QJDaemonStatsSubmit::setEnumerated(
        message, &Message::set_subharvesteridentifier, &Message::LocationSubHarvesterIdentifier_IsValid,
        r.subHarvesterIdentifier, "subHarvesterIdentifier", QJCommonLogGenericHandle());
    message.set_pointsreceived(r.pointsReceived);
    message.set_pointssaved(r.pointsSaved);
    message.set_pointspruned(r.pointsPruned);
    message.set_pointscleared(r.pointsCleared);
    message.set_durationuploadcapable(QJDaemonStatsSubmit::wholeSeconds(r.durationUploadCapable));
    message.set_durationuploadincapable(QJDaemonStatsSubmit::wholeSeconds(r.durationUploadIncapable));
    // add_uploadattempts appends an element owned by the message and returns a pointer to it, so
    // there is nothing to delete and the pointer must not outlive the message. Two attempts give
    // two elements in list order; none leaves the field empty.
    for (const auto& attempt : r.uploadAttempts) {
        auto* added = message.add_uploadattempts();
        added->set_uploadsucceeded(attempt.uploadSucceeded);
        added->set_errorcode(attempt.errorCode);
        added->set_pointsattached(attempt.pointsAttached);
    }
    mtx::MetricContainer* container = QJDaemonStatsSubmit::prepare(0xa001c, message);
    if (!container) {
        // Several sub-harvesters share this metric identifier, so the line names the one whose
        // record was lost.
        QJ_LEGACY_DEFAULT("#Warning Could not create SubHarvesterMetrics container for %{public}s", name);
        return;
    }
    if (!fConnection->SubmitMetric(container))
        QJ_LEGACY_FAULT("could not submit SubHarvesterMetrics container for %{public}s", name);
}
