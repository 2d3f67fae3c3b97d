/*
 * Stores each credential as one file whose readable attribute header is bound to an AES-256-GCM
 * sealed value. The four PVSecItem calls reduce the query to plain attributes, take the one store
 * mutex, read the item files through allItems and compare attributes, so there is no index or
 * cache to go stale. Add, update and a search that wants data then load the key file, made on
 * first need, and go through writeItem or readValue, which share one byte layout. Class
 * availability is checked before a value is unsealed or written; deletion needs neither key nor
 * availability.
 */
#include "Platform/Security/PVSecItem.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Log/PVFileIO.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

PVLogRef securityLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "Security");
    return log;
}

// An item file is magic (8), header length (4), header, nonce (12), sealed length (4), sealed
// value, tag (16). With a 100-byte header and a 5-byte value the nonce starts at 112, the sealed
// length at 124, the sealed bytes at 128 and the tag at 133, 149 bytes in all. parseItem,
// readValue and writeItem must agree on this.
constexpr char kMagic[8] = {'P', 'V', 'C', 'R', 'E', 'D', '0', '1'};
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kMaxItemBytes = size_t(1) << 20;
constexpr size_t kMaxItems = 4096;
constexpr const char* kItemSuffix = ".cred";

// The mutex is not recursive and the public calls hold it throughout their file work, so none of
// them may call another.
std::mutex& storeMutex() {
    static std::mutex* m = new std::mutex; // reached from any thread until the process ends
    return *m;
}

// ---- bytes ----

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    // Lowest byte first, whatever the host's order: 300 is stored as 2c 01 00 00, and getU32
    // rebuilds it the same way.
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

bool getU32(const std::vector<uint8_t>& in, size_t at, uint32_t& v) {
    // A field running past the end is refused here, which lets parseItem ask for an offset it has
    // not yet checked.
    if (at + 4 > in.size())
        return false;
    v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(in[at + i]) << (8 * i);
    return true;
}

std::string hex(const uint8_t* bytes, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

// Reads a whole regular file with one link, never through a symbolic link.
bool readFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& out,
              struct stat* info = nullptr) {
    // O_NONBLOCK keeps the open from hanging on a FIFO under this name; the type is then judged on
    // the open descriptor, so the file checked is the file read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && size_t(st.st_size) <= maxBytes;
    if (ok) {
        out.resize(size_t(st.st_size));
        ok = PVReadFully(fd, out.data(), out.size()) == ssize_t(out.size());
    }
    ::close(fd);
    if (info)
        *info = st;
    return ok;
}

// ---- the key ----

bool makeKeyFile(const std::string& path) {
    uint8_t key[kKeyBytes];
    if (RAND_bytes(key, sizeof key) != 1)
        return false;
    // Written in full under a temporary name, then linked into place: a second maker loses cleanly, and
    // nobody ever sees half a key.
    const std::string temporary = path + ".new." + std::to_string(getpid());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    if (fd < 0)
        return false;
    // A short write counts as failure, and fsync comes before link, so the final name is given
    // only to a key that was written and synced in full.
    bool ok = ::write(fd, key, sizeof key) == ssize_t(sizeof key) && fchmod(fd, 0400) == 0 && fsync(fd) == 0;
    ::close(fd);
    OPENSSL_cleanse(key, sizeof key);
    // EEXIST means another maker linked its key first. That is success too: ours is dropped and
    // loadKey reads the winner's.
    if (ok && link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST)
        ok = false;
    // The temporary name must go before the key is read, since readFile refuses a file with two
    // links.
    unlink(temporary.c_str());
    return ok;
}

