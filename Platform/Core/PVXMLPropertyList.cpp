// The XML property-list format (version 1.0), written with libxml2's text writer and read with its
// parser. Entity declarations are refused as the parser meets them, in any encoding (no expansion
// attacks), nothing is fetched from the network, and depth and element count are checked while the
// document is turned into values.
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBase64.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyListCodecs.h"
#include "Platform/Core/PVString.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>
#include <string_view>

namespace pvcore {
namespace {

// libxml2 takes text as unsigned xmlChar. This changes the pointer type only: nothing is copied,
// so the text must outlive the use of the result.
const xmlChar* X(const char* s) {
    return reinterpret_cast<const xmlChar*>(s);
}

void initLibxml() {
    // libxml2 must be initialised once before threads use it.
    static const bool done = (xmlInitParser(), true);
    (void)done;
}

// ---- writing ----

class XMLWriter {
public:
    // Both pointers are borrowed; writeXMLPropertyList frees w after the walk. An instance serves
    // one document, since a failed walk can leave containers in fOpen.
    XMLWriter(xmlTextWriterPtr w, PVError* error) : fW(w), fError(error) {}

    // Writes v and everything below it, and stops at the first failure with elements still open;
    // the caller then discards the output. v must not be null, which PVPropertyListWrite ensures
    // for the top-level value.
    bool value(const PVType* v, unsigned depth) {
        // The top-level value has depth 0 here, so depths 0 to 511 pass and 512 levels can be
        // written. The reader counts the same levels from 1.
        if (depth >= kMaxWriteDepth)
            return fail(fError, kPVPropertyListWriteInvalidError, "value nested too deeply to write");
        switch (v->typeID()) {
        case kPVStringTypeID:
            return text("string", static_cast<const PVString*>(v)->str());
        case kPVBooleanTypeID:
            return empty(static_cast<const PVBoolean*>(v)->value() ? "true" : "false");
        case kPVNumberTypeID:
            return number(*static_cast<const PVNumber*>(v));
        case kPVDateTypeID:
            return date(static_cast<const PVDate*>(v)->absoluteTime());
        case kPVDataTypeID: {
            auto* d = static_cast<const PVData*>(v);
            // The base64 call takes its length as an int, so a larger size would not survive the
            // cast below.
            if (d->length() > size_t(INT_MAX))
                return fail(fError, kPVPropertyListWriteInvalidError, "data too large for XML");
            return ok(xmlTextWriterStartElement(fW, X("data"))) &&
                   (d->length() == 0 ||
                    ok(xmlTextWriterWriteBase64(fW, reinterpret_cast<const char*>(d->bytes()), 0,
                                                int(d->length())))) &&
                   ok(xmlTextWriterEndElement(fW));
        }
        case kPVArrayTypeID: {
            // Registered before the children are visited, so a container met again inside itself
            // is caught on the second meeting, not after 512 levels.
            if (!enter(v))
                return false;
            if (!ok(xmlTextWriterStartElement(fW, X("array"))))
                return false;
            for (const auto& e : *static_cast<const PVArray*>(v))
                if (!value(e.get(), depth + 1))
                    return false;
            // Must run once the children are done and before any sibling is written; otherwise a
            // container that merely appears twice in an array would be taken for one that contains
            // itself.
            leave(v);
            return ok(xmlTextWriterEndElement(fW));
        }
        case kPVDictionaryTypeID: {
            if (!enter(v))
                return false;
            if (!ok(xmlTextWriterStartElement(fW, X("dict"))))
                return false;
            // Each key is followed directly by its value, the pairing that the reader's dictionary
            // function relies on.
            for (const auto& [key, e] : *static_cast<const PVDictionary*>(v))
                if (!text("key", key) || !value(e.get(), depth + 1))
                    return false;
            leave(v);
            return ok(xmlTextWriterEndElement(fW));
        }
        case kPVNoTypeID:
            break;
        }
        return fail(fError, kPVPropertyListWriteInvalidError, "value of no kind");
    }

private:
    // libxml2's writer functions return a negative number on failure. Passing each result through
    // here records an error and lets the calls be chained with &&.
    bool ok(int rc) { return rc >= 0 || fail(fError, kPVPropertyListWriteInvalidError, "XML writer failed"); }

