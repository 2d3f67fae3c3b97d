#pragma once
// An intersilo invocation: one call captured by a proxy, made of the method's selector information and
// its arguments. Delivery, recording and replay all use this one object.
//
// Each argument is a QJIntersiloArgument: a plain value (bool, signed or unsigned integer, double,
// string), a property-list value (the platform's PVTypeRef and its typed refs, and QJNameValuePair, which
// travels as its dictionary), an object box (anything else: replies, proxies, shared objects, records),
// or unset. Property-list values cross silos frozen (an immutable copy of a mutable container), so the
// sender and the recipient never share anything mutable. Every argument can be encoded as a
// property-list value or, when it cannot, as the unencodable placeholder (QJIntersiloCodedInvocation);
// decoding a coded invocation yields an invocation whose placeholders are unset, and an unset argument
// reaches the method as its type's zero value (null for pointers and replies, an empty pair).
//
// An invocation belongs to one thread at a time: built by the sender, moved into the delivery work, run
// on the recipient's silo.
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Dispatch/PVFunction.h"
#include "Platform/Dispatch/PVSmallBlocks.h"
#include "Shared/Intersilo/Runtime/QJIntersiloInterface.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

class PVType;
class PVString;
class PVNumber;
class PVBoolean;
class PVData;
class PVDate;
class PVArray;
class PVDictionary;
class QJIntersiloProxy;
class QJNameValuePair;

// Stands in a coded invocation for an argument that cannot be encoded.
struct QJIntersiloUnencodable {
    bool operator==(const QJIntersiloUnencodable&) const = default;
};

using QJIntersiloPlistValue = std::shared_ptr<const PVType>;

using QJIntersiloCodedValue =
    std::variant<QJIntersiloUnencodable, bool, int64_t, uint64_t, double, std::string, QJIntersiloPlistValue>;

// The portable form of an invocation: what recording writes and replay reads.
struct QJIntersiloCodedInvocation {
    std::string selector;
    std::string typeEncoding;
    std::vector<QJIntersiloCodedValue> arguments; // one per declared argument, in order

    // As one property-list value: the array [selector, type encoding, argument...], each argument as the
    // value of its kind (numbers, strings, the property-list values themselves) and the placeholder as
    // the dictionary {"QJIntersiloUnencodable": true}.
    QJIntersiloPlistValue propertyList() const;
    // Reads such an array back, each element by the first character of its argument's type code (the
    // same rules as QJIntersiloDecodeArgument; what does not fit becomes the placeholder, elements past
    // the declared arguments are ignored). nullopt when it is not such an array or its type encoding
    // cannot be read. The list may come from a file: nothing in it is trusted.
    static std::optional<QJIntersiloCodedInvocation> fromPropertyList(const QJIntersiloPlistValue& list);

    // The byte form that recording writes: propertyList() as a binary property list; empty when it
    // cannot be written (a container that contains itself).
    std::vector<uint8_t> data() const;
    // nullopt for bytes that are not a property list of the form above.
    static std::optional<QJIntersiloCodedInvocation> fromData(const uint8_t* bytes, size_t length);
};

// Where a forwarded reply goes: posts work to the caller's silo, where it runs only while the caller is
// still there and valid.
class QJIntersiloReplyRoute {
public:
    virtual ~QJIntersiloReplyRoute() = default;
    virtual void deliver(PVBlock work) const = 0;
};

// The box around an argument that is not a plain value. Boxes are made by the sender and freed on the
// recipient's silo: their blocks are recycled.
class QJIntersiloObject : public pvsmallblocks::Recycled<QJIntersiloObject> {
public:
    virtual ~QJIntersiloObject() = default;
    virtual const std::type_info& type() const = 0;
    virtual bool isNull() const { return false; }
    virtual QJIntersiloCodedValue encode() const { return QJIntersiloUnencodable{}; }
    // The most-derived address of the object the argument names (return-address checks), or null.
    virtual const void* identity() const { return nullptr; }
    // Return addresses: become a reference to proxy (as the argument's type); false when proxy does not
    // implement that type.
    virtual bool becomeProxy(const std::shared_ptr<QJIntersiloProxy>& proxy) {
        (void)proxy;
        return false;
    }
    // Replies: replace the reply by one that runs it through route; false for anything else.
    virtual bool forwardReply(std::shared_ptr<const QJIntersiloReplyRoute> route) {
        (void)route;
        return false;
    }
};

