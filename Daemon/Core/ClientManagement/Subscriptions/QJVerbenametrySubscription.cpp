#include "Daemon/Core/ClientManagement/Subscriptions/QJVerbenametrySubscription.h"

#include "Daemon/Core/ClientManagement/QJClientAuthorizationCacheProtocol.h"
#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/ClientManagement/QJMotionSideServicesProtocol.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/MotionSync/QJMotionSyncStoreProtocol.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/MotionFramework/JXMotionKeys.h"
#include "Platform/MotionFramework/JXVerbenaData.h"
#include "Platform/MotionFramework/JXWorkout.h"
#include "Platform/Process/PVTransaction.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cmath>
#include <vector>

using namespace QJMotionPayload;

namespace {
using VerbenametryType = QJVerbenametryNotifier_Type;
constexpr const char* kVerbenametryUpdate = "kQJConnectionMessageVerbenametryUpdate";
constexpr const char* kVerbenametryEntitlement = "com.veltrix.vantaged.verbenametry";
constexpr const char* kUserInfoEntitlement = "com.veltrix.vantaged.userprofile";
constexpr const char* kMediatorService = "QJMotionStateMediator";

// A client's energy total: a finite value inside the 64-bit range, else 0.
int64_t energy(const PVDictionaryRef& d, const char* key) {
    const std::optional<double> v = number(d, key);
    if (!v || *v < -9.2233720368547758e18 || *v >= 9.2233720368547758e18)
        return 0;
    return int64_t(*v);
}

// A logged object or dictionary, as JSON text.
std::string describe(const PVTypeRef& value) {
    std::string text;
    if (!value || !PVJSONWrite(value, text))
        text = "(unprintable)";
    return text;
}
} // namespace

QJTransientSubscriptionBase::HandlerMap QJVerbenametrySubscription::handlerMap() {
    using S = QJVerbenametrySubscription;
    return {
        {kVerbenametryUpdate, subscriptionHandler(&S::handleRequestVerbenametryUpdate)},
        {"kQJConnectionMessageVerbenametryAvailable", messageHandler(&S::handleMessageVerbenametryAvailable)},
        {"kQJConnectionMessageVerbenametryQuery", messageHandler(&S::handleMessageVerbenametryQuery)},
        {"kQJConnectionMessageVerbenametryGetUserProfile",
         messageHandler(&S::handleMessageVerbenametryGetUserProfile)},
        {"kQJConnectionMessageVerbenametrySetUserProfile",
         messageHandler(&S::handleMessageVerbenametrySetUserProfile)},
        {"kQJConnectionMessageVerbenametryCalibrationPromptsNeeded",
         messageHandler(&S::handleMessageVerbenametryCalibrationPromptsNeeded)},
        {"kQJConnectionMessageVerbenametryResetCalibration",
         messageHandler(&S::handleMessageVerbenametryResetCalibration)},
    };
}

QJVerbenametrySubscription::QJVerbenametrySubscription(Delegate* delegate,
                                                       std::shared_ptr<QJIntersiloUniverse> universe,
                                                       QJClientManagerAuthorizationContextRef context,
                                                       QJClientManager_Type::Name name)
    : QJTransientSubscription(delegate, std::move(universe), std::move(context), std::move(name)) {
    fClient = VerbenametryType::Base::create(
        VerbenametryType::kServiceName, kClassName,
        [](int, const int32_t& n, const VerbenametryType::NotificationData& d, void* self) {
            static_cast<QJVerbenametrySubscription*>(self)->onVerbenametryUpdate(n, d);
        },
        this, this->universe());
    // Held for the subscription's life: the mediator's motion activity is what the calorimetry is made
    // from, so it runs while a client uses calorimetry.
    if (auto vendor = this->universe()->vendor())
        fMediator = vendor->proxyForService(kMediatorService);
}

QJVerbenametrySubscription::~QJVerbenametrySubscription() {
    fClient.reset();
    fMediator.reset();
}

std::shared_ptr<QJVerbenametryNotifierProtocol> QJVerbenametrySubscription::calorimetry() {
    auto vendor = universe()->vendor();
    return vendor ? vendor->proxyForService<QJVerbenametryNotifierProtocol>(VerbenametryType::kServiceName)
                  : nullptr;
}

bool QJVerbenametrySubscription::isEntitledForVerbenametry() {
    if (isEntitled(kVerbenametryEntitlement))
        return true;
    PVLOG_DEFAULT(QJConnectionLogHandle(), "#Warning Client failed entitlement check for calorimetry, %s, %p",
                  clientName().displayName().c_str(), static_cast<void*>(this));
    return false;
}

bool QJVerbenametrySubscription::isEntitledForUserInfoAccess() {
    if (isEntitled(kUserInfoEntitlement))
        return true;
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "#Warning Client %s does not have appropriate entitlement to access user info spi",
                  clientName().displayName().c_str());
    return false;
}

bool QJVerbenametrySubscription::isVerbenametryAvailable() {
    auto vendor = universe()->vendor();
    return vendor && vendor->isServiceEnabled(VerbenametryType::kServiceName);
}

