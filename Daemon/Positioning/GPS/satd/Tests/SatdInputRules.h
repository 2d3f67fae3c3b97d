#pragma once
// The rules the random-input test and the fuzz programs check on what the GNSS daemon might send: a
// message dictionary decodes to a whole message or to nothing, and a measurement report converts to a
// batch that holds exactly the report's elements or is refused.
#include "Daemon/Positioning/GPS/satd/GnssConvert.h"
#include "Daemon/Positioning/GPS/satd/SatdMessage.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"

#include <cstddef>
#include <cstdint>

namespace satdrules {

// Returns the broken rule, or null.
inline const char* checkMessage(const uint8_t* data, size_t size) {
    if (size == 0)
        return nullptr;
    const char* key = data[0] & 1 ? "satdIndication" : "satdResponse";
    auto body = PVDictionary::create({{key, PVData::create(data + 1, size - 1)}});
    satd::DecodedMessage decoded = satd::decodeMessage(*body);
    if (decoded.kind == satd::DecodedMessage::Response) {
        if (!decoded.response || !decoded.response->IsInitialized())
            return "a decoded response is not whole";
        proto::satd::Response again;
        if (!again.ParseFromString(decoded.response->SerializeAsString()))
            return "a decoded response does not write back";
    } else if (decoded.kind == satd::DecodedMessage::Indication) {
        if (!decoded.indication || !decoded.indication->IsInitialized())
            return "a decoded indication is not whole";
    } else if (decoded.response || decoded.indication) {
        return "a malformed message was handed on";
    }
    return nullptr;
}

inline const char* checkMeasurements(const uint8_t* data, size_t size) {
    proto::gnss::Measurements::MeasurementReportCallbackContents report;
    if (!report.ParseFromArray(data, int(size)))
        return nullptr;
    gnss::MeasurementData batch;
    if (!gnss::Convert::fromProtobuf(report, batch))
        return nullptr;
    if (batch.measurements.size() != size_t(report.meas_report().measurements_size()) ||
        batch.svInfo.size() != size_t(report.sv_info_size()) ||
        batch.bandCorrections.size() != size_t(report.band_corrections_size()))
        return "a converted batch does not hold the report's elements";
    for (const gnss::Measurement& m : batch.measurements)
        if (m.svTimeUncNs != -1 && !(m.svTimeUncNs > 0))
            return "a satellite time uncertainty that is no positive float was kept";
    GNSS::SatelliteSummary summary;
    gnss::Convert::satelliteSummary(batch.measurements, summary);
    size_t entries = 0;
    for (auto& [key, list] : summary)
        entries += list.size();
    if (entries != batch.measurements.size())
        return "the summary lost measurements";
    return nullptr;
}

} // namespace satdrules
