/*
 * Copies a binary bias-fit record into a newly allocated log item owned by the caller. The arrays
 * are copied whole, at the length the record declares.
 */
#include "Daemon/Motion/Swimming/JXMslNonlinearBiasFitItem.h"

#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslPressureRotation.h"

#include <iterator>

namespace JXMsl {

std::unique_ptr<Item> makeNonlinearBiasFitItem(const QJBinaryLogTypes::NonlinearBiasFit& r) {
    auto item = std::make_unique<Item>();
    // Each scalar has a presence flag that is set along with its value; the arrays are filled
    // without one.
    item->cftime = r.Time, item->has.cftime = 1;
    auto fit = std::make_unique<NonlinearBiasFit>();
    fit->slope.assign(std::begin(r.slope), std::end(r.slope));
    fit->intercept.assign(std::begin(r.intercept), std::end(r.intercept));
    fit->temperature.assign(std::begin(r.temperatures), std::end(r.temperatures));
    fit->overlap = r.overlap, fit->has.overlap = 1;
    fit->error.assign(std::begin(r.errorCodes), std::end(r.errorCodes)); // each byte widened, unsigned
    item->setNonlinearBiasFit(std::move(fit));
    return item;
}

} // namespace JXMsl
