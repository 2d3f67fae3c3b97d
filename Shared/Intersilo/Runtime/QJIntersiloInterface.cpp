/*
 * Parses method type encodings, derives from a selector's name and signature how it has to be
 * called, and keeps the results in one process-wide table keyed by selector. Extending the table
 * walks from a protocol up through the protocols it adopts until a base is reached, entering
 * methods on the way; the protocol can be found by name only once that walk has succeeded. Lookups
 * may run on any thread: they share one lock with the writers, and the infos they hand out are
 * never freed.
 */
#include "Shared/Intersilo/Runtime/QJIntersiloInterface.h"

#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/Runtime/QJIntersiloRuntimeLog.h"

#include <cctype>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace {

constexpr size_t kMaxArguments = 32; // receiver and selector included
constexpr const char* kQualifiers = "rnNoORV";

// Reads one type at pos (qualifiers included); returns false when the encoding is malformed.
bool readType(std::string_view enc, size_t& pos, std::string& out) {
    // On success pos stands behind the type and its frame offset, ready for the next call, and out
    // keeps the qualifiers. Repeated calls on "v24@0:8@16" give "v", "@", ":" and "@". On failure
    // pos may already have moved, so the caller has to give up on the whole encoding.
    size_t start = pos;
    while (pos < enc.size() && std::string_view(kQualifiers).find(enc[pos]) != std::string_view::npos)
        ++pos;
    if (pos >= enc.size())
        return false;
    char c = enc[pos++];
    switch (c) {
    case '@':
        if (pos < enc.size() && enc[pos] == '?') {
            ++pos;
        } else if (pos < enc.size() && enc[pos] == '"') {
            size_t close = enc.find('"', pos + 1);
            if (close == std::string_view::npos)
                return false;
            pos = close + 1;
        }
        break;
    case '^': {
        std::string pointee;
        if (!readType(enc, pos, pointee))
            return false;
        break;
    }
    case '{':
    case '(':
    case '[': {
        const char open = c;
        const char close = c == '{' ? '}' : c == '(' ? ')' : ']';
        int depth = 1;
        // Counts only brackets of the kind that opened the type: in "{a={b=i}}" the depth goes 1,
        // 2, 1, 0. What stands between them is not checked.
        while (pos < enc.size() && depth > 0) {
            if (enc[pos] == open)
                ++depth;
            else if (enc[pos] == close)
                --depth;
            ++pos;
        }
        if (depth != 0)
            return false;
        break;
    }
    // The digits are the field's width and belong to the type, so they are taken here, before the
    // loop below can drop them as a frame offset.
    case 'b':
        if (pos >= enc.size() || !isdigit(static_cast<unsigned char>(enc[pos])))
            return false;
        while (pos < enc.size() && isdigit(static_cast<unsigned char>(enc[pos])))
            ++pos;
        break;
    default:
        if (std::string_view("cCsSiIlLqQfdBv*#:?").find(c) == std::string_view::npos)
            return false;
    }
    out.assign(enc.substr(start, pos - start));
    // Frame offsets, when present, are not part of the type.
    while (pos < enc.size() && (isdigit(static_cast<unsigned char>(enc[pos])) || enc[pos] == '-'))
        ++pos;
    return true;
}

} // namespace

bool QJHasSuffixInsensitive(std::string_view string, std::string_view suffix) {
    if (suffix.size() > string.size())
        return false;
    std::string_view tail = string.substr(string.size() - suffix.size());
    // An empty suffix matches any string. The casts matter because tolower is undefined for
    // negative char values.
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (tolower(static_cast<unsigned char>(tail[i])) != tolower(static_cast<unsigned char>(suffix[i])))
            return false;
    }
    return true;
}

std::optional<QJIntersiloMethodSignature>
QJIntersiloMethodSignature::fromTypeEncoding(std::string_view encoding) {
    // The first type is the return type, the rest are arguments. "v@:" is the shortest form of a
    // void method; an empty encoding, or a void argument as in "v@:v", gives nullopt.
    QJIntersiloMethodSignature sig;
    sig.fEncoding.assign(encoding);
    size_t pos = 0;
    if (!readType(encoding, pos, sig.fReturnType))
        return std::nullopt;
    while (pos < encoding.size()) {
        std::string type;
        if (!readType(encoding, pos, type) || type.find('v') == 0)
            return std::nullopt;
        sig.fArgumentTypes.push_back(std::move(type));
    }
    // Every method has a receiver and a selector.
    if (sig.fArgumentTypes.size() < 2 || sig.fArgumentTypes[0] != "@" || sig.fArgumentTypes[1] != ":")
        return std::nullopt;
    return sig;
}

