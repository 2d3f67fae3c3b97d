#pragma once
// QJClientAuthorizationCache ("QJClientAuthorizationCache"): the service that keeps the latest
// authorization context of every client by client key, on its own silo "QJClientAuthorizationCacheSilo".
// The client manager fills it (setAllClients whenever it re-reads its client store, setClient... for
// one client); other services ask it through its proxy whether a client is authorized for some
// services. It answers only for the service types 0 to 6, 8, 10 and 11 (mask 0xD7F): a mask with any
// other bit answers 2 (denied), a key without an entry 4 (unavailable), else the stored registration
// result. Callers that must not act on an empty cache wait for the first complete fill
// (notifyWhenCacheIsPopulatedWithReply).
#include "Daemon/Core/ClientManagement/QJClientAuthorizationCacheProtocol.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <vector>

class QJClientAuthorizationCache : public QJIntersiloService,
                                   public virtual QJClientAuthorizationCacheProtocol {
public:
    static constexpr uint64_t kAuthorizedServiceMask = 0xD7F;
    static constexpr int32_t kRegistrationResultFailedUserDenied = 2;
    static constexpr int32_t kRegistrationResultFailedUnavailable = 4;

    QJClientAuthorizationCache();

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    void beginService() override;
    void endService() override;

    void setAllClients(QJClientAuthorizationContextMapRef clients) override;
    void setClientAuthorizationContext(std::string key,
                                       QJClientManagerAuthorizationContextRef context) override;
    void clearAuthorizationOfClient(std::string key) override;
    void clearAuthorizationOfClients() override;
    int32_t syncgetAuthorizationOfClientForServiceMask(std::string key, uint64_t mask) override;
    void getAuthorizationOfClientForClientNameForServiceMaskWithReply(std::string key, uint64_t mask,
                                                                      QJReply<void(int32_t)> reply) override;
    QJClientManagerAuthorizationContextRef syncgetAuthorizationContextOfClient(std::string key) override;
    void notifyWhenCacheIsPopulatedWithReply(QJReply<void()> reply) override;

    // Registers the class under "QJClientAuthorizationCache".
    static void registerServiceClass();

private:
    int32_t answer(const std::string& key, uint64_t mask) const;

    QJClientAuthorizationContextMap fClients;
    std::vector<QJReply<void()>> fCachePopulationReplyBlocks;
    bool fPopulated = false;
};