    bool enter(const PVType* v) {
        // Compares addresses, not contents, so equal but separate containers may nest. The list
        // holds just the path from the root to here, which the depth limit keeps to at most 512
        // entries.
        for (const PVType* open : fOpen)
            if (open == v)
                return fail(fError, kPVPropertyListWriteInvalidError, "container contains itself");
        fOpen.push_back(v);
        return true;
    }
    void leave(const PVType*) { fOpen.pop_back(); }

    // The value is carried by the element name alone, as in <true/>.
    bool empty(const char* name) {
        return ok(xmlTextWriterStartElement(fW, X(name))) && ok(xmlTextWriterEndElement(fW));
    }

    bool text(const char* name, const std::string& s) {
        // XML 1.0 cannot carry these characters at all, escaped or not: the control characters but tab,
        // newline and carriage return, and U+FFFE and U+FFFF (EF BF BE, EF BF BF; strings are UTF-8,
        // so surrogates never occur).
        for (size_t i = 0; i < s.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            // This also refuses a zero byte, which matters because the text is later passed as a C
            // string and would be cut short there.
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                return fail(fError, kPVPropertyListWriteInvalidError, "string holds a control character");
            // The mask drops the lowest bit, so BE and BF, the last bytes of U+FFFE and U+FFFF,
            // are both matched by one comparison. Other characters starting with EF BF, such as
            // U+FFFD (EF BF BD), pass.
            if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
                (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE)
                return fail(fError, kPVPropertyListWriteInvalidError, "string holds U+FFFE or U+FFFF");
        }
        // The string call escapes markup characters, so a "<" or "&" in s cannot open an element
        // or a reference.
        return ok(xmlTextWriterStartElement(fW, X(name))) && ok(xmlTextWriterWriteString(fW, X(s.c_str()))) &&
               ok(xmlTextWriterEndElement(fW));
    }

    bool number(const PVNumber& n) {
        char buf[64];
        if (n.isFloatType()) {
            double d;
            n.getDouble(d);
            // Named here so that the spelling does not depend on to_chars; parseReal accepts all
            // three words.
            if (std::isnan(d))
                return text("real", "nan");
            if (std::isinf(d))
                return text("real", d > 0 ? "+infinity" : "-infinity");
            // Without a precision, to_chars writes the shortest digits that read back as the same
            // double, whatever the locale: 0.1 gives "0.1". A whole value such as 1.0 gives "1",
            // and the element name alone keeps it a float.
            auto r = std::to_chars(buf, buf + sizeof buf, d);
            return text("real", std::string(buf, r.ptr));
        }
        int64_t s;
        // Exact for every integer up to INT64_MAX, whatever its kind. What fails lies above that,
        // such as 9223372036854775808, and fits uint64_t, so the second read below is exact and
        // its result needs no test.
        if (n.getSInt64(s))
            return text("integer", std::to_string(s));
        uint64_t u;
        n.getUInt64(u);
        return text("integer", std::to_string(u));
    }

    bool date(double t) {
        std::string text;
        // The local string hides the method of the same name, hence this->. Fractions of a second
        // are lost, as the format has whole seconds: 1.9 is written as second 1.
        return formatISO8601(t, text) ? this->text("date", text)
                                      : fail(fError, kPVPropertyListWriteInvalidError, "date out of range");
    }

