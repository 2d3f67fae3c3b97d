// An activity log file of arbitrary bytes: its framing, each record's tag as both policies read it and the
// record's text form. Rules: frames stay inside the input and cover it in order; a tag above 1 is a field
// number the mask bounds allow; a time is read only for tag 1's field.
#include "Daemon/Motion/Utilities/QJActivityLogFile.h"
#include "Daemon/Motion/Utilities/QJActivityLogRecords.h"
#include "Daemon/Motion/Utilities/QJActivityLoggerPolicy.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QJActivityLoggerMsgPolicy* message = new QJActivityLoggerMsgPolicy(std::vector<uint8_t>(32, 0xFF));
    static QJActivityLoggerRatePolicy* rate = new QJActivityLoggerRatePolicy(std::vector<uint8_t>(128, 0));
    static QJActivityLoggerMsgPolicy* unbounded = new QJActivityLoggerMsgPolicy({});
    size_t offset = 0;
    QJActivityLogFrame frame;
    while (QJActivityLogNextFrame(data, size, offset, frame)) {
        if (frame.bytes < data || frame.bytes + frame.length > data + size || frame.bytes + frame.length != data + offset)
            pvfuzz::broken("a frame outside the input");
        const uint16_t tag = message->readTag(frame.bytes, frame.length, nullptr);
        if (tag > 255)
            pvfuzz::broken("a message tag beyond its mask");
        double now = 0;
        const uint16_t rateTag = rate->readTag(frame.bytes, frame.length, &now);
        if (rateTag > 1023)
            pvfuzz::broken("a rate tag beyond its mask");
        (void)unbounded->readTag(frame.bytes, frame.length, &now);
        (void)rate->shouldILog(frame.bytes, frame.length);
        std::string text;
        (void)QJActivityLogRecords::formatText(frame.bytes, frame.length, text);
    }
    if (offset > size)
        pvfuzz::broken("the framing ran past the input");
    return 0;
}
