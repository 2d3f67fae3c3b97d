/*
 * Runs stop detection for one workout at a time. Setting a type folds in the location and has the
 * factory build the matching stop model. An update then tries the off-wrist timer, the constrained
 * arm in a vehicle and last the model, and the first that answers ends the epoch. A newly
 * connected charger, a vehicle connection and a geofence exit stop at once, without waiting for an
 * update, while the wrist state and the in-vehicle state are just stored by their setters for
 * update to judge.
 */
#include "Daemon/Motion/Workout/QJWorkoutStopDetector.h"

#include "Daemon/Motion/Workout/QJWorkoutPredictorInputs.h"
#include "Daemon/Motion/Workout/StopModels/QJOutdoorCycleWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJPedestrianStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJRowingWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJStairStepperWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJStationaryCycleStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJStopModelLog.h"
#include "Daemon/Motion/Workout/StopModels/QJSwimWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJTreadmillWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJUndeterminedWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJWorkoutStopModelHR.h"
#include "Daemon/Motion/Workout/StopModels/QJYogaWorkoutStopModel.h"
#include "Platform/Time/PVTime.h"

#include <cassert>
#include <cmath>

namespace {

using Reason = QJWorkoutStopDetectionEvent::Reason;

const QJWorkoutPredictorInputs::Types kExtendedSteps = {QJWorkoutPredictorInputs::kExtendedSteps};

} // namespace

// The charger state passed in is the starting point for edge detection, so a charger already
// connected at construction does not count as a new connection. An empty factory falls back to
// makeModel. The inputs are held by reference and must outlive the detector.
QJWorkoutStopDetector::QJWorkoutStopDetector(const QJWorkoutPredictorInputs& inputs,
                                             const QJWorkoutPredictorCharging& charging, Callback callback,
                                             ModelFactory factory)
    : fInputs(inputs), fCharging(charging), fOnStopDetected(std::move(callback)),
      fFactory(factory ? std::move(factory) : ModelFactory(&QJWorkoutStopDetector::makeModel)) {
    assert(fOnStopDetected && "the stop detector reports through its callback");
}

QJWorkoutStopDetector::~QJWorkoutStopDetector() = default;

// Types 1, 2 and 3 have separate indoor and outdoor numbers: type 2 becomes 18 with location 1 and
// 17 with location 2. With another location the type passes through unchanged, so 1 and 2 still
// reach the pedestrian model, while a plain 3 matches no case in makeModel.
int32_t QJWorkoutStopDetector::foldLocation(JXWorkoutType type, JXWorkoutLocationType location) {
    constexpr JXWorkoutLocationType kIndoor = 1, kOutdoor = 2;
    if (location != kIndoor && location != kOutdoor)
        return type;
    const bool indoor = location == kIndoor;
    switch (type) {
    case 1:
        return indoor ? 16 : 15;
    case 2:
        return indoor ? 18 : 17;
    case 3:
        return indoor ? 5 : 4;
    default:
        return type;
    }
}

// The pedestrian model takes the unfolded type, so folded 15 arrives there as 1 and 17 as 2. The
// start type matters to the elliptical and rowing models alone. A null result is a normal answer:
// the detector then relies on its own checks.
std::unique_ptr<QJWorkoutStopModel>
QJWorkoutStopDetector::makeModel(int32_t typeWithLocation, JXWorkoutType type,
                                 QJWorkoutStopModel::StartType startType) {
    switch (typeWithLocation) {
    case 1:
    case 2:
    case 15:
    case 17:
    case 24:
        return std::make_unique<QJPedestrianStopModel>(type);
    case 4:
        return std::make_unique<QJOutdoorCycleWorkoutStopModel>();
    case 5:
        return std::make_unique<QJStationaryCycleStopModel>();
    case 6:
        return std::make_unique<QJYogaWorkoutStopModel>();
    case 9:
        return std::make_unique<QJEllipticalWorkoutStopModel>(startType);
    case 11:
        return std::make_unique<QJStairStepperWorkoutStopModel>();
    case 12:
        return std::make_unique<QJRowingWorkoutStopModel>(startType);
    case 14:
    case 22:
        return std::make_unique<QJWorkoutStopModelHR>(typeWithLocation);
    case 16:
    case 18:
        return std::make_unique<QJTreadmillWorkoutStopModel>();
    case 19:
        return std::make_unique<QJSwimWorkoutStopModel>();
    case 25:
        return std::make_unique<QJUndeterminedWorkoutStopModel>();
    default:
        return nullptr;
    }
}

