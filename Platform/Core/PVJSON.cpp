#include "Platform/Core/PVJSON.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBase64.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyListCodecs.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVTextEncoding.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace {

bool jsonFail(PVError* error, long code, std::string what) {
    PVErrorSet(error, code, kPVJSONErrorDomain, std::move(what));
    return false;
}

class Parser {
public:
    Parser(std::string_view text, const PVJSONLimits& limits, PVError* error)
        : fText(text), fLimits(limits), fError(error) {}

    PVTypeRef parse() {
        PVTypeRef v;
        bool isNull = false;
        if (!value(1, v, isNull))
            return nullptr;
        space();
        if (fAt != fText.size()) {
            corrupt("text after the value");
            return nullptr;
        }
        if (isNull) {
            corrupt("null at the top level");
            return nullptr;
        }
        return v;
    }

private:
    bool corrupt(const std::string& what) {
        return jsonFail(fError, kPVJSONReadCorruptError, what + " at offset " + std::to_string(fAt));
    }

    void space() {
        while (fAt < fText.size() &&
               (fText[fAt] == ' ' || fText[fAt] == '\t' || fText[fAt] == '\n' || fText[fAt] == '\r'))
            ++fAt;
    }

    bool literal(std::string_view word) {
        if (fText.substr(fAt, word.size()) != word)
            return corrupt("unknown literal");
        fAt += word.size();
        return true;
    }

    bool value(unsigned depth, PVTypeRef& out, bool& isNull) {
        if (depth > fMaxDepth)
            return jsonFail(fError, kPVJSONReadTooDeepError, "JSON nested deeper than the limit");
        if (++fElements > fLimits.maxElements)
            return jsonFail(fError, kPVJSONReadTooManyElementsError, "JSON has more elements than the limit");
        space();
        if (fAt >= fText.size())
            return corrupt("unexpected end");
        isNull = false;
        char c = fText[fAt];
        switch (c) {
        case '{':
            return object(depth, out);
        case '[':
            return array(depth, out);
        case '"': {
            std::string s;
            if (!string(s))
                return false;
            out = PVString::create(s);
            return out ? true : corrupt("string is not UTF-8");
        }
        case 't':
            out = PVBoolean::create(true);
            return literal("true");
        case 'f':
            out = PVBoolean::create(false);
            return literal("false");
        case 'n':
            if (!fLimits.dropNulls)
                return corrupt("null has no value kind");
            isNull = true;
            return literal("null");
        default:
            return number(out);
        }
    }

    bool object(unsigned depth, PVTypeRef& out) {
        ++fAt;
        PVDictionary::Map entries;
        space();
        if (fAt < fText.size() && fText[fAt] == '}') {
            ++fAt;
            out = PVDictionary::create({});
            return true;
        }
        for (;;) {
            space();
            if (fAt >= fText.size() || fText[fAt] != '"')
                return corrupt("expected a member name");
            std::string key;
            if (!string(key))
                return false;
            if (!PVIsValidUTF8(key))
                return corrupt("member name is not UTF-8");
            space();
            if (fAt >= fText.size() || fText[fAt] != ':')
                return corrupt("expected ':'");
            ++fAt;
            PVTypeRef v;
            bool isNull;
            if (!value(depth + 1, v, isNull))
                return false;
            if (!isNull)
                entries.insert_or_assign(std::move(key), std::move(v));
            space();
            if (fAt < fText.size() && fText[fAt] == ',') {
                ++fAt;
                continue;
            }
            if (fAt < fText.size() && fText[fAt] == '}') {
                ++fAt;
                out = PVDictionary::create(std::move(entries));
                return true;
            }
            return corrupt("expected ',' or '}'");
        }
    }

    bool array(unsigned depth, PVTypeRef& out) {
        ++fAt;
        std::vector<PVTypeRef> values;
        space();
        if (fAt < fText.size() && fText[fAt] == ']') {
            ++fAt;
            out = PVArray::create({});
            return true;
        }
        for (;;) {
            PVTypeRef v;
            bool isNull;
            if (!value(depth + 1, v, isNull))
                return false;
            if (!isNull)
                values.push_back(std::move(v));
            space();
            if (fAt < fText.size() && fText[fAt] == ',') {
                ++fAt;
                continue;
            }
            if (fAt < fText.size() && fText[fAt] == ']') {
                ++fAt;
                out = PVArray::create(std::move(values));
                return true;
            }
            return corrupt("expected ',' or ']'");
        }
    }

