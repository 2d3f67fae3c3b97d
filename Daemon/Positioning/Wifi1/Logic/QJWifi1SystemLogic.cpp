/*
 * Turns one event and the current state into the next state and a set of requests for the caller
 * to carry out. Access points with unusable fields are first taken out of the event. The policies
 * then run in a fixed chain, each fed from the results of earlier ones: state update, scan filter,
 * lookup, position calculation and second state update. The remaining policies read those results
 * and do not feed each other. State travels through the input and output, while the object itself
 * holds just two shared services that it hands to the policies.
 */
#include "Daemon/Positioning/Wifi1/Logic/QJWifi1SystemLogic.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Wifi1/Logic/Policies/QJWifi1Policies.h"
#include "Daemon/Positioning/Wifi1/Logic/QJWifi1Log.h"
#include "Daemon/Positioning/Wifi1/QJIWifiAccessPointLocationService.h"

#include <algorithm>
#include <cmath>
#include <optional>

using namespace QJ::Wifi1;
namespace P = QJ::Wifi1::Policies;

namespace {

constexpr uint64_t kMaxMac = 0xFFFFFFFFFFFFull;

// Why an access point from a scan cannot be used, or null.
const char* refusal(const QJWifiService_Type::AccessPoint& ap) {
    // Zero and values above 48 bits are refused; kMaxMac itself is accepted.
    uint64_t mac = ap.fMac.toUInt64();
    if (mac == 0 || mac > kMaxMac)
        return "bad hardware address";
    if (!std::isfinite(ap.fTimestamp))
        return "bad time stamp";
    // -1.0 is the one negative age let through: -1.0 passes, -0.5 is refused.
    if (std::isnan(ap.fAge) || (ap.fAge < 0 && ap.fAge != -1.0) || std::isinf(ap.fAge))
        return "bad age";
    return nullptr;
}

// Logs each refusal, so it belongs in the removing pass; the check beforehand calls refusal()
// directly and stays silent.
bool keep(const QJWifiService_Type::AccessPoint& ap, const char* source) {
    const char* why = refusal(ap);
    if (!why)
        return true;
    WIFI1_LOG_LEVEL(kPVLogTypeError, 0,
                    "@WifiLogic, refused access point, %{public}s, %{public}s, mac, %{private}s, "
                    "time, %{public}.3f, age, %{public}.3f",
                    source, why, ap.fMac.toString().c_str(), ap.fTimestamp, ap.fAge);
    return false;
}

void clean(std::optional<QJWifiService_Type::AccessPoint>& ap, const char* source) {
    if (ap && !keep(*ap, source))
        ap.reset();
}

// Builds the policy's handler and calls its overload for the event held in the input. std::visit
// needs an overload for every event type, all with the same return type, so a new event type must
// be handled in each policy.
template <class Policy, class... Extra> auto run(const typename Policy::Input& input, Extra&&... extra) {
    typename Policy::HandleEvent handler(input, std::forward<Extra>(extra)...);
    return std::visit(handler, P::eventOf(input.event));
}

} // namespace

// The platform goes to both state updates and the PxrQuery policy; the access point service is
// used by the lookup alone.
QJWifi1SystemLogic::QJWifi1SystemLogic(
    std::shared_ptr<IPlatformInfo> platform,
    std::shared_ptr<QJICachedLookupWifiAccessPointLocationService> accessPoints)
    : fPlatform(std::move(platform)), fAccessPoints(std::move(accessPoints)) {}

// Must find everything that sanitizedEvent() would remove, since an event answered with false here
// goes to the policies unchanged. That is why mismatched keys and empty groups count as well as
// bad records.
bool QJWifi1SystemLogic::needsSanitizing(const Events::EventUnion& event) {
    auto bad = [](const QJWifiService_Type::AccessPoint& ap) { return refusal(ap) != nullptr; };
    if (auto* scan = std::get_if<Events::Wifi::Scan>(&event)) {
        for (const auto& [mac, ap] : scan->accessPoints)
            if (bad(ap) || !(mac == ap.fMac))
                return true;
    } else if (auto* buffer = std::get_if<Events::Wifi::ScanBuffer>(&event)) {
        for (const auto& group : buffer->scanGroups)
            if (group.empty() || std::any_of(group.begin(), group.end(), bad))
                return true;
    } else if (auto* link = std::get_if<Events::Wifi::LinkStatus>(&event)) {
        return link->accessPoint && bad(*link->accessPoint);
    } else if (auto* roam = std::get_if<Events::Wifi::Roam>(&event)) {
        return roam->accessPoint && bad(*roam->accessPoint);
    }
    return false;
}

