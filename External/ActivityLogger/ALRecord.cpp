#include "External/ActivityLogger/ALRecord.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <functional>

std::optional<std::vector<uint8_t>> ALRecord::checkedData() const {
    if (!hasRequiredRecords())
        return std::nullopt;
    return encoded();
}

std::string ALRecord::description() const {
    char head[96];
    std::snprintf(head, sizeof head, "<%s: %p> ", className(), static_cast<const void*>(this));
    return head + ALRecordDescribe(dictionaryRepresentation());
}

uint32_t ALRecordHashDouble(double value) {
    // |value| rounded to an integer part and a fraction, both as 32-bit numbers; NaN and the
    // infinities (whose conversions are undefined) count as 0.
    if (!std::isfinite(value))
        return 0;
    const double a = std::fabs(value);
    const double r = std::floor(a + 0.5);
    const uint32_t whole = static_cast<uint32_t>(std::fmod(r, 4294967295.0));
    const double fraction = (a - r) * 4294967295.0;
    const uint32_t part = fraction < 0 ? 0 : static_cast<uint32_t>(fraction);
    return whole * kALRecordHashMultiplier + part;
}

uint32_t ALRecordHashText(std::string_view text) {
    return static_cast<uint32_t>(std::hash<std::string_view>{}(text));
}

uint32_t ALRecordHashBytes(const uint8_t* bytes, size_t length) {
    return ALRecordHashText(std::string_view(reinterpret_cast<const char*>(bytes), length));
}

std::string ALRecordEnumText(std::span<const ALRecordEnumValue> values, int32_t value) {
    for (const ALRecordEnumValue& v : values)
        if (v.value == value)
            return v.text;
    return "(unknown: " + std::to_string(value) + ")";
}

int32_t ALRecordEnumValueOf(std::span<const ALRecordEnumValue> values, std::string_view text) {
    for (const ALRecordEnumValue& v : values)
        if (text == v.text)
            return v.value;
    return values.front().value;
}

bool ALRecordEnumFromText(const std::string& text, std::string (*asString)(int32_t),
                          int32_t (*valueOf)(std::string_view), int32_t& value) {
    int32_t v = valueOf(text);
    if (asString(v) == text) {
        value = v;
        return true;
    }
    int n = 0;
    long long number = 0;
    if (std::sscanf(text.c_str(), "(unknown: %lld)%n", &number, &n) == 1 && size_t(n) == text.size() &&
        number >= INT32_MIN && number <= INT32_MAX && asString(int32_t(number)) == text) {
        value = int32_t(number);
        return true;
    }
    return false;
}

namespace {

void describe(const PVTypeRef& value, std::string& out, int depth) {
    switch (PVGetTypeID(value)) {
    case kPVDictionaryTypeID: {
        auto d = PVCast<PVDictionary>(value);
        out += "{";
        for (const auto& [key, item] : *d) {
            out += "\n" + std::string(size_t(depth + 1) * 4, ' ') + std::string(key) + " = ";
            describe(item, out, depth + 1);
            out += ";";
        }
        out += d->empty() ? "}" : "\n" + std::string(size_t(depth) * 4, ' ') + "}";
        break;
    }
    case kPVStringTypeID:
        out += "\"" + PVCast<PVString>(value)->str() + "\"";
        break;
    case kPVBooleanTypeID:
        out += PVCast<PVBoolean>(value)->value() ? "1" : "0";
        break;
    case kPVNumberTypeID: {
        auto n = PVCast<PVNumber>(value);
        int64_t i = 0;
        uint64_t u = 0;
        double d = 0;
        char buf[40];
        if (n->getSInt64(i))
            std::snprintf(buf, sizeof buf, "%" PRId64, i);
        else if (n->getUInt64(u))
            std::snprintf(buf, sizeof buf, "%" PRIu64, u);
        else {
            n->getDouble(d);
            std::snprintf(buf, sizeof buf, "%.17g", d);
        }
        out += buf;
        break;
    }
    case kPVDataTypeID: {
        auto data = PVCast<PVData>(value);
        out += "<";
        char buf[4];
        for (size_t k = 0; k < data->length(); ++k) {
            std::snprintf(buf, sizeof buf, "%02x", data->bytes()[k]);
            out += buf;
        }
        out += ">";
        break;
    }
    default:
        out += "(null)";
    }
}

} // namespace

std::string ALRecordDescribe(const PVTypeRef& value) {
    std::string out;
    describe(value, out, 0);
    return out;
}