size_t QJIntersiloMethodSignature::methodReturnLength() const {
    std::string_view t = fReturnType;
    // Qualifiers say nothing about size: "Vv" is still void and gives 0.
    while (!t.empty() && std::string_view(kQualifiers).find(t.front()) != std::string_view::npos)
        t.remove_prefix(1);
    if (t.empty() || t == "v")
        return 0;
    switch (t.front()) {
    case 'c':
    case 'C':
    case 'B':
        return 1;
    case 's':
    case 'S':
        return 2;
    case 'i':
    case 'I':
    case 'f':
        return 4;
    // Objects, blocks, pointers and 64-bit numbers land here. The selector info asks only whether
    // the length is zero.
    default:
        return 8;
    }
}

QJIntersiloSelectorInfo::QJIntersiloSelectorInfo(const QJIntersiloMethodDescriptor& method,
                                                 const char* protocolName,
                                                 QJIntersiloMethodSignature signature)
    : fName(method.name), fProtocolName(protocolName ? protocolName : ""), fSignature(std::move(signature)),
      fInvoker(method.invoker) {
    // n counts the receiver and the selector, so the limit leaves a method at most 29 arguments of
    // its own.
    const size_t n = fSignature.numberOfArguments();
    PV_ASSERT_MSG(n < kMaxArguments, "Too many arguments to selector in IntersiloInterface");
    const bool syncget = fName.rfind("syncget", 0) == 0;
    fReturnsValue = fSignature.methodReturnLength() != 0;
    if (fReturnsValue) {
        PV_ASSERT_MSG(syncget, "Methods returning non-void must begin 'syncget...'");
    } else {
        PV_ASSERT_MSG(!syncget, "Methods beginning 'syncget...' must return non-void");
    }
    // The reply block is taken to be the last argument: "load:withReply:" encoded as "v@:@@?" has
    // n = 4 and index 3. Index 0 is the receiver, which lets 0 stand for no reply block.
    if (QJHasSuffixInsensitive(fName, "withReply:"))
        fReplyBlockIndex = static_cast<int32_t>(n - 1);
    for (size_t i = 2; i < n; ++i) {
        if (fSignature.argumentType(i) == "R@") {
            if (fReturnAddressIndex != 0)
                PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__, "0 == _returnAddressIndex");
            fReturnAddressIndex = static_cast<int32_t>(i);
        }
    }
    // One way means that nothing comes back to the caller by any of the three routes: return
    // value, reply block or return address.
    fOneWay = !fReturnsValue && fReplyBlockIndex == 0 && fReturnAddressIndex == 0;
}

// The lock guards all three containers. The table holds bare pointers into the arena, so nothing
// may be removed from the arena while the interface exists.
struct QJIntersiloInterface::Impl {
    std::mutex lock;
    std::unordered_map<std::string, const QJIntersiloSelectorInfo*> table;
    // Owns every info ever stored; an overwritten one stays alive for whoever still holds it.
    std::deque<std::unique_ptr<QJIntersiloSelectorInfo>> arena;
    // Refers to the callers' descriptors without copying them; a registered descriptor has to
    // outlive every lookup.
    std::unordered_map<std::string, const QJIntersiloProtocolDescriptor*> protocols;
};

QJIntersiloInterface::QJIntersiloInterface() : fImpl(new Impl) {
    fImpl->table.max_load_factor(1.0f);
}

QJIntersiloInterface& QJIntersiloInterface::sharedInterface() {
    // Lives until the process ends: proxies on any thread may still be reading it during exit.
    static QJIntersiloInterface* sInterface = new QJIntersiloInterface();
    return *sInterface;
}

void QJIntersiloInterface::extendSelectorInfoWithProtocol(
    const QJIntersiloProtocolDescriptor& protocol,
    std::initializer_list<const QJIntersiloProtocolDescriptor*> bases) {
    extendSelectorInfoWithProtocol(protocol, std::vector<const QJIntersiloProtocolDescriptor*>(bases));
}

