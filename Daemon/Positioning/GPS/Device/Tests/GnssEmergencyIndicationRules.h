#pragma once
// Arbitrary bytes as one emergency indication: the first byte picks the kind (EMERG_SUMMARY_REPORT to
// EMERG_FT_ASSISTANCE_NEEDED_REPORT), the rest is parsed as the indication's body. A device with all its
// emergency callbacks installed must hand each one on whole or drop it, and a decoded SUPL INIT always
// reaches its callback with a result from 1 to 3, index 0 unless it succeeded.
#include "Daemon/Positioning/GPS/Device/QJGnssDaemonDevice.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"

#include <mutex>
#include <string>

namespace emergencyrules {

// The bytes the fake daemon sends; empty when the body does not parse.
inline std::string indicationFrom(const uint8_t* data, size_t size) {
    if (size == 0)
        return {};
    proto::satd::Indication indication;
    if (!indication.ParseFromArray(data + 1, int(size - 1)))
        return {};
    indication.set_type(proto::satd::Indication_Type(10 + data[0] % 8));
    return indication.SerializeAsString();
}

struct Checker {
    std::mutex mutex;
    const char* broken = nullptr;
    size_t delivered = 0;

    void install(QJGnssDaemonDevice& d) {
        namespace ge = gnss::Emergency;
        d.setDecodedSuplInitCallback(
            [this](ge::Supl::DecodeResult r, uint32_t, unsigned index, const ge::Supl::Init&) {
                std::lock_guard<std::mutex> lock(mutex);
                ++delivered;
                if (int(r) < 1 || int(r) > 3)
                    broken = "a decode result outside 1 to 3";
                else if (int(r) != 1 && index != 0)
                    broken = "a failed decode with an index";
            });
        d.setCellFtAssistanceRequestCallback([this](const ge::Cplane::CellFTAssistanceRequest* r) {
            std::lock_guard<std::mutex> lock(mutex);
            ++delivered;
            if (!r || int(r->networkType) != 4)
                broken = "a fine-time request that is not CDMA";
        });
        d.setPositionReportCallback([this](const ge::Cplane::PositionReport* r, const gnss::Fix&) {
            std::lock_guard<std::mutex> lock(mutex);
            ++delivered;
            if (!r)
                broken = "a null position report";
        });
        d.setMeasurementReportCallback([this](const ge::Cplane::MeasurementReport* r) {
            std::lock_guard<std::mutex> lock(mutex);
            ++delivered;
            if (!r)
                broken = "a null measurement report";
        });
        d.setAssistanceNeededReportCallback([this](const ge::Cplane::AssistanceNeededReport* r) {
            std::lock_guard<std::mutex> lock(mutex);
            ++delivered;
            if (!r)
                broken = "a null assistance report";
        });
        d.setSummaryReportCallback([this](const ge::SummaryReport&, const std::string&, bool) {
            std::lock_guard<std::mutex> lock(mutex);
            ++delivered;
        });
        d.setSuplSessionStatusCallback([this](const ge::Supl::SessionStatus&) {
            std::lock_guard<std::mutex> lock(mutex);
            ++delivered;
        });
        d.setSuplLocationIdNeededCallback([this] {
            std::lock_guard<std::mutex> lock(mutex);
            ++delivered;
            return 0;
        });
    }
};

} // namespace emergencyrules