PVSecStatus loadKey(std::vector<uint8_t>& key) {
    const std::string directory = PVSecItemDirectory();
    const std::string path = PVSecItemKeyPath();
    std::string why;
    if (!PVRoot::makeDirectories(directory, 0700, &why)) {
        PVLOG_ERROR(securityLog(), "could not make the credential directory: %{public}s", why.c_str());
        return errPVSecIO;
    }
    struct stat st {};
    // A new key is made only when nothing has this name. A damaged or badly protected key is
    // refused below and never replaced, because a new one could not open the values already
    // sealed.
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT && !makeKeyFile(path)) {
        PVLOG_ERROR(securityLog(), "could not make the credential key %{public}s", path.c_str());
        return errPVSecIO;
    }
    // readFile refills st from the open descriptor, so owner and mode are those of the file just
    // read. Any group or other permission bit is refused: 0400 and 0600 pass, 0440 does not.
    if (!readFile(path, kKeyBytes, key, &st) || key.size() != kKeyBytes || (st.st_mode & 077) != 0 ||
        st.st_uid != geteuid()) {
        OPENSSL_cleanse(key.data(), key.size());
        key.clear();
        PVLOG_FAULT(securityLog(),
                    "refusing the credential key %{public}s: not a %zu-byte file of ours that only "
                    "we can read",
                    path.c_str(), kKeyBytes);
        return errPVSecIO;
    }
    return errPVSecSuccess;
}

// ---- sealing ----

bool seal(const std::vector<uint8_t>& key, const std::vector<uint8_t>& aad, const std::vector<uint8_t>& plain,
          std::vector<uint8_t>& nonce, std::vector<uint8_t>& sealed, std::vector<uint8_t>& tag) {
    nonce.resize(kNonceBytes);
    tag.resize(kTagBytes);
    sealed.resize(plain.size() + 16);
    // A fresh random nonce is drawn for each sealing, since GCM loses both secrecy and
    // authentication when a nonce is reused under the same key.
    if (RAND_bytes(nonce.data(), int(nonce.size())) != 1)
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int n = 0, total = 0;
    // The cipher is chosen first, then the nonce length, and only then key and nonce, which are
    // read according to both. The update with a null output feeds aad, which is authenticated but
    // not encrypted.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size())) == 1;
    ok = ok && EVP_EncryptUpdate(ctx.get(), sealed.data(), &n, plain.data(), int(plain.size())) == 1;
    total = n;
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), sealed.data() + total, &n) == 1;
    total += n;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagBytes), tag.data()) == 1;
    sealed.resize(size_t(total));
    return ok;
}

bool unseal(const std::vector<uint8_t>& key, const std::vector<uint8_t>& aad, const uint8_t* nonce,
            const uint8_t* sealed, size_t sealedLength, const uint8_t* tag, std::vector<uint8_t>& plain) {
    plain.resize(sealedLength + 16);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int n = 0, total = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size())) == 1;
    ok = ok && EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed, int(sealedLength)) == 1;
    total = n;
    ok = ok &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagBytes), const_cast<uint8_t*>(tag)) == 1;
    // The tag is compared only in this final step, so it must be set before; until then the
    // decrypted bytes are unproven.
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), plain.data() + total, &n) == 1;
    total += n;
    // Decryption has already filled the buffer when the tag fails, so it is wiped and emptied and
    // no caller sees unauthenticated bytes.
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        plain.clear();
        return false;
    }
    plain.resize(size_t(total));
    return true;
}

// ---- items ----

struct Item {
    std::string file;           // full path
    PVDictionaryRef attributes; // without class and value
    // Kept whole because readValue authenticates the stored header bytes themselves; encoding the
    // attributes again might not give the same bytes.
    std::vector<uint8_t> bytes; // the whole file
    size_t sealedAt = 0;        // where the nonce starts
};

// rfind with position 0 is a prefix test, so any name that starts with m_ or r_ counts as a
// control and is neither matched nor stored.
bool isControlKey(const std::string& key) {
    return key == kPVSecClass || key == kPVSecValueData || key.rfind("m_", 0) == 0 || key.rfind("r_", 0) == 0;
}

PVDataProtectionClass classOfAccessibility(const std::string& accessible) {
    if (accessible == kPVSecAttrAccessibleAfterFirstUnlock ||
        accessible == kPVSecAttrAccessibleAfterFirstUnlockThisDeviceOnly)
        return kPVDataProtectionClassC;
    if (accessible == kPVSecAttrAccessibleAlways || accessible == kPVSecAttrAccessibleAlwaysThisDeviceOnly)
        return kPVDataProtectionClassD;
    return kPVDataProtectionClassA;
}

