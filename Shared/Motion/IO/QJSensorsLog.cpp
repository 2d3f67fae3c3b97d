/*
 * Turns a property-list value into one bounded line of text for the sensor log, whose handle is
 * made on first use. The recursive walk appends to a single string, so that string's length is the
 * budget for the whole tree; the public function starts the walk at depth 0 and cuts off what
 * overshoots.
 */
#include "Shared/Motion/IO/QJSensorsLog.h"

#include "Platform/Core/PVCore.h"

#include <cstdio>

PVLogRef QJSensorsLogHandle() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Sensors");
    return log;
}

namespace {

constexpr size_t kMaxDescription = 512;

void describe(const PVTypeRef& value, std::string& out, int depth) {
    if (out.size() >= kMaxDescription)
        return;
    char buffer[64];
    if (!value) {
        out += "(null)";
    } else if (auto number = PVCast<PVNumber>(value)) {
        int64_t integer = 0;
        double real = 0;
        // Each form is tried only when the one before refuses: signed, unsigned, then floating
        // point.
        if (!number->isFloatType() && number->getSInt64(integer))
            std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(integer));
        else if (uint64_t u = 0; !number->isFloatType() && number->getUInt64(u))
            std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(u));
        else {
            number->getDouble(real);
            std::snprintf(buffer, sizeof buffer, "%g", real);
        }
        out += buffer;
    } else if (auto boolean = PVCast<PVBoolean>(value)) {
        out += boolean->value() ? "true" : "false";
    } else if (auto string = PVCast<PVString>(value)) {
        out += string->str();
    } else if (auto data = PVCast<PVData>(value)) {
        out += '<';
        // Checked before each byte, so the output can overshoot: starting empty, 256 bytes make 1
        // + 512 = 513 characters, and the final cut then removes the closing bracket too.
        for (size_t i = 0; i < data->length() && out.size() < kMaxDescription; ++i) {
            std::snprintf(buffer, sizeof buffer, "%02x", data->bytes()[i]);
            out += buffer;
        }
        out += '>';
    } else if (depth >= 4) {
        // Containers at depths 0 to 3 are opened and a fifth level becomes dots; scalars were
        // handled above, so they print at any depth.
        out += "...";
    } else if (auto array = PVCast<PVArray>(value)) {
        out += "(";
        for (const auto& item : *array) {
            out += ' ';
            describe(item, out, depth + 1);
        }
        out += " )";
    } else if (auto dictionary = PVCast<PVDictionary>(value)) {
        out += "{";
        for (const auto& [key, item] : *dictionary) {
            out += ' ' + key + " = ";
            describe(item, out, depth + 1);
            out += ';';
        }
        out += " }";
    } else {
        out += PVTypeIDName(value->typeID());
    }
}

} // namespace

std::string QJSensorsDescribeValue(const PVTypeRef& value) {
    std::string out;
    describe(value, out, 0);
    if (out.size() > kMaxDescription)
        out.resize(kMaxDescription);
    return out;
}