// The box of type Box (or a box derived from it) that object is, or null. A box is almost always exactly
// the class its argument type makes, which one type comparison confirms; dynamic_cast only for the rest.
template <class Exact, class Box = Exact> Box* QJIntersiloBoxCast(QJIntersiloObject* object) {
    if (!object)
        return nullptr;
    if (typeid(*object) == typeid(Exact))
        return static_cast<Exact*>(object);
    return dynamic_cast<Box*>(object);
}

using QJIntersiloArgument = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                                         QJIntersiloPlistValue, std::unique_ptr<QJIntersiloObject>>;

// A reply: a typed, move-only callable that the recipient calls (any number of times) to answer. Passed
// through a proxy, it runs on the caller's silo, and not at all once the caller is gone or invalid. A null
// reply means that the caller wants no answer; calling one does nothing.
template <class Signature> class QJReply;

template <class... Args> class QJReply<void(Args...)> {
public:
    QJReply() = default;
    QJReply(std::nullptr_t) {}
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, QJReply> &&
                                                !std::is_same_v<std::decay_t<F>, std::nullptr_t> &&
                                                std::is_invocable_v<F&, Args...>>>
    QJReply(F&& f) : fFunction(std::forward<F>(f)) {}

    QJReply(QJReply&&) noexcept = default;
    QJReply& operator=(QJReply&&) noexcept = default;

    explicit operator bool() const { return static_cast<bool>(fFunction); }
    void operator()(Args... args) const {
        if (fFunction)
            fFunction(std::forward<Args>(args)...);
    }

private:
    PVFunction<void(Args...)> fFunction;
};

template <class T> class QJIntersiloValueBox : public QJIntersiloObject {
public:
    explicit QJIntersiloValueBox(T value) : fValue(std::move(value)) {}
    const std::type_info& type() const override { return typeid(T); }
    T fValue;
};

template <class T> class QJIntersiloSharedBox : public QJIntersiloValueBox<std::shared_ptr<T>> {
public:
    using QJIntersiloValueBox<std::shared_ptr<T>>::QJIntersiloValueBox;
    bool isNull() const override { return this->fValue == nullptr; }
    const void* identity() const override {
        if constexpr (std::is_polymorphic_v<T>)
            return dynamic_cast<const void*>(this->fValue.get());
        else
            return this->fValue.get();
    }
    bool becomeProxy(const std::shared_ptr<QJIntersiloProxy>& proxy) override;
};

template <class... Args> class QJIntersiloReplyBox : public QJIntersiloValueBox<QJReply<void(Args...)>> {
public:
    using Reply = QJReply<void(Args...)>;
    using QJIntersiloValueBox<Reply>::QJIntersiloValueBox;
    bool isNull() const override { return !this->fValue; }
    bool forwardReply(std::shared_ptr<const QJIntersiloReplyRoute> route) override {
        // The caller's reply and its route in one block, shared by every answer the recipient sends and
        // freed on whichever silo lets go last (so a recycled one).
        struct Forwarded {
            Reply original;
            std::shared_ptr<const QJIntersiloReplyRoute> route;
        };
        auto forwarded = std::allocate_shared<Forwarded>(
            pvsmallblocks::Allocator<Forwarded>(), Forwarded{std::move(this->fValue), std::move(route)});
        this->fValue = Reply([forwarded](Args... args) {
            forwarded->route->deliver([forwarded, values = std::tuple<std::decay_t<Args>...>(
                                                      std::forward<Args>(args)...)]() mutable {
                std::apply([&](auto&... a) { forwarded->original(std::move(a)...); }, values);
            });
        });
        return true;
    }
};

// How a C++ argument type travels in an invocation. Specialisations: bool, integers and enumerations,
// floating point, std::string, property-list values, shared pointers (objects and return addresses) and
// replies; anything else travels in a value box and is encoded as the placeholder.
template <class T, class Enable = void> struct QJIntersiloArgumentTraits {
    static_assert(std::is_default_constructible_v<T>, "intersilo arguments need a zero value");
    static QJIntersiloArgument wrap(T value) {
        return std::make_unique<QJIntersiloValueBox<T>>(std::move(value));
    }
    static T unwrap(QJIntersiloArgument&& arg) {
        if (auto* object = std::get_if<std::unique_ptr<QJIntersiloObject>>(&arg)) {
            if (auto* box = QJIntersiloBoxCast<QJIntersiloValueBox<T>>(object->get()))
                return std::move(box->fValue);
        }
        return T{};
    }
};