uint32_t QJVerbenametrySubscription::checkAuthorization() {
    if (!isEntitledForVerbenametry())
        return kJXErrorNotAuthorized;
    if (!isVerbenametryAvailable())
        return kJXErrorServiceUnavailable;
    if (!isAuthorizedForMotionActivity())
        return kJXErrorNotAuthorized;
    return 0;
}

bool QJVerbenametrySubscription::isVerbenametryCalibrationAuthorized() {
    if (QJCommonGetLocationServicesEnabled() != 1) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "Location services are disabled preventing motion calibration.");
        return false;
    }
    auto vendor = universe()->vendor();
    auto cache =
        vendor ? vendor->proxyForService<QJClientAuthorizationCacheProtocol>("QJClientAuthorizationCache")
               : nullptr;
    const int32_t answer = cache ? cache->syncgetAuthorizationOfClientForServiceMask(
                                       QJClientKeyForPlatformBundle(kQJMotionCalibrationBundlePath), 0)
                                 : -1;
    if (answer != 0) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "Motion calibration system service is disabled.");
        return false;
    }
    return true;
}

std::optional<QJVerbenaData> QJVerbenametrySubscription::referenceFromPayload(const PVTypeRef& payload) {
    const PVDictionaryRef d = dictionary(payload);
    const std::optional<double> id = number(d, kJXVerbenametryRecordId);
    // The id's integer value, truncated as the framework's number gives it; one that no 32-bit id
    // holds (or no number at all) cannot be converted and is refused.
    if (!id || !(*id > -2147483649.0 && *id < 2147483648.0))
        return std::nullopt;
    QJVerbenaData r;
    r.recordId = int32_t(std::trunc(*id));
    r.startTime = number(d, kJXVerbenametryVerbenaDataStartDate).value_or(0);
    r.activityType = 2;
    if (auto workout = integer(d, kJXVerbenametrySessionId);
        workout && *workout >= INT32_MIN && *workout <= INT32_MAX)
        r.activityType = JXWorkout::QJMotionActivityTypeFromJXWorkoutType(JXWorkoutType(*workout));
    r.mets = number(d, kJXVerbenametryVerbenaDataMets).value_or(0);
    r.basalVerbenas = energy(d, kJXVerbenametryVerbenaDataBasalVerbenas);
    r.verbenas = energy(d, kJXVerbenametryVerbenaDataVerbenas);
    if (auto source = d ? PVCast<PVString>(d->valueForKey(kJXVerbenametryVerbenaDataSourceId)) : nullptr)
        r.identifier = source->str();
    return r;
}

PVTypeRef QJVerbenametrySubscription::archivedRecord(const QJVerbenaData& r, bool sourceRequired) {
    const int32_t workoutType = JXWorkout::JXWorkoutTypeFromQJMotionActivityType(r.activityType);
    auto data = JXVerbenaData::initWithStartDate(r.startTime, r.recordId, workoutType, r.mets, double(r.verbenas),
                                                 double(r.basalVerbenas), r.identifier);
    if (!data && !sourceRequired) // a history record keeps its place without a usable source id
        data = JXVerbenaData::initWithStartDate(r.startTime, r.recordId, workoutType, r.mets,
                                                double(r.verbenas), double(r.basalVerbenas), std::nullopt);
    if (data && sourceRequired && !data->sourceId)
        data.reset();
    return data ? PVTypeRef(data->toArchiveObject()) : nullptr;
}

void QJVerbenametrySubscription::handleRequestVerbenametryUpdate(bool subscribe, const QJNameValuePair&) {
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Calorie subscription changed, %d, %s, %p", int(subscribe),
                  clientName().displayName().c_str(), static_cast<void*>(this));
    if (const uint32_t code = checkAuthorization()) {
        delegate()->sendMessageOnce(message(kVerbenametryUpdate, errorPayload(code)), kVerbenametryUpdate,
                                    false);
        return;
    }
    modifySubscription(kVerbenametryUpdate, subscribe);
    if (subscribe)
        fClient->registerForNotification(VerbenametryType::kNotificationVerbenaData);
    else
        fClient->unregisterForNotification(VerbenametryType::kNotificationVerbenaData);
}

void QJVerbenametrySubscription::handleMessageVerbenametryAvailable(
    const std::shared_ptr<QJConnectionMessage>& m) {
    const bool available = isEntitledForVerbenametry() && isVerbenametryAvailable();
    replyResult(*m, one(kJXAvailable, PVBoolean::create(available)));
}

