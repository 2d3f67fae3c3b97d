/*
 * Turns arbitrary bytes into input for the decoder and the converters, then compares what they
 * produced with the parsed protobuf message. Each check returns null when its rules hold and
 * otherwise a literal naming the broken one. Input that is refused also returns null, since
 * refusing is a correct outcome. In checkMessage and checkEmergencyReport the first byte chooses
 * the path and the rest is the payload, while checkMeasurements takes all the bytes as one report.
 */
#pragma once
// The rules the random-input test and the fuzz programs check on what the GNSS daemon might send: a
// message dictionary decodes to a whole message or to nothing (the same into a message that held another
// report as into a new one), and a measurement report converts to a
// batch that holds exactly the report's elements or is refused; an emergency report converts to a
// record whose every count stays within the elements kept.
#include "Daemon/Positioning/GPS/satd/GnssConvert.h"
#include "Daemon/Positioning/GPS/satd/ProtobufUtil.h"
#include "Daemon/Positioning/GPS/satd/SatdMessage.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace satdrules {

// Returns the broken rule, or null.
inline const char* checkMessage(const uint8_t* data, size_t size) {
    if (size == 0)
        return nullptr;
    // The lowest bit of the first byte picks the key: 3 is odd and gives satdIndication, 4 is even
    // and gives satdResponse. An input of one byte leaves an empty value, which is decoded like
    // any other.
    const char* key = data[0] & 1 ? "satdIndication" : "satdResponse";
    auto body = PVDictionary::create({{key, PVData::create(data + 1, size - 1)}});
    satd::DecodedMessage decoded = satd::decodeMessage(*body);
    if (decoded.kind == satd::DecodedMessage::Response) {
        if (!decoded.response || !decoded.response->IsInitialized())
            return "a decoded response is not whole";
        // A round trip: what was accepted must serialize to bytes that parse again.
        proto::satd::Response again;
        if (!again.ParseFromString(decoded.response->SerializeAsString()))
            return "a decoded response does not write back";
    } else if (decoded.kind == satd::DecodedMessage::Indication) {
        if (!decoded.indication || !decoded.indication->IsInitialized())
            return "a decoded indication is not whole";
    } else if (decoded.response || decoded.indication) {
        // Every kind other than Response and Indication ends up here, and none of them may carry
        // an object, not even a partly filled one.
        return "a malformed message was handed on";
    }
    if (data[0] & 1) {
        // The client parses each indication into the message of the one before.
        auto used = std::make_unique<proto::satd::Indication>();
        // Position, measurement and status parts are all filled in, so that a part left uncleared
        // by the decoder shows in the byte comparison below.
        used->set_type(proto::satd::Indication_Type_PVTM);
        used->mutable_fix()->mutable_position()->set_latitude(37.5);
        used->mutable_meas()->mutable_meas_report()->add_measurements()->set_cn0_dbhz(40);
        used->mutable_status()->set_satd_uptime(7);
        satd::DecodedMessage again = satd::decodeMessage(*body, std::move(used));
        // The kind is compared before the content, because the object passed in may influence
        // neither whether the bytes are accepted nor what they decode to.
        if (again.kind != decoded.kind)
            return "a used message decodes otherwise than a new one";
        if (again.indication &&
            again.indication->SerializeAsString() != decoded.indication->SerializeAsString())
            return "a used message keeps a field of the report it held";
    }
    return nullptr;
}

// Bytes that don't parse and reports that the converter refuses both pass. Only a batch that was
// accepted is held to the rules below.
inline const char* checkMeasurements(const uint8_t* data, size_t size) {
    proto::gnss::Measurements::MeasurementReportCallbackContents report;
    if (!report.ParseFromArray(data, int(size)))
        return nullptr;
    gnss::MeasurementData batch;
    if (!gnss::Convert::fromProtobuf(report, batch))
        return nullptr;
    // The counts must be equal, not merely within a limit: a report with 12 measurements has to
    // give a batch of 12, so an element the converter can't take must lead to refusal and not be
    // left out quietly.
    if (batch.measurements.size() != size_t(report.meas_report().measurements_size()) ||
        batch.svInfo.size() != size_t(report.sv_info_size()) ||
        batch.bandCorrections.size() != size_t(report.band_corrections_size()))
        return "a converted batch does not hold the report's elements";
    // -1 is the only value allowed that is not positive. The test is written as !(x > 0) and not
    // as x <= 0 so that it catches NaN as well: NaN differs from -1, and NaN > 0 is false, so it
    // is reported.
    for (const gnss::Measurement& m : batch.measurements)
        if (m.svTimeUncNs != -1 && !(m.svTimeUncNs > 0))
            return "a satellite time uncertainty that is no positive float was kept";
    // The summary sorts the measurements into lists by key. The list sizes must add up to the
    // batch, so lists of 3 and 5 account for 8 measurements.
    GNSS::SatelliteSummary summary;
    gnss::Convert::satelliteSummary(batch.measurements, summary);
    size_t entries = 0;
    for (auto& [key, list] : summary)
        entries += list.size();
    if (entries != batch.measurements.size())
        return "the summary lost measurements";
    return nullptr;
}