namespace QJIntersiloArgumentDetail {
template <class N> N number(const QJIntersiloArgument& arg) {
    if (auto* b = std::get_if<bool>(&arg))
        return static_cast<N>(*b);
    if (auto* i = std::get_if<int64_t>(&arg))
        return static_cast<N>(*i);
    if (auto* u = std::get_if<uint64_t>(&arg))
        return static_cast<N>(*u);
    if (auto* d = std::get_if<double>(&arg)) {
        // A replayed recording is a file: a double past an integer argument's range is clamped.
        if constexpr (std::is_integral_v<N> && !std::is_same_v<N, bool>)
            return PVSaturateToInteger<N>(*d);
        else
            return static_cast<N>(*d);
    }
    return N{};
}
} // namespace QJIntersiloArgumentDetail

template <> struct QJIntersiloArgumentTraits<bool> {
    static QJIntersiloArgument wrap(bool value) { return value; }
    static bool unwrap(QJIntersiloArgument&& arg) {
        return QJIntersiloArgumentDetail::number<int64_t>(arg) != 0;
    }
};

template <class T>
struct QJIntersiloArgumentTraits<
    T, std::enable_if_t<(std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>>> {
    using Underlying =
        typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
    static QJIntersiloArgument wrap(T value) {
        if constexpr (std::is_signed_v<Underlying>)
            return static_cast<int64_t>(value);
        else
            return static_cast<uint64_t>(value);
    }
    static T unwrap(QJIntersiloArgument&& arg) {
        return static_cast<T>(QJIntersiloArgumentDetail::number<Underlying>(arg));
    }
};

template <class T> struct QJIntersiloArgumentTraits<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static QJIntersiloArgument wrap(T value) { return static_cast<double>(value); }
    static T unwrap(QJIntersiloArgument&& arg) {
        return static_cast<T>(QJIntersiloArgumentDetail::number<double>(arg));
    }
};

template <> struct QJIntersiloArgumentTraits<std::string> {
    static QJIntersiloArgument wrap(std::string value) { return QJIntersiloArgument(std::move(value)); }
    static std::string unwrap(QJIntersiloArgument&& arg) {
        if (auto* s = std::get_if<std::string>(&arg))
            return std::move(*s);
        return {};
    }
};

// Property-list values of any kind (PVTypeRef) or of one kind (PVDictionaryRef, PVStringRef...): carried
// frozen as a QJIntersiloPlistValue; a value of another kind reaches the method as null. Defined with the
// property-list coding, for the kinds listed below.
template <class T> struct QJIntersiloPlistTraits {
    static QJIntersiloArgument wrap(std::shared_ptr<const T> value);
    static std::shared_ptr<const T> unwrap(QJIntersiloArgument&& arg);
};
#define QJ_INTERSILO_PLIST_KIND(T)                                                                           \
    extern template struct QJIntersiloPlistTraits<T>;                                                        \
    template <> struct QJIntersiloArgumentTraits<std::shared_ptr<const T>> : QJIntersiloPlistTraits<T> {};
QJ_INTERSILO_PLIST_KIND(PVType)
QJ_INTERSILO_PLIST_KIND(PVString)
QJ_INTERSILO_PLIST_KIND(PVNumber)
QJ_INTERSILO_PLIST_KIND(PVBoolean)
QJ_INTERSILO_PLIST_KIND(PVData)
QJ_INTERSILO_PLIST_KIND(PVDate)
QJ_INTERSILO_PLIST_KIND(PVArray)
QJ_INTERSILO_PLIST_KIND(PVDictionary)
#undef QJ_INTERSILO_PLIST_KIND

// A name-value pair travels as a frozen copy of its dictionary and is encoded as that dictionary; the
// method receives a pair made from it (an empty one when the argument holds anything else). Subclasses
// of QJNameValuePair are not covered: they travel boxed.
template <> struct QJIntersiloArgumentTraits<QJNameValuePair> {
    static QJIntersiloArgument wrap(const QJNameValuePair& value);
    static QJNameValuePair unwrap(QJIntersiloArgument&& arg);
};

template <class T> struct QJIntersiloArgumentTraits<std::shared_ptr<T>> {
    static QJIntersiloArgument wrap(std::shared_ptr<T> value) {
        return std::make_unique<QJIntersiloSharedBox<T>>(std::move(value));
    }
    static std::shared_ptr<T> unwrap(QJIntersiloArgument&& arg) {
        if (auto* object = std::get_if<std::unique_ptr<QJIntersiloObject>>(&arg)) {
            if (auto* box =
                    QJIntersiloBoxCast<QJIntersiloSharedBox<T>, QJIntersiloValueBox<std::shared_ptr<T>>>(
                        object->get()))
                return std::move(box->fValue);
        }
        return nullptr;
    }
};

