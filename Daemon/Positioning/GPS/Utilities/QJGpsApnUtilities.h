#pragma once
// QJGpsUtilities, the cellular side of GNSS: the carrier's cellular-data services whose APN may carry SUPL
// over WCDMA (read from the platform's network configuration, outside input), the SUPL APN profile of
// one of them, and the serving cell of a cell list. Static functions; any thread. The password of a
// service is read but never logged.
#include "Daemon/Positioning/GPS/Utilities/QJSuplApnProfile.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QJCell;
namespace PVNetworkConfiguration {
struct Snapshot;
}

namespace QJGpsUtilities {

struct ApnInfo {
    std::string apn;
    uint32_t typeMask = 0;     // bit 0: "Internet"
    uint32_t techTypeMask = 0; // bit 0: UMTS; 0: unknown
};

std::vector<ApnInfo> getAllowedWcdmaInternetApns();
// The same over a snapshot of the configuration (tests and fuzzing).
std::vector<ApnInfo> allowedWcdmaInternetApns(const PVNetworkConfiguration::Snapshot& snapshot);
void makeSuplApnProfile(QJQmiClientManager_Type::SuplApnProfiles& out, const ApnInfo& entry);
// The entry SUPL takes of the allowed APNs: the first whose techTypeMask bit 0 (UMTS) is set, else the first
// one
// (*isFallback is then set, when given); null for an empty list.
const ApnInfo* preferredSuplApn(const std::vector<ApnInfo>& apns, bool* isFallback = nullptr);
// The longest APN name handed on to the baseband; a carrier entry with a longer one is skipped.
inline constexpr size_t kMaxSuplApnNameLength = 100;
void inspectPdnTypeMask(uint32_t mask);
// The name of data-context type bit i (0..22), or null.
const char* pdnTypeName(int bit);
std::optional<QJCell> findServingCell(const std::vector<QJCell>& cells);

} // namespace QJGpsUtilities