void QJWorkoutStopDetector::setWorkoutType(JXWorkoutType type, JXWorkoutLocationType location,
                                           QJWorkoutStopModel::StartType startType) {
    selectModel(type, location, startType);
}

void QJWorkoutStopDetector::selectModel(JXWorkoutType type, JXWorkoutLocationType location,
                                        QJWorkoutStopModel::StartType startType) {
    QJ_STOP_MODEL_DEFAULT(
        "QJWorkoutStopDetector::selectModel,type,%{public}ld,location,%{public}ld,startType,"
        "%{public}ld",
        long(type), long(location), long(startType));
    const int32_t folded = foldLocation(type, location);
    // The comparison is on the folded number alone. Type 6 set first indoors and then outdoors
    // folds to 6 both times and keeps its model, even if the start type differs. After a stop the
    // stored number is 0, so setting the same workout again builds a fresh model.
    if (folded == fTypeWithLocation) {
        QJ_STOP_MODEL_DEFAULT("QJWorkoutStopDetector,workout type did not change,not updating models,"
                              "currentTypeWithLocation,%{public}ld,newTypeWithLocation,%{public}ld",
                              long(fTypeWithLocation), long(folded));
        return;
    }
    QJ_STOP_MODEL_DEFAULT(
        "QJWorkoutStopDetector::selectModel,workoutType,%ld,locationType,%ld,typeWithLocation,%ld",
        long(type), long(location), long(folded));
    // Type 28 is stored as 0 and so leaves the detector idle, but the factory is still asked with
    // 28.
    fTypeWithLocation = folded == 28 ? 0 : folded;
    std::unique_ptr<QJWorkoutStopModel> model = fFactory(folded, type, startType);
    fModel.swap(model); // the previous model goes after the new one is in place
}

// Serves the detector's own stops. A model's stop takes the same two steps in update, so that its
// own reason and time go out unchanged.
void QJWorkoutStopDetector::stop(int32_t reason, double timestamp) {
    selectModel(0, 0, QJWorkoutStopModel::kStartTypeUser);
    report(Event::stop(reason, timestamp));
}

void QJWorkoutStopDetector::report(const Event& event) {
    QJWorkoutPredictor_Type::NotificationData data;
    data.stopEvent = event;
    fOnStopDetected(QJWorkoutPredictor_Type::kNotificationStopDetected, data);
}

void QJWorkoutStopDetector::update() {
    if (idle())
        return;
    if (isConfirmedOffWrist()) {
        QJ_STOP_MODEL_DEFAULT("WorkoutStopDetected,wrist,type,%ld", long(fTypeWithLocation));
        // This stop is dated with the current clock time, not with the predictor's time that the
        // timer was measured in.
        stop(Reason::kOffWrist, PVAbsoluteTimeGetCurrent());
        fLastUnknownOrOffTime = 0;
        return;
    }
    // Outdoor cycling (4) is exempt from the constrained-arm stop. If the step record can't be
    // gathered, or the arm state is 0, the epoch goes on to the model.
    if (fVehicularState == QJWorkoutPredictorVehicular::kInVehicle && fTypeWithLocation != 4) {
        QJWorkoutPredictorInputs::Items items;
        if (!fInputs.gatherInputs(kExtendedSteps, items)) {
            QJ_STOP_MODEL_DEFAULT("Failed to get constrainedArm state");
        } else if (const uint8_t arm = QJStopModelReadings::armState(items.extendedStepCount); arm != 0) {
            QJ_STOP_MODEL_DEFAULT(
                "WorkoutStopDetected,vehicleSpeedConstrainedArm,type,%ld,constrainedState,%d",
                long(fTypeWithLocation), int(arm));
            stop(Reason::kConstrainedArm, fInputs.fCurrentTime);
            return;
        }
    }
    if (!fModel)
        return;
    const Event event = fModel->update(fInputs);
    if (event.reason == Reason::kNoStop)
        return;
    QJ_STOP_MODEL_DEFAULT("WorkoutStopDetected,type,%ld,stopReason,%d,stopTimestamp,%f",
                          long(fTypeWithLocation), int(event.reason), event.timestamp);
    // The event is a local copy, so it outlives the model that is destroyed here.
    selectModel(0, 0, QJWorkoutStopModel::kStartTypeUser);
    report(event);
}

