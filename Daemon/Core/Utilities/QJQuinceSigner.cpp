/*
 * Requests pass through one worklist, which is drained only after the session's set-up has ended,
 * well or badly. signData queues its item, then either drains at once or, for the first request,
 * starts the set-up; keyExchangeEnded drops a failed session and drains what has gathered. From
 * then on a null session is what marks the signer as disabled. Flags, worklist and session have no
 * lock: they belong to the silo, so the set-up's callback hops there before touching them.
 */
#include "Daemon/Core/Utilities/QJQuinceSigner.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Security/PVSigning.h"
#include "Shared/Intersilo/QJSilo.h"

std::shared_ptr<QJQuinceSigner> QJQuinceSigner::initInSilo(std::shared_ptr<QJSilo> silo) {
    auto info = PVSigning::deriveHardwareInfo();
    if (!info) {
        QJ_LEGACY_FAULT("QJQuinceSigner: could not derive hardware info; no signer");
        return nullptr;
    }
    // std::make_shared cannot reach the private constructor, hence the plain new.
    std::shared_ptr<QJQuinceSigner> signer(new QJQuinceSigner());
    signer->fSilo = std::move(silo);
    signer->fHardwareInfo = std::make_unique<PVSigning::HardwareInfo>(std::move(*info));
    return signer;
}

QJQuinceSigner::~QJQuinceSigner() {
    PV_ASSERT(fWorklist.empty());
}

void QJQuinceSigner::signData(std::vector<uint8_t> data, Completion completion) {
    fSilo->assertInside();
    fWorklist.push_back({std::move(data), std::move(completion)});
    if (fKeyExchangeComplete) {
        doSigningWhenReady();
        return;
    }
    if (fKeyExchangeStarted)
        return;
    // Set before the session is made, so a request arriving during the set-up only queues and no
    // second exchange begins.
    fKeyExchangeStarted = true;
    PV_ASSERT(!fSession);
    // The set-up holds the signer until it ends, so the waiting items are always answered.
    auto self = shared_from_this();
    int32_t status = 0;
    auto session = PVSigning::createSession(*fHardwareInfo, &status);
    if (!session) {
        QJ_LEGACY_FAULT("QJQuinceSigner: no signing session, status, %d; signing is disabled", int(status));
        fSilo->async([self] { self->keyExchangeEnded(false); });
        return;
    }
    fSession = session;
    PVSigning::setUpSession(
        session, [self](bool ok) { self->fSilo->async([self, ok] { self->keyExchangeEnded(ok); }); });
}

void QJQuinceSigner::keyExchangeEnded(bool succeeded) {
    fSilo->assertInside();
    // With no session at all, signData has already logged the fault.
    if (!succeeded && fSession) {
        QJ_LEGACY_FAULT("QJQuinceSigner: key exchange with the signing server failed; signing is disabled");
        fSession.reset();
    }
    // Set on failure too; otherwise later requests would queue forever, as the set-up is never
    // started again.
    fKeyExchangeComplete = true;
    PV_ASSERT(succeeded == bool(fSession));
    doSigningWhenReady();
}

void QJQuinceSigner::doSigningWhenReady() {
    PV_ASSERT(fKeyExchangeComplete);
    std::deque<WorkItem> items;
    items.swap(fWorklist);
    for (WorkItem& item : items) {
        std::optional<std::vector<uint8_t>> result;
        if (fSession) {
            std::vector<uint8_t> signature;
            // A failure here leaves only this item without a signature; the loop goes on with the
            // rest.
            int code = PVSigning::sign(*fSession, item.data, signature);
            if (code != 0)
                QJ_LEGACY_FAULT("QJQuinceSigner: signing failed, %d", code);
            else
                result = std::move(signature);
        }
        // Completions never run inside signData: the caller's own frame may not expect them yet.
        fSilo->async([completion = std::move(item.completion), result = std::move(result)]() mutable {
            completion(std::move(result));
        });
    }
}