    bool hex4(uint32_t& v) {
        if (fText.size() - fAt < 4)
            return corrupt("short \\u escape");
        auto r = std::from_chars(fText.data() + fAt, fText.data() + fAt + 4, v, 16);
        if (r.ec != std::errc() || r.ptr != fText.data() + fAt + 4)
            return corrupt("bad \\u escape");
        fAt += 4;
        return true;
    }

    bool string(std::string& s) {
        ++fAt; // opening quote
        while (fAt < fText.size()) {
            char c = fText[fAt++];
            if (c == '"')
                return true;
            if (static_cast<unsigned char>(c) < 0x20)
                return corrupt("control character in a string");
            if (c != '\\') {
                s.push_back(c);
                continue;
            }
            if (fAt >= fText.size())
                break;
            char e = fText[fAt++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                s.push_back(e);
                break;
            case 'b':
                s.push_back('\b');
                break;
            case 'f':
                s.push_back('\f');
                break;
            case 'n':
                s.push_back('\n');
                break;
            case 'r':
                s.push_back('\r');
                break;
            case 't':
                s.push_back('\t');
                break;
            case 'u': {
                uint32_t cp = 0;
                if (!hex4(cp))
                    return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return corrupt("lone low surrogate");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t lo = 0;
                    if (fText.substr(fAt, 2) != "\\u")
                        return corrupt("lone high surrogate");
                    fAt += 2;
                    if (!hex4(lo))
                        return false;
                    if (lo < 0xDC00 || lo > 0xDFFF)
                        return corrupt("lone high surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                PVAppendUTF8(s, cp);
                break;
            }
            default:
                return corrupt("bad escape");
            }
        }
        return corrupt("unterminated string");
    }

    bool number(PVTypeRef& out) {
        size_t start = fAt;
        if (fAt < fText.size() && fText[fAt] == '-')
            ++fAt;
        auto digits = [&] {
            size_t n = 0;
            while (fAt < fText.size() && fText[fAt] >= '0' && fText[fAt] <= '9')
                ++fAt, ++n;
            return n;
        };
        size_t intStart = fAt;
        size_t n = digits();
        if (n == 0 || (n > 1 && fText[intStart] == '0'))
            return corrupt("bad number");
        bool integral = true;
        if (fAt < fText.size() && fText[fAt] == '.') {
            ++fAt;
            integral = false;
            if (digits() == 0)
                return corrupt("bad number");
        }
        if (fAt < fText.size() && (fText[fAt] == 'e' || fText[fAt] == 'E')) {
            ++fAt;
            integral = false;
            if (fAt < fText.size() && (fText[fAt] == '+' || fText[fAt] == '-'))
                ++fAt;
            if (digits() == 0)
                return corrupt("bad number");
        }
        const char* b = fText.data() + start;
        const char* e = fText.data() + fAt;
        if (integral) {
            if (*b == '-') {
                int64_t v;
                if (std::from_chars(b, e, v).ec == std::errc()) {
                    out = PVNumber::createSInt64(v);
                    return true;
                }
            } else {
                uint64_t v;
                if (std::from_chars(b, e, v).ec == std::errc()) {
                    out = v > uint64_t(INT64_MAX) ? PVNumber::createUInt64(v)
                                                  : PVNumber::createSInt64(int64_t(v));
                    return true;
                }
            }
        }
        double d;
        auto r = std::from_chars(b, e, d);
        if (r.ec == std::errc::result_out_of_range) // beyond a double's range: the nearest infinity or 0
            d = std::strtod(std::string(b, e).c_str(), nullptr);
        else if (r.ec != std::errc())
            return corrupt("bad number");
        out = PVNumber::createDouble(d);
        return true;
    }

    std::string_view fText;
    const PVJSONLimits& fLimits;
    // The parser recurses once per level: a caller's larger limit is held to what the stack can take.
    const unsigned fMaxDepth = std::min(fLimits.maxDepth, pvcore::kMaxReadDepth);
    PVError* fError;
    size_t fAt = 0;
    size_t fElements = 0;
};

// The log's escaping; bytes go out as they are, since string values are valid UTF-8 by construction.
void quote(const std::string& s, std::string& out) {
    PVAppendJSONString(out, s, PVJSONInvalidUTF8::kPassThrough);
}

bool write(const PVType* v, std::string& out, PVError* error, std::vector<const PVType*>& open) {
    if (open.size() >= pvcore::kMaxWriteDepth)
        return jsonFail(error, kPVJSONWriteInvalidError, "value nested too deeply to write");
    switch (v->typeID()) {
    case kPVStringTypeID:
        quote(static_cast<const PVString*>(v)->str(), out);
        return true;
    case kPVBooleanTypeID:
        out += static_cast<const PVBoolean*>(v)->value() ? "true" : "false";
        return true;
    case kPVNumberTypeID: {
        auto* n = static_cast<const PVNumber*>(v);
        char buf[64];
        if (n->isFloatType()) {
            double d;
            n->getDouble(d);
            if (!std::isfinite(d))
                return jsonFail(error, kPVJSONWriteInvalidError, "JSON cannot hold a non-finite number");
            auto r = std::to_chars(buf, buf + sizeof buf, d);
            out.append(buf, r.ptr);
            return true;
        }
        int64_t s;
        if (n->getSInt64(s)) {
            out += std::to_string(s);
        } else {
            uint64_t u;
            n->getUInt64(u);
            out += std::to_string(u);
        }
        return true;
    }
    case kPVDataTypeID: {
        auto* d = static_cast<const PVData*>(v);
        std::string b64, flat;
        if (!PVBase64Encode(d->bytes(), d->length(), b64))
            return jsonFail(error, kPVJSONWriteInvalidError, "could not encode data");
        for (char c : b64)
            if (c != '\r' && c != '\n')
                flat.push_back(c);
        quote(flat, out);
        return true;
    }
    case kPVDateTypeID: {
        std::string text;
        if (!pvcore::formatISO8601(static_cast<const PVDate*>(v)->absoluteTime(), text))
            return jsonFail(error, kPVJSONWriteInvalidError, "date out of range");
        quote(text, out);
        return true;
    }
    case kPVArrayTypeID:
    case kPVDictionaryTypeID: {
        for (const PVType* o : open)
            if (o == v)
                return jsonFail(error, kPVJSONWriteInvalidError, "container contains itself");
        open.push_back(v);
        bool first = true;
        if (v->typeID() == kPVArrayTypeID) {
            out.push_back('[');
            for (const auto& e : *static_cast<const PVArray*>(v)) {
                if (!first)
                    out.push_back(',');
                first = false;
                if (!write(e.get(), out, error, open))
                    return false;
            }
            out.push_back(']');
        } else {
            out.push_back('{');
            for (const auto& [key, e] : *static_cast<const PVDictionary*>(v)) {
                if (!first)
                    out.push_back(',');
                first = false;
                quote(key, out);
                out.push_back(':');
                if (!write(e.get(), out, error, open))
                    return false;
            }
            out.push_back('}');
        }
        open.pop_back();
        return true;
    }
    case kPVNoTypeID:
        break;
    }
    return jsonFail(error, kPVJSONWriteInvalidError, "value of no kind");
}

} // namespace

PVTypeRef PVJSONCreateWithText(std::string_view text, PVError* error, const PVJSONLimits& limits) {
    if (text.size() > limits.maxBytes) {
        jsonFail(error, kPVJSONReadTooLargeError, "JSON text exceeds the size limit");
        return nullptr;
    }
    return Parser(text, limits, error).parse();
}

bool PVJSONWrite(const PVTypeRef& value, std::string& out, PVError* error) {
    out.clear();
    if (!value)
        return jsonFail(error, kPVJSONWriteInvalidError, "no value to write");
    std::vector<const PVType*> open;
    return write(value.get(), out, error, open);
}