template <class... Args> struct QJIntersiloArgumentTraits<QJReply<void(Args...)>> {
    using Reply = QJReply<void(Args...)>;
    static QJIntersiloArgument wrap(Reply value) {
        return std::make_unique<QJIntersiloReplyBox<Args...>>(std::move(value));
    }
    static Reply unwrap(QJIntersiloArgument&& arg) {
        if (auto* object = std::get_if<std::unique_ptr<QJIntersiloObject>>(&arg)) {
            if (auto* box = QJIntersiloBoxCast<QJIntersiloReplyBox<Args...>, QJIntersiloValueBox<Reply>>(
                    object->get()))
                return std::move(box->fValue);
        }
        return nullptr;
    }
};

// Moves from into the raw storage at to and ends from. The plain values (the alternatives before the
// string) are copied without the variant's generic move and need no destructor.
inline void QJIntersiloRelocateArgument(QJIntersiloArgument& from, QJIntersiloArgument* to) noexcept {
    static_assert(std::is_same_v<std::variant_alternative_t<5, QJIntersiloArgument>, std::string>);
    void* place = static_cast<void*>(to);
    switch (from.index()) {
    case 0:
        ::new (place) QJIntersiloArgument();
        return;
    case 1:
        ::new (place) QJIntersiloArgument(std::in_place_index<1>, *std::get_if<1>(&from));
        return;
    case 2:
        ::new (place) QJIntersiloArgument(std::in_place_index<2>, *std::get_if<2>(&from));
        return;
    case 3:
        ::new (place) QJIntersiloArgument(std::in_place_index<3>, *std::get_if<3>(&from));
        return;
    case 4:
        ::new (place) QJIntersiloArgument(std::in_place_index<4>, *std::get_if<4>(&from));
        return;
    default:
        ::new (place) QJIntersiloArgument(std::move(from));
        std::destroy_at(&from);
        return;
    }
}

class QJIntersiloInvocation {
public:
    // An invocation with every argument unset.
    explicit QJIntersiloInvocation(const QJIntersiloSelectorInfo& info);
    QJIntersiloInvocation(QJIntersiloInvocation&& other) noexcept
        : fInfo(other.fInfo), fRetained(other.fRetained), fReturnValue(std::move(other.fReturnValue)) {
        takeArgumentsOf(other);
    }
    QJIntersiloInvocation& operator=(QJIntersiloInvocation&& other) noexcept;
    ~QJIntersiloInvocation() {
        if (fHeap) {
            destroyArguments();
            return;
        }
        // Plain values (the alternatives before the string) have nothing to destroy.
        for (uint32_t i = 0; i < fCount; ++i)
            if (fInline[i].index() >= 5)
                std::destroy_at(&fInline[i]);
    }

    const QJIntersiloSelectorInfo& selectorInfo() const { return *fInfo; }
    // Receiver and selector included, as in the signature.
    size_t numberOfArguments() const { return fCount + 2; }

    // Indices follow the invocation convention: the first declared argument is 2.
    QJIntersiloArgument& argument(int index) {
        if (index < 2 || static_cast<size_t>(index) >= numberOfArguments())
            failArgumentIndex();
        return arguments()[index - 2];
    }
    const QJIntersiloArgument& argument(int index) const {
        return const_cast<QJIntersiloInvocation*>(this)->argument(index);
    }
    template <class T> void setArgument(int index, T value) {
        QJIntersiloArgument& slot = argument(index);
        if (slot.index() == 0) {
            // An unset argument holds nothing to destroy: the value is made right in its place.
            ::new (static_cast<void*>(&slot))
                QJIntersiloArgument(QJIntersiloArgumentTraits<T>::wrap(std::move(value)));
            return;
        }
        slot = QJIntersiloArgumentTraits<T>::wrap(std::move(value));
    }
    template <class T> T takeArgument(int index) {
        return QJIntersiloArgumentTraits<T>::unwrap(std::move(argument(index)));
    }
    // The argument's box, or null when it holds a plain value or nothing.
    QJIntersiloObject* objectArgument(int index);

    template <class T> void setReturnValue(T value) {
        fReturnValue =
            std::make_unique<QJIntersiloArgument>(QJIntersiloArgumentTraits<T>::wrap(std::move(value)));
    }
    QJIntersiloArgument takeReturnValue() {
        if (!fReturnValue)
            return std::monostate{};
        return std::move(*fReturnValue);
    }

    // Set once the invocation owns its arguments for delivery; forwarding an invocation twice is a bug.
    bool argumentsRetained() const { return fRetained; }
    void retainArguments() { fRetained = true; }

    // Calls the method on target; false when target does not implement the method's protocol (or the
    // method has no invoker).
    bool invoke(QJIntersiloProxyDelegateProtocol& target) {
        QJIntersiloMethodInvoker invoker = fInfo->invoker();
        return invoker && invoker(target, *this);
    }

