#pragma once
// The nonlinear gyro-bias fit as a binary sensor-log record (QJBinaryLogTypes::NonlinearBiasFit) and
// its motion-sensor-log item (JXMsl::makeNonlinearBiasFitItem). The motion coprocessor writes both when
// it sends such a fit while its sensor logging is on.
#include <array>
#include <cstdint>
#include <memory>

namespace QJBinaryLogTypes {
struct NonlinearBiasFit {
    static constexpr const char* kName = "NonlinearBiasFit";
    double time = 0;                   // s
    std::array<float, 24> slope{};     // 8 triples x, y, z
    std::array<float, 24> intercept{}; // 8 triples x, y, z
    std::array<float, 7> temperature{};
    float overlap = 0;
    std::array<uint8_t, 13> error{};
};
} // namespace QJBinaryLogTypes

namespace JXMsl {
class Item;
// A new item with the record's time and its nonlinearBiasFit (24 slopes, 24 intercepts, 7 temperatures,
// the overlap and 13 error codes widened from unsigned bytes) and no other sub-message.
std::unique_ptr<Item> makeNonlinearBiasFitItem(const QJBinaryLogTypes::NonlinearBiasFit& record);
} // namespace JXMsl
