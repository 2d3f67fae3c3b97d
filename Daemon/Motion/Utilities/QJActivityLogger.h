#pragma once
// QJActivityLogger: the working object of the activity logger ("QJActivityLogger"): the activity log's
// path ("activityLog.pb" in the daemon's store directory), the writer, the export adapter whose enabled
// flag gates every write, and a client of the motion-state mediator whose activity overrides it logs
// itself. It follows the data-collection switch and the managed settings through their change
// notifications. One per service, on the service's silo.
#include "Daemon/Motion/Utilities/QJActivityDbExportAdapter.h"
#include "Daemon/Motion/Utilities/QJActivityLoggerWriter.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Platform/Notify/PVNotify.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class QJIntersiloUniverse;
class QJMotionSettings;

class QJActivityLogger {
public:
    static constexpr const char* kFileName = "activityLog.pb";
    static constexpr const char* kExportName = "JXActivityLog";

    // settings: the motion settings (null: the daemon's); logPath empty: defaultLogPath().
    explicit QJActivityLogger(std::shared_ptr<QJIntersiloUniverse> universe,
                              std::shared_ptr<const QJMotionSettings> settings = nullptr,
                              std::string logPath = {});
    ~QJActivityLogger();
    QJActivityLogger(const QJActivityLogger&) = delete;
    QJActivityLogger& operator=(const QJActivityLogger&) = delete;

    static std::string defaultLogPath();

    // Appends a record's encoded bytes while export is enabled; true when written.
    bool logData(const uint8_t* bytes, size_t length);
    bool logData(const std::vector<uint8_t>& bytes) { return logData(bytes.data(), bytes.size()); }

    static void onMotionStateMediatorNotification(int client,
                                                  const QJMotionStateMediator_Type::Notification& notification,
                                                  const QJMotionStateMediator_Type::NotificationData& data,
                                                  void* context);
    void handleMediatorNotification(QJMotionStateMediator_Type::Notification notification,
                                    const QJMotionStateMediator_Type::NotificationData& data);
    // On the silo: re-evaluates the export timer.
    void onFitnessDataCollectionSettingChanged();

    const std::string& logPath() const { return fLogPath; }
    QJActivityLoggerWriter& writer() { return fWriter; }
    QJActivityDbExportAdapter& exportAdapter() { return fExportAdapter; }

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::string fLogPath;
    std::unique_ptr<QJMotionStateMediator_Type::Client> fMediatorClient;
    QJActivityLoggerWriter fWriter;
    QJActivityDbExportAdapter fExportAdapter;
    std::vector<PVNotifyToken> fObservers;
    std::shared_ptr<std::atomic<bool>> fAlive;
};