void QJIntersiloInterface::extendSelectorInfoWithProtocol(
    const QJIntersiloProtocolDescriptor& protocol,
    const std::vector<const QJIntersiloProtocolDescriptor*>& bases) {
    // Only the protocol passed in is registered by name; those it adopts get their methods entered
    // but need a call of their own to be found.
    if (extend(protocol, bases)) {
        registerProtocol(protocol);
        return;
    }
    std::string names;
    for (const auto* base : bases)
        names += (names.empty() ? "" : ", ") + std::string(base ? base->name : "(null)");
    PVLOG_FAULT(QJIntersiloCoreLog(),
                "{\"msg%{public}.0s\":\"Selector extension failed!\", \"proto\":\"%{public}s\", "
                "\"bases\":\"%{public}s\"}",
                "", protocol.name, names.c_str());
    PV_ASSERT_MSG(false, "Selector extension failed!");
}

bool QJIntersiloInterface::extend(const QJIntersiloProtocolDescriptor& protocol,
                                  const std::vector<const QJIntersiloProtocolDescriptor*>& bases) {
    // Bases are recognised by address, not by name, and before any method is entered. Further down
    // every adopted protocol must reach a base, so a single branch ending elsewhere fails the
    // whole extension. A protocol reached by two paths is harmless, as its methods are already
    // known the second time.
    for (const auto* base : bases) {
        if (base == &protocol)
            return true; // a base's own methods are never entered
    }
    if (!enterMethods(protocol, protocol.optionalMethods) ||
        !enterMethods(protocol, protocol.requiredMethods))
        return false;
    // A chain of adoption that never reaches a base is an error.
    if (protocol.adopted.empty())
        return false;
    for (auto adopted : protocol.adopted) {
        if (!extend(adopted(), bases))
            return false;
    }
    return true;
}

bool QJIntersiloInterface::enterMethods(const QJIntersiloProtocolDescriptor& protocol,
                                        const std::vector<QJIntersiloMethodDescriptor>& methods) {
    for (const auto& method : methods) {
        {
            std::lock_guard<std::mutex> guard(fImpl->lock);
            auto it = fImpl->table.find(method.name);
            if (it != fImpl->table.end()) {
                // Selectors are process-wide: one name must mean one method, or deliveries would reach the
                // wrong invoker.
                const QJIntersiloSelectorInfo& known = *it->second;
                PV_ASSERT_MSG(known.invoker() == method.invoker && known.typeStr() == method.typeEncoding,
                              "A selector may be declared by one protocol only");
                continue;
            }
        }
        // Parsed without the lock. Another thread may enter the same selector meanwhile; the later
        // entry then replaces the earlier in the table, and the arena keeps both alive. A null
        // encoding is read as empty and fails.
        auto signature =
            QJIntersiloMethodSignature::fromTypeEncoding(method.typeEncoding ? method.typeEncoding : "");
        if (!signature)
            return false;
        auto info = std::make_unique<QJIntersiloSelectorInfo>(method, protocol.name, std::move(*signature));
        std::lock_guard<std::mutex> guard(fImpl->lock);
        // Has to come before the move below, which leaves info null.
        fImpl->table[info->sel()] = info.get();
        fImpl->arena.push_back(std::move(info));
    }
    return true;
}

// For selectors that must be known; use findInfoForSelector where a miss is possible. The
// reference stays valid after the lock is released.
const QJIntersiloSelectorInfo& QJIntersiloInterface::getInfoForSelector(std::string_view selector) {
    const QJIntersiloSelectorInfo* info = findInfoForSelector(selector);
    PV_ASSERT_MSG(info != nullptr, "getInfoForSelector called on a missing selector");
    return *info;
}

const QJIntersiloSelectorInfo* QJIntersiloInterface::findInfoForSelector(std::string_view selector) {
    std::lock_guard<std::mutex> guard(fImpl->lock);
    auto it = fImpl->table.find(std::string(selector));
    return it == fImpl->table.end() ? nullptr : it->second;
}

void QJIntersiloInterface::registerProtocol(const QJIntersiloProtocolDescriptor& protocol) {
    std::lock_guard<std::mutex> guard(fImpl->lock);
    // emplace keeps the first descriptor registered under a name; a later one with the same name
    // changes nothing.
    fImpl->protocols.emplace(protocol.name, &protocol);
}

const QJIntersiloProtocolDescriptor* QJIntersiloInterface::protocolNamed(std::string_view name) {
    std::lock_guard<std::mutex> guard(fImpl->lock);
    auto it = fImpl->protocols.find(std::string(name));
    return it == fImpl->protocols.end() ? nullptr : it->second;
}