void QJWorkoutStopDetector::updateChargingState(const QJWorkoutPredictorCharging& charging) {
    // A stop needs the change from not connected to connected, so repeated reports of a connected
    // charger do nothing. The new state is stored before the stop, so the callback runs with it
    // already in place.
    const bool connects = charging.connected && !fCharging.connected;
    fCharging = charging;
    if (!connects)
        return;
    QJ_STOP_MODEL_DEFAULT("WorkoutStopDetected,charging,type,%ld", long(fTypeWithLocation));
    stop(Reason::kCharging, PVAbsoluteTimeGetCurrent());
}

void QJWorkoutStopDetector::updateWristState(int32_t state) {
    if (idle())
        return;
    // Zero means no off-wrist period is running. Each off or unknown report stamps the predictor's
    // time anew, and a report that arrives while idle leaves the timer as it was.
    fLastUnknownOrOffTime = state == kWristOn ? 0 : fInputs.fCurrentTime;
}

void QJWorkoutStopDetector::updateVehicularState(const QJWorkoutPredictorVehicular& vehicular) {
    // The state is kept for update, which looks for the in-vehicle value every epoch; only the
    // connected value stops from here.
    fVehicularState = vehicular.state;
    if (fVehicularState != QJWorkoutPredictorVehicular::kConnectedVehicle)
        return;
    QJ_STOP_MODEL_DEFAULT("WorkoutStopDetected,connectedVehicle,type,%ld", long(fTypeWithLocation));
    stop(Reason::kConnectedVehicle, fInputs.fCurrentTime);
}

void QJWorkoutStopDetector::didExitGeoFence() {
    QJ_STOP_MODEL_DEFAULT("WorkoutStopDetected,geoFence,type,%ld", long(fTypeWithLocation));
    stop(Reason::kGeoFence, fInputs.fCurrentTime);
}

// Only the model is reset. The workout type, the wrist timer and the charger and vehicle states
// stay as they are.
void QJWorkoutStopDetector::reset() {
    if (fModel)
        fModel->reset();
}

bool QJWorkoutStopDetector::isConfirmedOffWrist() const {
    // The limit is strict: off since 1000, the answer is false at 1060 and true at 1061. The
    // absolute difference also counts a predictor time that has jumped back by more than 60 s.
    if (fLastUnknownOrOffTime == 0 ||
        !(std::fabs(fInputs.fCurrentTime - fLastUnknownOrOffTime) > kOffWristSeconds))
        return false;
    QJ_STOP_MODEL_DEFAULT("Triggering WorkoutStopDetected, currentTime %f, fLastUnknownOrOffTime %f",
                          fInputs.fCurrentTime, fLastUnknownOrOffTime);
    return true;
}

// The cases are matched against the type as passed, with no location folded in. A radius of 0
// doubles as the answer that no geofence applies, which supportsGeoFenceStop relies on.
double QJWorkoutStopDetector::geoFenceRadius(JXWorkoutType type) {
    switch (type) {
    case 5:
    case 6:
    case 9:
    case 11:
        return 200;
    case 14:
        return 1000;
    default:
        return 0;
    }
}

bool QJWorkoutStopDetector::supportsGeoFenceStop(JXWorkoutType type) {
    return geoFenceRadius(type) > 0;
}
