// Property-list arguments (the platform's values and name-value pairs) and the property-list and byte
// forms of coded invocations, which recording writes and replay reads back.
#include "Shared/Intersilo/Runtime/QJIntersiloInvocation.h"

#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"

namespace {

// Written and read back through this one constant: if the two sides differed, a recorded
// placeholder would come back as an ordinary dictionary.
constexpr const char* kUnencodableKey = "QJIntersiloUnencodable";

// Built on the first call and then shared, so every argument without a property-list form gets the
// same one-entry dictionary.
const PVTypeRef& unencodableMarker() {
    static const PVTypeRef sMarker = PVDictionary::create({{kUnencodableKey, PVBoolean::trueValue()}});
    return sMarker;
}

// Matches by content, not by address, because a marker parsed from recorded bytes is a different
// object from the shared one. The count must be exactly 1, so a larger dictionary that merely
// contains the key stays an ordinary value.
bool isUnencodableMarker(const PVTypeRef& element) {
    auto dictionary = PVCast<PVDictionary>(element);
    if (!dictionary || dictionary->count() != 1)
        return false;
    auto flag = dictionary->valueForKeyAs<PVBoolean>(kUnencodableKey);
    return flag && flag->value();
}

// The alternative the variant holds picks the property-list class, so true is written as a boolean
// and not as the number 1. The result is never null, which keeps each argument at its own index in
// the list.
PVTypeRef elementForValue(const QJIntersiloCodedValue& coded) {
    PVTypeRef element = std::visit(
        [](const auto& value) -> PVTypeRef {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, QJIntersiloUnencodable>)
                return nullptr;
            else if constexpr (std::is_same_v<V, bool>)
                return PVBoolean::create(value);
            else if constexpr (std::is_same_v<V, int64_t>)
                return PVNumber::createSInt64(value);
            else if constexpr (std::is_same_v<V, uint64_t>)
                return PVNumber::createUInt64(value);
            else if constexpr (std::is_same_v<V, double>)
                return PVNumber::createDouble(value);
            else if constexpr (std::is_same_v<V, std::string>)
                return PVString::create(value); // null for text that is not UTF-8
            else
                return value;
        },
        coded);
    // Whatever has no property-list form (nothing, a null value, text that is not UTF-8) is the placeholder.
    return element ? element : unencodableMarker();
}

// The element as the coded value that its argument's type code takes: objects and records keep the
// property-list value; everything else goes through the plain-value rules of the decoding, so that a
// value of the wrong kind becomes the placeholder.
QJIntersiloCodedValue valueForElement(const std::string& typeCode, const PVTypeRef& element) {
    // Must come before the object branch: for a code starting with '@' the marker dictionary would
    // otherwise be handed on as a real argument.
    if (!element || isUnencodableMarker(element))
        return QJIntersiloUnencodable{};
    if (!typeCode.empty() && (typeCode.front() == '@' || typeCode.front() == '{'))
        return QJIntersiloPlistValue(element);
    // Stays the placeholder when the element is neither boolean, number nor string, for example an
    // array stored where the type code wants a plain value.
    QJIntersiloCodedValue plain = QJIntersiloUnencodable{};
    if (auto flag = PVCast<PVBoolean>(element)) {
        plain = flag->value();
    } else if (auto number = PVCast<PVNumber>(element)) {
        double real = 0;
        int64_t integer = 0;
        uint64_t natural = 0;
        // Floating-point numbers are taken first, so 2.5 is not asked for as an integer. The
        // unsigned read is the last resort, for values that the signed one refuses.
        if (number->isFloatType() && number->getDouble(real))
            plain = real;
        else if (number->getSInt64(integer))
            plain = integer;
        else if (number->getUInt64(natural))
            plain = natural;
    } else if (auto text = PVCast<PVString>(element)) {
        plain = text->str();
    }
    return QJIntersiloEncodeArgument(QJIntersiloDecodeArgument(typeCode, plain));
}

} // namespace

template <class T> QJIntersiloArgument QJIntersiloPlistTraits<T>::wrap(std::shared_ptr<const T> value) {
    return QJIntersiloArgument(PVCopyFrozen(std::move(value)));
}

