// The history of suggestions the user followed into the store: one record per action (the vendor
// identifier, the store item and a 0.3-degree cell of the place), at most one suggestion per 28 days, and
// the purge of records nobody recorded for the oldest age.
#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionInputs.h"
#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionLog.h"
#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionManager.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Core/PVString.h"
#include "Platform/Security/PVDigest.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <cstdio>

namespace {
constexpr double kCell = 0.3;
constexpr double kDefaultOldestAge = 4838400;
constexpr double kWeek = 604800;

double cellOf(double degrees) {
    return std::floor(degrees / kCell) * kCell;
}
} // namespace

std::optional<std::string>
QJSuggestedActionManager::identifierForCorinIdAtLocation(std::optional<uint64_t> corinId,
                                                         const std::optional<QJRoutineLocation>& location) {
    if (!corinId || !location)
        return std::nullopt;
    auto vendor = PVApplicationRecords::deviceIdentifierForVendor();
    if (!vendor) {
        SAM_DEFAULT("SAM: could not get device identifier for vendor");
        return std::nullopt;
    }
    char cell[96];
    std::snprintf(cell, sizeof cell, "%.1f%.1f", cellOf(location->latitude), cellOf(location->longitude));
    const std::string text = *vendor + std::to_string(*corinId) + cell;
    PVSha1Digest digest{};
    if (!PVSha1Compute(text.data(), text.size(), digest))
        return std::nullopt;
    return PVDigestHex(digest.data(), digest.size());
}

void QJSuggestedActionManager::actionWithIdentifierWasSuggested(const std::optional<std::string>& identifier,
                                                                bool suggested) {
    if (!identifier)
        return;
    QJSuggestedActionRecord record;
    if (fExternal->getRecord(*identifier, record) != QJSuggestedActionManagerExternal::RecordRead::kFound)
        record.reset();
    const double now = PVAbsoluteTimeGetCurrent();
    record.identifier = *identifier;
    record.lastConsideredTimestamp = now;
    if (suggested) {
        if (record.suggestedCount <= 0)
            record.suggestedCount += 1;
        else if (now - record.lastSuggestedTimestamp > kSuggestAgainAfter)
            record.suggestedCount = 1;
        record.lastSuggestedTimestamp = now;
    }
    fExternal->setRecord(record);
}

bool QJSuggestedActionManager::shouldSuggestActionWithIdentifier(
    const std::optional<std::string>& identifier) {
    if (!identifier)
        return false;
    QJSuggestedActionRecord record;
    const auto read = fExternal->getRecord(*identifier, record);
    const double now = PVAbsoluteTimeGetCurrent();
    if (read == QJSuggestedActionManagerExternal::RecordRead::kNotFound)
        return true;
    if (read == QJSuggestedActionManagerExternal::RecordRead::kFound &&
        (record.suggestedCount <= 0 || now - record.lastSuggestedTimestamp > kSuggestAgainAfter))
        return true;
    SAM_DEFAULT("SAM: activity, %{public}s, reached max attempts, %d, time until suggested again, %.2fs",
                record.description().c_str(), 1, record.lastSuggestedTimestamp + kSuggestAgainAfter - now);
    return false;
}

void QJSuggestedActionManager::onContinuedToShopfront(const PVDictionaryRef& userInfo) {
    std::string text;
    auto entry =
        userInfo ? userInfo->valueForKeyAs<PVString>(PVUserActivity::kContinuedItemIdentifierKey) : nullptr;
    if (entry) {
        text = entry->str();
        SAM_DEFAULT("SAM: Swipe-up into Shop Front with corinId, %{public}s", text.c_str());
    } else if (fActivity) {
        const auto& url = fActivity->webpageURL;
        const auto equals = url.rfind('=');
        if (equals != std::string::npos) {
            text = url.substr(equals + 1);
            SAM_DEFAULT(
                "SAM: Swipe-up into Shop Front with ... no corinId? Best guess is corinId, %{public}s",
                text.c_str());
        }
    }
    // The text comes from another process: only a whole decimal number names a store item.
    if (auto item = QJSuggestedActionStoreItemFromText(text))
        actionWithIdentifierWasSuggested(identifierForCorinIdAtLocation(*item, fMostRecentSuggestLocation),
                                         true);
    fExternal->markShopfrontAsHavingReceivedLocation();
    const int32_t status = fExternal->shopfrontAuthorizationStatus();
    if (status != 3 && status != 4)
        SAM_FAULT("SAM: Blipping the icon while Shop Front has been de-authorized.");
}

void QJSuggestedActionManager::onPurgeTimer() {
    if (!fOldestAge) {
        double age = kDefaultOldestAge;
        QJDaemonSettings::instance()->getExact("SuggestedActionOldestAge", age);
        fOldestAge = age;
    }
    SAM_DEFAULT("SAM: delete all suggested actions not considered in %f wks", *fOldestAge / kWeek);
    fExternal->deleteAllRecordsNotConsideredSince(PVAbsoluteTimeGetCurrent() - *fOldestAge);
    fShouldUpdateRegionalRecommendationState = true;
}
