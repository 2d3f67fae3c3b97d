#include "Shared/Intersilo/Runtime/QJIntersiloInvocation.h"

#include "Platform/Log/PVAssert.h"

#include <memory>
#include <span>
#include <string_view>

QJIntersiloInvocation::QJIntersiloInvocation(const QJIntersiloSelectorInfo& info)
    : fInfo(&info), fCount(static_cast<uint32_t>(info.sig().numberOfArguments() - 2)) {
    QJIntersiloArgument* storage = fInline;
    if (fCount > kInlineArguments) {
        fHeap =
            static_cast<QJIntersiloArgument*>(pvsmallblocks::allocate(fCount * sizeof(QJIntersiloArgument)));
        storage = fHeap;
    }
    std::uninitialized_value_construct_n(storage, fCount);
}

QJIntersiloInvocation& QJIntersiloInvocation::operator=(QJIntersiloInvocation&& other) noexcept {
    if (this != &other) {
        destroyArguments();
        fInfo = other.fInfo;
        fRetained = other.fRetained;
        fReturnValue = std::move(other.fReturnValue);
        takeArgumentsOf(other);
    }
    return *this;
}

void QJIntersiloInvocation::destroyArguments() noexcept {
    // Plain values (the alternatives before the string) have nothing to destroy.
    QJIntersiloArgument* all = arguments();
    for (uint32_t i = 0; i < fCount; ++i)
        if (all[i].index() >= 5)
            std::destroy_at(&all[i]);
    if (fHeap)
        pvsmallblocks::deallocate(fHeap, fCount * sizeof(QJIntersiloArgument));
    fHeap = nullptr;
    fCount = 0;
}

void QJIntersiloInvocation::failArgumentIndex() {
    PVAssertFail(__FILE__, __LINE__, "QJIntersiloArgument& QJIntersiloInvocation::argument(int)",
                 "index >= 2 && static_cast<size_t>(index) < numberOfArguments()",
                 "Invocation argument index out of range");
}

QJIntersiloObject* QJIntersiloInvocation::objectArgument(int index) {
    auto* object = std::get_if<std::unique_ptr<QJIntersiloObject>>(&argument(index));
    return object ? object->get() : nullptr;
}

QJIntersiloCodedValue QJIntersiloEncodeArgument(const QJIntersiloArgument& argument) {
    return std::visit(
        [](const auto& value) -> QJIntersiloCodedValue {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
                return QJIntersiloUnencodable{};
            } else if constexpr (std::is_same_v<V, std::unique_ptr<QJIntersiloObject>>) {
                return value && !value->isNull() ? value->encode()
                                                 : QJIntersiloCodedValue(QJIntersiloUnencodable{});
            } else if constexpr (std::is_same_v<V, QJIntersiloPlistValue>) {
                return value ? QJIntersiloCodedValue(value) : QJIntersiloCodedValue(QJIntersiloUnencodable{});
            } else {
                return value;
            }
        },
        argument);
}

QJIntersiloArgument QJIntersiloDecodeArgument(const std::string& typeCode,
                                              const QJIntersiloCodedValue& coded) {
    if (typeCode.empty() || std::holds_alternative<QJIntersiloUnencodable>(coded))
        return std::monostate{};
    const char c = typeCode.front();
    auto number = [&coded]() -> std::optional<QJIntersiloArgument> {
        return std::visit(
            [](const auto& v) -> std::optional<QJIntersiloArgument> {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, bool> || std::is_same_v<V, int64_t> ||
                              std::is_same_v<V, uint64_t> || std::is_same_v<V, double>)
                    return QJIntersiloArgument(v);
                else
                    return std::nullopt;
            },
            coded);
    };
    if (std::string_view("cCsSiIlLqQfdB").find(c) != std::string_view::npos) {
        auto value = number();
        if (!value)
            return std::monostate{};
        if (c == 'B')
            return QJIntersiloArgumentTraits<bool>::unwrap(std::move(*value));
        if (c == 'f' || c == 'd')
            return QJIntersiloArgumentTraits<double>::unwrap(std::move(*value));
        if (std::string_view("CSILQ").find(c) != std::string_view::npos)
            return QJIntersiloArgumentTraits<uint64_t>::unwrap(std::move(*value));
        return QJIntersiloArgumentTraits<int64_t>::unwrap(std::move(*value));
    }
    if (c == '*') {
        if (auto* s = std::get_if<std::string>(&coded))
            return *s;
        return std::monostate{};
    }
    if (c == '@') {
        if (auto* p = std::get_if<QJIntersiloPlistValue>(&coded))
            return *p;
        if (auto* s = std::get_if<std::string>(&coded))
            return *s;
        return std::monostate{};
    }
    if (c == '{') {
        // Only records that encode themselves as property-list values (name-value pairs) come back.
        if (auto* p = std::get_if<QJIntersiloPlistValue>(&coded))
            return *p;
        return std::monostate{};
    }
    // Pointers and qualified types (return addresses among them) were never encoded.
    return std::monostate{};
}

QJIntersiloCodedInvocation QJIntersiloInvocation::encode() const {
    QJIntersiloCodedInvocation coded;
    coded.selector = fInfo->sel();
    coded.typeEncoding = fInfo->typeStr();
    coded.arguments.reserve(fCount);
    for (const QJIntersiloArgument& argument : std::span(arguments(), fCount))
        coded.arguments.push_back(QJIntersiloEncodeArgument(argument));
    return coded;
}

std::optional<QJIntersiloInvocation> QJIntersiloInvocation::decode(const QJIntersiloCodedInvocation& coded) {
    const QJIntersiloSelectorInfo* info =
        QJIntersiloInterface::sharedInterface().findInfoForSelector(coded.selector);
    if (!info || info->typeStr() != coded.typeEncoding)
        return std::nullopt;
    QJIntersiloInvocation invocation(*info);
    const size_t n = info->sig().numberOfArguments();
    for (size_t i = 2; i < n && i - 2 < coded.arguments.size(); ++i) {
        invocation.argument(static_cast<int>(i)) =
            QJIntersiloDecodeArgument(info->sig().argumentType(i), coded.arguments[i - 2]);
    }
    invocation.retainArguments();
    return invocation;
}
