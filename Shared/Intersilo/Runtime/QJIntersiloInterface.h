#pragma once
// The intersilo interface: the process-wide selector table. For every method of every service and
// client protocol it holds the selector information that proxies need to forward a call: the method's
// signature, which argument is a reply (run back on the caller's silo) and which is a return address
// (replaced by a proxy to the caller), and the invoker that calls the method on a target.
//
// Protocols are described by QJIntersiloProtocolDescriptor (emitted by Tools/silogen from <Service>.silo
// files); a service enters its inbound and outbound protocols when it is initialised. Entering a method
// checks the naming rules and ends the process when one is broken:
//   - a method returns a value exactly when its name begins "syncget";
//   - a method whose name ends in "withReply:" (any letter case) takes its reply last;
//   - at most one argument is a by-reference return address (type encoding "R@");
//   - fewer than 32 arguments, receiver and selector included.
// Argument indices follow the invocation convention: 0 the receiver, 1 the selector, 2 the first declared
// argument; an index of 0 means "no such argument".
//
// Any thread may extend or read the table; entries are added and overwritten, never removed, so the
// references handed out stay valid for the life of the process.
#include "Platform/Dispatch/PVFunction.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QJIntersiloInvocation;
class QJIntersiloProxyFace;
class QJSilo;

// What every object that receives intersilo deliveries is: services and client adapters. Nothing is
// delivered to an object whose valid() is false.
class QJIntersiloProxyDelegateProtocol {
public:
    virtual ~QJIntersiloProxyDelegateProtocol() = default;
    virtual bool valid() const = 0;
    virtual void setValid(bool valid) = 0;
    // How a synchronous call to this object runs on its silo: by default the silo's sync().
    virtual void performSyncDelivery(const std::shared_ptr<QJSilo>& silo, PVBlock work);
};

// Calls the method on target with the invocation's arguments (and stores its result); false when target
// does not implement the method's protocol.
using QJIntersiloMethodInvoker = bool (*)(QJIntersiloProxyDelegateProtocol& target,
                                          QJIntersiloInvocation& inv);

struct QJIntersiloMethodDescriptor {
    const char* name; // the selector name: the method name, with a trailing ':' when it takes arguments
    const char*
        typeEncoding; // return type, "@:", then one code per argument (see QJIntersiloMethodSignature)
    QJIntersiloMethodInvoker invoker = nullptr;
};

struct QJIntersiloProtocolDescriptor {
    using Getter = const QJIntersiloProtocolDescriptor& (*)();

    const char* name;
    std::vector<QJIntersiloMethodDescriptor> optionalMethods;
    std::vector<QJIntersiloMethodDescriptor> requiredMethods;
    std::vector<Getter> adopted; // in declaration order
    // Makes the proxy face that implements this protocol (null for the base protocols).
    std::unique_ptr<QJIntersiloProxyFace> (*makeFace)() = nullptr;
};

// A method's argument and return types, parsed from its type encoding. Codes: c C s S i I l L q Q f d B
// (numbers), * (string), @ (object; @? a reply), v (void), {Name=...} (a structure), ^type, [..], (..),
// each optionally preceded by qualifiers (r const, R by-reference, n, N, o, O, V).
class QJIntersiloMethodSignature {
public:
    static std::optional<QJIntersiloMethodSignature> fromTypeEncoding(std::string_view encoding);

    size_t numberOfArguments() const { return fArgumentTypes.size(); } // receiver and selector included
    const std::string& argumentType(size_t index) const { return fArgumentTypes.at(index); }
    const std::string& returnType() const { return fReturnType; }
    size_t methodReturnLength() const; // 0 for void
    const std::string& typeEncoding() const { return fEncoding; }

private:
    std::string fEncoding;
    std::string fReturnType;
    std::vector<std::string> fArgumentTypes;
};

// Immutable once made.
class QJIntersiloSelectorInfo {
public:
    // Derives the indices and checks the naming rules (assertions with the rules' messages).
    QJIntersiloSelectorInfo(const QJIntersiloMethodDescriptor& method, const char* protocolName,
                            QJIntersiloMethodSignature signature);

    const std::string& sel() const { return fName; }
    int32_t replyBlockIndex() const { return fReplyBlockIndex; }
    int32_t returnAddressIndex() const { return fReturnAddressIndex; }
    const QJIntersiloMethodSignature& sig() const { return fSignature; }
    const std::string& typeStr() const { return fSignature.typeEncoding(); }
    bool returnsValue() const { return fReturnsValue; }
    // Neither a result, a reply nor a return address: the call is only queued.
    bool isOneWay() const { return fOneWay; }
    QJIntersiloMethodInvoker invoker() const { return fInvoker; }
    const std::string& protocolName() const { return fProtocolName; }
    const std::string& description() const { return fName; }

private:
    std::string fName;
    std::string fProtocolName;
    QJIntersiloMethodSignature fSignature;
    QJIntersiloMethodInvoker fInvoker;
    int32_t fReplyBlockIndex = 0;
    int32_t fReturnAddressIndex = 0;
    bool fReturnsValue = false; // read on every call: worked out once
    bool fOneWay = false;
};

class QJIntersiloInterface {
public:
    static QJIntersiloInterface& sharedInterface();

    // Enters the protocol's methods, and those of every protocol it adopts up to one of bases; ends the
    // process with "Selector extension failed!" when a chain of adoption never reaches a base, or when a
    // method's type encoding cannot be read.
    void extendSelectorInfoWithProtocol(const QJIntersiloProtocolDescriptor& protocol,
                                        std::initializer_list<const QJIntersiloProtocolDescriptor*> bases);
    void extendSelectorInfoWithProtocol(const QJIntersiloProtocolDescriptor& protocol,
                                        const std::vector<const QJIntersiloProtocolDescriptor*>& bases);
    // Ends the process when the selector is not in the table.
    const QJIntersiloSelectorInfo& getInfoForSelector(std::string_view selector);
    // The same without the assertion, for names that come from outside (a recording being replayed).
    const QJIntersiloSelectorInfo* findInfoForSelector(std::string_view selector);
    // Protocols by name: every protocol entered above, and those registered without being entered (a
    // service's protocols that a stand-in such as the replay service must present). The first
    // registration of a name stays.
    void registerProtocol(const QJIntersiloProtocolDescriptor& protocol);
    const QJIntersiloProtocolDescriptor* protocolNamed(std::string_view name);

    struct Impl;

private:
    QJIntersiloInterface();
    bool extend(const QJIntersiloProtocolDescriptor& protocol,
                const std::vector<const QJIntersiloProtocolDescriptor*>& bases);
    bool enterMethods(const QJIntersiloProtocolDescriptor& protocol,
                      const std::vector<QJIntersiloMethodDescriptor>& methods);
    Impl* fImpl;
};

// What generated proxy faces call once per method (the result is cached by the caller).
inline const QJIntersiloSelectorInfo& QJIntersiloSelectorInfoNamed(const char* selector) {
    return QJIntersiloInterface::sharedInterface().getInfoForSelector(selector);
}

// True when string ends with suffix, compared without regard to letter case.
bool QJHasSuffixInsensitive(std::string_view string, std::string_view suffix);
