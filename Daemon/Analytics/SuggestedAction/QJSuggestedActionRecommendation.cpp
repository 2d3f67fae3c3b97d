// The location-based recommendation: the tiles' applications around an accepted fix, filtered and ranked,
// the routine monitor's places and mode, the tourist window and the fifteen-minute rule, then the
// suggested activity, the predicted applications and the clients.
#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionInputs.h"
#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionLog.h"
#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionManager.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Platform/Log/PVStringFormat.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cmath>

struct QJSuggestedActionManager::Recommendation {
    QJRoutineLocation location;
    std::vector<Candidate> candidates;
    bool placesAnswered = false;
    bool modeAnswered = false;
    bool nearSignificantPlace = false;
    bool routineModeIsOne = false;
};

namespace {
double placeRadius(double uncertainty) {
    return std::clamp(3 * uncertainty, 50.0, 250.0);
}
} // namespace

void QJSuggestedActionManager::suggestWithLocation(const std::optional<QJRoutineLocation>& location) {
    if (!location) {
        SAM_DEFAULT("SAM: cannot suggest with nil location, returning.");
        return;
    }
    fState = 2;
    std::weak_ptr<int> alive = fLifetime;
    const QJRoutineLocation where = *location;
    fExternal->fetchAppsForArea(
        true, where.latitude, where.longitude, float(kAreaRadius),
        [this, alive, where](const std::vector<QJTilesManagerServerAppRecommendationResult>& results,
                             const std::optional<std::string>& error) {
            if (alive.lock() && valid())
                onAppsForArea(where, results, error);
        });
}

void QJSuggestedActionManager::onAppsForArea(
    const QJRoutineLocation& location,
    const std::vector<QJTilesManagerServerAppRecommendationResult>& results,
    const std::optional<std::string>& error) {
    if (error) {
        SAM_DEFAULT("SAM: FetchAppsForArea error, %{public}s, reset state.", error->c_str());
        fState = 0;
        return;
    }
    SAM_DEFAULT("SAM: Got app list, count, %lu", (unsigned long)results.size());
    if (fState != 2)
        SAM_FAULT("SAM: Received an unexpected app recommendation, state, %{public}d", fState);
    if (results.empty()) {
        fState = 0;
        return;
    }
    const int64_t maxRating = fExternal->managedMaximumRating();
    const bool installAllowed = fExternal->isAppInstallAllowed();
    SAM_DEFAULT("SAM: appMaxRating, %ld, isAppInstallAllowed, %d", long(maxRating), int(installAllowed));

    auto recommendation = std::make_shared<Recommendation>();
    recommendation->location = location;
    for (const auto& r : results) {
        // Downloaded data: a cell that describes no place is left out.
        if (!QJSuggestedActionIsUsableCell(r)) {
            SAM_DEFAULT("SAM: Not considering app %u since its cell is not valid.", r.adamId);
            continue;
        }
        if (maxRating < 0 || uint64_t(r.ageRating) > uint64_t(maxRating)) {
            SAM_DEFAULT("SAM: Not considering app %d due to age restrictions, ageRating, %d, maxRating, %ld",
                        int(r.adamId), int(r.ageRating), long(maxRating));
            continue;
        }
        auto app = PVApplicationRecords::applicationWithItemIdentifier(r.adamId);
        SAM_DEFAULT("SAM: Converted corinId %d to bundleId %{public}s", int(r.adamId),
                    app ? app->bundleIdentifier.c_str() : "(null)");
        const double distance =
            QJDistanceCalc::distanceBetween(location.latitude, location.longitude, r.latitude, r.longitude);
        if (app) {
            if (distance < double(r.effectiveRadiusMetersIfInstalled) + kInstalledRangeSlack) {
                if (r.heroAppRankInstalled != 0)
                    recommendation->candidates.push_back({r, app, double(r.heroAppRankInstalled), distance});
            } else {
                SAM_DEFAULT(
                    "SAM: Not considering installed app %d (bundleId = %{public}s) since it's out of range.",
                    int(r.adamId), app->bundleIdentifier.c_str());
            }
            continue;
        }
        if (!installAllowed)
            continue;
        const bool inCell = QJSuggestedActionIsInCell(r, location.latitude, location.longitude);
        if (inCell) {
            if (r.heroAppRankUnInstalled != 0)
                recommendation->candidates.push_back(
                    {r, std::nullopt, double(r.heroAppRankUnInstalled), distance});
        } else {
            SAM_DEFAULT("SAM: Not considering non-installed app %d since it's not in the grid.",
                        int(r.adamId));
        }
    }
    auto& candidates = recommendation->candidates;
    SAM_DEFAULT("SAM: candidateAppList count, %ld", long(candidates.size()));
    if (candidates.empty()) {
        fState = 0;
        return;
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.score != b.score)
            return a.score > b.score;
        return a.distanceToCurrentLocation < b.distanceToCurrentLocation;
    });
    SAM_DEFAULT("SAM: %lu app recommendation candidate%{public}s at location, <%{private}f, %{private}f>",
                (unsigned long)candidates.size(), candidates.size() > 1 ? "s" : "", location.latitude,
                location.longitude);
    for (size_t i = 0; i < candidates.size(); ++i)
        SAM_DEFAULT("SAM: %lu, corinId, %d, score, %f, installed, %{public}s", (unsigned long)(i + 1),
                    int(candidates[i].result.adamId), candidates[i].score,
                    candidates[i].appProxy ? "yes" : "no");
    askRoutine(recommendation);
}