    xmlTextWriterPtr fW;
    PVError* fError;
    std::vector<const PVType*> fOpen;
};

// ---- reading ----

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Narrows the view without copying, so the result points into the caller's text. Text of
// whitespace alone becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// Accepts an optional sign, then decimal or 0x-prefixed hexadecimal digits: "-0x10" gives -16. The
// magnitude is parsed unsigned and the sign applied afterwards, which lets one parse cover
// INT64_MIN to UINT64_MAX. On false, out is left as it was.
bool parseInteger(std::string_view s, PVTypeRef& out) {
    s = trim(s);
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // A bare "0x" is too short for this branch; it is parsed as decimal, stops at the x and is
    // refused.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    uint64_t v = 0;
    // Parsing into an unsigned type admits no sign, so "--5" fails. A number above UINT64_MAX is
    // reported in ec, and trailing characters show as ptr short of the end.
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
        return false;
    if (negative) {
        if (v > uint64_t(INT64_MAX) + 1)
            return false;
        // 2^63 is a valid magnitude for a negative number but has no positive int64_t, so it is
        // mapped to INT64_MIN directly instead of being negated.
        out = PVNumber::createSInt64(v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v));
    } else {
        // The unsigned kind is used only where the signed one cannot hold the value:
        // 9223372036854775807 stays signed, 9223372036854775808 becomes unsigned.
        out = v > uint64_t(INT64_MAX) ? PVNumber::createUInt64(v) : PVNumber::createSInt64(int64_t(v));
    }
    return true;
}

bool parseReal(std::string_view s, PVTypeRef& out) {
    s = trim(s);
    std::string lower;
    // Lowercases ASCII letters by hand, independent of the locale, for the word comparisons below.
    // The digits are parsed from the original text.
    for (char c : s)
        lower.push_back(char(c >= 'A' && c <= 'Z' ? c + 32 : c));
    if (lower == "nan" || lower == "+nan" || lower == "-nan") {
        out = PVNumber::createDouble(NAN);
        return true;
    }
    for (const char* inf : {"inf", "infinity", "+inf", "+infinity", "-inf", "-infinity"})
        if (lower == inf) {
            out = PVNumber::createDouble(lower[0] == '-' ? -INFINITY : INFINITY);
            return true;
        }
    // from_chars does not accept a leading plus sign, so "+1.5" is parsed as "1.5".
    std::string_view t = s;
    if (!t.empty() && t[0] == '+')
        t.remove_prefix(1);
    double d = 0;
    // from_chars is locale-independent, unlike strtod.
    auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    // The whole text must be used, so "1.5x" fails, as does "1e400", which is beyond the range of
    // a double.
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size())
        return false;
    out = PVNumber::createDouble(d);
    return true;
}

bool parseDate(std::string_view s, PVTypeRef& out) {
    s = trim(s);
    // YYYY-MM-DDTHH:MM:SSZ
    if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
        s[19] != 'Z')
        return false;
    // Reads exactly n digits. The target is unsigned, so a sign is refused, and a field like "1 "
    // fails because parsing stops before its end.
    auto field = [&](size_t at, size_t n, unsigned& v) {
        auto r = std::from_chars(s.data() + at, s.data() + at + n, v);
        return r.ec == std::errc() && r.ptr == s.data() + at + n;
    };
    unsigned y, mo, d, h, mi, se;
    // Second 60 is let through for leap seconds; 23:59:60 becomes the same instant as 00:00:00 of
    // the next day.
    if (!field(0, 4, y) || !field(5, 2, mo) || !field(8, 2, d) || !field(11, 2, h) || !field(14, 2, mi) ||
        !field(17, 2, se) || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60)
        return false;
    int64_t days = daysFromCivil(y, mo, d);
    // Moves the count from 1970 to 2001, the reverse of formatISO8601: 2001-01-01T00:00:00Z is day
    // 11323, and 11323 * 86400 - 978307200 = 0.
    out = PVDate::create(double(days * 86400 + h * 3600 + mi * 60 + se) - 978307200.0);
    return true;
}

class XMLReader {
public:
    XMLReader(const PVPropertyListLimits& limits, PVError* error) : fLimits(limits), fError(error) {}

