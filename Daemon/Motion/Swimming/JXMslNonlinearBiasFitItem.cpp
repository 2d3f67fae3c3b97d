#include "Daemon/Motion/Swimming/JXMslNonlinearBiasFitItem.h"

#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslPressureRotation.h"

namespace JXMsl {

std::unique_ptr<Item> makeNonlinearBiasFitItem(const QJBinaryLogTypes::NonlinearBiasFit& r) {
    auto item = std::make_unique<Item>();
    item->cftime = r.time, item->has.cftime = 1;
    auto fit = std::make_unique<NonlinearBiasFit>();
    fit->slope.reserve(r.slope.size());
    fit->intercept.reserve(r.intercept.size());
    fit->temperature.reserve(r.temperature.size());
    fit->error.reserve(r.error.size());
    fit->slope.assign(r.slope.begin(), r.slope.end());
    fit->intercept.assign(r.intercept.begin(), r.intercept.end());
    fit->temperature.assign(r.temperature.begin(), r.temperature.end());
    fit->overlap = r.overlap, fit->has.overlap = 1;
    for (uint8_t code : r.error)
        fit->error.push_back(code);
    item->setNonlinearBiasFit(std::move(fit));
    return item;
}

} // namespace JXMsl