bool isKnownAccessibility(const std::string& accessible) {
    for (const char* known :
         {kPVSecAttrAccessibleWhenUnlocked, kPVSecAttrAccessibleAfterFirstUnlock, kPVSecAttrAccessibleAlways,
          kPVSecAttrAccessibleWhenUnlockedThisDeviceOnly, kPVSecAttrAccessibleAfterFirstUnlockThisDeviceOnly,
          kPVSecAttrAccessibleAlwaysThisDeviceOnly})
        if (accessible == known)
            return true;
    return false;
}

// An item without an accessibility string is treated as kPVSecAttrAccessibleWhenUnlocked. Only
// PVSecItemAdd sets forCreation, which tells the key bag that the item does not exist yet.
bool isAccessible(const PVDictionary& attributes, bool forCreation = false) {
    auto accessible = attributes.valueForKeyAs<PVString>(kPVSecAttrAccessible);
    return PVKeyBag::isClassAvailable(
        classOfAccessibility(accessible ? accessible->str() : kPVSecAttrAccessibleWhenUnlocked), forCreation);
}

bool parseItem(const std::string& path, Item& item) {
    item.file = path;
    if (!readFile(path, kMaxItemBytes, item.bytes))
        return false;
    uint32_t headerLength = 0;
    // The size is checked before the subtraction, which would wrap on a shorter file, and the
    // header length is compared with what remains rather than added to an offset.
    if (item.bytes.size() < sizeof kMagic + 4 || memcmp(item.bytes.data(), kMagic, sizeof kMagic) != 0 ||
        !getU32(item.bytes, sizeof kMagic, headerLength) ||
        item.bytes.size() - (sizeof kMagic + 4) < headerLength)
        return false;
    const size_t headerAt = sizeof kMagic + 4;
    PVPropertyListLimits limits;
    limits.maxBytes = kMaxItemBytes;
    limits.maxDepth = 16;
    item.attributes = PVCast<PVDictionary>(
        PVPropertyListCreateWithData(item.bytes.data() + headerAt, headerLength, nullptr, nullptr, limits));
    item.sealedAt = headerAt + headerLength;
    uint32_t sealedLength = 0;
    // The parts must fill the file exactly, so truncated files and trailing bytes are refused.
    // readValue relies on this and checks no bounds of its own.
    return item.attributes && getU32(item.bytes, item.sealedAt + kNonceBytes, sealedLength) &&
           item.bytes.size() == item.sealedAt + kNonceBytes + 4 + sealedLength + kTagBytes;
}

PVSecStatus readValue(const Item& item, const std::vector<uint8_t>& key, PVDataRef& value) {
    // Everything before the nonce is authenticated: magic, header length and header. Changing one
    // attribute in the file therefore makes its value fail to unseal.
    const std::vector<uint8_t> aad(item.bytes.begin(), item.bytes.begin() + long(item.sealedAt));
    const uint8_t* nonce = item.bytes.data() + item.sealedAt;
    uint32_t sealedLength = 0;
    getU32(item.bytes, item.sealedAt + kNonceBytes, sealedLength);
    const uint8_t* sealed = nonce + kNonceBytes + 4;
    std::vector<uint8_t> plain;
    if (!unseal(key, aad, nonce, sealed, sealedLength, sealed + sealedLength, plain)) {
        PVLOG_FAULT(securityLog(), "credential item %{public}s does not authenticate",
                    item.file.substr(item.file.rfind('/') + 1).c_str());
        return errPVSecDecode;
    }
    value = PVData::create(plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    return errPVSecSuccess;
}

PVSecStatus writeItem(const std::string& path, const PVDictionaryRef& attributes, const PVDataRef& value,
                      const std::vector<uint8_t>& key) {
    PVDataRef header = PVPropertyListCreateData(attributes, kPVPropertyListBinaryFormat_v1_0);
    if (!header)
        return errPVSecParam;
    std::vector<uint8_t> bytes(kMagic, kMagic + sizeof kMagic);
    putU32(bytes, uint32_t(header->length()));
    bytes.insert(bytes.end(), header->bytes(), header->bytes() + header->length());
    // An item without a value is sealed as zero bytes, so its header still gets a tag.
    std::vector<uint8_t> plain = value ? value->vector() : std::vector<uint8_t>();
    std::vector<uint8_t> nonce, sealed, tag;
    // bytes holds just magic, length and header at this point, the same range readValue
    // authenticates; nothing may be appended before sealing.
    const bool ok = seal(key, bytes, plain, nonce, sealed, tag);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok)
        return errPVSecAllocate;
    bytes.insert(bytes.end(), nonce.begin(), nonce.end());
    putU32(bytes, uint32_t(sealed.size()));
    bytes.insert(bytes.end(), sealed.begin(), sealed.end());
    bytes.insert(bytes.end(), tag.begin(), tag.end());
    PVError error;
    // PVSecItemUpdate passes the path of an existing item, so the write has to be atomic or a
    // failure midway would lose the old value.
    if (!PVDataWriteToFileAtomically(path, bytes.data(), bytes.size(), 0600, &error)) {
        PVLOG_ERROR(securityLog(), "could not write a credential item: %{public}s",
                    error.description.c_str());
        return errPVSecIO;
    }
    return errPVSecSuccess;
}

