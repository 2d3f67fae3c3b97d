/*
 * Signs and checks data with one EC device key that lives in the credential store and is made on
 * first use. createSession loads the key, setUpSession proves it on a background queue by signing
 * a challenge, and only then does sign work; verify needs no setup. The process-wide atomics
 * belong to the simulated server: they make setup or the hardware lookup fail on demand and count
 * the setup rounds.
 */
#include "Platform/Security/PVSigning.h"

#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Security/PVSecItem.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <atomic>

namespace {

constexpr const char* kDeviceKeyItem = "com.veltrix.vantaged.signing.devicekey";

std::atomic<bool> gRefusing{false};
std::atomic<bool> gNoHardwareInfo{false};
std::atomic<int> gExchanges{0};

PVLogRef signingLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "Security");
    return log;
}

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// The fixed entries are written last and win over extra, so the search and the add name the same
// item.
PVDictionaryRef itemQuery(PVDictionary::Map extra = {}) {
    extra[kPVSecClass] = PVString::create(kPVSecClassGenericPassword);
    extra[kPVSecAttrGeneric] = PVString::create(kDeviceKeyItem);
    return PVDictionary::create(std::move(extra));
}

Key keyFromDer(const uint8_t* der, size_t length) {
    // d2i_AutoPrivateKey moves the pointer it is given, so it gets a copy.
    const unsigned char* p = der;
    return Key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(length)));
}

Key makeKey() {
    return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// The device key from the credential store, made and stored on first use.
Key deviceKey(int32_t* status) {
    PVTypeRef result;
    PVSecStatus s = PVSecItemCopyMatching(itemQuery({{kPVSecReturnData, PVBoolean::trueValue()}}), &result);
    if (s == errPVSecSuccess) {
        auto data = PVCast<PVData>(result);
        Key key = data ? keyFromDer(data->bytes(), data->length()) : nullptr;
        if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
            *status = errPVSecDecode;
            return nullptr;
        }
        return key;
    }
    // Only a missing item leads to a new key. Any other failure, such as an unavailable class, is
    // passed on, so an existing key is not mistaken for none.
    if (s != errPVSecItemNotFound) {
        *status = s;
        return nullptr;
    }
    Key key = makeKey();
    if (!key) {
        *status = errPVSecAllocate;
        return nullptr;
    }
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(key.get(), &der);
    if (n <= 0) {
        *status = errPVSecAllocate;
        return nullptr;
    }
    PVDataRef value = PVData::create(der, size_t(n));
    // der is a plain copy of the private key, so it is wiped as it is freed.
    OPENSSL_clear_free(der, size_t(n));
    // With this accessibility the key can still be read when the device is locked again after its
    // first unlock.
    s = PVSecItemAdd(itemQuery(
        {{kPVSecAttrAccessible, PVString::create(kPVSecAttrAccessibleAfterFirstUnlockThisDeviceOnly)},
         {kPVSecValueData, value}}));
    // A key that was not stored is not used either, as the next call would make a different one.
    if (s != errPVSecSuccess) {
        *status = s;
        return nullptr;
    }
    return key;
}

bool signWith(EVP_PKEY* key, const std::vector<uint8_t>& data, std::vector<uint8_t>& signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t length = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1)
        return false;
    // The first call gives an upper bound and the second the real size, as DER signatures vary: 72
    // bytes may be reserved and 71 used, hence the second resize.
    signature.resize(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1)
        return false;
    signature.resize(length);
    return true;
}

bool verifyWith(EVP_PKEY* key, const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Compared with 1 because errors may be negative and would count as true.
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

} // namespace

namespace PVSigning {

class Session {
public:
    Session(HardwareInfo info, Key key) : fInfo(std::move(info)), fKey(std::move(key)) {}
    HardwareInfo fInfo;
    Key fKey;
    // Written on the dispatch queue and read by sign on its caller's thread, hence atomic.
    std::atomic<bool> fReady{false};
};

std::optional<HardwareInfo> deriveHardwareInfo() {
    if (gNoHardwareInfo)
        return std::nullopt;
    HardwareInfo info;
    if (auto id = PVCast<PVString>(PVDevice::copyAnswer("UniqueDeviceID")))
        info.deviceID = id->str();
    else
        info.deviceID = "simulated-device";
    return info;
}

SessionRef createSession(const HardwareInfo& info, int32_t* status) {
    int32_t s = errPVSecSuccess;
    Key key = deviceKey(&s);
    if (status)
        *status = s;
    if (!key) {
        PVLogWithFormat(signingLog(), kPVLogTypeError, "Signing, no device key, status, %d", int(s));
        return nullptr;
    }
    return std::make_shared<Session>(info, std::move(key));
}

void setUpSession(const SessionRef& session, PVFunction<void(bool)> completion) {
    // The lambda holds its own session reference, so the session outlives a caller that lets go. A
    // null session or a refusing server still counts as an exchange and still calls completion,
    // with false.
    PVDispatchQueue::global()->async([session, completion = std::move(completion)]() mutable {
        // The simulated server: a fresh challenge that the session must sign with its device key,
        // checked against the key's public half together with the device identifier.
        ++gExchanges;
        bool ok = false;
        if (session && !gRefusing) {
            std::vector<uint8_t> challenge(32);
            if (RAND_bytes(challenge.data(), int(challenge.size())) == 1) {
                challenge.insert(challenge.end(), session->fInfo.deviceID.begin(),
                                 session->fInfo.deviceID.end());
                std::vector<uint8_t> proof;
                ok = signWith(session->fKey.get(), challenge, proof) &&
                     verifyWith(session->fKey.get(), challenge, proof);
            }
        }
        // Stored before completion runs, so the callback can sign at once; a later failed round
        // turns signing off again.
        if (session)
            session->fReady = ok;
        completion(ok);
    });
}

int sign(Session& session, const std::vector<uint8_t>& data, std::vector<uint8_t>& signature) {
    // -1 means setup has not succeeded, -2 that OpenSSL failed to sign.
    if (!session.fReady)
        return -1;
    return signWith(session.fKey.get(), data, signature) ? 0 : -2;
}

bool verify(Session& session, const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature) {
    return verifyWith(session.fKey.get(), data, signature);
}

} // namespace PVSigning

namespace pvsim {

void SigningServer::setRefusing(bool refusing) {
    gRefusing = refusing;
}
void SigningServer::setHardwareInfoUnavailable(bool unavailable) {
    gNoHardwareInfo = unavailable;
}
int SigningServer::exchanges() {
    return gExchanges;
}
// Sessions that are already ready stay so; only the switches and the counter go back.
void SigningServer::reset() {
    gRefusing = false;
    gNoHardwareInfo = false;
    gExchanges = 0;
}

} // namespace pvsim