    QJIntersiloCodedInvocation encode() const;
    // The invocation that a coded one describes, looked up by selector name; nullopt when the selector
    // is unknown or its type encoding differs (the coded form may come from an old recording).
    static std::optional<QJIntersiloInvocation> decode(const QJIntersiloCodedInvocation& coded);

private:
    // Most methods take one or two arguments: those stay inside the invocation, which travels inside the
    // delivery's own block, so a call allocates nothing for them; more go to a recycled block (made by the
    // sender, freed on the recipient's silo). Moving one moves pointers or plain values, as a rule.
    static constexpr uint32_t kInlineArguments = 2;

    QJIntersiloArgument* arguments() { return fHeap ? fHeap : fInline; }
    const QJIntersiloArgument* arguments() const { return fHeap ? fHeap : fInline; }
    void takeArgumentsOf(QJIntersiloInvocation& other) noexcept {
        fCount = std::exchange(other.fCount, 0);
        fHeap = std::exchange(other.fHeap, nullptr);
        if (!fHeap)
            for (uint32_t i = 0; i < fCount; ++i)
                QJIntersiloRelocateArgument(other.fInline[i], &fInline[i]);
    }
    void destroyArguments() noexcept;
    [[noreturn]] static void failArgumentIndex();

    const QJIntersiloSelectorInfo* fInfo;
    uint32_t fCount = 0;
    bool fRetained = false;
    QJIntersiloArgument* fHeap = nullptr;              // more than kInlineArguments
    std::unique_ptr<QJIntersiloArgument> fReturnValue; // only a method with a result has one
    union {
        QJIntersiloArgument fInline[kInlineArguments]; // the first fCount live when fHeap is null
    };
};

QJIntersiloCodedValue QJIntersiloEncodeArgument(const QJIntersiloArgument& argument);
// Decodes by the first character of the argument's type code: numbers for the number codes, a string for
// "*", a property-list value (or a string) for "@", a property-list value for "{" (records that encode
// themselves, such as QJNameValuePair); what does not fit stays unset.
QJIntersiloArgument QJIntersiloDecodeArgument(const std::string& typeCode,
                                              const QJIntersiloCodedValue& coded);

// The base of the proxy faces that Tools/silogen generates: a face implements one protocol by turning
// each call into an invocation and forwarding it through the proxy that owns the face.
class QJIntersiloProxyFace {
public:
    virtual ~QJIntersiloProxyFace() = default;
    void bindProxy(QJIntersiloProxy* proxy) { fProxy = proxy; }
    QJIntersiloProxy& proxy() const { return *fProxy; }

protected:
    // Delivers the call; for methods with a result, returns it (unset when nothing ran).
    QJIntersiloArgument forward(QJIntersiloInvocation&& invocation);

private:
    QJIntersiloProxy* fProxy = nullptr;
};

// The face of proxy, sharing the proxy's ownership.
std::shared_ptr<QJIntersiloProxyFace> QJIntersiloProxyFaceOf(const std::shared_ptr<QJIntersiloProxy>& proxy);

template <class T> bool QJIntersiloSharedBox<T>::becomeProxy(const std::shared_ptr<QJIntersiloProxy>& proxy) {
    if constexpr (std::is_polymorphic_v<T>) {
        if (!proxy) {
            this->fValue = nullptr;
            return true;
        }
        std::shared_ptr<QJIntersiloProxyFace> face = QJIntersiloProxyFaceOf(proxy);
        T* typed = dynamic_cast<T*>(face.get());
        if (!typed)
            return false;
        this->fValue = std::shared_ptr<T>(std::move(face), typed);
        return true;
    } else {
        return false;
    }
}

// Used by generated invokers: the target as the protocol P, or null. A cast across to a sibling base
// searches the class hierarchy every time, yet its answer depends only on the object's address and
// dynamic type; each thread keeps its last answer for P (a silo delivers to the same few objects over and
// over). Another object of the same type at the same address has the same answer.
template <class P> P* QJIntersiloInvocationReceiver(QJIntersiloProxyDelegateProtocol& target) {
    struct Answer {
        const QJIntersiloProxyDelegateProtocol* target;
        const std::type_info* type;
        P* receiver;
    };
    static thread_local Answer tLast{nullptr, nullptr, nullptr};
    const std::type_info* type = &typeid(target);
    if (tLast.target == &target && tLast.type == type)
        return tLast.receiver;
    P* receiver = dynamic_cast<P*>(&target);
    tLast = {&target, type, receiver};
    return receiver;
}
