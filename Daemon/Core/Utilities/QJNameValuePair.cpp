/*
 * Keeps a mutable dictionary of platform values under string keys and gives it typed reads and
 * writes, text dumps and property-list files. A typed read usually goes through copyInternal,
 * which picks the array element, and then a fromPvType conversion; a typed write turns its input
 * into a platform value with toPv and goes through store to setInternal or insertInternal. A key
 * with several values holds an array, which insert grows and an index selects from. Stored arrays
 * can be shared with other holders, so they are changed in place only when nobody else has them.
 */
#include "Daemon/Core/Utilities/QJNameValuePair.h"

#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVBase64.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Log/PVStringFormat.h"

#include <cerrno>
#include <climits>
#include <utility>

namespace {

// A null value reports the largest unsigned long, so the mismatch log lines can be written without
// dereferencing it.
unsigned long typeOf(const PVTypeRef& value) {
    return value ? static_cast<unsigned long>(value->typeID()) : static_cast<unsigned long>(-1);
}

// A null key becomes empty text, because the log formats need a real C string.
const char* keyText(const PVStringRef& key) {
    return key ? key->c_str() : "";
}

// The number read behind every integer and float output: the value as the given type, with the nearest
// value in out; an inexact conversion logs and answers false.
template <class T, class Read> bool readNumber(const PVTypeRef& value, T& out, Read read) {
    // A boolean counts as 1 or 0 for the types read through here, whereas readDouble asks for a
    // number only.
    if (auto b = PVCast<PVBoolean>(value)) {
        out = T(b->value() ? 1 : 0);
        return true;
    }
    auto n = PVCast<PVNumber>(value);
    // No log line is written here for a value that is not a number; getConverted adds its
    // "Unsupported type" line for that case.
    if (!n)
        return false;
    if (!read(*n, out)) {
        QJ_LEGACY_FAULT("could not get value");
        return false;
    }
    return true;
}

// Kept apart from readNumber because it logs the two type numbers on a mismatch and does not turn
// a boolean into 1 or 0.
bool readDouble(const PVTypeRef& value, double& out) {
    auto n = PVCast<PVNumber>(value);
    if (!n) {
        QJ_LEGACY_FAULT("type IDs do not match - %{public}lu vs %{public}lu", typeOf(value),
                        static_cast<unsigned long>(kPVNumberTypeID));
        return false;
    }
    if (!n->getDouble(out)) {
        QJ_LEGACY_FAULT("could not get value");
        return false;
    }
    return true;
}

// A C-string key as a platform string for the duration of one call.
PVStringRef keyFor(const char* key) {
    return PVString::create(key);
}

// Nested arrays of the entries below describe and the printers stop here (values from files are far
// shallower; only a container put into itself goes this deep).
constexpr int kMaxDescribeDepth = 256;

// Declared ahead because describeEntries and describeEntry call each other.
void describeEntry(const std::string& key, const PVTypeRef& value, std::string& out, int depth);

// Child keys are written without their parent's name; the header line with its entry count is what
// shows where a nested dictionary starts and how many of the following entries belong to it.
void describeEntries(const PVDictionary& dict, std::string& out, int depth) {
    for (const auto& [key, value] : dict)
        describeEntry(key, value, out, depth);
}

// Indexes pile up with nesting: the second element of the first element of "a" gets the key
// "a[0][1]".
std::string elementKey(const std::string& key, size_t i) {
    return PVStringWithFormat("%s[%d]", key.c_str(), int(i));
}

// Appends one line for a scalar and a header plus the children for a dictionary. An array writes
// no line of its own, so an empty array leaves nothing in the text. Nesting beyond the limit is
// cut without a mark. value must not be null, since its type is read at once.
void describeEntry(const std::string& key, const PVTypeRef& value, std::string& out, int depth) {
    if (depth > kMaxDescribeDepth)
        return;
    const char* k = key.c_str();
    switch (value->typeID()) {
    case kPVDictionaryTypeID: {
        auto& dict = static_cast<const PVDictionary&>(*value);
        PVAppendFormat(out, "%s = <dictionary (%ld entries)>:\n", k, long(dict.count()));
        describeEntries(dict, out, depth + 1);
        break;
    }
    case kPVArrayTypeID: {
        auto& array = static_cast<const PVArray&>(*value);
        for (size_t i = 0; i < array.count(); ++i)
            describeEntry(elementKey(key, i), array.values()[i], out, depth + 1);
        break;
    }
    case kPVStringTypeID:
        PVAppendFormat(out, "%s = %s\n", k, static_cast<const PVString&>(*value).c_str());
        break;
    case kPVNumberTypeID: {
        // Integers are printed through double as well, so a stored 3 appears as "3.000000".
        double d = 0;
        static_cast<const PVNumber&>(*value).getDouble(d);
        PVAppendFormat(out, "%s = %0.6f\n", k, d);
        break;
    }
    case kPVBooleanTypeID:
        PVAppendFormat(out, "%s = %d\n", k, static_cast<const PVBoolean&>(*value).value() ? 1 : 0);
        break;
    default:
        PVAppendFormat(out, "%s = <unhandled value type %lu>\n", k, typeOf(value));
    }
}

// One CSV line; the private form keeps the context and key readable and hides the value.
#define QJ_CSV_LINE(hidden, format, privateFormat, ...)                                                      \
    do {                                                                                                     \
        if (hidden)                                                                                          \
            QJ_LEGACY_DEBUG(privateFormat, __VA_ARGS__);                                                     \
        else                                                                                                 \
            QJ_LEGACY_DEBUG(format, __VA_ARGS__);                                                            \
    } while (0)

// Logs one line for each scalar found below value. context is the path of the enclosing
// dictionaries joined by "->", and hidden is handed down unchanged, so a private dump hides the
// values at every level.
void printCSVEntry(const std::string& key, const PVTypeRef& value, const std::string& context, int depth,
                   bool hidden) {
    if (depth > kMaxDescribeDepth)
        return;
    const char* c = context.c_str();
    const char* k = key.c_str();
    switch (value->typeID()) {
    // With context "top" and key "a" holding a dictionary that has "b", the child is logged with
    // context "top->a" and key "b".
    case kPVDictionaryTypeID:
        for (const auto& [childKey, child] : static_cast<const PVDictionary&>(*value))
            printCSVEntry(childKey, child, context + "->" + key, depth + 1, hidden);
        break;
    case kPVArrayTypeID: {
        auto& array = static_cast<const PVArray&>(*value);
        // Elements carry the whole path in their key while the context stays that of the array:
        // context "top" and key "a" give the keys "top->a.0" and "top->a.1", both still under
        // context "top".
        const std::string joined = context + "->" + key;
        for (size_t i = 0; i < array.count(); ++i)
            printCSVEntry(PVStringWithFormat("%s.%ld", joined.c_str(), long(i)), array.values()[i], context,
                          depth + 1, hidden);
        break;
    }
    case kPVStringTypeID:
        QJ_CSV_LINE(hidden, "dictionary, %s, key, %s, value, %s",
                    "dictionary, %{public}s, key, %{public}s, value, %{private}s", c, k,
                    static_cast<const PVString&>(*value).c_str());
        break;
    case kPVNumberTypeID: {
        auto& n = static_cast<const PVNumber&>(*value);
        // A floating number is printed with eight decimals, an integer in decimal and hexadecimal,
        // so -1 appears as "-1, 0xffffffff".
        if (n.isFloatType()) {
            double d = 0;
            n.getDouble(d);
            QJ_CSV_LINE(hidden, "dictionary, %s, key, %s, value, %.8lf",
                        "dictionary, %{public}s, key, %{public}s, value, %{private}.8lf", c, k, d);
        } else {
            int32_t i = 0;
            n.getSInt32(i);
            QJ_CSV_LINE(hidden, "dictionary, %s, key, %s, value, %d, 0x%08x",
                        "dictionary, %{public}s, key, %{public}s, value, %{private}d, 0x%{private}08x", c, k,
                        i, unsigned(i));
        }
        break;
    }
    case kPVBooleanTypeID:
        QJ_CSV_LINE(hidden, "dictionary, %s, key, %s, value, %d, [PVBoolean]",
                    "dictionary, %{public}s, key, %{public}s, value, %{private}d, [PVBoolean]", c, k,
                    static_cast<const PVBoolean&>(*value).value() ? 1 : 0);
        break;
    case kPVDateTypeID:
        QJ_CSV_LINE(hidden, "dictionary, %s, key, %s, value, %.2lf, [PVDate]",
                    "dictionary, %{public}s, key, %{public}s, value, %{private}.2lf, [PVDate]", c, k,
                    static_cast<const PVDate&>(*value).absoluteTime());
        break;
    default:
        QJ_CSV_LINE(hidden, "dictionary, %s, key, %s, un-printable value",
                    "dictionary, %{public}s, key, %{public}s, un-printable value", c, k);
    }
}
#undef QJ_CSV_LINE

// Walks the value as describeEntry does, with the same element keys, but sends each line to the
// direct log handle instead of collecting text. Null is accepted and ignored, as printKeyValue
// passes on whatever value its caller hands in.
void printKeyValueAt(const std::string& key, const PVTypeRef& value, int depth) {
    if (!value || depth > kMaxDescribeDepth)
        return;
    const char* k = key.c_str();
#define QJ_DIRECT_DEBUG(format, ...)                                                                         \
    QJ_COMMON_LOG(QJCommonLogDirectHandle(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
    switch (value->typeID()) {
    case kPVDictionaryTypeID: {
        auto& dict = static_cast<const PVDictionary&>(*value);
        QJ_DIRECT_DEBUG("\t%s = <dictionary (%ld entries)>:", k, long(dict.count()));
        for (const auto& [childKey, child] : dict)
            printKeyValueAt(childKey, child, depth + 1);
        break;
    }
    case kPVArrayTypeID: {
        auto& array = static_cast<const PVArray&>(*value);
        for (size_t i = 0; i < array.count(); ++i)
            printKeyValueAt(elementKey(key, i), array.values()[i], depth + 1);
        break;
    }
    case kPVStringTypeID:
        QJ_DIRECT_DEBUG("\t%s = %s", k, static_cast<const PVString&>(*value).c_str());
        break;
    case kPVNumberTypeID: {
        double d = 0;
        static_cast<const PVNumber&>(*value).getDouble(d);
        QJ_DIRECT_DEBUG("\t%s = %0.6f", k, d);
        break;
    }
    case kPVBooleanTypeID:
        QJ_DIRECT_DEBUG("\t%s = %d", k, static_cast<const PVBoolean&>(*value).value() ? 1 : 0);
        break;
    default:
        QJ_DIRECT_DEBUG("\t%s = <unhandled value type %lu>", k, typeOf(value));
    }
#undef QJ_DIRECT_DEBUG
}

} // namespace

// ---- construction ----

QJNameValuePair::QJNameValuePair() : fDictionary(PVMutableDictionary::create()) {}

// A null dictionary gives an empty pair rather than a pair without a dictionary, because the other
// methods dereference fDictionary without a test.
QJNameValuePair::QJNameValuePair(const PVDictionaryRef& dictionary)
    : fDictionary(dictionary ? PVMutableDictionary::createCopy(*dictionary) : PVMutableDictionary::create()) {
}

// The copy gets a dictionary of its own, so setting or removing a key in one pair does not show in
// the other. Arrays inside may still be shared by both, which clearInternal and insertInternal
// allow for.
QJNameValuePair::QJNameValuePair(const QJNameValuePair& other)
    : fDictionary(PVMutableDictionary::createCopy(*other.fDictionary)) {}

QJNameValuePair& QJNameValuePair::operator=(const QJNameValuePair& other) {
    if (this != &other)
        fDictionary = PVMutableDictionary::createCopy(*other.fDictionary);
    return *this;
}

QJNameValuePair::~QJNameValuePair() = default;

// ---- internal hooks ----

void QJNameValuePair::valuesChanged() {}

long QJNameValuePair::countInternal() const {
    return long(fDictionary->count());
}

// Gives -1 for an absent key, the number of elements for an array (0 for an empty one) and 1 for
// any other value. The isEmpty forms that take a key count on this and treat both -1 and 0 as
// empty.
long QJNameValuePair::countInternal(const PVStringRef& key) const {
    PVTypeRef value;
    if (!lookupInternal(key, value))
        return -1;
    if (auto array = PVCast<PVArray>(value))
        return long(array->count());
    return 1;
}

void QJNameValuePair::clearAllInternal() {
    fDictionary->removeAll();
    valuesChanged();
}

// A negative index removes the whole key. Otherwise one value goes: an array loses that element,
// and a single value acts like an array of one, so index 0 removes the key and a higher index is
// logged and ignored. An array that loses its last element stays under its key with a count of 0,
// so contains still answers true.
void QJNameValuePair::clearInternal(const PVStringRef& key, int index) {
    if (index < 0) {
        removeInternal(key);
        return;
    }
    PVTypeRef value;
    if (!lookupInternal(key, value))
        return;
    if (auto array = PVCast<PVArray>(value)) {
        if (size_t(index) >= array->count()) {
            QJ_LEGACY_FAULT("key %{public}s does not have element %{public}d in array of size %{public}ld",
                            keyText(key), index, long(array->count()));
            return;
        }
        // The 2 allows for the references value and array that this method itself holds. Keeping
        // one more local reference to the array would upset that count. The pointer comparison
        // then confirms that the array offered for change is the one looked up.
        PVMutableArray* inPlace = fDictionary->arrayForInPlaceChange(key->str(), 2);
        if (inPlace && inPlace == array.get()) {
            inPlace->removeAt(size_t(index));
        } else {
            // Copy on write: the stored array may be seen by a copy of this pair or by a reader.
            PVMutableArrayRef changed = PVMutableArray::createCopy(*array);
            changed->removeAt(size_t(index));
            setInternal(key, changed);
        }
        // Needed for the in-place branch, which bypasses setInternal and its own notification.
        valuesChanged();
        return;
    }
    if (index == 0)
        removeInternal(key);
    else
        QJ_LEGACY_FAULT("key %{public}s does not have element %{public}d in non-array type %{public}lu",
                        keyText(key), index, typeOf(value));
}

// valuesChanged runs even when the key was not there.
void QJNameValuePair::removeInternal(const PVStringRef& key) {
    fDictionary->removeValue(key->str());
    valuesChanged();
}

// Replaces whatever the key held. The dictionary can refuse a value; then valuesChanged is not
// called and the refusal becomes the false result of set.
bool QJNameValuePair::setInternal(const PVStringRef& key, const PVTypeRef& value) {
    if (!fDictionary->setValue(key->str(), value))
        return false;
    valuesChanged();
    return true;
}

// Picks the value that a typed get goes on to convert. A negative index means the first element of
// an array, and a single value answers to index 0 or below, so a caller can read a key alike
// whether it holds one value or several. With [5, 7] stored, index -1 gives 5 and index 1 gives 7;
// with a lone 5 stored, index 1 is logged and refused. A missing key fails without a log line, and
// out is written only on success.
bool QJNameValuePair::copyInternal(const PVStringRef& key, PVTypeRef& out, int index) const {
    PVTypeRef value;
    if (!lookupInternal(key, value))
        return false;
    if (auto array = PVCast<PVArray>(value)) {
        const int i = index < 0 ? 0 : index;
        if (size_t(i) < array->count()) {
            out = array->values()[size_t(i)];
            return true;
        }
        QJ_LEGACY_FAULT("specified index is out of range for key %{public}s (%{public}d of %{public}ld)",
                        keyText(key), i, long(array->count()));
        return false;
    }
    if (index <= 0) {
        out = std::move(value);
        return true;
    }
    QJ_LEGACY_FAULT("specified index %{public}d not applicable to type %{public}lu for key %{public}s", index,
                    typeOf(value), keyText(key));
    return false;
}

// A null key reads as missing. The C-string getters depend on that, as they pass on the result of
// keyFor without testing it.
bool QJNameValuePair::lookupInternal(const PVStringRef& key, PVTypeRef& out) const {
    if (!key)
        return false;
    out = fDictionary->valueForKey(key->str());
    return out != nullptr;
}

bool QJNameValuePair::containsInternal(const PVStringRef& key) const {
    return key && fDictionary->containsKey(key->str());
}

// Adds to what the key holds instead of replacing it. A new key takes the value as it is, a second
// insert turns a single value into an array, and an inserted array is spread into its elements
// rather than nested. Inserting 1, then 2, then the array [3, 4] leaves [1, 2, 3, 4].
bool QJNameValuePair::insertInternal(const PVStringRef& key, const PVTypeRef& value) {
    PVTypeRef existing;
    if (!lookupInternal(key, existing)) {
        bool stored = setInternal(key, value);
        valuesChanged();
        return stored;
    }
    auto added = PVCast<PVArray>(value);
    // Shared by the three branches below, so an array is spread the same way whether the target is
    // the stored array, its copy or a new one.
    auto append = [&](PVMutableArray& target) {
        if (added)
            target.appendAll(*added);
        else
            target.append(value);
    };
    bool stored = true;
    if (auto array = PVCast<PVArray>(existing)) {
        // In place only while nobody but this pair holds the array (existing and array are ours).
        PVMutableArray* inPlace = fDictionary->arrayForInPlaceChange(key->str(), 2);
        if (inPlace && inPlace == array.get()) {
            append(*inPlace);
        } else {
            // Someone else may be reading the stored array, so the copy grows and then takes its
            // place under the key; other holders keep seeing the old elements.
            PVMutableArrayRef grown = PVMutableArray::createCopy(*array);
            append(*grown);
            stored = setInternal(key, grown);
        }
    } else {
        // The value already there becomes element 0, ahead of what is added, so a read with index
        // -1 or 0 still gives the value inserted first.
        PVMutableArrayRef grown = PVMutableArray::create();
        grown->append(existing);
        append(*grown);
        stored = setInternal(key, grown);
    }
    // Appending in place does not touch the dictionary entry, so without this call that branch
    // would change the contents unannounced.
    valuesChanged();
    return stored;
}

// ---- keys, counts, removal ----

void QJNameValuePair::clear() {
    clearAllInternal();
}

// A key that cannot be made into a platform string clears nothing and is not logged.
void QJNameValuePair::clear(const char* key, int index) {
    if (PVStringRef k = keyFor(key))
        clear(k, index);
}

void QJNameValuePair::clear(const PVStringRef& key, int index) {
    if (key)
        clearInternal(key, index);
}

// Replaces the contents of keys and answers true even for an empty pair, where the list comes back
// empty.
bool QJNameValuePair::getKeys(std::vector<std::string>& keys) const {
    keys = fDictionary->keys();
    return true;
}

bool QJNameValuePair::contains(const char* key) const {
    PVStringRef k = keyFor(key);
    return k && contains(k);
}

bool QJNameValuePair::contains(const PVStringRef& key) const {
    return containsInternal(key);
}

long QJNameValuePair::count() const {
    return countInternal();
}

long QJNameValuePair::count(const char* key) const {
    PVStringRef k = keyFor(key);
    return k ? count(k) : -1;
}

long QJNameValuePair::count(const PVStringRef& key) const {
    return key ? countInternal(key) : -1;
}

bool QJNameValuePair::isEmpty() const {
    return count() <= 0;
}
bool QJNameValuePair::isEmpty(const char* key) const {
    return count(key) < 1;
}
bool QJNameValuePair::isEmpty(const PVStringRef& key) const {
    return count(key) < 1;
}

// ---- typed reads ----

bool QJNameValuePair::fromPvType(const PVTypeRef& value, short& out) {
    return readNumber(value, out, [](const PVNumber& n, short& o) {
        int16_t v;
        bool exact = n.getSInt16(v);
        o = v;
        return exact;
    });
}

bool QJNameValuePair::fromPvType(const PVTypeRef& value, uint16_t& out) {
    int v = 0;
    if (!fromPvType(value, v))
        return false;
    out = uint16_t(v);
    return true;
}

bool QJNameValuePair::fromPvType(const PVTypeRef& value, long long& out) {
    // int64_t may be long rather than long long, and these are different types even at the same
    // width, so the number is read into a local and then copied to the output.
    return readNumber(value, out, [](const PVNumber& n, long long& o) {
        int64_t v;
        bool exact = n.getSInt64(v);
        o = v;
        return exact;
    });
}

bool QJNameValuePair::fromPvType(const PVTypeRef& value, int& out) {
    return readNumber(value, out, [](const PVNumber& n, int& o) { return n.getSInt32(o); });
}

bool QJNameValuePair::fromPvType(const PVTypeRef& value, long& out) {
    return readNumber(value, out, [](const PVNumber& n, long& o) { return n.getLong(o); });
}

bool QJNameValuePair::fromPvType(const PVTypeRef& value, double& out) {
    return readDouble(value, out);
}

// Any number other than zero reads as true, so 1, -1 and 0.5 all do. Whether the conversion to
// double was exact does not matter here, and so its result is ignored. A value that is neither a
// boolean nor a number fails with out untouched.
bool QJNameValuePair::fromPvType(const PVTypeRef& value, bool& out) {
    if (auto b = PVCast<PVBoolean>(value)) {
        out = b->value();
        return true;
    }
    if (auto n = PVCast<PVNumber>(value)) {
        double d = 0;
        n->getDouble(d);
        out = d != 0;
        return true;
    }
    return false;
}

// A string is given as it is and data as Base64 text. Numbers and booleans are not turned into
// text: they end in the warning, with out emptied.
bool QJNameValuePair::fromPvType(const PVTypeRef& value, std::string& out) {
    if (auto s = PVCast<PVString>(value)) {
        out = s->str();
        return true;
    }
    if (auto d = PVCast<PVData>(value))
        return encodeBase64(d->bytes(), d->length(), out);
    out.clear();
    QJ_LEGACY_DEFAULT("#Warning type IDs do not match - %{public}lu", typeOf(value));
    return false;
}

// The source dictionary is copied, so setting or removing keys in out does not reach the
// dictionary it was read from. On a mismatch out keeps its earlier contents.
bool QJNameValuePair::fromPvType(const PVTypeRef& value, QJNameValuePair& out) {
    auto dict = PVCast<PVDictionary>(value);
    if (!dict) {
        QJ_LEGACY_FAULT("type IDs do not match - %{public}lu vs %{public}lu", typeOf(value),
                        static_cast<unsigned long>(kPVDictionaryTypeID));
        return false;
    }
    out.fDictionary = PVMutableDictionary::createCopy(*dict);
    out.valuesChanged();
    return true;
}

// The key is not known here and is logged as empty text. The PVStringRef getter does the cast
// itself instead of calling this, so its log line can name the key.
bool QJNameValuePair::fromPvType(const PVTypeRef& value, PVStringRef& out) {
    if (auto s = PVCast<PVString>(value)) {
        out = s;
        return true;
    }
    QJ_LEGACY_FAULT("type IDs do not match for key %{public}s - %{public}lu vs %{public}lu", "",
                    typeOf(value), static_cast<unsigned long>(kPVStringTypeID));
    return false;
}

// Hands out a pointer into the data object rather than a copy, so the bytes last only as long as
// something holds that object. On failure both outputs are untouched.
bool QJNameValuePair::fromPvType(const PVTypeRef& value, const char*& bytes, unsigned int& length) {
    auto d = PVCast<PVData>(value);
    if (!d) {
        QJ_LEGACY_FAULT("type IDs do not match - %{public}lu vs %{public}lu", typeOf(value),
                        static_cast<unsigned long>(kPVDataTypeID));
        return false;
    }
    // The length output is an unsigned int, so longer data is refused instead of being given with
    // a cut length.
    if (d->length() > UINT_MAX) {
        QJ_LEGACY_FAULT("can't convert %{public}u data bytes", unsigned(d->length()));
        return false;
    }
    bytes = reinterpret_cast<const char*>(d->bytes());
    length = unsigned(d->length());
    return true;
}

// A failure and a stored empty string both give an empty result; a caller that must tell them
// apart needs fromPvType.
std::string QJNameValuePair::toStdString(const PVTypeRef& value) {
    std::string out;
    if (!fromPvType(value, out))
        out.clear();
    return out;
}

bool QJNameValuePair::encodeBase64(const void* bytes, unsigned long length, std::string& out) {
    if (!PVBase64Encode(bytes, length, out))
        return false;
    QJ_LEGACY_DEBUG("processed %p %d to (%s)", static_cast<const void*>(out.c_str()), int(out.size()),
                    out.c_str());
    return true;
}

void QJNameValuePair::unsupported(const PVStringRef& key) const {
    const std::string domain = getDomainName();
    QJ_LEGACY_FAULT("Unsupported type at %@:%@ (domain:key)", domain.c_str(), keyText(key));
}

// Lookup, conversion, and the "Unsupported type" line when the conversion fails.
template <class T> bool QJNameValuePair::getConverted(const PVStringRef& key, T& out, int index) const {
    // A missing key or an unusable index returns before the conversion and gets no "Unsupported
    // type" line; that line is kept for a value that is present but cannot be read as asked. A
    // failed conversion may already have written to out: a double keeps the nearest value and a
    // string is emptied.
    PVTypeRef value;
    if (!copyInternal(key, value, index))
        return false;
    if (fromPvType(value, out))
        return true;
    unsupported(key);
    return false;
}

// The unsigned outputs are left untouched unless the number is exact: a negative number or one above
// the type's maximum is as inexact as a fraction, never wrapped into another value.
template <class T> bool QJNameValuePair::getNumber(const PVStringRef& key, T& out, int index) const {
    using Wide = std::conditional_t<std::is_same_v<T, uint16_t>, int, long long>;
    // uint16_t is read through int and uint32_t through long long, so values just outside the
    // range still fit and can be recognised. With 70000 stored, a uint16_t read gets 70000 in
    // wide, in_range fails and out keeps its old value; a stored -1 fails the same way.
    Wide wide = 0;
    if (!getConverted(key, wide, index))
        return false;
    if (!std::in_range<T>(wide)) {
        QJ_LEGACY_FAULT("could not get value");
        unsupported(key);
        return false;
    }
    out = T(wide);
    return true;
}

bool QJNameValuePair::get(const PVStringRef& key, PVTypeRef& out, int index) const {
    // Reset first, so that a failed read leaves null instead of the caller's earlier value.
    out = nullptr;
    return copyInternal(key, out, index);
}
bool QJNameValuePair::get(const PVStringRef& key, bool& out, int index) const {
    return getConverted(key, out, index);
}
bool QJNameValuePair::get(const PVStringRef& key, uint16_t& out, int index) const {
    return getNumber(key, out, index);
}
bool QJNameValuePair::get(const PVStringRef& key, short& out, int index) const {
    return getConverted(key, out, index);
}
bool QJNameValuePair::get(const PVStringRef& key, uint32_t& out, int index) const {
    return getNumber(key, out, index);
}
bool QJNameValuePair::get(const PVStringRef& key, long long& out, int index) const {
    return getConverted(key, out, index);
}
bool QJNameValuePair::get(const PVStringRef& key, int& out, int index) const {
    return getConverted(key, out, index);
}
bool QJNameValuePair::get(const PVStringRef& key, long& out, int index) const {
    return getConverted(key, out, index);
}
bool QJNameValuePair::get(const PVStringRef& key, float& out) const {
    // Reads through double with index -1, so an array gives its first element. The conversion to
    // double must be exact, but the step down to float may round without failing.
    double d = 0;
    if (!get(key, d, -1))
        return false;
    out = float(d);
    return true;
}
bool QJNameValuePair::get(const PVStringRef& key, double& out, int index) const {
    // The nearest value stays in out even when it was not exact.
    return getConverted(key, out, index);
}
bool QJNameValuePair::get(const PVStringRef& key, std::string& out, int index) const {
    return getConverted(key, out, index);
}
bool QJNameValuePair::get(const PVStringRef& key, PVStringRef& out, int index) const {
    PVTypeRef value;
    if (!copyInternal(key, value, index))
        return false;
    if (auto s = PVCast<PVString>(value)) {
        out = s;
        return true;
    }
    QJ_LEGACY_FAULT("type IDs do not match for key %{public}s - %{public}lu vs %{public}lu", keyText(key),
                    typeOf(value), static_cast<unsigned long>(kPVStringTypeID));
    unsupported(key);
    return false;
}
bool QJNameValuePair::get(const PVStringRef& key, const char*& bytes, unsigned int& length, int index) const {
    // The local reference ends with this method, so afterwards the pointer relies on the pair, or
    // another holder, keeping the data. Replacing or removing the key can leave the pointer
    // dangling.
    PVTypeRef value;
    if (!copyInternal(key, value, index))
        return false;
    if (fromPvType(value, bytes, length))
        return true;
    unsupported(key);
    return false;
}
bool QJNameValuePair::get(const PVStringRef& key, QJNameValuePair& out, int index) const {
    return getConverted(key, out, index);
}
bool QJNameValuePair::get(const PVStringRef& key, PVDataRef& out, int index) const {
    PVTypeRef value;
    if (!copyInternal(key, value, index))
        return false;
    if (auto d = PVCast<PVData>(value)) {
        out = d;
        return true;
    }
    QJ_LEGACY_FAULT("type IDs do not match for key %{public}s - %{public}lu vs %{public}lu", keyText(key),
                    typeOf(value), static_cast<unsigned long>(kPVDataTypeID));
    return false;
}
// Gives the whole array, which is why it uses lookupInternal; copyInternal would pick one element.
// The array is shared, not copied, so a caller that keeps it counts as a holder and makes later
// inserts and element removals work on a copy.
bool QJNameValuePair::get(const PVStringRef& key, PVArrayRef& out) const {
    PVTypeRef value;
    if (!lookupInternal(key, value))
        return false;
    if (auto a = PVCast<PVArray>(value)) {
        out = a;
        return true;
    }
    QJ_LEGACY_FAULT("type IDs do not match for key %{public}s - %{public}lu vs %{public}lu", keyText(key),
                    typeOf(value), static_cast<unsigned long>(kPVArrayTypeID));
    return false;
}

// A key that is not UTF-8 reads as a missing key (so the value output is still set to none).
#define QJ_NVP_CSTRING_GET(Type)                                                                             \
    bool QJNameValuePair::get(const char* key, Type& out, int index) const {                                 \
        return get(keyFor(key), out, index);                                                                 \
    }
// The float and the pointer-and-length getters are written out below because their parameters
// differ from the macro's.
QJ_NVP_CSTRING_GET(PVTypeRef)
QJ_NVP_CSTRING_GET(bool)
QJ_NVP_CSTRING_GET(uint16_t)
QJ_NVP_CSTRING_GET(short)
QJ_NVP_CSTRING_GET(uint32_t)
QJ_NVP_CSTRING_GET(long long)
QJ_NVP_CSTRING_GET(int)
QJ_NVP_CSTRING_GET(long)
QJ_NVP_CSTRING_GET(double)
QJ_NVP_CSTRING_GET(std::string)
QJ_NVP_CSTRING_GET(PVStringRef)
QJ_NVP_CSTRING_GET(QJNameValuePair)
#undef QJ_NVP_CSTRING_GET

bool QJNameValuePair::get(const char* key, float& out) const {
    return get(keyFor(key), out);
}

bool QJNameValuePair::get(const char* key, const char*& bytes, unsigned int& length, int index) const {
    return get(keyFor(key), bytes, length, index);
}

// ---- typed writes ----

PVBooleanRef QJCommonCreatePVBoolean(bool value) {
    return PVBoolean::create(value);
}
// Stored as a signed 32-bit number, since 65535 does not fit in 16 signed bits.
PVNumberRef QJCommonCreatePVNumberUInt16(uint16_t value) {
    return PVNumber::createSInt32(value);
}
PVNumberRef QJCommonCreatePVNumberInt16(short value) {
    return PVNumber::createSInt16(value);
}
// The 64 is the width of the stored number, not of the input: 4294967295 does not fit in 32 signed
// bits.
PVNumberRef QJCommonCreatePVNumberInt64(uint32_t value) {
    return PVNumber::createSInt64(value);
}
PVNumberRef QJCommonCreatePVNumberInt32(int value) {
    return PVNumber::createSInt32(value);
}
PVNumberRef QJCommonCreatePVNumberDouble(double value) {
    return PVNumber::createDouble(value);
}
PVStringRef QJCommonCreatePVString(const char* utf8) {
    return PVString::create(utf8);
}

// Every set and insert ends here. A null key or value means that the input had no platform form;
// it is logged and refused, and the dictionary stays as it was.
bool QJNameValuePair::store(const PVStringRef& key, const PVTypeRef& value, bool append) {
    if (!key || !value) {
        QJ_LEGACY_FAULT("could not create pv type for key %{public}s", keyText(key));
        return false;
    }
    return append ? insertInternal(key, value) : setInternal(key, value);
}

namespace {
// The stored form of each typed input.
PVTypeRef toPv(const PVTypeRef& v) {
    return v;
}
// The argument's C++ type decides what is stored and so what a later read accepts: true is stored
// as a boolean, which the double getter refuses, while 1 is stored as a 32-bit number, which it
// takes.
PVTypeRef toPv(bool v) {
    return QJCommonCreatePVBoolean(v);
}
PVTypeRef toPv(uint16_t v) {
    return QJCommonCreatePVNumberUInt16(v);
}
PVTypeRef toPv(short v) {
    return QJCommonCreatePVNumberInt16(v);
}
PVTypeRef toPv(uint32_t v) {
    return QJCommonCreatePVNumberInt64(v);
}
PVTypeRef toPv(long long v) {
    return PVNumber::createSInt64(v);
}
PVTypeRef toPv(int v) {
    return QJCommonCreatePVNumberInt32(v);
}
PVTypeRef toPv(long v) {
    return PVNumber::createLong(v);
}
PVTypeRef toPv(double v) {
    return QJCommonCreatePVNumberDouble(v);
}
PVTypeRef toPv(const char* v) {
    return QJCommonCreatePVString(v);
}
PVTypeRef toPv(const std::string& v) {
    return PVString::create(std::string_view(v));
}
PVTypeRef toPv(const PVStringRef& v) {
    return v;
}
// Stores a copy of the dictionary, so later sets on v do not change the stored value. It also
// means that a pair set into itself holds its earlier contents rather than a cycle.
PVTypeRef toPv(const QJNameValuePair& v) {
    return PVDictionary::createCopy(*v.getDictionary());
}
} // namespace

// Makes four writers for one type: set and insert, each by platform key and by C string. A
// C-string key that cannot be converted is sent to store with nulls, so the failure is logged in
// the same place as the others and gives false.
#define QJ_NVP_WRITE(Type)                                                                                   \
    bool QJNameValuePair::set(const PVStringRef& key, Type value) {                                          \
        return store(key, toPv(value), false);                                                               \
    }                                                                                                        \
    bool QJNameValuePair::insert(const PVStringRef& key, Type value) {                                       \
        return store(key, toPv(value), true);                                                                \
    }                                                                                                        \
    bool QJNameValuePair::set(const char* key, Type value) {                                                 \
        PVStringRef k = keyFor(key);                                                                         \
        return k ? set(k, value) : store(nullptr, nullptr, false);                                           \
    }                                                                                                        \
    bool QJNameValuePair::insert(const char* key, Type value) {                                              \
        PVStringRef k = keyFor(key);                                                                         \
        return k ? insert(k, value) : store(nullptr, nullptr, true);                                         \
    }
// The const char* entry matters for string literals: without it they would take the built-in
// conversion to bool ahead of the one to std::string.
QJ_NVP_WRITE(const PVTypeRef&)
QJ_NVP_WRITE(bool)
QJ_NVP_WRITE(uint16_t)
QJ_NVP_WRITE(short)
QJ_NVP_WRITE(uint32_t)
QJ_NVP_WRITE(long long)
QJ_NVP_WRITE(int)
QJ_NVP_WRITE(long)
QJ_NVP_WRITE(double)
QJ_NVP_WRITE(const char*)
QJ_NVP_WRITE(const std::string&)
QJ_NVP_WRITE(const PVStringRef&)
QJ_NVP_WRITE(const QJNameValuePair&)
#undef QJ_NVP_WRITE

void QJNameValuePair::merge(const QJNameValuePair& other, bool replace) {
    // A snapshot first: other may be this pair. Values are shared, never a mutable one.
    const PVDictionary::Map entries = other.fDictionary->entries();
    // Merging {a: 2} into {a: 1} gives a: 2 with replace and a: [1, 2] without it, by the same
    // rules as set and insert. Values are frozen on the way in, so an array that one pair later
    // grows in place is not the one the other pair holds.
    for (const auto& [key, value] : entries) {
        PVStringRef k = PVString::create(std::string_view(key));
        if (!k)
            continue;
        if (replace)
            setInternal(k, PVCopyFrozen(value));
        else
            insertInternal(k, PVCopyFrozen(value));
    }
    // Runs even when other has no entries.
    valuesChanged();
}

// ---- text ----

void QJNameValuePair::describe(std::string& out) const {
    // Whatever out held is dropped. An empty pair gives a placeholder line, so a logged
    // description is not blank.
    out.clear();
    if (fDictionary->empty()) {
        out = "<empty>\n";
        return;
    }
    describeEntries(*fDictionary, out, 0);
}

// The whole description goes out as a single log message, unlike printKeyValue, which logs line by
// line.
void QJNameValuePair::print() const {
    std::string text;
    describe(text);
    QJ_COMMON_LOG(QJCommonLogDirectHandle(), kPVLogTypeDebug, 2, "%s", text.c_str());
}

// A null name starts with an empty context, so entries of a nested dictionary "a" are then logged
// with the context "->a".
void QJNameValuePair::printCSV(const char* name) const {
    const std::string context = name ? name : "";
    for (const auto& [key, value] : *fDictionary)
        printCSVEntry(key, value, context, 0, false);
}

void QJNameValuePair::printCSVPrivate(const char* name) const {
    printCSVPrivate(*fDictionary, name);
}

void QJNameValuePair::printCSVPrivate(const PVDictionary& dictionary, const char* name) {
    const std::string context = name ? name : "";
    for (const auto& [key, value] : dictionary)
        printCSVEntry(key, value, context, 0, true);
}

void QJNameValuePair::printKeyValue(const std::string& key, const PVTypeRef& value, void*) {
    printKeyValueAt(key, value, 0);
}

// The domain shown before the key in the "Unsupported type" line.
std::string QJNameValuePair::getDomainName() const {
    return "Memory";
}

// ---- property lists and files ----

namespace {
// Shared by the XML and the binary form. out is assigned only on success, so a failed attempt
// leaves the caller's data as it was.
bool writeList(const PVTypeRef& dict, PVPropertyListFormat format, PVDataRef& out) {
    PVError error;
    PVDataRef data = PVPropertyListCreateData(dict, format, &error);
    if (!data) {
        QJ_LEGACY_FAULT("could not write data, error code, %{public}ld, error domain, %{public}s", error.code,
                        error.domain.empty() ? "unknown error" : error.domain.c_str());
        return false;
    }
    out = std::move(data);
    return true;
}
} // namespace

bool QJNameValuePair::serialize(PVDataRef& out) const {
    return writeList(fDictionary, kPVPropertyListXMLFormat_v1_0, out);
}

bool QJNameValuePair::serializeBinary(PVDataRef& out) const {
    return writeList(fDictionary, kPVPropertyListBinaryFormat_v1_0, out);
}

// The root of the list must be a dictionary. The contents are replaced only after both tests have
// passed, so a failure leaves the pair unchanged. The parsed dictionary is copied because the pair
// needs one that it can change.
bool QJNameValuePair::deserialize(const PVDataRef& data) {
    PVError error;
    PVTypeRef list = PVPropertyListCreateWithData(data, nullptr, &error);
    if (!list) {
        QJ_LEGACY_FAULT("could not create intermediate property list - %{public}ld (%{public}s)", error.code,
                        error.domain.empty() ? "unknown error" : error.domain.c_str());
        return false;
    }
    auto dict = PVCast<PVDictionary>(list);
    if (!dict) {
        QJ_LEGACY_FAULT("type IDs do not match - %{public}lu vs %{public}lu", typeOf(list),
                        static_cast<unsigned long>(kPVDictionaryTypeID));
        return false;
    }
    fDictionary = PVMutableDictionary::createCopy(*dict);
    valuesChanged();
    return true;
}

// The two kinds of failure leave different contents. A file that cannot be read, a missing one
// included, empties the pair, while a file that was read but is not a dictionary property list
// leaves the earlier contents in place. Both give false, so a caller cannot take false to mean
// that the pair is empty.
bool QJNameValuePair::loadFromFile(const char* path) {
    PVError error;
    PVDataRef data;
    // A null path is given EINVAL, so it is logged as a read error and not as a missing file,
    // which gets only a debug line.
    if (path)
        data = PVDataCreateWithContentsOfFile(path, PVPropertyListLimits{}.maxBytes, &error);
    else
        PVErrorSet(&error, EINVAL, kPVPOSIXErrorDomain, "no path");
    if (!data) {
        clearAllInternal();
        if (error.code == ENOENT)
            QJ_LEGACY_DEBUG("file %s does not exist... clearing, error, %s", path, error.description.c_str());
        else
            QJ_LEGACY_INFO("#Warning Error reading file %{public}s: %{public}s", path ? path : "(null)",
                           error.description.c_str());
        return false;
    }
    if (!deserialize(data)) {
        // path is not null here, since a null path leaves data null and has already returned
        // above.
        QJ_LEGACY_FAULT("could not deserialize property list from %{public}s", path);
        return false;
    }
    return true;
}

// Writes the XML form without a protection class; saveToBinaryFile is the one that lets the caller
// choose a class.
bool QJNameValuePair::saveToFile(const char* path) {
    PVDataRef data;
    if (!serialize(data)) {
        QJ_LEGACY_FAULT("Could not serialize data for file %{public}s", path ? path : "(null)");
        return false;
    }
    return writeDataToFile(path, data, kQJNVPDataProtectionNone);
}

bool QJNameValuePair::saveToBinaryFile(const char* path, QJNVPDataProtection protection) {
    PVDataRef data;
    if (!serializeBinary(data)) {
        QJ_LEGACY_FAULT("Could not serialize data for file %{public}s", path ? path : "(null)");
        return false;
    }
    return writeDataToFile(path, data, protection);
}

// Last step of both save methods. The path is tested before the data, and the protection class is
// set only once the atomic write has succeeded, because it belongs to the new file that the write
// puts in place.
bool QJNameValuePair::writeDataToFile(const char* path, const PVDataRef& data,
                                      QJNVPDataProtection protection) {
    if (!path || !*path) {
        QJ_LEGACY_FAULT("Could not create PVURL for file: %{public}s", path ? path : "(null)");
        return false;
    }
    // State files are 0600 whatever the class.
    if (!data || !PVDataWriteToFileAtomically(path, data->bytes(), data->length(), 0600)) {
        QJ_LEGACY_FAULT("Could not write data to disk %{public}s", path);
        return false;
    }
    // The new file carries its class as every protected file does (the replaced file's class went with
    // it); kQJNVPDataProtectionNone leaves the file system's default, no class at all. A file system
    // without the attribute keeps the data: the helper logs the refusal, and the write stands.
    switch (protection) {
    case kQJNVPDataProtectionComplete:
        QJCommonSetFileProtectionClass(path, kPVDataProtectionClassA);
        break;
    case kQJNVPDataProtectionUntilFirstUnlock:
        QJCommonSetFileProtectionClass(path, kPVDataProtectionClassC);
        break;
    default:
        break;
    }
    return true;
}