    // Turns one element into a value, recursing through array and dictionary. Null means that an
    // error has been recorded, so callers pass it up without adding one of their own.
    PVTypeRef value(xmlNodePtr n, unsigned depth) {
        if (depth > fMaxDepth) {
            fail(fError, kPVPropertyListReadTooDeepError, "property list nested deeper than the limit");
            return nullptr;
        }
        // Counted before the value is built, over the whole document. Exactly maxElements values
        // pass. Dictionary keys are not counted, but they come one to a value, so they are bounded
        // too.
        if (++fElements > fLimits.maxElements) {
            fail(fError, kPVPropertyListReadTooManyElementsError,
                 "property list has more elements than the limit");
            return nullptr;
        }
        const char* name = reinterpret_cast<const char*>(n->name);
        PVTypeRef out;
        std::string t;
        if (!strcmp(name, "dict"))
            return dictionary(n, depth);
        if (!strcmp(name, "array"))
            return array(n, depth);
        if (!strcmp(name, "true") || !strcmp(name, "false")) {
            if (!content(n, t) || !trim(t).empty())
                return corrupt("boolean with content");
            return PVBoolean::create(name[0] == 't');
        }
        // Read once for all the remaining leaf kinds. An unknown element with child elements is
        // therefore reported as unexpected markup, not as unknown.
        if (!content(n, t))
            return corrupt("unexpected markup inside <" + std::string(name) + ">");
        if (!strcmp(name, "string")) {
            out = PVString::create(t);
            return out ? out : corrupt("string is not UTF-8");
        }
        // The parsers only answer yes or no; the message is made here, with at most 40 bytes of
        // the text so that a huge element does not produce a huge error.
        if (!strcmp(name, "integer"))
            return parseInteger(t, out) ? out : corrupt("bad integer '" + t.substr(0, 40) + "'");
        if (!strcmp(name, "real"))
            return parseReal(t, out) ? out : corrupt("bad real '" + t.substr(0, 40) + "'");
        if (!strcmp(name, "date"))
            return parseDate(t, out) ? out : corrupt("bad date '" + t.substr(0, 40) + "'");
        if (!strcmp(name, "data")) {
            std::vector<uint8_t> bytes;
            if (!PVBase64Decode(t, bytes))
                return corrupt("bad base64 in <data>");
            return PVData::create(std::move(bytes));
        }
        return corrupt("unknown element <" + std::string(name).substr(0, 40) + ">");
    }

    PVTypeRef corrupt(const std::string& what) {
        fail(fError, kPVPropertyListReadCorruptError, "XML property list: " + what);
        return nullptr;
    }

    // The child elements of a container; text other than whitespace between them is malformed.
    bool children(xmlNodePtr n, std::vector<xmlNodePtr>& out) {
        // Comments and processing instructions are skipped, and the whitespace of indented
        // documents is allowed. The collected nodes still belong to the document, so they are
        // valid until it is freed.
        for (xmlNodePtr c = n->children; c; c = c->next) {
            if (c->type == XML_ELEMENT_NODE)
                out.push_back(c);
            else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
                const char* s = reinterpret_cast<const char*>(c->content);
                if (s && !trim(s).empty())
                    return false;
            } else if (c->type != XML_COMMENT_NODE && c->type != XML_PI_NODE) {
                return false;
            }
        }
        return true;
    }