// Null means either that the argument holds another alternative or that its value is of another
// class than T. The general PVType needs no cast.
template <class T> std::shared_ptr<const T> QJIntersiloPlistTraits<T>::unwrap(QJIntersiloArgument&& arg) {
    auto* value = std::get_if<QJIntersiloPlistValue>(&arg);
    if (!value)
        return nullptr;
    if constexpr (std::is_same_v<T, PVType>)
        return std::move(*value);
    else
        return PVCast<T>(*value);
}

// The template bodies are in this source file, so a further property-list class needs its own line
// here or its users will not link.
template struct QJIntersiloPlistTraits<PVType>;
template struct QJIntersiloPlistTraits<PVString>;
template struct QJIntersiloPlistTraits<PVNumber>;
template struct QJIntersiloPlistTraits<PVBoolean>;
template struct QJIntersiloPlistTraits<PVData>;
template struct QJIntersiloPlistTraits<PVDate>;
template struct QJIntersiloPlistTraits<PVArray>;
template struct QJIntersiloPlistTraits<PVDictionary>;

QJIntersiloArgument QJIntersiloArgumentTraits<QJNameValuePair>::wrap(const QJNameValuePair& value) {
    return QJIntersiloArgument(PVCopyFrozen(value.getDictionary()));
}

// An argument that is not a dictionary gives a pair built from a null dictionary.
QJNameValuePair QJIntersiloArgumentTraits<QJNameValuePair>::unwrap(QJIntersiloArgument&& arg) {
    return QJNameValuePair(QJIntersiloPlistTraits<PVDictionary>::unwrap(std::move(arg)));
}

// The list is selector, type encoding, then the arguments. For "setValid:" with "v@:B" and true it
// is ["setValid:", "v@:B", true]; the argument sits at index 2, which is also its index in the
// signature, after the target and selector.
QJIntersiloPlistValue QJIntersiloCodedInvocation::propertyList() const {
    auto selectorName = PVString::create(selector);
    auto encoding = PVString::create(typeEncoding);
    // The selector and encoding have no placeholder: if either cannot become a string, the whole
    // call has no list.
    if (!selectorName || !encoding)
        return nullptr;
    std::vector<PVTypeRef> elements{selectorName, encoding};
    elements.reserve(arguments.size() + 2);
    for (const auto& argument : arguments)
        elements.push_back(elementForValue(argument));
    return PVArray::create(std::move(elements));
}

std::optional<QJIntersiloCodedInvocation>
QJIntersiloCodedInvocation::fromPropertyList(const QJIntersiloPlistValue& list) {
    auto array = PVCast<PVArray>(list);
    if (!array || array->count() < 2)
        return std::nullopt;
    auto selectorName = PVCast<PVString>(array->valueAt(0));
    auto encoding = PVCast<PVString>(array->valueAt(1));
    if (!selectorName || !encoding)
        return std::nullopt;
    // Types come from the encoding stored in the list itself, and one that does not parse rejects
    // the whole call.
    auto signature = QJIntersiloMethodSignature::fromTypeEncoding(encoding->str());
    if (!signature)
        return std::nullopt;
    QJIntersiloCodedInvocation coded{selectorName->str(), encoding->str(), {}};
    // Stops at the shorter of list and signature: with "v@:B" only index 2 is read and further
    // elements are dropped, while a short list leaves fewer arguments than the signature names.
    for (size_t i = 2; i < array->count() && i < signature->numberOfArguments(); ++i)
        coded.arguments.push_back(valueForElement(signature->argumentType(i), array->valueAt(i)));
    return coded;
}

// An empty vector means failure, in building the list or in serializing it; fromData turns such
// empty input into nullopt.
std::vector<uint8_t> QJIntersiloCodedInvocation::data() const {
    QJIntersiloPlistValue list = propertyList();
    PVDataRef bytes = list ? PVPropertyListCreateData(list, kPVPropertyListBinaryFormat_v1_0) : nullptr;
    return bytes ? bytes->vector() : std::vector<uint8_t>{};
}

std::optional<QJIntersiloCodedInvocation> QJIntersiloCodedInvocation::fromData(const uint8_t* bytes,
                                                                               size_t length) {
    if (!bytes || length == 0)
        return std::nullopt;
    return fromPropertyList(PVPropertyListCreateWithData(bytes, length));
}