// Callers hold storeMutex. A missing directory counts as an empty store, and an unreadable item is
// logged and left out so that it cannot block the others.
std::vector<Item> allItems() {
    std::vector<Item> items;
    const std::string directory = PVSecItemDirectory();
    DIR* dir = opendir(directory.c_str());
    if (!dir)
        return items;
    const size_t suffix = strlen(kItemSuffix);
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kItemSuffix) != 0)
            continue;
        if (items.size() >= kMaxItems)
            break;
        Item item;
        if (parseItem(directory + "/" + name, item))
            items.push_back(std::move(item));
        else
            PVLOG_ERROR(securityLog(), "skipping unreadable credential item %{public}s", name.c_str());
    }
    closedir(dir);
    return items;
}

// The query's attributes: everything but the class, the value and the search controls. Null when the
// query does not ask for generic passwords.
PVDictionaryRef attributesOf(const PVDictionaryRef& query) {
    if (!query)
        return nullptr;
    auto itemClass = query->valueForKeyAs<PVString>(kPVSecClass);
    if (!itemClass || itemClass->str() != kPVSecClassGenericPassword)
        return nullptr;
    PVDictionary::Map map;
    for (const auto& [key, value] : *query)
        if (!isControlKey(key))
            map.emplace(key, value);
    return PVDictionary::create(std::move(map));
}

bool matches(const PVDictionary& item, const PVDictionary& wanted) {
    // An empty wanted matches every item, so a query with only the class selects all that allItems
    // returns, for deletion too.
    for (const auto& [key, value] : wanted)
        if (!PVEqual(item.valueForKey(key), value))
            return false;
    return true;
}

// Label, dates and accessibility play no part, so two items that differ only in those are
// duplicates.
bool sameIdentity(const PVDictionary& a, const PVDictionary& b) {
    for (const char* key : {kPVSecAttrService, kPVSecAttrAccount, kPVSecAttrGeneric})
        if (!PVEqual(a.valueForKey(key), b.valueForKey(key)))
            return false;
    return true;
}

bool wantsBool(const PVDictionaryRef& query, const char* key) {
    PVTypeRef value = query->valueForKey(key);
    if (auto b = PVCast<PVBoolean>(value))
        return b->value();
    if (auto n = PVCast<PVNumber>(value)) {
        double d = 0;
        n->getDouble(d);
        return d != 0;
    }
    return false;
}

PVTypeRef resultFor(const PVDictionary& attributes, const PVDataRef& value, bool withAttributes,
                    bool withData) {
    if (!withAttributes)
        return value;
    auto result = PVMutableDictionary::createCopy(attributes);
    result->setValue(kPVSecClass, PVString::create(kPVSecClassGenericPassword));
    if (withData && value)
        result->setValue(kPVSecValueData, value);
    return PVDictionary::createCopy(*result);
}

} // namespace

