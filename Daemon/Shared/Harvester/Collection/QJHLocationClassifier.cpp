#include "Daemon/Shared/Harvester/Collection/QJHLocationClassifier.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Shared/Harvester/QJHarvesterLog.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {

PVArrayRef placesJSON(const std::vector<QJHLocationClassifier::LocationOfInterest>& places) {
    PVMutableArrayRef out = PVMutableArray::create();
    for (const auto& p : places)
        out->append(PVDictionary::create({{"loiType", PVNumber::createSInt32(p.type)},
                                          {"loiTypeSource", PVNumber::createSInt32(p.typeSource)},
                                          {"lat", PVNumber::createDouble(p.latitude)},
                                          {"lon", PVNumber::createDouble(p.longitude)},
                                          {"uncertainty", PVNumber::createDouble(p.uncertainty)},
                                          {"confidence", PVNumber::createDouble(p.confidence)}}));
    return out;
}

bool within(const std::vector<QJHLocationClassifier::LocationOfInterest>& places, double latitude, double longitude) {
    for (const auto& p : places)
        if (QJDistanceCalc::distanceBetween(latitude, longitude, p.latitude, p.longitude) <=
            p.uncertainty + QJHLocationClassifier::kReachSlackMeters)
            return true;
    return false;
}

} // namespace

QJHLocationClassifier::QJHLocationClassifier(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)), fValid(true) {}

std::shared_ptr<QJHLocationClassifier>
QJHLocationClassifier::initInUniverse(std::shared_ptr<QJIntersiloUniverse> universe) {
    PV_ASSERT(universe);
    std::shared_ptr<QJHLocationClassifier> classifier(new QJHLocationClassifier(universe));
    if (!universe->isIsolated() && universe->vendor()->isServiceEnabled("QJRoutineMonitor"))
        classifier->fRoutineMonitor =
            universe->vendor()->proxyForService<QJRoutineMonitorProtocol>("QJRoutineMonitor");
    if (classifier->fRoutineMonitor) {
        classifier->fRoutineMonitor->registerDelegate(classifier, universe->silo());
        classifier->fRoutineMonitor->setDelegateEntityName("QJHLocationClassifier");
    }
    return classifier;
}

QJHLocationClassifier::~QJHLocationClassifier() {
    fValid = false;
}

void QJHLocationClassifier::setupWithCompletionHandler(std::function<void()> completionHandler) {
    PV_ASSERT_MSG(completionHandler, "missing completion handler");
    QJ_COMMON_LOG(QJHarvesterLog(), kPVLogTypeDebug, 2, "#warning routine not supported");
    // The two replies close a group of two; the last one finishes setup on the silo.
    auto outstanding = std::make_shared<int>(2);
    auto done = std::make_shared<std::function<void()>>(std::move(completionHandler));
    std::weak_ptr<QJHLocationClassifier> weak = weak_from_this();
    auto silo = fUniverse->silo();
    auto close = [outstanding, done, silo] {
        if (--*outstanding != 0)
            return;
        silo->async([done] {
            PVLOG_DEFAULT(QJHarvesterLog(), "Classifier finished setup");
            (*done)();
        });
    };
    if (!fRoutineMonitor) {
        close();
        close();
        return;
    }
    auto fetch = [&](int32_t type) {
        fRoutineMonitor->fetchLocationsOfInterestOfTypeWithReply(
            type, QJReply<void(QJRoutineLearnedLocationsOfInterest)>(
                      [weak, close, type](QJRoutineLearnedLocationsOfInterest places) {
                          if (auto self = weak.lock()) {
                              auto list = places.value_or(std::vector<LocationOfInterest>{});
                              if (type == kLoiTypeHome)
                                  self->setHomeLocations(std::move(list));
                              else
                                  self->setWorkLocations(std::move(list));
                          }
                          close();
                      }));
    };
    fetch(kLoiTypeHome);
    fetch(kLoiTypeWork);
}

int QJHLocationClassifier::loiTypeForLocation(double latitude, double longitude) const {
    if (within(fHomeLocations, latitude, longitude))
        return kLoiTypeHome;
    if (within(fWorkLocations, latitude, longitude))
        return kLoiTypeWork;
    return kLoiTypeNone;
}

PVDictionaryRef QJHLocationClassifier::jsonObject() const {
    return PVDictionary::create({{"home", placesJSON(fHomeLocations)}, {"work", placesJSON(fWorkLocations)}});
}
