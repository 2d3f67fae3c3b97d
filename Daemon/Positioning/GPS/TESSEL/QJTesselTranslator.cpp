#include "Daemon/Positioning/GPS/TESSEL/QJTesselTranslator.h"

#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Platform/Log/PVAssert.h"

#include <cstddef>

namespace QJTesselTranslator {
namespace {

struct Pair {
    int32_t from, to;
};

// What a value outside a table does to the target.
enum class Miss {
    Keep,       // left as it was, silently
    KeepFault,  // left as it was, a fault line
    WriteError, // the value itself written, an error line
    Sentinel,   // 2147483647 written, an error line
    Fallback,   // the table's fallback written, silently
};

template <class From, class To, size_t N>
void convert(const From* from, To* to, const Pair (&table)[N], Miss miss, int32_t fallback = 0) {
    PV_ASSERT(from);
    PV_ASSERT(to);
    const int32_t value = int32_t(*from);
    for (const Pair& pair : table) {
        if (pair.from == value) {
            *to = To(pair.to);
            return;
        }
    }
    switch (miss) {
    case Miss::Keep:
        return;
    case Miss::KeepFault:
        SATD_LOG_FAULT("Unhandled enum value,%{public}d", value);
        return;
    case Miss::WriteError:
        SATD_LOG_ERROR("Unhandled enum value,%{public}d", value);
        *to = To(value);
        return;
    case Miss::Sentinel:
        SATD_LOG_ERROR("Unhandled enum value,%{public}d", value);
        *to = To(kQBXEnumInvalid);
        return;
    case Miss::Fallback:
        *to = To(fallback);
        return;
    }
}

constexpr Pair kIdentity2[] = {{0, 0}, {1, 1}};
constexpr Pair kIdentity3[] = {{0, 0}, {1, 1}, {2, 2}};
constexpr Pair kIdentity4[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
constexpr Pair kIdentity5[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}};
constexpr Pair kIdentity6[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
constexpr Pair kIdentity7[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}};

// Incoming.
constexpr Pair kClsNetworkIn[] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
constexpr Pair kDopplerExtIn[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {254, 255}, {255, 255}};
constexpr Pair kCtsNetworkIn[] = {{0, 3}, {1, 4}, {2, 0}, {kQBXEnumInvalid, 0}};

// Outgoing.
constexpr Pair kGnssTimeIdOut[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 255}};
constexpr Pair kClsNetworkOut[] = {{0, 3}, {1, 0}, {2, 1}, {3, 2}, {4, 3}};
constexpr Pair kModemStateOut[] = {{-1, 2}, {0, 0}, {1, 1}, {2, 2}};
constexpr Pair kShapeTypeOut[] = {{0, 0}, {1, 1}, {3, 3}, {5, 5}, {8, 8}, {9, 9}, {10, 10}, {255, 255}};
constexpr Pair kVelocityTypeOut[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {255, 255}};
constexpr Pair kCtsNetworkOut[] = {{0, 2}, {1, 2}, {2, 2}, {3, 0}, {4, 1}};

} // namespace

void translate(const QBXLpSessionProtocol* from, cp::SessionProtocol* to) {
    convert(from, to, kIdentity4, Miss::KeepFault);
}
void translate(const QBXLpPosProtocol* from, cp::PosProtocol* to) {
    convert(from, to, kIdentity4, Miss::WriteError);
}
void translate(const QBXLpMethodType* from, cp::MethodType* to) {
    convert(from, to, kIdentity3, Miss::KeepFault);
}
void translate(const QBXClsNetworkType* from, cp::ClsNetworkType* to) {
    convert(from, to, kClsNetworkIn, Miss::KeepFault);
}
void translate(const QBXLpGpsDopplerUncertExt* from, cp::GpsDopplerUncMpsExt* to) {
    convert(from, to, kDopplerExtIn, Miss::KeepFault);
}
void translate(const QBXLpIs801LocationIndStatus* from, cp::Is801LocationIndStatus* to) {
    convert(from, to, kIdentity2, Miss::KeepFault);
}
void translate(const QBXLpFixType* from, cp::Is801FixType* to) {
    convert(from, to, kIdentity2, Miss::KeepFault);
}
void translate(const QBXLpDiscardedPosMsgType* from, cp::DiscardedPosMsgType* to) {
    convert(from, to, kIdentity7, Miss::KeepFault);
}
void translate(const QBXLpLocationRequestStatus* from, cp::LocationRequestStatus* to) {
    convert(from, to, kIdentity2, Miss::KeepFault);
}
void translate(const QBXCtsNetworkType* from, cp::ClsNetworkType* to) {
    convert(from, to, kCtsNetworkIn, Miss::Keep);
}

void translate(const cp::SessionProtocol* from, QBXLpSessionProtocol* to) {
    convert(from, to, kIdentity4, Miss::Sentinel);
}
void translate(const cp::PosProtocol* from, QBXLpPosProtocol* to) {
    convert(from, to, kIdentity4, Miss::Sentinel);
}
void translate(const cp::FixType* from, QBXLpFixType* to) {
    convert(from, to, kIdentity2, Miss::Sentinel);
}
void translate(const cp::LcsGanssId* from, QBXSsLcsGanssId* to) {
    convert(from, to, kIdentity5, Miss::Sentinel);
}
void translate(const cp::GnssTimeId* from, QBXLpGnssTimeId* to) {
    convert(from, to, kGnssTimeIdOut, Miss::Keep);
}
void translate(const cp::ClsNetworkType* from, QBXClsNetworkType* to) {
    convert(from, to, kClsNetworkOut, Miss::Keep);
}
void translate(const cp::ClsModemState* from, QBXClsModemState* to) {
    convert(from, to, kModemStateOut, Miss::Keep);
}
void translate(const cp::ShapeType* from, QBXLpShapeType* to) {
    convert(from, to, kShapeTypeOut, Miss::Keep);
}
void translate(const cp::VelocityType* from, QBXLpVelocityType* to) {
    convert(from, to, kVelocityTypeOut, Miss::Keep);
}
void translate(const cp::MultipathIndicator* from, QBXLpMultipathIndicator* to) {
    convert(from, to, kIdentity5, Miss::Keep);
}
void translate(const cp::GanssId* from, QBXLpGanssId* to) {
    convert(from, to, kIdentity6, Miss::Keep);
}
void translate(const cp::ClsNetworkType* from, QBXCtsNetworkType* to) {
    convert(from, to, kCtsNetworkOut, Miss::Fallback, 0);
}
void translate(const cp::ErrorCodes* from, QBXLpResult* to) {
    PV_ASSERT(from);
    PV_ASSERT(to);
    *to = QBXLpResult(int32_t(*from));
}

} // namespace QJTesselTranslator