// The first byte picks the report (position, measurement, assistance needed), the rest is its bytes.
inline const char* checkEmergencyReport(const uint8_t* data, size_t size) {
    if (size == 0)
        return nullptr;
    namespace pe = proto::gnss::Emergency;
    namespace gc = gnss::Emergency::Cplane;
    const uint8_t* body = data + 1;
    const int length = int(size - 1);
    // A count may exceed neither the elements sent nor the room for them. With 20 sent and room
    // for 16, a count of 16 passes and 17 fails; with 3 sent, 4 already fails.
    const auto within = [](uint32_t count, int elements, size_t capacity) {
        return count <= std::min(size_t(elements), capacity);
    };
    // The remainder gives every first byte a report: 0 and 3 pick position, 1 and 4 measurement, 2
    // and 5 assistance needed.
    switch (data[0] % 3) {
    case 0: {
        pe::PositionReport m;
        if (!m.ParseFromArray(body, length))
            return nullptr;
        gc::PositionReport r;
        ProtobufUtil::fromProtobuf(m, r);
        if (!within(r.locEstimate.shape.polygon.noOfPoints, m.loc_estimate().shape().polygon().points_size(),
                    gc::Polygon::kCapacity))
            return "a polygon claims more points than it kept";
        return nullptr;
    }
    case 1: {
        pe::MeasurementReport m;
        if (!m.ParseFromArray(body, length))
            return nullptr;
        gc::MeasurementReport r;
        ProtobufUtil::fromProtobuf(m, r);
        if (!within(r.gpsMeasurements.nrOfSats, m.gps_measurements().measurements_size(),
                    gc::GpsMeasurements::kCapacity))
            return "a GPS satellite count exceeds the measurements kept";
        if (!within(r.ganssMeasurements.measurementCount,
                    m.ganss_measurements().ganss_measurement().signal_measurement_info().measurement_size(),
                    gc::GanssMeasurements::kCapacity))
            return "a GANSS measurement count exceeds the measurements kept";
        // The report has a single GANSS block and not a repeated field, so the count can only be 0
        // or 1.
        if (r.ganssMeasurements.ganssMeasurementsCount > 1)
            return "a GANSS block count exceeds the one block kept";
        return nullptr;
    }
    default: {
        pe::AssistanceNeededReport m;
        if (!m.ParseFromArray(body, length))
            return nullptr;
        gc::AssistanceNeededReport r;
        ProtobufUtil::fromProtobuf(m, r);
        const auto& gps = r.assistanceRequest;
        // numOfSats is held to the satellites sent as well as to the capacity, iodeCount to the
        // capacity alone.
        if (!within(gps.numOfSats, m.assistance_request().sat_id_size(),
                    gc::GpsAssistanceRequest::kCapacity) ||
            gps.iodeCount > gc::GpsAssistanceRequest::kCapacity)
            return "a GPS assistance request claims more satellites than it kept";
        const auto& ganss = r.ganssAssistanceRequest;
        const auto& gm = m.ganss_assistance_request();
        // These outer counts are checked before the loop below looks inside the elements of the
        // second array.
        if (!within(ganss.ganssTimeReqPrefInfoArrayCount, gm.ganss_time_req_pref_info_array_size(),
                    gc::GanssAssistanceRequest::kCapacity) ||
            !within(ganss.ganssAidDataReqArrayCount, gm.ganss_aid_data_req_array_size(),
                    gc::GanssAssistanceRequest::kCapacity))
            return "a GANSS assistance request count exceeds the elements kept";
        // Stops at the smaller of elements sent and capacity, so that the index stays inside both
        // the protobuf list and the fixed array. With 5 sent and room for 3, the last index is 2.
        for (int i = 0;
             i < std::min(gm.ganss_aid_data_req_array_size(), int(gc::GanssAssistanceRequest::kCapacity));
             ++i) {
            const auto& a = ganss.ganssAidDataReqArray[size_t(i)];
            const auto& am = gm.ganss_aid_data_req_array(i);
            // Each nested array has a count and a capacity of its own, so the outer check says
            // nothing about them and they are tested for every element kept.
            if (!within(a.ganssTimeModelInfoArrayCount, am.ganss_time_model_info_array_size(),
                        gc::GanssAidRequestPerGanss::kCapacity) ||
                !within(a.ganssDataBitAssist.ganssDataBitNoOfSats,
                        am.ganss_data_bit_assist().ganss_sat_id_info_size(),
                        gc::GanssDataBitAssist::kCapacity) ||
                !within(a.ganssNavModelAddData.ganssSatRelatedDataInfoArrayCount,
                        am.ganss_nav_model_add_data().ganss_sat_related_data_info_array_size(),
                        gc::GanssNavModelAddData::kCapacity))
                return "a per-GANSS aid request count exceeds the elements kept";
        }
        return nullptr;
    }
    }
}

} // namespace satdrules
