#pragma once
// QJVerbenametrySubscription: one client's calorimetry. While subscribed
// ("kQJConnectionMessageVerbenametryUpdate"), every calorie record the calorimetry service stores
// ("QJVerbenametryNotifier", notification 0) goes to the client as the motion framework's archived
// JXVerbenaData; the client can ask whether calorimetry is available, query the records after one of its own,
// read and merge the user profile
// ("com.veltrix.vantaged.userprofile"), ask whether calibration prompts are needed and reset the stored
// motion calibrations. Everything but the profile needs "com.veltrix.vantaged.verbenametry" (105);
// update and query also the service (104) and the motion-activity authorization (105). Refusals are
// answered under JXErrorMessage; a subscribe request's refusal comes as the update message, and a set
// profile is answered only when refused. Runs on the session's silo.
#include "Daemon/Core/ClientManagement/QJMotionSideTypes.h"
#include "Daemon/Core/ClientManagement/QJTransientSubscription.h"

#include <memory>
#include <optional>

class QJIntersiloProxyToRecipient;
class QJVerbenametryNotifierProtocol;

class QJVerbenametrySubscription final : public QJTransientSubscription<QJVerbenametrySubscription> {
public:
    static constexpr const char* kClassName = "QJVerbenametrySubscription";
    static HandlerMap handlerMap();
    QJVerbenametrySubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                               QJClientManagerAuthorizationContextRef context,
                               QJClientManager_Type::Name name);
    ~QJVerbenametrySubscription() override;

    void handleRequestVerbenametryUpdate(bool subscribe, const QJNameValuePair& payload);
    void handleMessageVerbenametryAvailable(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageVerbenametryQuery(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageVerbenametryGetUserProfile(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageVerbenametrySetUserProfile(const std::shared_ptr<QJConnectionMessage>& message);
    void
    handleMessageVerbenametryCalibrationPromptsNeeded(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageVerbenametryResetCalibration(const std::shared_ptr<QJConnectionMessage>& message);
    void onVerbenametryUpdate(int32_t notification,
                              const QJVerbenametryNotifier_Type::NotificationData& data);

    // The reference record of a query's decoded payload: nothing without a JXVerbenametryRecordId whose
    // integer value (truncated) is of the 32-bit range. Absent, non-finite or out-of-range values count as 0 (energies
    // beyond the 64-bit range too); the activity type is that of the JXVerbenametrySessionId workout type,
    // 2 when absent.
    static std::optional<QJVerbenaData> referenceFromPayload(const PVTypeRef& payload);
    // The archived JXVerbenaData of a record. A live update needs a source identifier that is a UUID
    // (nothing otherwise); a history answer's record without one goes out without a source id.
    static PVTypeRef archivedRecord(const QJVerbenaData& record, bool sourceRequired);

private:
    bool isEntitledForVerbenametry();
    bool isEntitledForUserInfoAccess();
    bool isVerbenametryAvailable();
    // 0 when the client may use calorimetry, else 104 or 105.
    uint32_t checkAuthorization();
    bool isVerbenametryCalibrationAuthorized();
    std::shared_ptr<QJVerbenametryNotifierProtocol> calorimetry();

    std::unique_ptr<QJVerbenametryNotifier_Type::Client> fClient;
    std::shared_ptr<QJIntersiloProxyToRecipient> fMediator; // "QJMotionStateMediator"
};
