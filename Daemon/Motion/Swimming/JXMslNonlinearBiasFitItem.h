#pragma once
// The nonlinear gyro-bias fit as a binary sensor-log record (QJBinaryLogTypes::NonlinearBiasFit) and
// its motion-sensor-log item (JXMsl::makeNonlinearBiasFitItem). The motion coprocessor writes both when
// it sends such a fit while its sensor logging is on.
#include <memory>

namespace QJBinaryLogTypes {
class NonlinearBiasFit;
}

namespace JXMsl {
class Item;
// A new item with the record's time and its nonlinearBiasFit (24 slopes, 24 intercepts, 7 temperatures,
// the overlap and 13 error codes widened from unsigned bytes) and no other sub-message.
std::unique_ptr<Item> makeNonlinearBiasFitItem(const QJBinaryLogTypes::NonlinearBiasFit& record);
} // namespace JXMsl