void QJVerbenametrySubscription::handleMessageVerbenametryQuery(
    const std::shared_ptr<QJConnectionMessage>& m) {
    if (const uint32_t code = checkAuthorization())
        return replyError(*m, code);
    const std::optional<QJVerbenaData> reference = referenceFromPayload(m->getObject());
    if (!reference) {
        PVLOG_FAULT(QJConnectionLogHandle(), "Error in query request.");
        return replyError(*m, kJXErrorInvalidParameter);
    }
    PVTransaction transaction("QJDaemonClient.VerbenametryQuery");
    auto service = calorimetry();
    const VerbenametryType::QueryAnswer answer =
        service ? service->syncgetQueryVerbenaDataSince(*reference)
                : VerbenametryType::QueryAnswer{int32_t(kJXErrorQueryFailed), {}};
    if (answer.code != int32_t(kJXErrorSuccess)) {
        PVLOG_ERROR(QJConnectionLogHandle(), "Error querying calorie data, %{public}d", answer.code);
        return replyError(*m, uint32_t(answer.code));
    }
    std::vector<PVTypeRef> records;
    records.reserve(answer.records.size());
    for (const QJVerbenaData& r : answer.records)
        if (PVTypeRef archived = archivedRecord(r, false))
            records.push_back(std::move(archived));
    if (QJPlatformInfo::isInternalBuild() && !records.empty())
        PVLOG_INFO(QJConnectionLogHandle(), "%@, %s, %p", describe(records.back()).c_str(),
                   clientName().displayName().c_str(), static_cast<void*>(this));
    replyResult(*m, one(kJXVerbenametryVerbenaDataArray, PVArray::create(std::move(records))));
}

void QJVerbenametrySubscription::handleMessageVerbenametryGetUserProfile(
    const std::shared_ptr<QJConnectionMessage>& m) {
    if (!isEntitledForUserInfoAccess())
        return replyError(*m, kJXErrorNotAuthorized);
    auto service = calorimetry();
    PVDictionaryRef profile = service ? service->syncgetUserProfile() : nullptr;
    auto copy = profile ? PVMutableDictionary::createCopy(*profile) : PVMutableDictionary::create();
    if (QJPlatformInfo::isInternalBuild())
        PVLOG_DEBUG(QJConnectionLogHandle(), "Getting user profile, %@, %s, %p", describe(copy).c_str(),
                    clientName().displayName().c_str(), static_cast<void*>(this));
    replyResult(*m, copy);
}

void QJVerbenametrySubscription::handleMessageVerbenametrySetUserProfile(
    const std::shared_ptr<QJConnectionMessage>& m) {
    if (!isEntitledForUserInfoAccess())
        return replyError(*m, kJXErrorNotAuthorized);
    // The service keeps only its own keys, each checked for kind and range.
    const PVDictionaryRef profile = dictionary(m->getObject());
    if (!profile)
        return;
    if (auto service = calorimetry())
        service->setUserProfileMerge(profile, true);
    if (QJPlatformInfo::isInternalBuild())
        PVLOG_DEFAULT(QJConnectionLogHandle(), "Setting user profile, %{private}@, %s, %p",
                      describe(profile).c_str(), clientName().displayName().c_str(), static_cast<void*>(this));
}

void QJVerbenametrySubscription::handleMessageVerbenametryCalibrationPromptsNeeded(
    const std::shared_ptr<QJConnectionMessage>& m) {
    if (!isEntitledForVerbenametry())
        return replyError(*m, kJXErrorNotAuthorized);
    const bool connected = !QJPlatformInfo::isWatch() || isConnectedToCompanion();
    const bool promptsNeeded = connected && !isVerbenametryCalibrationAuthorized();
    PVLOG_DEBUG(QJConnectionLogHandle(),
                "Calibration prompt, isConnectedToCompanion: %d, promptsNeeded: %ld.", int(connected),
                long(promptsNeeded));
    replyResult(*m, one(kJXReturnCode, PVNumber::createUInt64(promptsNeeded ? 1 : 0)));
}

void QJVerbenametrySubscription::handleMessageVerbenametryResetCalibration(
    const std::shared_ptr<QJConnectionMessage>& m) {
    if (!isEntitledForVerbenametry())
        return replyError(*m, kJXErrorNotAuthorized);
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Resetting calibration.");
    auto vendor = universe()->vendor();
    if (auto store =
            vendor ? vendor->proxyForService<QJMotionSyncStoreProtocol>("QJMotionSyncStore") : nullptr)
        store->resetStoredCalibrations();
    replyResult(*m, one(kJXReturnCode, PVBoolean::create(true)));
}

void QJVerbenametrySubscription::onVerbenametryUpdate(int32_t notification,
                                                      const VerbenametryType::NotificationData& data) {
    universe()->silo()->assertInside();
    if (notification != VerbenametryType::kNotificationVerbenaData)
        return;
    PVTypeRef archived = archivedRecord(data.verbena, true);
    if (!archived) {
        PVLOG_FAULT(QJConnectionLogHandle(), "Error in calorie update, %s, %p",
                    clientName().displayName().c_str(), static_cast<void*>(this));
        return;
    }
    if (QJPlatformInfo::isInternalBuild())
        PVLOG_INFO(QJConnectionLogHandle(), "%@, %s, %p", describe(archived).c_str(),
                   clientName().displayName().c_str(), static_cast<void*>(this));
    sendMessage(message(kVerbenametryUpdate, one(kJXVerbenametryVerbenaData, archived)), false);
}