void QJSuggestedActionManager::askRoutine(const std::shared_ptr<Recommendation>& recommendation) {
    std::weak_ptr<int> alive = fLifetime;
    const QJRoutineLocation location = recommendation->location;
    fExternal->fetchLocationsOfInterestWithinDistance(
        kPlaceSearchDistance, location, [this, alive, recommendation](QJSuggestedActionPlaces places) {
            if (!alive.lock() || !valid())
                return;
            const auto& here = recommendation->location;
            SAM_DEFAULT("SAM: returned %lu LOIs within %.1fm of <%{private}.f, %{private}.f>",
                        (unsigned long)places.size(), kPlaceSearchDistance, here.latitude, here.longitude);
            for (const auto& place : places) {
                const double radius = placeRadius(place.uncertainty);
                const double distance = QJDistanceCalc::distanceBetween(place.latitude, place.longitude,
                                                                        here.latitude, here.longitude);
                const bool significant = place.type != -1 || place.visitCount >= kUntypedPlaceVisits;
                if (distance <= radius && significant) {
                    recommendation->nearSignificantPlace = true;
                    std::string described;
                    PVAppendFormat(described, "<%f, %f> +/- %.1fm, type, %d, visits, %zu", place.latitude,
                                   place.longitude, place.uncertainty, int(place.type), place.visitCount);
                    SAM_DEFAULT("SAM: location, <%{private}f, %{private}f>, is within %.1fm of LOI, %{private}s",
                                here.latitude, here.longitude, radius, described.c_str());
                    break;
                }
            }
            recommendation->placesAnswered = true;
            if (recommendation->modeAnswered)
                selectAndPublish(recommendation);
        });
    fExternal->fetchRoutineMode(location, [this, alive, recommendation](int64_t mode) {
        if (!alive.lock() || !valid())
            return;
        SAM_DEFAULT("SAM: routine mode: %ld", long(mode));
        recommendation->routineModeIsOne = mode == 1;
        recommendation->modeAnswered = true;
        if (recommendation->placesAnswered)
            selectAndPublish(recommendation);
    });
}

void QJSuggestedActionManager::logRecentSuggestions(double timeSinceFirst) const {
    for (uint64_t id : fRecentlySuggestedCorinIds)
        SAM_DEFAULT("SAM: Corin ID, %ld, time since first recommended, %f", long(id), timeSinceFirst);
}