private:
    // Text of a leaf: text and CDATA only (an entity reference is markup here: documents that declare
    // entities were refused, and the predefined ones are replaced by the parser).
    static bool content(xmlNodePtr n, std::string& out) {
        // A comment splits text into several nodes, so the pieces are appended: "ab", a comment
        // and "cd" give "abcd". Whitespace is kept, as it counts in strings and keys.
        for (xmlNodePtr c = n->children; c; c = c->next) {
            if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
                if (c->content)
                    out += reinterpret_cast<const char*>(c->content);
            } else if (c->type != XML_COMMENT_NODE && c->type != XML_PI_NODE) {
                return false;
            }
        }
        return true;
    }

    PVTypeRef array(xmlNodePtr n, unsigned depth) {
        std::vector<xmlNodePtr> kids;
        if (!children(n, kids))
            return corrupt("text inside <array>");
        std::vector<PVTypeRef> values;
        values.reserve(kids.size());
        for (xmlNodePtr c : kids) {
            PVTypeRef v = value(c, depth + 1);
            // One bad child discards the whole array; its error is already recorded.
            if (!v)
                return nullptr;
            values.push_back(std::move(v));
        }
        return PVArray::create(std::move(values));
    }

    PVTypeRef dictionary(xmlNodePtr n, unsigned depth) {
        std::vector<xmlNodePtr> kids;
        // Children must alternate between key and value, so an odd number means that one of a pair
        // is absent.
        if (!children(n, kids) || kids.size() % 2)
            return corrupt("<dict> is not a list of keys and values");
        PVDictionary::Map entries;
        for (size_t i = 0; i < kids.size(); i += 2) {
            std::string key;
            // Keys are taken as they stand, without trimming. They do not pass through PVString,
            // which is why their UTF-8 is checked here.
            if (strcmp(reinterpret_cast<const char*>(kids[i]->name), "key") != 0 || !content(kids[i], key) ||
                !PVIsValidUTF8(key))
                return corrupt("<dict> entry without a <key>");
            PVTypeRef v = value(kids[i + 1], depth + 1);
            if (!v)
                return nullptr;
            // When a key occurs twice, the later value replaces the earlier one.
            entries.insert_or_assign(std::move(key), std::move(v));
        }
        return PVDictionary::create(std::move(entries));
    }

    // Held by reference, so the caller's limits must outlive the reader. It must also stay
    // declared before fMaxDepth, whose initializer reads it, because members are initialized in
    // declaration order.
    const PVPropertyListLimits& fLimits;
    // The readers recurse once per level: a caller's larger limit is held to what the stack can take.
    const unsigned fMaxDepth = std::min(fLimits.maxDepth, pvcore::kMaxReadDepth);
    PVError* fError;
    // One count for the whole tree, never reset, so a reader serves a single document.
    size_t fElements = 0;
};

// The parser's hooks for entity declarations: note the refusal and stop parsing.
void refuseEntityDeclaration(void* context, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    // libxml2 passes the parser itself as the context here, and _private holds the address of the
    // flag that readXMLPropertyList set up.
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    *static_cast<bool*>(parser->_private) = true;
    xmlStopParser(parser);
}

void refuseUnparsedEntityDeclaration(void* context, const xmlChar*, const xmlChar*, const xmlChar*,
                                     const xmlChar*) {
    // Unparsed entities are reported through a hook with a different signature, so this only
    // forwards the context; the remaining arguments are not used.
    refuseEntityDeclaration(context, nullptr, 0, nullptr, nullptr, nullptr);
}

} // namespace

// Builds the document in a libxml2 buffer and copies it to out after complete success, so a failed
// write never leaves partial XML there.
bool writeXMLPropertyList(const PVTypeRef& value, std::vector<uint8_t>& out, PVError* error) {
    initLibxml();
    xmlBufferPtr buffer = xmlBufferCreate();
    if (!buffer)
        return fail(error, kPVPropertyListWriteInvalidError, "could not create an XML buffer");
    xmlTextWriterPtr w = xmlNewTextWriterMemory(buffer, 0);
    if (!w) {
        xmlBufferFree(buffer);
        return fail(error, kPVPropertyListWriteInvalidError, "could not create an XML writer");
    }
    // Indentation puts whitespace between elements, which the reader's children function skips.
    xmlTextWriterSetIndent(w, 1);
    xmlTextWriterSetIndentString(w, X("\t"));
    XMLWriter writer(w, error);
    // No document type: readers of the format do not need one, and it would name an outside DTD.
    bool ok = xmlTextWriterStartDocument(w, "1.0", "UTF-8", nullptr) >= 0 &&
              xmlTextWriterStartElement(w, X("plist")) >= 0 &&
              xmlTextWriterWriteAttribute(w, X("version"), X("1.0")) >= 0 && writer.value(value.get(), 0) &&
              xmlTextWriterEndElement(w) >= 0 && xmlTextWriterEndDocument(w) >= 0;
    if (ok) {
        // Read after xmlTextWriterEndDocument, which flushes the writer, so the buffer holds the
        // complete text.
        const xmlChar* p = xmlBufferContent(buffer);
        out.assign(p, p + xmlBufferLength(buffer));
    } else if (error && error->description.empty()) {
        // XMLWriter records its own errors. The libxml2 calls made directly above do not, and
        // their failure shows as a description that is still empty.
        fail(error, kPVPropertyListWriteInvalidError, "XML writer failed");
    }
    // The writer goes first because freeing it can still flush into the buffer.
    xmlFreeTextWriter(w);
    xmlBufferFree(buffer);
    return ok;
}

