#pragma once
// The rules the baseband-integrated controller's PDS indication handlers keep whatever the modem sends,
// for the fuzz program and the bounded random-input test. The input: byte 0 picks the indication (event
// report, measurement report, service state, time transfer, time-transfer pulse, spoofing, engine
// monitor), bit 0 of byte 1 whether a tracking session of ours runs, then TLVs, each a type byte, a
// little-endian 16-bit length (cut to what remains) and the value. Each check returns the broken rule,
// or null.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrController.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zephyrrules {

inline constexpr uint16_t kIndications[] = {0x0001, 0x0091, 0x0020, 0x0085, 0x0086, 0x009F, 0x00A1};

struct Input {
    uint16_t messageId = 0;
    bool started = false;
    QMIServiceMsgRef message;
};

inline Input parse(const uint8_t* data, size_t size) {
    Input in;
    if (size < 2)
        return in;
    in.messageId = kIndications[data[0] % std::size(kIndications)];
    in.started = data[1] & 1;
    in.message = QMIServiceMsg::create(in.messageId);
    size_t at = 2;
    while (size - at >= 3) {
        const uint8_t type = data[at];
        size_t length = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
        at += 3;
        length = std::min(length, size - at);
        in.message->addTlv(Tlv::create(type, data + at, length));
        at += length;
    }
    in.message->setFrameFields(6, qmi::FrameKind::kIndication, 0);
    return in;
}

// What one indication may have published, with the path it took.
inline const char* checkPublished(const std::vector<std::vector<GNSS::PerEpochData>>& published,
                                  bool started) {
    if (published.size() > 1)
        return "one indication published more than once";
    if (published.empty())
        return nullptr;
    if (published[0].size() != 1)
        return "a publication holds other than one epoch";
    const GNSS::PerEpochData& e = published[0][0];
    if (!e.posValid)
        return "an epoch without a position was published";
    if (!std::isfinite(e.lat) || !std::isfinite(e.lon) || std::fabs(e.lat) > 90 || std::fabs(e.lon) > 180)
        return "a published position is no place on Earth";
    if (std::fabs(e.lat) < 1e-7 && std::fabs(e.lon) < 1e-7)
        return "a zero coordinate was published";
    if (!started) {
        // The emergency path publishes only the engine's own fixes (without the forcing setting).
        if (!(e.source & (1u << 0 | 1u << 2 | 1u << 5 | 1u << 6 | 1u << 7)))
            return "an emergency-path fix without a GNSS source was published";
        return nullptr;
    }
    if (e.semiMaj > 0 && e.semiMin > 0 && !(e.hunc <= 400))
        return "a fix above 400 m (or of no number) was published outside an emergency";
    if (e.speedValid && !(e.speedUnc >= 0 && e.speedUnc <= 12))
        return "a speed with an uncertainty outside 0 to 12 m/s was kept";
    if (e.courseValid && !e.speedValid)
        return "a course was kept without its speed";
    if (e.reliability != 0 && e.reliability != 2 && e.reliability != 3 && e.reliability != 4)
        return "a reliability the engine's table does not give";
    if (e.imag != 0 && e.imag != 2)
        return "an integrity indicator other than 0 or 2";
    if (e.semiMaj > 0 && e.semiMin > 0 && e.vunc > 1200)
        return "a vertical uncertainty above 1200 m was kept";
    return nullptr;
}

} // namespace zephyrrules