Events::EventUnion QJWifi1SystemLogic::sanitizedEvent(const Events::EventUnion& event) {
    Events::EventUnion out = event;
    if (auto* scan = std::get_if<Events::Wifi::Scan>(&out)) {
        for (auto it = scan->accessPoints.begin(); it != scan->accessPoints.end();) {
            bool ok = keep(it->second, "scan");
            // Testing ok first means a record already refused is not logged a second time. The key
            // must equal the record's own address because policies take addresses from the map
            // key.
            if (ok && !(it->first == it->second.fMac)) {
                WIFI1_LOG_LEVEL(kPVLogTypeError, 0,
                                "@WifiLogic, refused access point, scan, key mismatch, mac, %{private}s",
                                it->second.fMac.toString().c_str());
                ok = false;
            }
            // erase() returns the following element, so the loop never steps from an iterator that
            // is no longer valid.
            it = ok ? std::next(it) : scan->accessPoints.erase(it);
        }
    } else if (auto* buffer = std::get_if<Events::Wifi::ScanBuffer>(&out)) {
        for (auto& group : buffer->scanGroups)
            std::erase_if(group, [](const auto& ap) { return !keep(ap, "scanbuffer"); });
        // Has to follow the filtering above, which can itself leave a group empty.
        std::erase_if(buffer->scanGroups, [](const auto& group) { return group.empty(); });
    } else if (auto* link = std::get_if<Events::Wifi::LinkStatus>(&out)) {
        // Only the access point is cleared; the link event still reaches the policies, as does a
        // roam event below.
        clean(link->accessPoint, "linkstatus");
    } else if (auto* roam = std::get_if<Events::Wifi::Roam>(&out)) {
        clean(roam->accessPoint, "roam");
    }
    return out;
}

Output QJWifi1SystemLogic::apply(const Input& given) const {
    // Scans are nearly always clean: a copy is made only to take a refused record out.
    std::optional<Input> cleaned;
    if (needsSanitizing(given.event))
        cleaned.emplace(Input{sanitizedEvent(given.event), given.state});
    // Policy inputs keep pointers into this event, so the cleaned copy lives in a local of the
    // whole method and not in a narrower scope.
    const Input& input = cleaned ? *cleaned : given;
    const char* name = Events::eventName(input.event);
    WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, applyInput, %{public}s", name);
    double now = input.state.currentTime;
    QJElapsedTimeLogger timer([name, now](uint64_t begin, uint64_t end) {
        WIFI1_ULOG(
            kPVLogTypeDefault,
            "{\"msg%{public}.0s\":\"QJWifi1SystemLogic::apply\", \"event\":%{public, location:escape_only}s, "
            "\"begin_mach\":%{public}llu, \"end_mach\":%{public}llu, \"elapsed_s\":\"%{public}.09f\", "
            "\"event\":%{public, location:escape_only}s, \"now_s\":\"%{public}.09f\"}",
            "", "elapsed", (unsigned long long)begin, (unsigned long long)end,
            QJCommonMachTicksToSeconds(end - begin), name, now);
    });

    // The order is set by the data: each step takes results of the ones before it, and the second
    // state update needs the computed position.
    auto pre = run<P::PrePositionCalculationStateUpdate>(input, fPlatform);
    auto filter = run<P::FilterScanHistory>(P::FilterScanHistory::Input::newFrom(input, pre));
    auto lookup = run<P::WifiApLookup>(P::WifiApLookup::Input::newFrom(input, pre, filter), fAccessPoints);
    auto position = run<P::PositionCalculation>(P::PositionCalculation::Input::newFrom(input, pre, lookup));
    auto post = run<P::PostPositionCalculationStateUpdate>(
        P::PostPositionCalculationStateUpdate::Input::newFrom(input, pre, lookup, position), fPlatform);
    // From here on the policies only derive decisions from the five results above.
    auto tile = run<P::TileRequest>(P::TileRequest::Input::newFrom(input, pre, filter, position, post));
    auto pxr = run<P::PxrQuery>(P::PxrQuery::Input::newFrom(input, pre, lookup, position, post), fPlatform);
    auto power = run<P::EmergencyWifiPower>(P::EmergencyWifiPower::Input::newFrom(input, post));
    auto timerDecision =
        run<P::ScheduleClientUpdateTimer>(P::ScheduleClientUpdateTimer::Input::newFrom(input, pre, post));
    auto notify = run<P::NotifyClients>(P::NotifyClients::Input(input.event, input, pre, position, post));
    auto request = run<P::LocationRequestUpdate>(P::LocationRequestUpdate::Input::newFrom(input, pre, post));
    auto reprocess = run<P::ReprocessScanBuffer>(P::ReprocessScanBuffer::Input::newFrom(input, post));

    WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, setoutputs");
    Output output;
    // The state may be moved out only now, after the last policy input that reads it was built.
    // The wifiScanRequest read further down is a separate member and is not touched by this move.
    output.state = std::move(post.state);
    output.pxrRequest = std::move(pxr.pxrRequest);
    output.scanBufferPxrRequest = std::move(pxr.scanBufferPxrRequest);
    output.clientUpdateTimerDelay = timerDecision.timerDelay;
    output.cancelClientUpdateTimer = timerDecision.cancelTimer;
    output.notifyLocationUnavailable = notify.notifyLocationUnavailable;
    output.locationToNotify = std::move(notify.locationToNotify);
    output.batchedLocationsToNotify = std::move(notify.batchedLocationsToNotify);
    output.tileDownloadRequest = std::move(tile);
    output.newLocationRequest = std::move(request);
    output.reprocessScanBufferReason = std::move(reprocess);
    output.wifiScanRequest = post.wifiScanRequest;
    output.wifiPowerRequest = power;

    // The test avoids building both strings when the level is off. The new request is read from
    // output because post.state has been moved from.
    if (PVLogTypeEnabled(positionLog(), kPVLogTypeInfo))
        WIFI1_ULOG(kPVLogTypeInfo,
                   "{\"msg%{public}.0s\":\"wifi location update request state change\", \"before\":%{public, "
                   "location:escape_only}s, \"after\":%{public, location:escape_only}s}",
                   "", input.state.currentLocationUpdateRequest.toString().c_str(),
                   output.state.currentLocationUpdateRequest.toString().c_str());
    return output;
}