PVTypeRef readXMLPropertyList(const uint8_t* bytes, size_t length, const PVPropertyListLimits& limits,
                              PVError* error) {
    initLibxml();
    std::string_view raw(reinterpret_cast<const char*>(bytes), length);
    // The parser takes the length as an int, so this holds even when the caller's limits allow
    // more bytes.
    if (length > size_t(INT_MAX)) {
        fail(error, kPVPropertyListReadTooLargeError, "property list too large");
        return nullptr;
    }
    // Entity declarations are refused whatever the document's encoding: the parser stops at the first
    // declaration it meets (before any reference to it can be expanded), entities are never substituted
    // and nothing is fetched from the network.
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (!context) {
        fail(error, kPVPropertyListReadCorruptError, "could not create an XML parser");
        return nullptr;
    }
    // Lives on the stack and is reached by the hooks through _private, so it must stay in scope
    // until parsing has ended.
    bool declaresEntities = false;
    context->_private = &declaresEntities;
    // Installed on this parser alone and before parsing starts; other users of libxml2 in the
    // process keep their handlers.
    context->sax->entityDecl = refuseEntityDeclaration;
    context->sax->unparsedEntityDecl = refuseUnparsedEntityDeclaration;
    // No encoding is given, so the parser takes it from the document. The two silencing options
    // stop libxml2 from printing problems, which are reported through error instead, and NOCDATA
    // delivers CDATA sections as plain text.
    xmlDocPtr doc =
        xmlCtxtReadMemory(context, raw.data(), int(length), nullptr, nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
    // Frees the parser but not the document, which from here on must be freed on every path.
    xmlFreeParserCtxt(context);
    if (!declaresEntities && doc) {
        // The hooks see every declaration; the document's own type information is the second check.
        xmlDtdPtr subset = xmlGetIntSubset(doc);
        declaresEntities = subset && (subset->entities || subset->pentities);
    }
    // Tested before the null check, since a stopped parse can also yield no document and would
    // otherwise be reported as malformed XML.
    if (declaresEntities) {
        if (doc)
            xmlFreeDoc(doc);
        fail(error, kPVPropertyListReadUnsupportedError, "XML property list declares entities");
        return nullptr;
    }
    if (!doc) {
        fail(error, kPVPropertyListReadCorruptError, "not a well-formed XML property list");
        return nullptr;
    }
    XMLReader reader(limits, error);
    PVTypeRef result;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root) {
        reader.corrupt("no root element");
    } else if (!strcmp(reinterpret_cast<const char*>(root->name), "plist")) {
        std::vector<xmlNodePtr> kids;
        // The <plist> wrapper counts neither as a level nor as an element, so its single value
        // starts at depth 1.
        if (!reader.children(root, kids) || kids.size() != 1)
            reader.corrupt("<plist> must hold exactly one value");
        else
            result = reader.value(kids[0], 1);
    } else {
        // A document without the wrapper is accepted, with the root element itself as the value.
        result = reader.value(root, 1);
    }
    // The values hold copies of the text, not pointers into the document, so result outlives it.
    xmlFreeDoc(doc);
    return result;
}

} // namespace pvcore