void QJSuggestedActionManager::selectAndPublish(const std::shared_ptr<Recommendation>& recommendation) {
    if (recommendation->nearSignificantPlace) {
        SAM_DEFAULT(
            "SAM: suppressing suggestions because device is too close to an loi of type home or work");
        SAM_DEFAULT("SAM: Recommendation complete");
        fState = 0;
        return;
    }
    const double now = PVAbsoluteTimeGetCurrent();
    bool touristAllowed = false;
    auto* cache = QJDaemonCache::instance();
    if (recommendation->routineModeIsOne) {
        double start = now;
        if (cache->get(kRegionalRecommendationKey, start)) {
            SAM_DEFAULT("SAM: Already started RR since %f, %f", start, now - start);
        } else {
            start = now;
            cache->set(kRegionalRecommendationKey, now);
            SAM_DEFAULT("SAM: Create RR key...");
        }
        if (now - start <= kTouristWindow) {
            touristAllowed = true;
            SAM_DEFAULT("SAM: Allowing tourist apps.");
        }
    } else {
        cache->clear(kRegionalRecommendationKey, -1);
        SAM_DEFAULT("SAM: Clear RR key...");
    }

    auto& candidates = recommendation->candidates;
    for (size_t i = candidates.size(); i-- > 0;) {
        const Candidate& c = candidates[i];
        bool drop = false;
        if (c.result.touristApp && !touristAllowed) {
            SAM_DEFAULT("SAM: Ignoring tourist app %d.", int(c.result.adamId));
            drop = true;
        } else if (c.appProxy && !fInstalledAppSuggestionsAllowed) {
            SAM_DEFAULT("SAM: Not recommending %{public}s since installed apps are switched off.",
                        c.appProxy->bundleIdentifier.c_str());
            drop = true;
        } else if (!c.result.touristApp) {
            auto first = fDateStartedSuggestingCorinIds.find(c.result.adamId);
            const double since = first == fDateStartedSuggestingCorinIds.end() ? 0 : now - first->second;
            SAM_DEFAULT("SAM: Candidate suggestion, %d", int(c.result.adamId));
            SAM_DEFAULT("SAM: Recent suggestions: ");
            logRecentSuggestions(since);
            if (first != fDateStartedSuggestingCorinIds.end() && since > kHeroWindow) {
                SAM_DEFAULT(
                    "SAM: Not recommending hero apps since we've been recommending this app for >15 mins, "
                    "timeSinceFirstRecommended, %f.",
                    since);
                drop = true;
            }
        }
        if (drop)
            candidates.erase(candidates.begin() + long(i));
    }

    bool madeActivity = false;
    for (const auto& c : candidates) {
        if (c.appProxy) {
            const auto& app = *c.appProxy;
            if (!madeActivity) {
                SAM_DEFAULT("SAM: Recommending installed app %{public}s...", app.bundleIdentifier.c_str());
                invalidateActivity();
                fActivity = PVUserActivity::createActivity(
                    app.bundleIdentifier, PVUserActivity::kSuggestedActionTypeApplication, 0);
                fActivity->title = app.localizedName;
                madeActivity = true;
            }
            QJPredictedApplication record;
            record.title = app.localizedName;
            record.developer = app.vendorName;
            record.storeItemIdentifier = c.result.adamId;
            record.bundleIdentifier = app.bundleIdentifier;
            record.icon = app.iconData(kIconVariant);
            record.installationState = 2;
            record.location = recommendation->location;
            record.distance = double(c.result.effectiveRadiusMetersIfInstalled);
            record.startDate = now;
            record.confidence = c.score;
            fCurrentSuggestedApplications.push_back(std::move(record));
            fMostRecentSuggestLocation = recommendation->location;
        }
        if (!c.result.touristApp) {
            auto first = fDateStartedSuggestingCorinIds.find(c.result.adamId);
            const bool noFirst = first == fDateStartedSuggestingCorinIds.end();
            const double since = noFirst ? 0 : now - first->second;
            SAM_DEFAULT("SAM: Candidate suggestion, %d", int(c.result.adamId));
            SAM_DEFAULT("SAM: Recent suggestions: %lu", (unsigned long)fRecentlySuggestedCorinIds.size());
            logRecentSuggestions(since);
            const bool recent =
                std::find(fRecentlySuggestedCorinIds.begin(), fRecentlySuggestedCorinIds.end(),
                          uint64_t(c.result.adamId)) != fRecentlySuggestedCorinIds.end();
            if (noFirst || since > kRunRestart || !recent) {
                fDateStartedSuggestingCorinIds[c.result.adamId] = now;
                fRecentlySuggestedCorinIds.push_back(c.result.adamId);
            }
        }
    }
    if (madeActivity)
        PVUserActivity::becomeCurrent(fActivity);
    SAM_DEFAULT("SAM: Recommendation complete");
    SAM_DEFAULT("SAM: %lu apps recommended", (unsigned long)fCurrentSuggestedApplications.size());
    for (const auto& app : fCurrentSuggestedApplications)
        SAM_DEFAULT("SAM: corin id: %ld, bundle id: %{public}s", long(app.storeItemIdentifier),
                    app.bundleIdentifier.c_str());
    if (!fClients.empty() && !fCurrentSuggestedApplications.empty()) {
        SAM_DEFAULT("SAM: notifying %lu clients of %lu apps.", (unsigned long)fClients.size(),
                    (unsigned long)fCurrentSuggestedApplications.size());
        for (const auto& client : fClients)
            client->onPredictedApplications(fCurrentSuggestedApplications);
    }
    fState = 0;
}
