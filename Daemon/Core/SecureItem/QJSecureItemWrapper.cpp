#include "Daemon/Core/SecureItem/QJSecureItemWrapper.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Security/PVSecItem.h"

namespace {

PVLogRef coreLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}
#define CORE_FAULT(...) QJ_COMMON_LOG(coreLog(), kPVLogTypeFault, 0, __VA_ARGS__)

PVTypeRef text(const char* s) {
    return PVString::create(s);
}

} // namespace

std::unique_ptr<QJSecureItemWrapper> QJSecureItemWrapper::initWithIdentifier(const PVStringRef& identifier) {
    if (!identifier) {
        CORE_FAULT("no identifier given for a secure item");
        return nullptr;
    }
    std::unique_ptr<QJSecureItemWrapper> wrapper(new QJSecureItemWrapper);
    wrapper->fGenericPasswordQuery = PVMutableDictionary::create();
    wrapper->fGenericPasswordQuery->setValue(kPVSecClass, text(kPVSecClassGenericPassword));
    wrapper->fGenericPasswordQuery->setValue(kPVSecAttrGeneric, identifier);
    wrapper->fGenericPasswordQuery->setValue(kPVSecMatchLimit, text(kPVSecMatchLimitOne));
    wrapper->fGenericPasswordQuery->setValue(kPVSecReturnAttributes, PVBoolean::trueValue());

    PVTypeRef found;
    const PVSecStatus status =
        PVSecItemCopyMatching(PVDictionary::createCopy(*wrapper->fGenericPasswordQuery), &found);
    PVDictionaryRef item;
    if (status == errPVSecSuccess)
        item = secureItemFormatToDictionary(PVCast<PVDictionary>(found));
    if (item) {
        wrapper->fSecureItemData = PVMutableDictionary::createCopy(*item);
        return wrapper;
    }
    if (status == errPVSecItemNotFound) {
        wrapper->resetSecureItem();
        wrapper->fSecureItemData->setValue(kPVSecAttrGeneric, identifier);
        return wrapper;
    }
    // There is an item (or the store cannot tell): never mistake it for a missing one.
    CORE_FAULT("secure item exists but cannot be read now, status %{public}d; it will not be written",
               int(status == errPVSecSuccess ? errPVSecInteractionNotAllowed : status));
    wrapper->fUnreadable = true;
    wrapper->fSecureItemData = PVMutableDictionary::create();
    wrapper->fSecureItemData->setValue(kPVSecAttrService, text(kService));
    wrapper->fSecureItemData->setValue(kPVSecAttrGeneric, identifier);
    wrapper->fSecureItemData->setValue(kPVSecValueData, text(""));
    return wrapper;
}

QJSecureItemWrapper::~QJSecureItemWrapper() = default;

PVTypeRef QJSecureItemWrapper::objectForKey(const char* key) const {
    return fSecureItemData && key ? fSecureItemData->valueForKey(key) : nullptr;
}

void QJSecureItemWrapper::setObjectForKey(const PVTypeRef& value, const char* key) {
    if (!value || !key)
        return;
    if (PVEqual(fSecureItemData->valueForKey(key), value))
        return;
    fSecureItemData->setValue(key, value);
    writeToSecureStore();
}

void QJSecureItemWrapper::resetSecureItem() {
    if (fSecureItemData) {
        if (PVDictionaryRef stored = dictionaryToSecureItemFormat(PVDictionary::createCopy(*fSecureItemData)))
            PVSecItemDelete(stored);
        fSecureItemData->removeAll();
    } else {
        fSecureItemData = PVMutableDictionary::create();
    }
    fUnreadable = false;
    fSecureItemData->setValue(kPVSecAttrService, text(kService));
    fSecureItemData->setValue(kPVSecValueData, text(""));
}

PVDictionaryRef QJSecureItemWrapper::dictionaryToSecureItemFormat(const PVDictionaryRef& dictionary) {
    if (!dictionary) {
        CORE_FAULT("nil dictionary passed for converstion");
        return nullptr;
    }
    auto value = dictionary->valueForKeyAs<PVString>(kPVSecValueData);
    if (!value) {
        CORE_FAULT("dictionary passed for conversion holds no value data");
        return nullptr;
    }
    auto stored = PVMutableDictionary::createCopy(*dictionary);
    stored->setValue(kPVSecClass, text(kPVSecClassGenericPassword));
    stored->setValue(kPVSecValueData, PVData::create(value->c_str(), value->size()));
    return PVDictionary::createCopy(*stored);
}

PVDictionaryRef QJSecureItemWrapper::secureItemFormatToDictionary(const PVDictionaryRef& attributes) {
    if (!attributes)
        return nullptr;
    auto query = PVMutableDictionary::createCopy(*attributes);
    query->setValue(kPVSecClass, text(kPVSecClassGenericPassword));
    query->setValue(kPVSecReturnData, PVBoolean::trueValue());
    PVTypeRef found;
    const PVSecStatus status = PVSecItemCopyMatching(PVDictionary::createCopy(*query), &found);
    auto data = PVCast<PVData>(found);
    if (status != errPVSecSuccess || !data) {
        CORE_FAULT("could not read the secure item's value, status %{public}d", int(status));
        return nullptr;
    }
    PVStringRef value =
        PVString::create(std::string_view(reinterpret_cast<const char*>(data->bytes()), data->length()));
    if (!value) {
        CORE_FAULT("the secure item's value is not text");
        return nullptr;
    }
    auto result = PVMutableDictionary::createCopy(*attributes);
    result->setValue(kPVSecValueData, value);
    return PVDictionary::createCopy(*result);
}

void QJSecureItemWrapper::writeToSecureStore() {
    if (fUnreadable) {
        CORE_FAULT("not writing a secure item that exists but could not be read");
        return;
    }
    PVTypeRef found;
    const PVSecStatus search =
        PVSecItemCopyMatching(PVDictionary::createCopy(*fGenericPasswordQuery), &found);
    PVDictionaryRef stored = dictionaryToSecureItemFormat(PVDictionary::createCopy(*fSecureItemData));
    if (!stored)
        return;
    if (search == errPVSecItemNotFound) {
        if (PVSecStatus status = PVSecItemAdd(stored); status != errPVSecSuccess)
            CORE_FAULT("could not add the secure item, status %{public}d", int(status));
        return;
    }
    auto attributes = PVCast<PVDictionary>(found);
    if (search != errPVSecSuccess || !attributes) {
        CORE_FAULT("could not find the secure item to update, status %{public}d", int(search));
        return;
    }
    auto query = PVMutableDictionary::createCopy(*attributes);
    query->setValue(kPVSecClass, text(kPVSecClassGenericPassword));
    auto update = PVMutableDictionary::createCopy(*stored);
    update->removeValue(kPVSecClass);
    if (PVSecStatus status =
            PVSecItemUpdate(PVDictionary::createCopy(*query), PVDictionary::createCopy(*update));
        status != errPVSecSuccess)
        CORE_FAULT("could not update the secure item, status %{public}d", int(status));
}