std::string PVSecItemDirectory() {
    return PVRoot::path("/var/mobile/Library/Credentials/items");
}

std::string PVSecItemKeyPath() {
    return PVRoot::path("/var/mobile/Library/Credentials/credentials.key");
}

PVSecStatus PVSecItemAdd(const PVDictionaryRef& attributes, PVTypeRef* result) {
    PVDictionaryRef wanted = attributesOf(attributes);
    if (!wanted)
        return errPVSecParam;
    PVTypeRef valueType = attributes->valueForKey(kPVSecValueData);
    auto value = PVCast<PVData>(valueType);
    if (valueType && !value)
        return errPVSecParam;
    auto accessible = wanted->valueForKeyAs<PVString>(kPVSecAttrAccessible);
    // An absent accessibility is allowed and filled in later, but one that is present must be a
    // known string, so a number or a misspelling is refused.
    if (wanted->containsKey(kPVSecAttrAccessible) &&
        (!accessible || !isKnownAccessibility(accessible->str())))
        return errPVSecParam;
    // Held from the duplicate search to the write, so two threads cannot both find the identity
    // free and add it.
    std::lock_guard<std::mutex> lock(storeMutex());
    for (const Item& item : allItems())
        if (sameIdentity(*item.attributes, *wanted))
            return errPVSecDuplicateItem;
    // Asked after the duplicate search, so an existing identity is reported even while the class
    // is unavailable.
    if (!isAccessible(*wanted, true))
        return errPVSecInteractionNotAllowed;
    std::vector<uint8_t> key;
    if (PVSecStatus status = loadKey(key); status != errPVSecSuccess)
        return status;
    auto stored = PVMutableDictionary::createCopy(*wanted);
    auto now = PVDate::create(PVAbsoluteTimeGetCurrent());
    stored->setValue(kPVSecAttrCreationDate, now);
    stored->setValue(kPVSecAttrModificationDate, now);
    // The default is written out because PVSecItemUpdate rejects an item that has no known
    // accessibility.
    if (!accessible)
        stored->setValue(kPVSecAttrAccessible, PVString::create(kPVSecAttrAccessibleWhenUnlocked));
    // The file name is random and says nothing about the item, so an update can change service or
    // account and still write to the same file.
    uint8_t name[16];
    if (RAND_bytes(name, sizeof name) != 1)
        return errPVSecAllocate;
    PVDictionaryRef frozen = PVDictionary::createCopy(*stored);
    PVSecStatus status =
        writeItem(PVSecItemDirectory() + "/" + hex(name, sizeof name) + kItemSuffix, frozen, value, key);
    OPENSSL_cleanse(key.data(), key.size());
    if (status == errPVSecSuccess && result)
        *result = resultFor(*frozen, nullptr, true, false);
    return status;
}

PVSecStatus PVSecItemCopyMatching(const PVDictionaryRef& query, PVTypeRef* result) {
    if (result)
        *result = nullptr;
    PVDictionaryRef wanted = attributesOf(query);
    if (!wanted)
        return errPVSecParam;
    auto limit = query->valueForKeyAs<PVString>(kPVSecMatchLimit);
    // Any limit other than kPVSecMatchLimitAll, or none, means one item: the first that readdir
    // happens to give, which is no defined order.
    const bool all = limit && limit->str() == kPVSecMatchLimitAll;
    const bool withAttributes = wantsBool(query, kPVSecReturnAttributes);
    const bool withData = wantsBool(query, kPVSecReturnData);
    std::lock_guard<std::mutex> lock(storeMutex());
    std::vector<Item> found;
    for (Item& item : allItems())
        if (matches(*item.attributes, *wanted))
            found.push_back(std::move(item));
    if (found.empty())
        return errPVSecItemNotFound;
    if (!all)
        found.resize(1);
    // Checked for all chosen items before any is unsealed, so one unavailable item fails the whole
    // search instead of giving a partial array. It applies to attribute-only searches too.
    for (const Item& item : found)
        if (!isAccessible(*item.attributes))
            return errPVSecInteractionNotAllowed;
    std::vector<uint8_t> key;
    if (withData)
        if (PVSecStatus status = loadKey(key); status != errPVSecSuccess)
            return status;
    std::vector<PVTypeRef> results;
    for (const Item& item : found) {
        PVDataRef value;
        if (withData)
            if (PVSecStatus status = readValue(item, key, value); status != errPVSecSuccess) {
                OPENSSL_cleanse(key.data(), key.size());
                return status;
            }
        results.push_back(resultFor(*item.attributes, value, withAttributes, withData));
    }
    OPENSSL_cleanse(key.data(), key.size());
    // With neither return flag the search only reports, through its status, that a match exists,
    // and result stays null.
    if (result && (withAttributes || withData))
        *result = all ? PVTypeRef(PVArray::create(std::move(results))) : results.front();
    return errPVSecSuccess;
}

