/*
 * Keeps a map from client key to authorization context and answers authorization questions from
 * it. setAllClients replaces the whole map, and its first call after beginService also releases
 * the replies queued by notifyWhenCacheIsPopulatedWithReply. Both the synchronous and the reply
 * form of the query go through answer(), so they give the same result. The class takes no lock, so
 * its calls have to be serialized on its silo.
 */
#include "Daemon/Core/ClientManagement/QJClientAuthorizationCache.h"

#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <cstdio>

namespace {
PVLogRef cacheLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}
} // namespace

QJClientAuthorizationCache::QJClientAuthorizationCache()
    : QJIntersiloService(&QJClientAuthorizationCacheProtocol::protocolDescriptor(),
                         &QJClientAuthorizationCacheClientProtocol::protocolDescriptor()) {}

QJSiloRef QJClientAuthorizationCache::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJClientAuthorizationCacheSilo");
    return sSilo;
}

void QJClientAuthorizationCache::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJClientAuthorizationCache::beginService() {
    fClients.clear();
    fCachePopulationReplyBlocks.clear();
    // From here until the next setAllClients, new waiters are queued again instead of being
    // answered at once.
    fPopulated = false;
}

void QJClientAuthorizationCache::endService() {
    fClients.clear();
    fCachePopulationReplyBlocks.clear();
}

void QJClientAuthorizationCache::setAllClients(QJClientAuthorizationContextMapRef clients) {
    // The whole set as a description: each key with its context's three values.
    std::string entries;
    if (clients) {
        for (const auto& [key, context] : *clients) {
            // Holds "(null)" for a key without a context. The longest text, with two 11-character
            // numbers and 8 hex digits, is 79 characters and fits.
            char values[96] = "(null)";
            if (context)
                snprintf(values, sizeof values, "{inUseLevel = %d; registrationResult = %d; mask = 0x%x}",
                         context->inUseLevel(), context->registrationResult(),
                         context->allowableServiceMask());
            entries += (entries.empty() ? "" : "; ") + key + " = " + values;
        }
    }
    PVLOG_DEBUG(cacheLog(), "setAllClients, %s", ("{" + entries + "}").c_str());
    // A null map empties the cache but still counts as a fill, so waiters are released. The map is
    // in place before the replies run, so a reply that queries the cache sees the new set.
    fClients = clients ? *clients : QJClientAuthorizationContextMap{};
    if (!fPopulated) {
        fPopulated = true;
        // The flag is already set and the queue moved to a local, so a reply that asks to be
        // notified again is answered at once and does not grow the vector being looped over.
        std::vector<QJReply<void()>> waiting = std::move(fCachePopulationReplyBlocks);
        fCachePopulationReplyBlocks.clear();
        for (auto& reply : waiting)
            reply();
    }
}

void QJClientAuthorizationCache::setClientAuthorizationContext(
    std::string key, QJClientManagerAuthorizationContextRef context) {
    PVLOG_DEBUG(
        cacheLog(),
        "{\"msg%{public}.0s\":\"Received new authorization context\", \"key\":%{public, "
        "location:escape_only}s, \"registrationResult\":%{public}d, \"allowableServiceMask\":%{public}u}",
        "", key.c_str(), context ? context->registrationResult() : 0,
        context ? context->allowableServiceMask() : 0u);
    // The context is moved only after the log line has read it. A null context is stored as well,
    // and answer() treats it like a missing key. A single entry does not mark the cache as
    // populated, so waiters go on waiting.
    fClients[key] = std::move(context);
    if (!fPopulated)
        PVLOG_FAULT(cacheLog(), "Attempted to setClient before the cache has been fully populated.");
}

void QJClientAuthorizationCache::clearAuthorizationOfClient(std::string key) {
    fClients.erase(key);
}

void QJClientAuthorizationCache::clearAuthorizationOfClients() {
    // The cache still counts as populated: until it is refilled, keys answer 4 and new waiters are
    // called at once.
    fClients.clear();
}

int32_t QJClientAuthorizationCache::answer(const std::string& key, uint64_t mask) const {
    auto it = fClients.find(key);
    // The key is checked before the mask, so an unknown key answers 4 even with a foreign service
    // bit.
    if (it == fClients.end() || !it->second)
        return kRegistrationResultFailedUnavailable;
    // Mask 0x101 (bits 0 and 8) leaves nothing outside 0xD7F and gives the stored result; 0x80
    // (bit 7) leaves 0x80 and is denied. One foreign bit denies the whole mask.
    if ((mask & ~kAuthorizedServiceMask) == 0)
        return it->second->registrationResult();
    return kRegistrationResultFailedUserDenied;
}

int32_t QJClientAuthorizationCache::syncgetAuthorizationOfClientForServiceMask(std::string key,
                                                                               uint64_t mask) {
    const int32_t result = answer(key, mask);
    PVLOG_DEBUG(cacheLog(), "syncgetAuthorizationOfClient, %s, forServiceMask, %lx, authorized, %d",
                key.c_str(), static_cast<unsigned long>(mask), result);
    return result;
}

void QJClientAuthorizationCache::getAuthorizationOfClientForClientNameForServiceMaskWithReply(
    std::string key, uint64_t mask, QJReply<void(int32_t)> reply) {
    if (reply)
        reply(answer(key, mask));
}

QJClientManagerAuthorizationContextRef
QJClientAuthorizationCache::syncgetAuthorizationContextOfClient(std::string key) {
    auto it = fClients.find(key);
    return it == fClients.end() ? nullptr : it->second;
}

void QJClientAuthorizationCache::notifyWhenCacheIsPopulatedWithReply(QJReply<void()> reply) {
    // An empty reply must not reach the queue, because setAllClients calls the queued replies
    // without checking them.
    if (!reply)
        return;
    if (fPopulated)
        reply();
    else
        fCachePopulationReplyBlocks.push_back(std::move(reply));
}

void QJClientAuthorizationCache::registerServiceClass() {
    QJRegisterServiceClass<QJClientAuthorizationCache>("QJClientAuthorizationCache");
}