PVSecStatus PVSecItemUpdate(const PVDictionaryRef& query, const PVDictionaryRef& attributesToUpdate) {
    PVDictionaryRef wanted = attributesOf(query);
    if (!wanted || !attributesToUpdate)
        return errPVSecParam;
    PVTypeRef valueType = attributesToUpdate->valueForKey(kPVSecValueData);
    auto newValue = PVCast<PVData>(valueType);
    if (valueType && !newValue)
        return errPVSecParam;
    std::lock_guard<std::mutex> lock(storeMutex());
    std::vector<Item> items = allItems();
    std::vector<size_t> chosen;
    for (size_t i = 0; i < items.size(); ++i)
        if (matches(*items[i].attributes, *wanted))
            chosen.push_back(i);
    if (chosen.empty())
        return errPVSecItemNotFound;
    std::vector<uint8_t> key;
    if (PVSecStatus status = loadKey(key); status != errPVSecSuccess)
        return status;
    PVSecStatus status = errPVSecSuccess;
    // The first item that fails ends the loop; items written before it keep their changes.
    for (size_t index : chosen) {
        const Item& item = items[index];
        if (!isAccessible(*item.attributes)) {
            status = errPVSecInteractionNotAllowed;
            break;
        }
        auto changed = PVMutableDictionary::createCopy(*item.attributes);
        for (const auto& [name, value] : *attributesToUpdate)
            if (!isControlKey(name))
                changed->setValue(name, value);
        auto accessible = changed->valueForKeyAs<PVString>(kPVSecAttrAccessible);
        if (!accessible || !isKnownAccessibility(accessible->str())) {
            status = errPVSecParam;
            break;
        }
        for (size_t other = 0; other < items.size(); ++other)
            if (other != index && sameIdentity(*items[other].attributes, *changed)) {
                status = errPVSecDuplicateItem;
                break;
            }
        if (status != errPVSecSuccess)
            break;
        changed->setValue(kPVSecAttrModificationDate, PVDate::create(PVAbsoluteTimeGetCurrent()));
        PVDataRef value = newValue;
        // The header is part of what the tag covers, so even a change of label needs the old value
        // unsealed and then sealed again with the new header.
        if (!value && (status = readValue(item, key, value)) != errPVSecSuccess)
            break;
        if ((status = writeItem(item.file, PVDictionary::createCopy(*changed), value, key)) !=
            errPVSecSuccess)
            break;
    }
    OPENSSL_cleanse(key.data(), key.size());
    return status;
}

PVSecStatus PVSecItemDelete(const PVDictionaryRef& query) {
    PVDictionaryRef wanted = attributesOf(query);
    if (!wanted)
        return errPVSecParam;
    std::lock_guard<std::mutex> lock(storeMutex());
    size_t removed = 0;
    // The path is enough to unlink, so no key is loaded and no value is unsealed. Success means at
    // least one file went.
    for (const Item& item : allItems())
        if (matches(*item.attributes, *wanted) && unlink(item.file.c_str()) == 0)
            ++removed;
    return removed ? errPVSecSuccess : errPVSecItemNotFound;
}
